// Settings of the EmbeddingsParser node.
#pragma once

#include <string>

#include "zelvio/properties/Properties.hpp"

namespace zel {
namespace beta {

struct EmbeddingsParserProperties : PropertiesSerializable<Properties, EmbeddingsParserProperties> {
    /// The embedding tensor; empty: the network must have exactly one output.
    std::string outputLayerName;

    ZEL_PROPERTIES_MEMBERS(EmbeddingsParserProperties, outputLayerName);
};

}  // namespace beta
}  // namespace zel
