// Settings of the DynamicCalibration node: it has none the device needs; the placeholder keeps the
// structure non-empty.
#pragma once

#include "zelvio/properties/Properties.hpp"

namespace zel {

struct DynamicCalibrationProperties : PropertiesSerializable<Properties, DynamicCalibrationProperties> {
    bool emptyBool = false;
    ZEL_PROPERTIES_MEMBERS(DynamicCalibrationProperties, emptyBool);
};

}  // namespace zel
