// Result codes of the calibration engine and their texts. The table lives in this header of the
// engine's interface, so the lookup needs nothing from the engine itself.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace tuvo {

using ErrorCode = std::uint32_t;

namespace errors {
// Zero is also the default code of the result structs, so a result nobody marked as failed reads
// as success.
constexpr ErrorCode NoError = 0x00000;
// Each constant's value is written out again as a key in errorCodeTexts. A new constant needs an
// entry there too, or its text becomes "Unknown error code". The reverse does not hold: the table
// also has codes without a constant.
constexpr ErrorCode RecalibrationDidNotConverge = 0xE1003;
constexpr ErrorCode LoadingStereoImageFailed = 0xE4000;
constexpr ErrorCode ZeroTranslation = 0xE5005;
// Shares the 0xE5 group with ZeroTranslation; the table words both as problems with the
// optimiser's input.
constexpr ErrorCode TooFewMatchedPoints = 0xE5008;
constexpr ErrorCode SensorNotFound = 0xE8000;
constexpr ErrorCode NotEnoughData = 0xE9000;
constexpr ErrorCode NotEnoughCoverage = 0xE9001;
constexpr ErrorCode FindNewCalibrationFailed = 0xE9002;
// The one nonzero constant here that succeeded() accepts: 0xA9000 & 0xF0000 is 0xA0000. Callers
// that test for NoError alone would treat this advisory as a failure.
constexpr ErrorCode NoSignificantImpact = 0xA9000;
// Distinct from NotEnoughData (0xE9000), so the two must be compared separately.
constexpr ErrorCode NoData = 0xE9003;
constexpr ErrorCode InvalidSensorInput = 0xE9004;
constexpr ErrorCode NotConnectedByPairs = 0xE9008;
constexpr ErrorCode InvalidMultiImageInput = 0xEB001;
// computeCalibrationConfidence takes two lists; this code points at the calibrations and the next
// one at the sensors.
constexpr ErrorCode InvalidConfidenceCalibrationInput = 0xEC000;
constexpr ErrorCode InvalidConfidenceSensorInput = 0xEC001;
// The A sits in bits 12 to 15, not 16 to 19, so 0xEA000 masks to 0xE0000 and counts as a failure
// despite looking like the advisory class.
constexpr ErrorCode BoardNotFound = 0xEA000;
// The codes from here to 0xED004 reject one part of a multi-device request each: the request as a
// whole, a device, a sensor, a rigid transform or a constraint.
constexpr ErrorCode InvalidMultiDeviceRequest = 0xED000;
constexpr ErrorCode InvalidMultiDeviceDevice = 0xED001;
constexpr ErrorCode InvalidMultiDeviceSensor = 0xED002;
constexpr ErrorCode InvalidMultiDeviceTransform = 0xED003;
constexpr ErrorCode InvalidMultiDeviceConstraint = 0xED004;
// Unlike its neighbours in the 0xED group, this one reports a failed solve and not a malformed
// request.
constexpr ErrorCode MultiDeviceOptimizationFailed = 0xED005;
}  // namespace errors

/// 0 and the advisory class (bits 16 to 19 holding 0xA) count as success.
inline bool succeeded(ErrorCode code) {
    // Zero needs its own test because its class bits are 0, not 0xA. Bits above 19 are ignored by
    // the mask, so 0x1A9000 would pass as well.
    return code == 0 || (code & 0xF0000u) == 0xA0000u;
}

// In the order of definition.
static const std::map<ErrorCode, std::string> errorCodeTexts = {
    {0x00000, "No error"},
    {0xE1001, "Recalibration unfinished"},
    {0xE1002, "Recalibration failed"},
    {0xE1003, "Recalibration did not converge"},
    {0xE1004, "Recalibration got no data"},
    {0xE2001, "Calibration check median error too high"},
    {0xE2002, "Calibration check insufficient coverage"},
    {0xE4000, "Loading stereo image failed"},
    {0xE4001, "Triangulation of stereo image failed"},
    {0xE4002, "Reprojection of stereo image failed"},
    {0xE4003, "Filtering stereo image failed"},
    {0xE4004, "Median computation for stereo image failed"},
    {0xE5001, "Ceres solver unfinished"},
    {0xE5002, "Ceres solver failed"},
    {0xE5003, "Ceres solver did not converge"},
    {0xE5004, "Ceres got no data"},
    {0xE5005, "The optimization can not be performed with zero translation"},
    {0xE5006, "Invalid baseline-adjustment input"},
    {0xE5007, "Ceres received non-finite optimization input"},
    {0xE5008, "Ceres received too few matched points"},
    {0xE6001, "No data for computing median"},
    {0xE7001, "No data for computing MAD"},
    {0xE7101, "No data for computing variance"},
    {0xE8000, "Sensor not found in DynamicCalibration"},
    {0xE9000, "Not enough data"},
    {0xE9001, "Not enough coverage"},
    {0xE9002, "Find new calibration failed"},
    {0xA9000, "New calibration does not have a significant impact"},
    {0xEA000, "Charuco board was not found."},
    {0xE9003, "No data"},
    {0xE9004, "Invalid multisensor sensor input"},
    {0xE9005, "Invalid multisensor unique sensor input"},
    {0xE9006, "Invalid multisensor device input"},
    {0xE9007, "Invalid multisensor unique device input"},
    {0xE9008, "Requested sensors are not connected by measurement pairs"},
    {0xE9009, "A multisensor pairwise recalibration substep failed"},
    {0xE900A, "A multisensor pairwise recalibration changed the translation direction by 15 degrees or more"},
    {0xEA101, "Metric data are empty"},
    {0xEA102, "Data are empty"},
    {0xEB000, "Invalid device or device sensor map"},
    {0xEB001, "Invalid multi-image input"},
    {0xEC000, "Invalid computeCalibrationConfidence calibration input"},
    {0xEC001, "Invalid computeCalibrationConfidence sensor input"},
    {0xED000, "Invalid multi-device calibration request"},
    {0xED001, "Invalid multi-device calibration device"},
    {0xED002, "Invalid multi-device calibration sensor"},
    {0xED003, "Invalid multi-device calibration rigid transform"},
    {0xED004, "Invalid multi-device calibration constraint"},
    {0xED005, "Multi-device calibration optimization failed"},
};

/// The code's text, "Unknown error code" for a code outside the table.
inline std::string getStringFromErrCode(ErrorCode code) {
    // The map is const, so operator[] is not available; find also keeps an unknown code from
    // adding an entry.
    const auto it = errorCodeTexts.find(code);
    // The end iterator must not be dereferenced, hence the test first. Both branches yield a
    // std::string, and the caller gets its own copy.
    return it == errorCodeTexts.end() ? std::string("Unknown error code") : it->second;
}

}  // namespace tuvo
