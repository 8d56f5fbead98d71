// Usage counters of the calibration nodes and how they join the periodic telemetry ping. The
// counters are written on a node's thread and read on the ping's thread, each under its own mutex.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "zelvio/common/CameraBoardSocket.hpp"
#include "zelvio/pipeline/node/AutoCalibration.hpp"

namespace zel {
namespace node {

using SocketPair = std::pair<CameraBoardSocket, CameraBoardSocket>;

/// The commands a DynamicCalibration node counts, in the order the ping lists them.
enum class CalibrationCommandKind {
    Calibrate,
    CalibrationQuality,
    StartCalibration,
    LoadImage,
    ApplyCalibration,
    StopCalibration,
    RemoveData,
    SetPerformanceMode,
    ComputeCalibrationMetrics,
};
constexpr std::size_t CalibrationCommandKinds = 9;

/// What one DynamicCalibration node did since it was built; never reset.
struct DynamicCalibrationTelemetry {
    std::mutex mutex;
    /// The device's telemetry id; empty until the node runs (then the node adds nothing).
    std::string deviceId;
    std::uint64_t totalCommands = 0;
    std::array<std::uint64_t, CalibrationCommandKinds> commands{};
    std::uint64_t calibrationResults = 0;
    std::uint64_t metricsResults = 0;
    /// The deprecated quality command answers without counting: always 0.
    std::uint64_t qualityResults = 0;
    std::uint64_t appliedCalibrations = 0;
    std::uint64_t successfulCalibrations = 0;
    std::uint64_t failedCalibrations = 0;
    /// Sampson errors in pixels of the current and the new calibration over successful searches.
    double sampsonErrorCurrentSum = 0.0;
    double sampsonErrorNewSum = 0.0;
    std::uint64_t sampsonErrorSamples = 0;
    /// Per socket pair: summed rotation differences in degrees, and how many searches added to them.
    std::map<SocketPair, std::array<double, 3>> rotationDifferenceSums;
    std::map<SocketPair, std::uint64_t> rotationDifferenceSamples;

    void countCommand(CalibrationCommandKind kind);
    /// A search that published a result without calibration data.
    void countFailedCalibration();
    /// A search that published a calibration, with its errors in pixels and its pair values.
    void countSuccessfulCalibration(float currentPx, float newPx, const std::map<SocketPair, std::vector<float>>& pairwise);
    void countMetricsResult();
    void countAppliedCalibration();
};

/// Adds the node's counters to the ping's properties under "dynamic_calibration_by_device" and its
/// device id: values already there (another node of the same device) are summed with ours, and the
/// pairwise list is replaced by ours. Takes the counters' mutex.
void appendDynamicCalibrationTelemetry(nlohmann::json& properties, DynamicCalibrationTelemetry& telemetry);

/// The AutoCalibration node's cycles since it was built; never reset.
struct AutoCalibration::TelemetryAggregateState {
    std::mutex mutex;
    std::uint64_t cyclesCompleted = 0;
    std::uint64_t recalibrationsTriggered = 0;
    std::uint64_t recalibrationsSucceeded = 0;
    std::uint64_t recalibrationsFailed = 0;
    std::uint64_t calibrationsUpdated = 0;
    std::uint64_t outputsSent = 0;
    double cycleDurationSum = 0.0;
    double recalibrationDurationSum = 0.0;
    double cycleDurationLatest = 0.0;
    double dataConfidenceSum = 0.0;
    std::uint64_t dataConfidenceCount = 0;
    double calibrationConfidenceSum = 0.0;
    std::uint64_t calibrationConfidenceCount = 0;
    std::map<SocketPair, std::array<double, 3>> rotationDifferenceSums;

    void recordCycle(double seconds);
    void recordRecalibrationTriggered();
    void recordRecalibration(bool succeeded, double seconds);
    void recordValidationMetrics(double dataConfidence, double calibrationConfidence);
    /// Adds the first three values of each pair's list, as far as it has them.
    void recordRotationDifference(const std::map<SocketPair, std::vector<float>>& differences);
    /// A result sent on the node's output; `applied` when it carries an applied calibration.
    void recordOutput(bool applied);
};

}  // namespace node
}  // namespace zel
