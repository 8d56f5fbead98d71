// Settings of the regression parser: the one tensor whose values become predictions.
#pragma once

#include <string>

#include "zelvio/properties/Properties.hpp"

namespace zel {
namespace beta {

struct RegressionParserProperties : PropertiesSerializable<Properties, RegressionParserProperties> {
    /// Empty: the only tensor of the first message.
    std::string outputLayerName;

    ZEL_PROPERTIES_MEMBERS(RegressionParserProperties, outputLayerName)
};

}  // namespace beta
}  // namespace zel
