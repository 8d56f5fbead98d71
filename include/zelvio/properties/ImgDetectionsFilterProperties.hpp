// Settings of the ImgDetectionsFilter node: the filter configuration it starts with.
#pragma once

#include "zelvio/pipeline/datatype/ImgDetectionsFilterConfig.hpp"
#include "zelvio/properties/Properties.hpp"

namespace zel {

struct ImgDetectionsFilterProperties : PropertiesSerializable<Properties, ImgDetectionsFilterProperties> {
    /// The whole configuration travels, message header and reference transformation included.
    ImgDetectionsFilterConfig initialConfig;
    ZEL_PROPERTIES_MEMBERS(ImgDetectionsFilterProperties, initialConfig);
};

}  // namespace zel
