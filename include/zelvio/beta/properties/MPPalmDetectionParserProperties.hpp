// Settings of the MPPalmDetectionParser node.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "zelvio/beta/properties/BetaConfigJson.hpp"
#include "zelvio/properties/Properties.hpp"

namespace zel {
namespace beta {

struct MPPalmDetectionParserProperties : PropertiesSerializable<Properties, MPPalmDetectionParserProperties> {
    /// The model's output tensors the decoding reads.
    std::vector<std::string> outputLayerNames;
    MPPalmDetectionParserConfig initialConfig;
    /// Side in pixels of the square model input.
    std::int32_t scale = 192;
    /// Label names given to the detections.
    std::vector<std::string> labelNames;

    ZEL_PROPERTIES_MEMBERS(MPPalmDetectionParserProperties, outputLayerNames, initialConfig, scale, labelNames);
};

}  // namespace beta
}  // namespace zel
