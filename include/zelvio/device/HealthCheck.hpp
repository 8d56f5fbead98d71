// The records of a device health check: what the caller asks for, what the check found, the issues it
// met on the way, their text forms, and the stop request that ends a check early.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "zelvio/common/CameraBoardSocket.hpp"
#include "zelvio/common/UsbSpeed.hpp"

namespace zel {

enum class UsbGeneration : std::uint8_t { UNKNOWN = 0, USB_1_0 = 1, USB_1_1 = 2, USB_2_0 = 3, USB_3_0 = 4, USB_3_1 = 5 };

enum class HealthCheckResult : std::uint8_t { NOT_RUN = 0, PASS = 1, FAIL = 2 };

enum class HealthCheckIssueType : std::uint8_t { WARNING = 0, ERROR = 1 };

enum class HealthCheckIssueStage : std::uint8_t {
    CONNECTION = 0,
    DEVICE_AVAILABILITY = 1,
    USB_GENERATION = 2,
    BANDWIDTH = 3,
    CAMERA_FUNCTIONALITY = 4,
    CAMERA_CALIBRATION = 5,
    IMU_FUNCTIONALITY = 6,
    IMU_CALIBRATION = 7,
    POWER_SUPPLY = 8,
};

/// What the caller wants checked. Nothing is checked unless asked for.
struct HealthCheckConfig {
    bool checkUsbGeneration = false;
    bool checkBandwidth = false;
    bool checkCameraFunctionality = false;
    bool checkCameraCalibration = false;
    bool checkImuFunctionality = false;
    bool checkImuCalibration = false;
    bool checkPowerSupply = false;
    std::chrono::milliseconds powerSupplyLoadDuration{0};
};

struct HealthCheckIssue {
    HealthCheckIssueType type = HealthCheckIssueType::WARNING;
    HealthCheckIssueStage stage = HealthCheckIssueStage::CONNECTION;
    std::string message;
};

/// Everything a check found; a fresh record has every result not run, every flag false, no issues.
struct HealthCheckMetrics {
    UsbGeneration usbGeneration = UsbGeneration::UNKNOWN;
    float bandwidthMbps = 0.0f;
    HealthCheckResult cameraFunctionality = HealthCheckResult::NOT_RUN;
    HealthCheckResult cameraCalibration = HealthCheckResult::NOT_RUN;
    HealthCheckResult imuFunctionality = HealthCheckResult::NOT_RUN;
    HealthCheckResult imuCalibration = HealthCheckResult::NOT_RUN;
    HealthCheckResult powerSupplyFunctionality = HealthCheckResult::NOT_RUN;
    bool deviceInUse = false;
    bool deviceInSetupMode = false;
    bool missingUdevRules = false;
    std::vector<HealthCheckIssue> issues;

    /// A multi-line text of every field, ending with the issue list.
    std::string toString() const;
};

/// Thrown by the stop test; deliberately not a std::exception, so the handlers of the stages, which
/// catch std::exception, let it pass up to the one place that ends the check.
class HealthCheckStopRequested {};

/// Throws HealthCheckStopRequested when `stop` is set and returns true.
void throwIfStopRequested(const std::function<bool()>& stop);

/// USB speeds LOW to SUPER_PLUS give USB 1.0 to USB 3.1; anything else is UNKNOWN.
UsbGeneration usbSpeedToGeneration(UsbSpeed speed);

std::string usbGenerationToString(UsbGeneration generation);
std::string healthCheckResultToString(HealthCheckResult result);
std::string healthCheckIssueTypeToString(HealthCheckIssueType type);
std::string healthCheckIssueStageToString(HealthCheckIssueStage stage);
/// The socket's number as decimal text (CAM_A "0", AUTO "-1").
std::string socketToString(CameraBoardSocket socket);
/// "[{type=..., stage=..., message="..."},\n{...}]" with the messages quoted and escaped.
std::string serializeIssues(const std::vector<HealthCheckIssue>& issues);

}  // namespace zel
