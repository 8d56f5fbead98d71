// Settings of the NeuralDepth node: the configuration it starts with.
#pragma once

#include "zelvio/pipeline/datatype/NeuralDepthConfig.hpp"
#include "zelvio/properties/Properties.hpp"

namespace zel {

struct NeuralDepthProperties : PropertiesSerializable<Properties, NeuralDepthProperties> {
    NeuralDepthConfig initialConfig;
    ZEL_PROPERTIES_MEMBERS(NeuralDepthProperties, initialConfig);
};

}  // namespace zel
