// Settings of the Vpp node: the configuration it starts with and its frame pool.
#pragma once

#include <cstdint>

#include "zelvio/pipeline/datatype/VppConfig.hpp"
#include "zelvio/properties/Properties.hpp"

namespace zel {

struct VppProperties : PropertiesSerializable<Properties, VppProperties> {
    VppConfig initialConfig;
    std::int32_t numFramesPool = 4;
    ZEL_PROPERTIES_MEMBERS(VppProperties, initialConfig, numFramesPool);
};

}  // namespace zel
