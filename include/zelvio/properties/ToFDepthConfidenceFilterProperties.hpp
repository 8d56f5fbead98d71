// Settings of the ToF depth confidence filter: the threshold it starts with.
#pragma once

#include "zelvio/pipeline/datatype/ToFDepthConfidenceFilterConfig.hpp"
#include "zelvio/properties/Properties.hpp"

namespace zel {

struct ToFDepthConfidenceFilterProperties : PropertiesSerializable<Properties, ToFDepthConfidenceFilterProperties> {
    ToFDepthConfidenceFilterConfig initialConfig;
    ZEL_PROPERTIES_MEMBERS(ToFDepthConfidenceFilterProperties, initialConfig);
};

}  // namespace zel
