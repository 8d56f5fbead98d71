// Link forms and tags of the dynamic and automatic calibration messages.
#include "zelvio/pipeline/datatype/AutoCalibrationResult.hpp"
#include "zelvio/pipeline/datatype/CalibrationMetrics.hpp"
#include "zelvio/pipeline/datatype/CalibrationQuality.hpp"
#include "zelvio/pipeline/datatype/CoverageData.hpp"
#include "zelvio/pipeline/datatype/DynamicCalibrationControl.hpp"
#include "zelvio/pipeline/datatype/DynamicCalibrationResult.hpp"

namespace zel {

DynamicCalibrationControl::~DynamicCalibrationControl() = default;

// Wraps the handler in a metrics command and returns a new control message holding it. The
// parameter is a non-const reference, so a temporary handler cannot be passed, unlike in
// applyCalibration.
std::shared_ptr<DynamicCalibrationControl> DynamicCalibrationControl::computeCalibrationMetrics(CalibrationHandler& calibration) {
    return std::make_shared<DynamicCalibrationControl>(ComputeCalibrationMetricsCommand{calibration});
}

// The flash flag travels inside the command next to the handler. The braces fill the command in
// member order, so reordering its members would break this line.
std::shared_ptr<DynamicCalibrationControl> DynamicCalibrationControl::applyCalibration(const CalibrationHandler& calibration, bool flash) {
    return std::make_shared<DynamicCalibrationControl>(ApplyCalibrationCommand{calibration, flash});
}

// Both outputs are assigned only after serializeNop has returned, so if it throws, the caller's
// bytes and tag stay as they were.
void DynamicCalibrationControl::serialize(std::vector<std::uint8_t>& metadata, DatatypeEnum& datatype) const {
    metadata = utility::serializeNop(*this);
    datatype = getDatatype();
}

DatatypeEnum DynamicCalibrationControl::getDatatype() const {
    return DatatypeEnum::DynamicCalibrationControl;
}

DynamicCalibrationResult::~DynamicCalibrationResult() = default;

// The bytes are this object's own libnop structure, which is what
// decodeNopMetadata<DynamicCalibrationResult> expects to read.
void DynamicCalibrationResult::serialize(std::vector<std::uint8_t>& metadata, DatatypeEnum& datatype) const {
    metadata = utility::serializeNop(*this);
    datatype = getDatatype();
}

DatatypeEnum DynamicCalibrationResult::getDatatype() const {
    return DatatypeEnum::DynamicCalibrationResult;
}

CalibrationQuality::~CalibrationQuality() = default;

void CalibrationQuality::serialize(std::vector<std::uint8_t>& metadata, DatatypeEnum& datatype) const {
    metadata = utility::serializeNop(*this);
    datatype = getDatatype();
}

DatatypeEnum CalibrationQuality::getDatatype() const {
    return DatatypeEnum::CalibrationQuality;
}

CalibrationMetrics::~CalibrationMetrics() = default;

// Earlier contents of metadata are discarded, not appended to, so one vector can be reused for
// several messages.
void CalibrationMetrics::serialize(std::vector<std::uint8_t>& metadata, DatatypeEnum& datatype) const {
    metadata = utility::serializeNop(*this);
    datatype = getDatatype();
}

DatatypeEnum CalibrationMetrics::getDatatype() const {
    return DatatypeEnum::CalibrationMetrics;
}

CoverageData::~CoverageData() = default;

void CoverageData::serialize(std::vector<std::uint8_t>& metadata, DatatypeEnum& datatype) const {
    metadata = utility::serializeNop(*this);
    datatype = getDatatype();
}

DatatypeEnum CoverageData::getDatatype() const {
    return DatatypeEnum::CoverageData;
}

AutoCalibrationResult::~AutoCalibrationResult() = default;

void AutoCalibrationResult::serialize(std::vector<std::uint8_t>& metadata, DatatypeEnum& datatype) const {
    metadata = utility::serializeNop(*this);
    datatype = getDatatype();
}

// serialize sends this value as the tag, so it decides which decoder row the receiver of the bytes
// picks.
DatatypeEnum AutoCalibrationResult::getDatatype() const {
    return DatatypeEnum::AutoCalibrationResult;
}

}  // namespace zel
