// The outcome of one calibration search: the new calibration with its quality, or why none was found.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zelvio/calibration/CalibrationHandler.hpp"
#include "zelvio/pipeline/datatype/Buffer.hpp"
#include "zelvio/pipeline/datatype/CalibrationQuality.hpp"
#include "zelvio/pipeline/datatype/detail/CalibrationHandlerEncoding.hpp"

namespace zel {

class DynamicCalibrationResult : public Buffer {
   public:
    struct Data {
        CalibrationHandler newCalibration;
        CalibrationHandler currentCalibration;
        CalibrationQuality::Data quality;
        /// The engine's value for the data the search used.
        double dataQuality = 0.0;

        NOP_STRUCTURE(Data, newCalibration, currentCalibration, quality, dataQuality);
    };

    DynamicCalibrationResult() = default;
    ~DynamicCalibrationResult() override;

    void serialize(std::vector<std::uint8_t>& metadata, DatatypeEnum& datatype) const override;
    DatatypeEnum getDatatype() const override;

    /// Empty when the search did not succeed.
    std::optional<Data> calibrationData;
    /// The engine's text for the search's result code, or the failure.
    std::string info;

    NOP_STRUCTURE(DynamicCalibrationResult, calibrationData, info);
};

}  // namespace zel
