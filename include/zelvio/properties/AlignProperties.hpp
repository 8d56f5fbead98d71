// Settings of the Align node: the configuration it starts with, its pool and resampling.
#pragma once

#include <cstdint>

#include "zelvio/common/Interpolation.hpp"
#include "zelvio/pipeline/datatype/AlignConfig.hpp"
#include "zelvio/properties/Properties.hpp"

namespace zel {

struct AlignProperties : PropertiesSerializable<Properties, AlignProperties> {
    AlignConfig initialConfig;
    std::int32_t numFramesPool = 4;
    Interpolation interpolation = Interpolation::AUTO;
    ZEL_PROPERTIES_MEMBERS(AlignProperties, initialConfig, numFramesPool, interpolation);
};

}  // namespace zel
