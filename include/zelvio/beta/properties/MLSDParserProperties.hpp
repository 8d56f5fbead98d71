// Settings of the MLSDParser node.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "zelvio/beta/properties/BetaConfigJson.hpp"
#include "zelvio/properties/Properties.hpp"

namespace zel {
namespace beta {

struct MLSDParserProperties : PropertiesSerializable<Properties, MLSDParserProperties> {
    /// The centre-and-displacement tensor.
    std::string outputLayerTPMap;
    /// The centre score tensor.
    std::string outputLayerHeat;
    MLSDParserConfig initialConfig;
    /// Model input width and height in pixels.
    std::pair<std::uint32_t, std::uint32_t> inputSize{512, 512};

    ZEL_PROPERTIES_MEMBERS(MLSDParserProperties, outputLayerTPMap, outputLayerHeat, initialConfig, inputSize);
};

}  // namespace beta
}  // namespace zel
