// The health-check driver: connection and availability, USB generation, calibration, the facts the
// later stages share, the diagnostic pipeline and the bandwidth stage, and the prerequisite rule.
#include "zelvio/device/DeviceHealthCheck.hpp"

#include <thread>

#include "pipeline/diagnostics/HealthCheckTiming.hpp"
#include "zelvio/device/Device.hpp"
#include "zelvio/utility/Logging.hpp"

namespace zel {

namespace detail {

// Runs the stages of a health check in a fixed order against one device and gathers results and
// issues in a single HealthCheckMetrics. run owns that object and hands it to runChecks by
// reference, so what was recorded survives a stop request. The early stages fill DeviceFacts,
// which the calibration checks and the diagnostic pipeline read later. A calibration result still
// at NOT_RUN has not been settled by an earlier stage, and the verification steps test for that
// before they write. A device that cannot be reached or is busy ends the run with the requested
// checks marked failed.
HealthCheckTiming& healthCheckTiming() {
    // Created at the first call with the defaults of the header, 10000 ms and 100 ms. Callers
    // share this one object, so a shortened deadline holds for the waits that start afterwards.
    static HealthCheckTiming timing;
    return timing;
}

}  // namespace detail

namespace {

using Stage = HealthCheckIssueStage;
using Type = HealthCheckIssueType;

void addIssue(HealthCheckMetrics& metrics, Type type, Stage stage, std::string message) {
    metrics.issues.push_back(HealthCheckIssue{type, stage, std::move(message)});
}

bool contains(const std::string& text, const char* part) {
    return text.find(part) != std::string::npos;
}

// What the stages learn about the device and hand on to the later ones.
struct DeviceFacts {
    // Empty when no calibration check was requested or the read failed; the verify functions turn
    // an empty one into a failure.
    std::optional<CalibrationHandler> calibration;
    std::vector<CameraBoardSocket> cameras;
    // makeCameraStreams looks a socket up here to choose between a ToF node and a Camera node.
    std::vector<CameraBoardSocket> timeOfFlightSockets;
    std::vector<StereoPair> stereoPairs;
    // Empty when no IMU was reported or the query threw; no IMU stream is built then.
    std::string imuName;
};

// Step 1: a device of the check's own; null when it cannot be had (the issue is recorded).
std::shared_ptr<Device> connectDevice(const DeviceInfo& info, const HealthCheckConfig& config, HealthCheckMetrics& metrics) {
    try {
        return std::make_shared<Device>(info);
    } catch(const std::exception& e) {
        const std::string text = e.what();
        // The cause is known only from the text of the exception, so both flags rest on these
        // exact phrases. A message with none of them leaves the flags false, and the issue below
        // still carries the full text.
        metrics.deviceInUse = contains(text, "X_LINK_DEVICE_ALREADY_IN_USE") || contains(text, "Device is already used");
        metrics.missingUdevRules = contains(text, "X_LINK_INSUFFICIENT_PERMISSIONS");
        // Recorded before the checks are marked failed, because setRequestedChecksFailed logs the
        // issues found so far.
        addIssue(metrics, Type::ERROR, Stage::CONNECTION, text);
        setRequestedChecksFailed(metrics, config);
        return nullptr;
    }
}

void checkUsbGeneration(Device& device, const DeviceInfo& connected, HealthCheckMetrics& metrics) {
    logger::info("Health check: Checking USB generation");
    const auto protocol = connected.protocol;
    // Network and shared-memory links have no USB speed to ask for. UNKNOWN is set without an
    // issue here, whereas UNKNOWN on any other link adds a warning below.
    if(protocol == X_LINK_TCP_IP || protocol == X_LINK_TCP_IP_OR_LOCAL_SHDMEM || protocol == X_LINK_LOCAL_SHDMEM) {
        metrics.usbGeneration = UsbGeneration::UNKNOWN;
        return;
    }
    metrics.usbGeneration = usbSpeedToGeneration(device.getUsbSpeed());
    if(metrics.usbGeneration == UsbGeneration::UNKNOWN) addIssue(metrics, Type::WARNING, Stage::USB_GENERATION, "Connected USB generation is unknown.");
}

void readCalibration(Device& device, const HealthCheckConfig& config, DeviceFacts& facts, HealthCheckMetrics& metrics) {
    // One read serves both calibration checks, so it is skipped only when neither is wanted.
    if(!config.checkCameraCalibration && !config.checkImuCalibration) return;
    logger::info("Health check: Reading calibration");
    try {
        facts.calibration = device.getCalibration();
    } catch(const std::exception& e) {
        const std::string text = std::string("No readable user calibration. User calibration error: ") + e.what();
        // The same error is recorded once per requested check. Setting FAIL here also keeps
        // checkCameras and checkImu from verifying, and reporting, a calibration that was never
        // read.
        if(config.checkCameraCalibration) {
            metrics.cameraCalibration = HealthCheckResult::FAIL;
            addIssue(metrics, Type::ERROR, Stage::CAMERA_CALIBRATION, text);
        }
        if(config.checkImuCalibration) {
            metrics.imuCalibration = HealthCheckResult::FAIL;
            addIssue(metrics, Type::ERROR, Stage::IMU_CALIBRATION, text);
        }
    }
}

void checkCameras(Device& device, const HealthCheckConfig& config, DeviceFacts& facts, HealthCheckMetrics& metrics) {
    // The power supply check needs the camera list too, because the camera streams are part of its
    // load.
    if(!config.checkCameraFunctionality && !config.checkCameraCalibration && !config.checkPowerSupply) return;
    logger::info("Health check: Querying connected cameras");
    // A missing camera list settles the streaming checks at once. Camera calibration is left out
    // on purpose: verifyCameraCalibrationMetadata reports an empty list itself.
    const auto failStreaming = [&](const std::string& cameraText, const std::string& powerText) {
        if(config.checkCameraFunctionality) {
            metrics.cameraFunctionality = HealthCheckResult::FAIL;
            addIssue(metrics, Type::ERROR, Stage::CAMERA_FUNCTIONALITY, cameraText);
        }
        if(config.checkPowerSupply) {
            metrics.powerSupplyFunctionality = HealthCheckResult::FAIL;
            addIssue(metrics, Type::ERROR, Stage::POWER_SUPPLY, powerText);
        }
    };
    try {
        facts.cameras = device.getConnectedCameras();
        facts.timeOfFlightSockets = device.getConnectedCameras(CameraSensorType::TOF);
        if(facts.cameras.empty()) failStreaming("No connected cameras detected.", "No connected cameras detected for power supply load.");
    } catch(const std::exception& e) {
        failStreaming(e.what(), e.what());
    }
    if(!config.checkCameraCalibration) return;
    logger::info("Health check: Verifying camera calibration");
    try {
        facts.stereoPairs = device.getStereoPairs();
    } catch(const std::exception& e) {
        metrics.cameraCalibration = HealthCheckResult::FAIL;
        addIssue(metrics, Type::ERROR, Stage::CAMERA_CALIBRATION, e.what());
    }
    // Skipped when readCalibration or the stereo pair query has already failed this check, so one
    // cause does not yield a second issue. This relies on readCalibration running first.
    if(metrics.cameraCalibration == HealthCheckResult::NOT_RUN) {
        metrics.cameraCalibration = verifyCameraCalibrationMetadata(facts.cameras, facts.stereoPairs, facts.calibration, metrics) ? HealthCheckResult::PASS
                                                                                                                                 : HealthCheckResult::FAIL;
    }
}

void checkImu(Device& device, const HealthCheckConfig& config, DeviceFacts& facts, HealthCheckMetrics& metrics) {
    if(!config.checkImuFunctionality && !config.checkImuCalibration) return;
    logger::info("Health check: Verifying IMU");
    try {
        facts.imuName = device.getConnectedIMU();
        // With only the calibration check requested, an empty name is not recorded here;
        // verifyImuCalibrationMetadata reports it below.
        if(config.checkImuFunctionality && facts.imuName.empty()) {
            metrics.imuFunctionality = HealthCheckResult::FAIL;
            addIssue(metrics, Type::ERROR, Stage::IMU_FUNCTIONALITY, "No connected IMU detected.");
        }
    } catch(const std::exception& e) {
        // An empty name is what the later steps understand as no IMU: verification fails on it and
        // runDiagnosticPipeline builds no IMU stream.
        facts.imuName.clear();
        if(config.checkImuFunctionality) {
            metrics.imuFunctionality = HealthCheckResult::FAIL;
            addIssue(metrics, Type::ERROR, Stage::IMU_FUNCTIONALITY, e.what());
        }
    }
    if(config.checkImuCalibration && metrics.imuCalibration == HealthCheckResult::NOT_RUN) {
        metrics.imuCalibration = verifyImuCalibrationMetadata(facts.imuName, facts.calibration, metrics) ? HealthCheckResult::PASS : HealthCheckResult::FAIL;
    }
}

// Step 9: the device is released and connected afresh for a link of its own; false when it did not
// come back in time (the issue is recorded).
bool reconnectForBandwidth(const DeviceInfo& info, std::shared_ptr<Device>& device, HealthCheckMetrics& metrics, const std::function<bool()>& stop) {
    const auto& timing = detail::healthCheckTiming();
    // Gives up this reference before connecting again. The device is released only if no other
    // owner remains; the pipeline and the power guard of the diagnostic stage were locals and are
    // gone by now.
    device.reset();
    const auto deadline = std::chrono::steady_clock::now() + timing.deadline;
    std::string lastError;
    // Tries again until the deadline, with a pause of one slice after each failed attempt. The
    // deadline is tested between attempts, so a connection attempt that has begun is not cut short
    // by it.
    while(std::chrono::steady_clock::now() < deadline) {
        // Outside the try block, so a stop request leaves the function instead of counting as a
        // failed attempt.
        throwIfStopRequested(stop);
        try {
            device = std::make_shared<Device>(info);
            return true;
        } catch(const std::exception& e) {
            lastError = e.what();
            std::this_thread::sleep_for(timing.slice);
        }
    }
    // The device pointer is still null here, so the caller must not go on to measureBandwidth. The
    // last error stands for the failed attempts before it.
    metrics.bandwidthMbps = 0.0f;
    addIssue(metrics, Type::ERROR, Stage::BANDWIDTH, lastError);
    return false;
}

}  // namespace

HealthCheckMetrics DeviceBase::performHealthCheck(const DeviceInfo& info, const HealthCheckConfig& config) {
    // The empty function travels through the stages to throwIfStopRequested, which therefore has
    // to accept an empty one.
    return DeviceHealthCheck::run(info, config, {});
}

HealthCheckMetrics DeviceBase::performHealthCheck(const DeviceInfo& info, const HealthCheckConfig& config, const std::function<bool()>& stopRequested) {
    return DeviceHealthCheck::run(info, config, stopRequested);
}

HealthCheckMetrics DeviceHealthCheck::run(const DeviceInfo& info, const HealthCheckConfig& config, const std::function<bool()>& stop) {
    // Declared outside the try block so that the handler can still return what was recorded before
    // the stop.
    HealthCheckMetrics metrics;
    try {
        // Only a stop request is caught here. Other exceptions, such as those from building a
        // pipeline, pass on to the caller of run.
        return runChecks(info, config, stop, metrics);
    } catch(const HealthCheckStopRequested&) {
        logger::info("Health check: Stopped on request, the remaining checks did not run");
        return metrics;
    }
}

// Overwrites the result of each requested check and leaves the others untouched. Failure has a
// different form per check: UNKNOWN for the USB generation, 0 for the bandwidth and FAIL for the
// rest. Callers add their issue first so that it appears in the log line.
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

// True means the device is idle and the stages may go on. A query that throws counts as not
// available, but only a pipeline found running sets deviceInUse.
bool performDeviceAvailabilityCheck(const std::shared_ptr<Device>& device, const HealthCheckConfig& config, HealthCheckMetrics& metrics) {
    bool running = false;
    try {
        running = device->isPipelineRunning();
    } catch(const std::exception& e) {
        addIssue(metrics, Type::ERROR, Stage::DEVICE_AVAILABILITY, e.what());
        setRequestedChecksFailed(metrics, config);
        return false;
    }
    if(!running) return true;
    metrics.deviceInUse = true;
    addIssue(metrics, Type::ERROR, Stage::DEVICE_AVAILABILITY, "Pipeline is already running on the device.");
    setRequestedChecksFailed(metrics, config);
    return false;
}

// Fills the caller's metrics and returns a copy of them. The order matters: the calibration is
// read before the camera and IMU stages use it, and bandwidth comes last because it gives up the
// connection. Stop requests are looked for between the stages as well as inside the long ones.
HealthCheckMetrics runChecks(const DeviceInfo& info, const HealthCheckConfig& config, const std::function<bool()>& stop, HealthCheckMetrics& metrics) {
    logger::info("Health check: Connecting to device and checking availability");
    std::shared_ptr<Device> device = connectDevice(info, config, metrics);
    if(!device) return metrics;

    const DeviceInfo connected = device->getDeviceInfo();
    // These assignments replace the flags, so they must come before the availability check, which
    // may set deviceInUse to true.
    metrics.deviceInUse = connected.status == X_LINK_DEVICE_ALREADY_IN_USE;
    metrics.deviceInSetupMode = connected.state == X_LINK_GATE_SETUP;
    metrics.missingUdevRules = connected.status == X_LINK_INSUFFICIENT_PERMISSIONS;

    if(!performDeviceAvailabilityCheck(device, config, metrics)) return metrics;

    throwIfStopRequested(stop);
    if(config.checkUsbGeneration) checkUsbGeneration(*device, connected, metrics);

    DeviceFacts facts;
    throwIfStopRequested(stop);
    readCalibration(*device, config, facts, metrics);
    throwIfStopRequested(stop);
    checkCameras(*device, config, facts, metrics);
    throwIfStopRequested(stop);
    checkImu(*device, config, facts, metrics);

    throwIfStopRequested(stop);
    // Runs even if an earlier stage has failed one of these checks; the pipeline stage itself
    // works out which results are still open.
    if(config.checkCameraFunctionality || config.checkImuFunctionality || config.checkPowerSupply) {
        logger::info("Health check: Running diagnostic pipeline");
        runDiagnosticPipeline(device, config, facts.cameras, facts.timeOfFlightSockets, facts.imuName, metrics, stop);
    }

    throwIfStopRequested(stop);
    if(config.checkBandwidth) {
        logger::info("Health check: Measuring bandwidth");
        // A failed reconnection has already recorded its issue and set the bandwidth to 0, so the
        // other results are returned as they stand.
        if(!reconnectForBandwidth(info, device, metrics, stop)) return metrics;
        throwIfStopRequested(stop);
        measureBandwidth(device, metrics, stop);
    }
    return metrics;
}

}  // namespace zel
