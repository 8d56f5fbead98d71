// Settings of the ImageOutputParser node.
#pragma once

#include <string>

#include "zelvio/properties/Properties.hpp"

namespace zel {
namespace beta {

struct ImageOutputParserProperties : PropertiesSerializable<Properties, ImageOutputParserProperties> {
    /// The image tensor; empty: the message's only tensor.
    std::string outputLayerName;
    /// The network's three channels come as B, G, R (else R, G, B).
    bool outputIsBGR = false;

    ZEL_PROPERTIES_MEMBERS(ImageOutputParserProperties, outputLayerName, outputIsBGR);
};

}  // namespace beta
}  // namespace zel
