// Settings of the SuperAnimal heat-map keypoint parser: what the device receives and what the host loop reads.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "zelvio/pipeline/datatype/Keypoint.hpp"
#include "zelvio/pipeline/datatype/SuperAnimalParserConfig.hpp"
#include "zelvio/properties/Properties.hpp"

namespace zel {
namespace beta {

/// The configuration's field alone (not its message part), as the nested "initialConfig" object.
inline void to_json(nlohmann::json& j, const SuperAnimalParserConfig& config) {
    j = nlohmann::json{{"scoreThreshold", config.getScoreThreshold()}};
}

struct SuperAnimalParserProperties : PropertiesSerializable<Properties, SuperAnimalParserProperties> {
    /// The heat-map tensor; empty: the only tensor of the first message.
    std::string outputLayerName;
    /// Handed to the heat-map decoder; the coordinates come out normalised whatever its value.
    float scaleFactor = 256.0f;
    /// Stored and sent only: the decoding takes the count from the tensor.
    std::int64_t nKeypoints = 39;
    SuperAnimalParserConfig initialConfig;
    /// Name of each keypoint by its channel index.
    std::vector<std::string> labelNames;
    /// Skeleton edges as pairs of channel indices.
    std::vector<Edge> edges;

    ZEL_PROPERTIES_MEMBERS(SuperAnimalParserProperties, outputLayerName, scaleFactor, nKeypoints, initialConfig, labelNames, edges)
};

}  // namespace beta
}  // namespace zel
