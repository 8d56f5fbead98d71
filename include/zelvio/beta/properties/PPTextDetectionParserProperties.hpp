// Settings of the text detection parser: what the device receives and what the host loop reads.
#pragma once

#include <string>

#include "zelvio/pipeline/datatype/PPTextDetectionParserConfig.hpp"
#include "zelvio/properties/Properties.hpp"

namespace zel {
namespace beta {

/// The configuration's fields alone (not its message part), as the nested "initialConfig" object.
inline void to_json(nlohmann::json& j, const PPTextDetectionParserConfig& config) {
    j = nlohmann::json{{"confidenceThreshold", config.getConfidenceThreshold()},
                       {"maskThreshold", config.getMaskThreshold()},
                       {"maxDetections", config.getMaxDetections()}};
}

struct PPTextDetectionParserProperties : PropertiesSerializable<Properties, PPTextDetectionParserProperties> {
    /// The probability map's tensor; empty: the only tensor of the first message.
    std::string outputLayerName;
    PPTextDetectionParserConfig initialConfig;

    ZEL_PROPERTIES_MEMBERS(PPTextDetectionParserProperties, outputLayerName, initialConfig)
};

}  // namespace beta
}  // namespace zel
