// Settings of the ImageAlign node: its starting configuration, output size and device-side resources.
#pragma once

#include <cstdint>
#include <vector>

#include "zelvio/common/Interpolation.hpp"
#include "zelvio/pipeline/datatype/ImageAlignConfig.hpp"
#include "zelvio/properties/Properties.hpp"

namespace zel {

struct ImageAlignProperties : PropertiesSerializable<Properties, ImageAlignProperties> {
    ImageAlignConfig initialConfig;
    /// Output frames in the device's pool.
    std::int32_t numFramesPool = 4;
    /// Output size; 0 in either takes the size of the frames aligned to.
    std::int32_t alignWidth = 0;
    std::int32_t alignHeight = 0;
    /// Warp engines the device may use.
    std::vector<std::int32_t> warpHwIds;
    /// Resampling on the device; the host samples single-plane frames nearest and 4:2:0 bilinearly.
    Interpolation interpolation = Interpolation::AUTO;
    bool outKeepAspectRatio = true;
    std::int32_t numShaves = 2;
    ZEL_PROPERTIES_MEMBERS(ImageAlignProperties, initialConfig, numFramesPool, alignWidth, alignHeight, warpHwIds, interpolation, outKeepAspectRatio, numShaves);
};

}  // namespace zel
