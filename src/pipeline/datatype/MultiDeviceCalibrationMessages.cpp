// Link forms and tags of the multi-device calibration messages.
#include "zelvio/pipeline/datatype/MultiDeviceCalibrationControl.hpp"
#include "zelvio/pipeline/datatype/MultiDeviceCalibrationResult.hpp"

namespace zel {
namespace beta {

namespace {

// The metadata is replaced only once the whole encoding succeeded.
template <typename T>
void serializeInto(const T& message, std::vector<std::uint8_t>& metadata, DatatypeEnum& datatype) {
    auto bytes = utility::serializeNop(message);
    metadata = std::move(bytes);
    datatype = message.getDatatype();
}

}  // namespace

MultiDeviceCalibrationControl::~MultiDeviceCalibrationControl() = default;

void MultiDeviceCalibrationControl::serialize(std::vector<std::uint8_t>& metadata, DatatypeEnum& datatype) const {
    serializeInto(*this, metadata, datatype);
}

DatatypeEnum MultiDeviceCalibrationControl::getDatatype() const {
    return DatatypeEnum::MultiDeviceCalibrationControl;
}

MultiDeviceCalibrationResult::~MultiDeviceCalibrationResult() = default;

void MultiDeviceCalibrationResult::serialize(std::vector<std::uint8_t>& metadata, DatatypeEnum& datatype) const {
    serializeInto(*this, metadata, datatype);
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
