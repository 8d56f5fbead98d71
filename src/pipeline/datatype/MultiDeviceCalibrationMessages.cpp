// Link forms and tags of the multi-device calibration messages.
#include "zelvio/pipeline/datatype/MultiDeviceCalibrationControl.hpp"
#include "zelvio/pipeline/datatype/MultiDeviceCalibrationResult.hpp"

namespace zel {
namespace beta {

MultiDeviceCalibrationControl::~MultiDeviceCalibrationControl() = default;

void MultiDeviceCalibrationControl::serialize(std::vector<std::uint8_t>& metadata, DatatypeEnum& datatype) const {
    metadata = utility::serializeNop(*this);
    datatype = getDatatype();
}

DatatypeEnum MultiDeviceCalibrationControl::getDatatype() const {
    return DatatypeEnum::MultiDeviceCalibrationControl;
}

MultiDeviceCalibrationResult::~MultiDeviceCalibrationResult() = default;

void MultiDeviceCalibrationResult::serialize(std::vector<std::uint8_t>& metadata, DatatypeEnum& datatype) const {
    metadata = utility::serializeNop(*this);
    datatype = getDatatype();
}

DatatypeEnum MultiDeviceCalibrationResult::getDatatype() const {
    return DatatypeEnum::MultiDeviceCalibrationResult;
}

std::optional<MultiDeviceCalibrationHandler> MultiDeviceCalibrationResult::getHandler() const {
    if(!extrinsics) return std::nullopt;
    return MultiDeviceCalibrationHandler(*extrinsics);
}

}  // namespace beta
}  // namespace zel
