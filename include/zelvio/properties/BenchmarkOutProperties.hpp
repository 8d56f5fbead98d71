// Settings of the BenchmarkOut node.
#pragma once

#include <cstdint>

#include "zelvio/properties/Properties.hpp"

namespace zel {

struct BenchmarkOutProperties : PropertiesSerializable<Properties, BenchmarkOutProperties> {
    /// -1: no limit.
    std::int32_t numMessages = -1;
    /// 0: no pacing.
    float fps = 0.0f;
    NOP_STRUCTURE(BenchmarkOutProperties, numMessages, fps);
};

inline void to_json(nlohmann::json& j, const BenchmarkOutProperties& p) {
    j = nlohmann::json{{"numMessages", p.numMessages}, {"fps", p.fps}};
}

}  // namespace zel
