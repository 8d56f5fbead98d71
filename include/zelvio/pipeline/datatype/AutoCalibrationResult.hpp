// What one automatic recalibration cycle ended with.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "zelvio/calibration/CalibrationHandler.hpp"
#include "zelvio/pipeline/datatype/Buffer.hpp"
#include "zelvio/pipeline/datatype/detail/CalibrationHandlerEncoding.hpp"

namespace zel {

class AutoCalibrationResult : public Buffer {
   public:
    AutoCalibrationResult() = default;
    ~AutoCalibrationResult() override;

    void serialize(std::vector<std::uint8_t>& metadata, DatatypeEnum& datatype) const override;
    DatatypeEnum getDatatype() const override;

    double dataConfidence = 0.0;
    double calibrationConfidence = 0.0;
    /// The cycle ended with a calibration applied to the device.
    bool passed = false;
    CalibrationHandler calibration;
    /// Why the cycle ended without a calibration applied when a fault ended it (the calibration node
    /// failed or ended, the device did not take the calibration); empty when the data decided. Kept on
    /// the host: the link form does not carry it.
    std::string failure;

    NOP_STRUCTURE(AutoCalibrationResult, dataConfidence, calibrationConfidence, passed, calibration);
};

}  // namespace zel
