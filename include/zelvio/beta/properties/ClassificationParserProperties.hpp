// Settings of the ClassificationParser node.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "zelvio/properties/Properties.hpp"

namespace zel {
namespace beta {

struct ClassificationParserProperties : PropertiesSerializable<Properties, ClassificationParserProperties> {
    /// The score tensor; empty: the message's only tensor.
    std::string outputLayerName;
    /// Class names in the order of the scores.
    std::vector<std::string> classes;
    /// Expected number of scores; 0 turns the check off.
    std::int64_t nClasses = 0;
    /// The scores already are probabilities.
    bool isSoftmax = false;

    ZEL_PROPERTIES_MEMBERS(ClassificationParserProperties, outputLayerName, classes, nClasses, isSoftmax);
};

}  // namespace beta
}  // namespace zel
