// Settings of the MapOutputParser node.
#pragma once

#include <string>

#include "zelvio/beta/properties/BetaConfigJson.hpp"
#include "zelvio/properties/Properties.hpp"

namespace zel {
namespace beta {

struct MapOutputParserProperties : PropertiesSerializable<Properties, MapOutputParserProperties> {
    /// The map tensor; empty: the message's only tensor.
    std::string outputLayerName;
    MapOutputParserConfig initialConfig;

    ZEL_PROPERTIES_MEMBERS(MapOutputParserProperties, outputLayerName, initialConfig);
};

}  // namespace beta
}  // namespace zel
