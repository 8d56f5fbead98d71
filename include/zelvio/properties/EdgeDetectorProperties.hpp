// Settings of the EdgeDetector node: the kernels it starts with and its output frames.
#pragma once

#include <cstdint>

#include "zelvio/pipeline/datatype/EdgeDetectorConfig.hpp"
#include "zelvio/properties/Properties.hpp"

namespace zel {

struct EdgeDetectorProperties : PropertiesSerializable<Properties, EdgeDetectorProperties> {
    EdgeDetectorConfig initialConfig;
    /// Largest output frame in bytes; 0 lets the device choose.
    std::int32_t outputFrameSize = 0;
    std::int32_t numFramesPool = 4;
    ZEL_PROPERTIES_MEMBERS(EdgeDetectorProperties, initialConfig, outputFrameSize, numFramesPool);
};

}  // namespace zel
