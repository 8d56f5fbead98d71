// Health-check building blocks that judge one thing each: the IR emitters ramped up and safely off
// again, the device watched under that load, and the stored camera and IMU calibration.
#include <algorithm>
#include <cmath>
#include <thread>

#include "pipeline/diagnostics/HealthCheckTiming.hpp"
#include "zelvio/device/Device.hpp"
#include "zelvio/device/DeviceHealthCheck.hpp"
#include "zelvio/utility/Logging.hpp"

namespace zel {

namespace {

using Stage = HealthCheckIssueStage;
using Type = HealthCheckIssueType;

// Loads the power supply with the IR emitters, watches the device under that load and verifies
// stored calibration. The ramp raises an emitter step by step and marks an IrPowerGuard active
// once a step is accepted; the guard then switches both kinds of emitter off, on request or at the
// latest in its destructor. The load wait tests the device between short sleeps. The verify
// functions stop at the first problem, record one issue and return false, and leave it to the
// caller to write PASS or FAIL.
constexpr int kIrSteps = 10;
constexpr int kAllDrivers = -1;
// The pause falls between steps, nine times in a full ramp: about 0.9 s for one kind of emitter
// and 1.8 s for both.
constexpr auto kIrStepPause = std::chrono::milliseconds(100);

void addIssue(HealthCheckMetrics& metrics, Type type, Stage stage, std::string message) {
    metrics.issues.push_back(HealthCheckIssue{type, stage, std::move(message)});
}

bool contains(const std::vector<CameraBoardSocket>& sockets, CameraBoardSocket socket) {
    return std::find(sockets.begin(), sockets.end(), socket) != sockets.end();
}

// One test of the device under load; false with the issue recorded when it crashed or went away.
bool deviceSurvives(Device& device, HealthCheckMetrics& metrics) {
    // Asked before isClosed, so a device that has both crashed and closed its connection is
    // reported as crashed.
    if(device.hasCrashed()) {
        addIssue(metrics, Type::ERROR, Stage::POWER_SUPPLY, "Device crashed during power supply load.");
        return false;
    }
    if(device.isClosed()) {
        addIssue(metrics, Type::ERROR, Stage::POWER_SUPPLY, "Device connection closed during power supply load.");
        return false;
    }
    return true;
}

}  // namespace

IrPowerGuard::IrPowerGuard(std::shared_ptr<Device> device) : device_(std::move(device)) {}

IrPowerGuard::~IrPowerGuard() {
    disable();
}

// Safe to call repeatedly: with no emitter active or no device it does nothing and returns true.
// Exceptions are caught here, which the destructor depends on, because one that left it would end
// the program.
bool IrPowerGuard::disable() {
    if(!irActive_ || !device_) return true;
    bool failed = false;
    try {
        device_->setIrLaserDotProjectorIntensity(0.0f, kAllDrivers);
    } catch(const std::exception& e) {
        logger::warn("Health check powerSupply warning: failed to disable IR laser dot projector: {}", e.what());
        failed = true;
    }
    // A try block of its own, so that the flood light is switched off even when the call for the
    // laser threw.
    try {
        device_->setIrFloodLightIntensity(0.0f, kAllDrivers);
    } catch(const std::exception& e) {
        logger::warn("Health check powerSupply warning: failed to disable IR flood light: {}", e.what());
        failed = true;
    }
    // Cleared after a failure too, so the first caller alone learns of it and the destructor does
    // not try again.
    irActive_ = false;
    return !failed;
}

// Returns false at the first refused step and sets nothing back; switching off is left to the
// guard. A stop request is looked for before each step.
bool rampIrIntensity(const std::function<bool(float)>& setIntensity, IrPowerGuard& guard, const std::function<bool()>& stop) {
    for(int step = 1; step <= kIrSteps; ++step) {
        throwIfStopRequested(stop);
        // The divisor belongs to kIrSteps: step 1 sends 0.1 and step 10 sends 1.0. With 20 steps
        // and the same divisor the last value would be 2.0.
        if(!setIntensity(static_cast<float>(step) / 10.0f)) return false;
        // Marked after the first accepted step, not at the end, so a refusal or a stop in the
        // middle of the ramp still leads to switching off.
        guard.setActive();
        // Full intensity is reached, so the pause is left out and the load wait can begin.
        if(step == kIrSteps) return true;
        // sleep_for continues after an interruption for the time that remains.
        std::this_thread::sleep_for(kIrStepPause);
    }
    return true;
}

void enablePowerSupplyLoad(const std::shared_ptr<Device>& device, HealthCheckMetrics& metrics, IrPowerGuard& guard, const std::function<bool()>& stop) {
    // Not a failure: the result stays open, and the check goes on with the camera streams as its
    // only load.
    if(device->getIrDrivers().empty()) {
        addIssue(metrics, Type::WARNING, Stage::POWER_SUPPLY, "No IR drivers detected; power supply check ran without IR load.");
        return;
    }
    // The laser stays on while the flood light ramps up, so the highest load comes at the end.
    // Both ramps run even if the first one is refused.
    const bool laser = rampIrIntensity([&](float value) { return device->setIrLaserDotProjectorIntensity(value, kAllDrivers); }, guard, stop);
    const bool flood = rampIrIntensity([&](float value) { return device->setIrFloodLightIntensity(value, kAllDrivers); }, guard, stop);
    if(laser && flood) return;
    if(!laser && !flood) {
        metrics.powerSupplyFunctionality = HealthCheckResult::FAIL;
        addIssue(metrics, Type::ERROR, Stage::POWER_SUPPLY, "Failed to enable IR laser/flood drivers.");
        return;
    }
    // One working emitter kind is enough to go on, so this is a warning and the result stays open.
    addIssue(metrics, Type::WARNING, Stage::POWER_SUPPLY, "Only one IR driver accepted maximum intensity.");
}

bool waitForPowerSupplyLoad(const std::shared_ptr<Device>& device,
                            std::chrono::steady_clock::time_point deadline,
                            HealthCheckMetrics& metrics,
                            const std::function<bool()>& stop) {
    using namespace std::chrono;
    const auto slice = detail::healthCheckTiming().slice;
    try {
        while(steady_clock::now() < deadline) {
            throwIfStopRequested(stop);
            if(!deviceSurvives(*device, metrics)) return false;
            // Taken again after the device test, which itself takes time, so the value may be 0 or
            // negative by now; the next line then skips the sleep.
            const auto remaining = duration_cast<milliseconds>(deadline - steady_clock::now());
            if(remaining.count() > 0) std::this_thread::sleep_for(std::min(slice, remaining));
        }
        // One last test for a device that went away during the final sleep. It also runs when the
        // deadline had passed on entry, so at least one test is made.
        return deviceSurvives(*device, metrics);
    } catch(const std::exception& e) {
        addIssue(metrics, Type::ERROR, Stage::POWER_SUPPLY, e.what());
        return false;
    }
}

// The shape must match exactly, and a single NaN or infinity rejects the matrix. Only shape and
// finiteness are judged, not whether the values are plausible.
bool isFiniteMatrix(const std::vector<std::vector<float>>& matrix, size_t rows, size_t cols) {
    if(matrix.size() != rows) return false;
    for(const auto& row : matrix) {
        if(row.size() != cols) return false;
        for(const float value : row) {
            if(!std::isfinite(value)) return false;
        }
    }
    return true;
}

bool verifyImuCalibrationMetadata(const std::string& imuName, const std::optional<CalibrationHandler>& calibration, HealthCheckMetrics& metrics) {
    // The name comes first, so a device without an IMU is reported as such even when its
    // calibration is missing as well.
    if(imuName.empty()) {
        addIssue(metrics, Type::ERROR, Stage::IMU_CALIBRATION, "No connected IMU detected.");
        return false;
    }
    if(!calibration) {
        addIssue(metrics, Type::ERROR, Stage::IMU_CALIBRATION, "No readable calibration containing IMU parameters.");
        return false;
    }
    try {
        const auto parameters = calibration->getImuParameters();
        // Three rows of four values are required for both sensors. Reading the parameters may
        // throw, and the handler below makes an issue of that.
        if(!isFiniteMatrix(parameters.accelerometer, 3, 4)) {
            addIssue(metrics, Type::ERROR, Stage::IMU_CALIBRATION, "Invalid accelerometer calibration matrix.");
            return false;
        }
        if(!isFiniteMatrix(parameters.gyroscope, 3, 4)) {
            addIssue(metrics, Type::ERROR, Stage::IMU_CALIBRATION, "Invalid gyroscope calibration matrix.");
            return false;
        }
        return true;
    } catch(const std::exception& e) {
        addIssue(metrics, Type::ERROR, Stage::IMU_CALIBRATION, e.what());
        return false;
    }
}

bool verifyCameraCalibrationMetadata(const std::vector<CameraBoardSocket>& cameras,
                                     const std::vector<StereoPair>& stereoPairs,
                                     const std::optional<CalibrationHandler>& calibration,
                                     HealthCheckMetrics& metrics) {
    if(cameras.empty()) {
        addIssue(metrics, Type::ERROR, Stage::CAMERA_CALIBRATION, "No connected cameras detected.");
        return false;
    }
    if(!calibration) {
        addIssue(metrics, Type::ERROR, Stage::CAMERA_CALIBRATION, "No readable calibration containing camera parameters.");
        return false;
    }
    try {
        // Validated on construction: an inconsistent calibration throws here.
        const CalibrationHandler handler(calibration->getEepromData(), true);
        // Each connected camera needs its own calibration, and the first one without it ends the
        // check, so one issue is recorded even if several are affected.
        for(const auto socket : cameras) {
            const std::string text = socketToString(socket);
            if(!handler.hasCameraCalibration(socket)) {
                addIssue(metrics, Type::ERROR, Stage::CAMERA_CALIBRATION, "Missing calibration for camera socket " + text + ".");
                return false;
            }
            if(!isFiniteMatrix(std::get<0>(handler.getDefaultIntrinsics(socket)), 3, 3)) {
                addIssue(metrics, Type::ERROR, Stage::CAMERA_CALIBRATION, "Invalid intrinsics for camera socket " + text + ".");
                return false;
            }
        }
        // A device that reports no stereo pairs is not held to this. Otherwise one usable pair is
        // enough, however many others lack calibration.
        if(!stereoPairs.empty() && !hasAvailableUserCalibratedStereoPair(cameras, stereoPairs, handler)) {
            addIssue(metrics, Type::ERROR, Stage::CAMERA_CALIBRATION, "No calibrated stereo pair is available.");
            return false;
        }
        return true;
    } catch(const std::exception& e) {
        addIssue(metrics, Type::ERROR, Stage::CAMERA_CALIBRATION, e.what());
        return false;
    }
}

bool hasAvailableUserCalibratedStereoPair(const std::vector<CameraBoardSocket>& cameras,
                                          const std::vector<StereoPair>& stereoPairs,
                                          const CalibrationHandler& handler) {
    for(const auto& pair : stereoPairs) {
        // Both sockets must be among the connected cameras; a pair with one side missing is passed
        // over without a look at its calibration.
        if(!contains(cameras, pair.left) || !contains(cameras, pair.right)) continue;
        try {
            if(isFiniteMatrix(handler.getCameraExtrinsics(pair.left, pair.right, false, LengthUnit::CENTIMETER), 4, 4)) return true;
        } catch(const std::exception&) {
            // Counted as not calibrated; the next pair may be.
        }
    }
    return false;
}

}  // namespace zel
