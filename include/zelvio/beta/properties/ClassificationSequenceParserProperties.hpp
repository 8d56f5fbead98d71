// Settings of the ClassificationSequenceParser node.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "zelvio/beta/properties/BetaConfigJson.hpp"
#include "zelvio/properties/Properties.hpp"

namespace zel {
namespace beta {

struct ClassificationSequenceParserProperties : PropertiesSerializable<Properties, ClassificationSequenceParserProperties> {
    /// The score tensor; empty: the message's only tensor.
    std::string outputLayerName;
    /// Class names by class index.
    std::vector<std::string> classes;
    /// Number of classes; 0: none set.
    std::int64_t nClasses = 0;
    /// The scores already are probabilities.
    bool isSoftmax = false;
    ClassificationSequenceParserConfig initialConfig;

    ZEL_PROPERTIES_MEMBERS(ClassificationSequenceParserProperties, outputLayerName, classes, nClasses, isSoftmax, initialConfig);
};

}  // namespace beta
}  // namespace zel
