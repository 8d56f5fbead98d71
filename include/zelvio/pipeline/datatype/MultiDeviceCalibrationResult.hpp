// What one multi-device calibration cycle ended with: the estimated extrinsics between cameras of
// different devices, or the reason the cycle failed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zelvio/calibration/MultiDeviceCalibrationHandler.hpp"
#include "zelvio/device/MultiDeviceExtrinsics.hpp"
#include "zelvio/pipeline/datatype/Buffer.hpp"
#include "zelvio/utility/Serialization.hpp"

namespace zel {
namespace beta {

class MultiDeviceCalibrationResult : public Buffer {
   public:
    MultiDeviceCalibrationResult() = default;
    ~MultiDeviceCalibrationResult() override;

    void serialize(std::vector<std::uint8_t>& metadata, DatatypeEnum& datatype) const override;
    DatatypeEnum getDatatype() const override;

    /// A handler built from a copy of `extrinsics`, absent when they are; the handler's
    /// std::invalid_argument for an edge list that is no valid forest passes through.
    std::optional<MultiDeviceCalibrationHandler> getHandler() const;

    /// Present only when the estimate succeeded.
    std::optional<std::vector<MultiDeviceExtrinsics>> extrinsics;
    bool success = false;
    /// The two figures the calibration engine reports with its poses, copied unchanged.
    double metric1 = 0.0;
    double metric2 = 0.0;
    /// Why the cycle failed or ended ("stopped" after Stop); empty on success.
    std::string errorMessage;

    // The link form carries no Buffer fields.
    NOP_STRUCTURE(MultiDeviceCalibrationResult, extrinsics, success, metric1, metric2, errorMessage);
};

}  // namespace beta
}  // namespace zel
