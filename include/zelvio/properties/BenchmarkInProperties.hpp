// Settings of the BenchmarkIn node.
#pragma once

#include <cstdint>

#include "zelvio/properties/Properties.hpp"

namespace zel {

struct BenchmarkInProperties : PropertiesSerializable<Properties, BenchmarkInProperties> {
    std::uint32_t reportEveryNMessages = 50;
    bool attachLatencies = false;
    bool logReportsAsWarnings = true;
    NOP_STRUCTURE(BenchmarkInProperties, reportEveryNMessages, attachLatencies, logReportsAsWarnings);
};

inline void to_json(nlohmann::json& j, const BenchmarkInProperties& p) {
    j = nlohmann::json{{"reportEveryNMessages", p.reportEveryNMessages}, {"attachLatencies", p.attachLatencies}, {"logReportsAsWarnings", p.logReportsAsWarnings}};
}

}  // namespace zel
