// Settings of the AutoCalibration node: the calibration schedule it starts with.
#pragma once

#include "zelvio/pipeline/datatype/AutoCalibrationConfig.hpp"
#include "zelvio/properties/Properties.hpp"

namespace zel {

struct AutoCalibrationProperties : PropertiesSerializable<Properties, AutoCalibrationProperties> {
    AutoCalibrationConfig initialConfig;
    ZEL_PROPERTIES_MEMBERS(AutoCalibrationProperties, initialConfig);
};

}  // namespace zel
