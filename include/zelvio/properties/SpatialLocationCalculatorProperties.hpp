// Settings of the SpatialLocationCalculator node: the regions and global settings it starts with.
#pragma once

#include "zelvio/pipeline/datatype/SpatialLocationCalculatorConfig.hpp"
#include "zelvio/properties/Properties.hpp"

namespace zel {

struct SpatialLocationCalculatorProperties : PropertiesSerializable<Properties, SpatialLocationCalculatorProperties> {
    SpatialLocationCalculatorConfig roiConfig;
    ZEL_PROPERTIES_MEMBERS(SpatialLocationCalculatorProperties, roiConfig);
};

}  // namespace zel
