// Settings of the KeypointParser node.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zelvio/pipeline/datatype/Keypoint.hpp"
#include "zelvio/properties/Properties.hpp"

namespace zel {
namespace beta {

struct KeypointParserProperties : PropertiesSerializable<Properties, KeypointParserProperties> {
    /// The keypoint tensor; empty: the message's only tensor.
    std::string outputLayerName;
    /// Divisor of every decoded coordinate.
    float scaleFactor = 1.0f;
    /// Keypoints per tensor; the loop does not start while unset.
    std::optional<std::int64_t> nKeypoints;
    /// Kept with the settings; the host decoding reads no scores.
    std::optional<float> scoreThreshold;
    std::vector<std::string> labelNames;
    std::vector<Edge> edges;

    ZEL_PROPERTIES_MEMBERS(KeypointParserProperties, outputLayerName, scaleFactor, nKeypoints, scoreThreshold, labelNames, edges);
};

}  // namespace beta
}  // namespace zel
