// Settings of the SCRFD face detection parser: what the device receives and what the host loop reads.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "zelvio/pipeline/datatype/SCRFDParserConfig.hpp"
#include "zelvio/properties/Properties.hpp"

namespace zel {
namespace beta {

/// The configuration's fields alone (not its message part), as the nested "initialConfig" object.
inline void to_json(nlohmann::json& j, const SCRFDParserConfig& config) {
    j = nlohmann::json{{"confidenceThreshold", config.getConfidenceThreshold()},
                       {"iouThreshold", config.getIouThreshold()},
                       {"maxDetections", config.getMaxDetections()}};
}

struct SCRFDParserProperties : PropertiesSerializable<Properties, SCRFDParserProperties> {
    /// Names of the model's outputs; empty: the names of the first message.
    std::vector<std::string> outputLayerNames;
    SCRFDParserConfig initialConfig;
    /// Model input (width, height) in pixels.
    std::pair<std::uint32_t, std::uint32_t> inputSize{640, 640};
    /// One detection head per stride, decoded in this order.
    std::vector<std::int64_t> featStrideFpn{8, 16, 32};
    /// Anchors per grid cell; below 1 counts as 1.
    std::int64_t numAnchors = 2;
    /// Only the first name is given to the detections.
    std::vector<std::string> labelNames;

    ZEL_PROPERTIES_MEMBERS(SCRFDParserProperties, outputLayerNames, initialConfig, inputSize, featStrideFpn, numAnchors, labelNames)
};

}  // namespace beta
}  // namespace zel
