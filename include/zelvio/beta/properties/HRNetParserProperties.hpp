// Settings of the HRNetParser node.
#pragma once

#include <string>
#include <vector>

#include "zelvio/beta/properties/BetaConfigJson.hpp"
#include "zelvio/pipeline/datatype/Keypoint.hpp"
#include "zelvio/properties/Properties.hpp"

namespace zel {
namespace beta {

struct HRNetParserProperties : PropertiesSerializable<Properties, HRNetParserProperties> {
    /// The heatmap tensor; empty: the message's only tensor.
    std::string outputLayerName;
    HRNetParserConfig initialConfig;
    /// Keypoint names by keypoint index; empty: unnamed.
    std::vector<std::string> labelNames;
    /// Skeleton edges between keypoint indices.
    std::vector<Edge> edges;

    ZEL_PROPERTIES_MEMBERS(HRNetParserProperties, outputLayerName, initialConfig, labelNames, edges);
};

}  // namespace beta
}  // namespace zel
