// Default values of the calibration storage record.
#include "zelvio/device/EepromData.hpp"

namespace zel {

ImuCalibrationParams::ImuCalibrationParams()
    : accelerometer{{1.0f, 0.0f, 0.0f, 0.0f}, {0.0f, 1.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 1.0f, 0.0f}},
      gyroscope{{1.0f, 0.0f, 0.0f, 0.0f}, {0.0f, 1.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 1.0f, 0.0f}} {}

}  // namespace zel
