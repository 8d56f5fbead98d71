// Settings of the XFeat feature parsers (one camera over time, and a reference/target pair).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zelvio/pipeline/datatype/XFeatMonoParserConfig.hpp"
#include "zelvio/pipeline/datatype/XFeatStereoParserConfig.hpp"
#include "zelvio/properties/Properties.hpp"

namespace zel {
namespace beta {

/// The configuration's field alone (not its message part), as the nested "initialConfig" object.
inline void to_json(nlohmann::json& j, const XFeatMonoParserConfig& config) {
    j = nlohmann::json{{"maxKeypoints", config.getMaxKeypoints()}};
}

inline void to_json(nlohmann::json& j, const XFeatStereoParserConfig& config) {
    j = nlohmann::json{{"maxKeypoints", config.getMaxKeypoints()}};
}

struct XFeatMonoParserProperties : PropertiesSerializable<Properties, XFeatMonoParserProperties> {
    std::string outputLayerFeats = "feats";
    std::string outputLayerKeypoints = "keypoints";
    std::string outputLayerHeatmaps = "heatmaps";
    /// (width, height) of the image positions are reported in; required by the run loop.
    std::optional<std::pair<std::uint32_t, std::uint32_t>> originalSize;
    /// (width, height) of the network input.
    std::pair<std::uint32_t, std::uint32_t> inputSize{640, 480};
    XFeatMonoParserConfig initialConfig;

    ZEL_PROPERTIES_MEMBERS(XFeatMonoParserProperties, outputLayerFeats, outputLayerKeypoints, outputLayerHeatmaps, originalSize, inputSize, initialConfig)
};

/// The same fields as the mono parser's; one network and one set of names serve both images.
struct XFeatStereoParserProperties : PropertiesSerializable<Properties, XFeatStereoParserProperties> {
    std::string outputLayerFeats = "feats";
    std::string outputLayerKeypoints = "keypoints";
    std::string outputLayerHeatmaps = "heatmaps";
    std::optional<std::pair<std::uint32_t, std::uint32_t>> originalSize;
    std::pair<std::uint32_t, std::uint32_t> inputSize{640, 480};
    XFeatStereoParserConfig initialConfig;

    ZEL_PROPERTIES_MEMBERS(XFeatStereoParserProperties, outputLayerFeats, outputLayerKeypoints, outputLayerHeatmaps, originalSize, inputSize, initialConfig)
};

}  // namespace beta
}  // namespace zel
