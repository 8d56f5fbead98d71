// Settings of the RF-DETR detection parser: what the device receives and what the host loop reads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zelvio/pipeline/datatype/RFDETRParserConfig.hpp"
#include "zelvio/properties/Properties.hpp"

namespace zel {
namespace beta {

/// The configuration's fields alone (not its message part), as the nested "initialConfig" object.
inline void to_json(nlohmann::json& j, const RFDETRParserConfig& config) {
    j = nlohmann::json{{"confidenceThreshold", config.getConfidenceThreshold()},
                       {"maxDetections", config.getMaxDetections()},
                       {"maskConfidence", config.getMaskConfidence()}};
}

struct RFDETRParserProperties : PropertiesSerializable<Properties, RFDETRParserProperties> {
    RFDETRParserConfig initialConfig;
    /// Class names by class index.
    std::vector<std::string> labelNames;
    /// Boxes, logits and optionally masks; empty: every tensor of the message in its order.
    std::vector<std::string> outputLayerNames;
    /// Model input (width, height); needed only by the segmentation outputs.
    std::optional<std::pair<std::uint32_t, std::uint32_t>> inputSize;

    ZEL_PROPERTIES_MEMBERS(RFDETRParserProperties, initialConfig, labelNames, outputLayerNames, inputSize)
};

}  // namespace beta
}  // namespace zel
