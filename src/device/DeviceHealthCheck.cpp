// The health-check driver: connection, availability and USB generation stages, and the prerequisite
// rule. The streaming, calibration, power-supply and bandwidth stages are not part of this build;
// a request for one of them is answered with a warning and its result stays "not run".
#include "zelvio/device/DeviceHealthCheck.hpp"

#include "zelvio/device/Device.hpp"
#include "zelvio/utility/Logging.hpp"

namespace zel {

namespace {

void addIssue(HealthCheckMetrics& metrics, HealthCheckIssueType type, HealthCheckIssueStage stage, std::string message) {
    metrics.issues.push_back(HealthCheckIssue{type, stage, std::move(message)});
}

bool contains(const std::string& text, const char* part) {
    return text.find(part) != std::string::npos;
}

// A requested check that this build cannot run is reported, never passed or failed.
void notAvailable(HealthCheckMetrics& metrics, bool requested, HealthCheckIssueStage stage) {
    if(!requested) return;
    addIssue(metrics, HealthCheckIssueType::WARNING, stage, "The " + healthCheckIssueStageToString(stage) + " check is not available in this build.");
}

}  // namespace

HealthCheckMetrics DeviceBase::performHealthCheck(const DeviceInfo& info, const HealthCheckConfig& config) {
    return DeviceHealthCheck::run(info, config, {});
}

HealthCheckMetrics DeviceBase::performHealthCheck(const DeviceInfo& info, const HealthCheckConfig& config, const std::function<bool()>& stopRequested) {
    return DeviceHealthCheck::run(info, config, stopRequested);
}

HealthCheckMetrics DeviceHealthCheck::run(const DeviceInfo& info, const HealthCheckConfig& config, const std::function<bool()>& stop) {
    HealthCheckMetrics metrics;
    try {
        return runChecks(info, config, stop, metrics);
    } catch(const HealthCheckStopRequested&) {
        logger::info("Health check: Stopped on request, the remaining checks did not run");
        return metrics;
    }
}

void setRequestedChecksFailed(HealthCheckMetrics& metrics, const HealthCheckConfig& config) {
    if(metrics.issues.empty()) {
        logger::warn("Requested health check diagnostics will be marked failed because a prerequisite failed.");
    } else {
        logger::warn("Requested health check diagnostics will be marked failed because a prerequisite failed: {}", serializeIssues(metrics.issues));
    }
    if(config.checkUsbGeneration) metrics.usbGeneration = UsbGeneration::UNKNOWN;
    if(config.checkBandwidth) metrics.bandwidthMbps = 0.0f;
    if(config.checkCameraFunctionality) metrics.cameraFunctionality = HealthCheckResult::FAIL;
    if(config.checkCameraCalibration) metrics.cameraCalibration = HealthCheckResult::FAIL;
    if(config.checkImuFunctionality) metrics.imuFunctionality = HealthCheckResult::FAIL;
    if(config.checkImuCalibration) metrics.imuCalibration = HealthCheckResult::FAIL;
    if(config.checkPowerSupply) metrics.powerSupplyFunctionality = HealthCheckResult::FAIL;
}

bool performDeviceAvailabilityCheck(const std::shared_ptr<Device>& device, const HealthCheckConfig& config, HealthCheckMetrics& metrics) {
    bool running = false;
    try {
        running = device->isPipelineRunning();
    } catch(const std::exception& e) {
        addIssue(metrics, HealthCheckIssueType::ERROR, HealthCheckIssueStage::DEVICE_AVAILABILITY, e.what());
        setRequestedChecksFailed(metrics, config);
        return false;
    }
    if(!running) return true;
    metrics.deviceInUse = true;
    addIssue(metrics, HealthCheckIssueType::ERROR, HealthCheckIssueStage::DEVICE_AVAILABILITY, "Pipeline is already running on the device.");
    setRequestedChecksFailed(metrics, config);
    return false;
}

HealthCheckMetrics runChecks(const DeviceInfo& info, const HealthCheckConfig& config, const std::function<bool()>& stop, HealthCheckMetrics& metrics) {
    logger::info("Health check: Connecting to device and checking availability");
    std::shared_ptr<Device> device;
    try {
        device = std::make_shared<Device>(info);
    } catch(const std::exception& e) {
        const std::string text = e.what();
        metrics.deviceInUse = contains(text, "X_LINK_DEVICE_ALREADY_IN_USE") || contains(text, "Device is already used");
        metrics.missingUdevRules = contains(text, "X_LINK_INSUFFICIENT_PERMISSIONS");
        addIssue(metrics, HealthCheckIssueType::ERROR, HealthCheckIssueStage::CONNECTION, text);
        setRequestedChecksFailed(metrics, config);
        return metrics;
    }

    const DeviceInfo connected = device->getDeviceInfo();
    metrics.deviceInUse = connected.status == X_LINK_DEVICE_ALREADY_IN_USE;
    metrics.deviceInSetupMode = connected.state == X_LINK_GATE_SETUP;
    metrics.missingUdevRules = connected.status == X_LINK_INSUFFICIENT_PERMISSIONS;

    if(!performDeviceAvailabilityCheck(device, config, metrics)) return metrics;

    throwIfStopRequested(stop);
    if(config.checkUsbGeneration) {
        logger::info("Health check: Checking USB generation");
        const auto protocol = connected.protocol;
        if(protocol == X_LINK_TCP_IP || protocol == X_LINK_TCP_IP_OR_LOCAL_SHDMEM || protocol == X_LINK_LOCAL_SHDMEM) {
            metrics.usbGeneration = UsbGeneration::UNKNOWN;
        } else {
            metrics.usbGeneration = usbSpeedToGeneration(device->getUsbSpeed());
            if(metrics.usbGeneration == UsbGeneration::UNKNOWN) {
                addIssue(metrics, HealthCheckIssueType::WARNING, HealthCheckIssueStage::USB_GENERATION, "Connected USB generation is unknown.");
            }
        }
    }

    throwIfStopRequested(stop);
    notAvailable(metrics, config.checkCameraCalibration, HealthCheckIssueStage::CAMERA_CALIBRATION);
    notAvailable(metrics, config.checkImuCalibration, HealthCheckIssueStage::IMU_CALIBRATION);
    throwIfStopRequested(stop);
    notAvailable(metrics, config.checkCameraFunctionality, HealthCheckIssueStage::CAMERA_FUNCTIONALITY);
    notAvailable(metrics, config.checkImuFunctionality, HealthCheckIssueStage::IMU_FUNCTIONALITY);
    notAvailable(metrics, config.checkPowerSupply, HealthCheckIssueStage::POWER_SUPPLY);
    throwIfStopRequested(stop);
    notAvailable(metrics, config.checkBandwidth, HealthCheckIssueStage::BANDWIDTH);
    return metrics;
}

}  // namespace zel
