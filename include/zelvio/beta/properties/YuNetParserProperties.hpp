// Settings of the YuNet face detection parser: what the device receives and what the host loop reads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zelvio/pipeline/datatype/YuNetParserConfig.hpp"
#include "zelvio/properties/Properties.hpp"

namespace zel {
namespace beta {

/// The configuration's fields alone (not its message part), as the nested "initialConfig" object.
inline void to_json(nlohmann::json& j, const YuNetParserConfig& config) {
    j = nlohmann::json{{"confidenceThreshold", config.getConfidenceThreshold()},
                       {"iouThreshold", config.getIouThreshold()},
                       {"maxDetections", config.getMaxDetections()}};
}

struct YuNetParserProperties : PropertiesSerializable<Properties, YuNetParserProperties> {
    /// Tensor names; an empty one is found by its role's name prefix ("loc", "conf", "iou").
    std::string locOutputLayerName;
    std::string confOutputLayerName;
    std::string iouOutputLayerName;
    YuNetParserConfig initialConfig;
    /// Model input (width, height); absent until an archive or setInputSize gives one.
    std::optional<std::pair<std::uint32_t, std::uint32_t>> inputSize;
    /// Only the first name is given to the detections.
    std::vector<std::string> labelNames;

    ZEL_PROPERTIES_MEMBERS(YuNetParserProperties, locOutputLayerName, confOutputLayerName, iouOutputLayerName, initialConfig, inputSize, labelNames)
};

}  // namespace beta
}  // namespace zel
