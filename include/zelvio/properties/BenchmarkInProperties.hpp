// Settings of the BenchmarkIn node.
#pragma once

#include <cstdint>

#include "zelvio/properties/Properties.hpp"

namespace zel {

struct BenchmarkInProperties : PropertiesSerializable<Properties, BenchmarkInProperties> {
    std::uint32_t reportEveryNMessages = 50;
    bool attachLatencies = false;
    bool logReportsAsWarnings = true;
    // The order of this list, not of the declarations, sets the order in which the members are
    // serialized; a field left out is not sent.
    ZEL_PROPERTIES_MEMBERS(BenchmarkInProperties, reportEveryNMessages, attachLatencies, logReportsAsWarnings);
};

}  // namespace zel
