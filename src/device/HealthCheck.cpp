// Texts of the health-check records and the stop test.
#include "zelvio/device/HealthCheck.hpp"

#include <iomanip>
#include <sstream>

namespace zel {

void throwIfStopRequested(const std::function<bool()>& stop) {
    if(stop && stop()) throw HealthCheckStopRequested();
}

UsbGeneration usbSpeedToGeneration(UsbSpeed speed) {
    const auto value = static_cast<std::int32_t>(speed);
    if(value < 1 || value > 5) return UsbGeneration::UNKNOWN;
    return static_cast<UsbGeneration>(value);
}

std::string usbGenerationToString(UsbGeneration generation) {
    switch(generation) {
        case UsbGeneration::USB_1_0:
            return "USB 1.0";
        case UsbGeneration::USB_1_1:
            return "USB 1.1";
        case UsbGeneration::USB_2_0:
            return "USB 2.0";
        case UsbGeneration::USB_3_0:
            return "USB 3.0";
        case UsbGeneration::USB_3_1:
            return "USB 3.1";
        case UsbGeneration::UNKNOWN:
            break;
    }
    return "UNKNOWN";
}

std::string healthCheckResultToString(HealthCheckResult result) {
    switch(result) {
        case HealthCheckResult::PASS:
            return "pass";
        case HealthCheckResult::FAIL:
            return "fail";
        case HealthCheckResult::NOT_RUN:
            break;
    }
    return "not run";
}

std::string healthCheckIssueTypeToString(HealthCheckIssueType type) {
    switch(type) {
        case HealthCheckIssueType::WARNING:
            return "warning";
        case HealthCheckIssueType::ERROR:
            return "error";
    }
    return "unknown";
}

std::string healthCheckIssueStageToString(HealthCheckIssueStage stage) {
    switch(stage) {
        case HealthCheckIssueStage::CONNECTION:
            return "connection";
        case HealthCheckIssueStage::DEVICE_AVAILABILITY:
            return "deviceAvailability";
        case HealthCheckIssueStage::USB_GENERATION:
            return "usbGeneration";
        case HealthCheckIssueStage::BANDWIDTH:
            return "bandwidth";
        case HealthCheckIssueStage::CAMERA_FUNCTIONALITY:
            return "cameraFunctionality";
        case HealthCheckIssueStage::CAMERA_CALIBRATION:
            return "cameraCalibration";
        case HealthCheckIssueStage::IMU_FUNCTIONALITY:
            return "imuFunctionality";
        case HealthCheckIssueStage::IMU_CALIBRATION:
            return "imuCalibration";
        case HealthCheckIssueStage::POWER_SUPPLY:
            return "powerSupply";
    }
    return "unknown";
}

std::string socketToString(CameraBoardSocket socket) {
    return std::to_string(static_cast<std::int32_t>(socket));
}

std::string serializeIssues(const std::vector<HealthCheckIssue>& issues) {
    std::ostringstream out;
    out << "[";
    for(std::size_t i = 0; i < issues.size(); ++i) {
        if(i > 0) out << ",\n";
        const auto& issue = issues[i];
        out << "{type=" << healthCheckIssueTypeToString(issue.type) << ", stage=" << healthCheckIssueStageToString(issue.stage)
            << ", message=" << std::quoted(issue.message) << "}";
    }
    out << "]";
    return out.str();
}

std::string HealthCheckMetrics::toString() const {
    std::ostringstream out;
    out << std::boolalpha;
    out << "HealthCheckMetrics(\n";
    out << "  usbGeneration=" << usbGenerationToString(usbGeneration) << ",\n";
    out << "  bandwidthMbps=" << bandwidthMbps << ",\n";
    out << "  cameraFunctionality=" << healthCheckResultToString(cameraFunctionality) << ",\n";
    out << "  cameraCalibration=" << healthCheckResultToString(cameraCalibration) << ",\n";
    out << "  imuFunctionality=" << healthCheckResultToString(imuFunctionality) << ",\n";
    out << "  imuCalibration=" << healthCheckResultToString(imuCalibration) << ",\n";
    out << "  powerSupplyFunctionality=" << healthCheckResultToString(powerSupplyFunctionality) << ",\n";
    out << "  deviceInUse=" << deviceInUse << ",\n";
    out << "  deviceInSetupMode=" << deviceInSetupMode << ",\n";
    out << "  missingUdevRules=" << missingUdevRules << ",\n";
    out << "  issues=" << serializeIssues(issues) << "\n";
    out << ")";
    return out.str();
}

}  // namespace zel
