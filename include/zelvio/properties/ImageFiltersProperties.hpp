// Settings of the ImageFilters node: the depth-filter chain it starts with.
#pragma once

#include "zelvio/pipeline/datatype/ImageFiltersConfig.hpp"
#include "zelvio/properties/Properties.hpp"

namespace zel {

struct ImageFiltersProperties : PropertiesSerializable<Properties, ImageFiltersProperties> {
    /// Only the filter lists travel; the message header does not.
    ImageFiltersConfig initialConfig;
    ZEL_PROPERTIES_MEMBERS(ImageFiltersProperties, initialConfig);
};

}  // namespace zel
