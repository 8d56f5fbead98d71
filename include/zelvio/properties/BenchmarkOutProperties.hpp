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
    ZEL_PROPERTIES_MEMBERS(BenchmarkOutProperties, numMessages, fps);
};

}  // namespace zel
