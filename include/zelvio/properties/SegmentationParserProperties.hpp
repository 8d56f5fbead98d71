// Settings of the SegmentationParser node: which network output holds the classes and how.
#pragma once

#include <string>
#include <vector>

#include "zelvio/properties/Properties.hpp"

namespace zel {

struct SegmentationParserProperties : PropertiesSerializable<Properties, SegmentationParserProperties> {
    /// Class names in class-index order.
    std::vector<std::string> labels;
    std::string networkOutputName;
    /// All classes in one layer rather than one layer per class.
    bool classesInOneLayer = false;
    bool backgroundClass = false;
    ZEL_PROPERTIES_MEMBERS(SegmentationParserProperties, labels, networkOutputName, classesInOneLayer, backgroundClass);
};

void to_json(nlohmann::json& j, const SegmentationParserProperties& properties);

}  // namespace zel
