// The calibration engine's confidence in a calibration and in the data collected for it.
#pragma once

#include <cstdint>
#include <vector>

#include "zelvio/pipeline/datatype/Buffer.hpp"
#include "zelvio/utility/Serialization.hpp"

namespace zel {

class CalibrationMetrics : public Buffer {
   public:
    CalibrationMetrics() = default;
    ~CalibrationMetrics() override;

    void serialize(std::vector<std::uint8_t>& metadata, DatatypeEnum& datatype) const override;
    DatatypeEnum getDatatype() const override;

    /// Both in [0, 1]; 0 when the engine reported a failure.
    double calibrationConfidence = 0.0;
    double dataConfidence = 0.0;

    NOP_STRUCTURE(CalibrationMetrics, calibrationConfidence, dataConfidence);
};

}  // namespace zel
