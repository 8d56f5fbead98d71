// The device self-test: connects to a device of its own and runs the checks a configuration asks for.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zelvio/calibration/CalibrationHandler.hpp"
#include "zelvio/device/DeviceInfo.hpp"
#include "zelvio/device/HealthCheck.hpp"
#include "zelvio/device/StereoPair.hpp"

namespace zel {

class Device;

class DeviceHealthCheck {
   public:
    /// Runs the requested checks on the device `info` names, on the calling thread, and returns what
    /// they found. Expected failures become issues, not exceptions. `stop` (may be empty) is asked
    /// between the stages; once it returns true the check ends and returns what it has so far.
    static HealthCheckMetrics run(const DeviceInfo& info, const HealthCheckConfig& config, const std::function<bool()>& stop);
};

/// The stages of a check in order, writing into `metrics` as they go (so a stop leaves the record as
/// far as it got); returns a copy of the record.
HealthCheckMetrics runChecks(const DeviceInfo& info, const HealthCheckConfig& config, const std::function<bool()>& stop, HealthCheckMetrics& metrics);

/// True when no pipeline runs on the device; otherwise records why the device is not free.
bool performDeviceAvailabilityCheck(const std::shared_ptr<Device>& device, const HealthCheckConfig& config, HealthCheckMetrics& metrics);

/// Marks every requested check failed, after a prerequisite (connection, availability) failed.
void setRequestedChecksFailed(HealthCheckMetrics& metrics, const HealthCheckConfig& config);

/// Streams every camera (time-of-flight sockets through a time-of-flight node) and the IMU until
/// each delivered data, then loads the power supply with both IR emitters at full intensity.
void runDiagnosticPipeline(const std::shared_ptr<Device>& device,
                           const HealthCheckConfig& config,
                           const std::vector<CameraBoardSocket>& cameras,
                           const std::vector<CameraBoardSocket>& timeOfFlightSockets,
                           const std::string& imuName,
                           HealthCheckMetrics& metrics,
                           const std::function<bool()>& stop);

/// The device-to-host throughput of one 1 MiB frame echoed by the device as fast as it can.
void measureBandwidth(const std::shared_ptr<Device>& device, HealthCheckMetrics& metrics, const std::function<bool()>& stop);

/// Megabits (10^6 bits) per second of `fps` frames of 1 MiB, in single precision.
float bandwidthFromFps(float fps);

/// Switches both IR emitters off when it was told they may be on, at the latest when destroyed.
class IrPowerGuard {
   public:
    explicit IrPowerGuard(std::shared_ptr<Device> device);
    ~IrPowerGuard();
    IrPowerGuard(const IrPowerGuard&) = delete;
    IrPowerGuard& operator=(const IrPowerGuard&) = delete;

    /// Both emitters to 0 for all drivers; true when both calls went through or nothing was on.
    /// A failure is logged, never thrown.
    bool disable();
    void setActive() {
        irActive_ = true;
    }
    bool active() const {
        return irActive_;
    }

   private:
    std::shared_ptr<Device> device_;
    bool irActive_ = false;
};

/// Sends 0.1, 0.2, ... 1.0 to `setIntensity` 100 ms apart; false at the first refused step.
bool rampIrIntensity(const std::function<bool(float)>& setIntensity, IrPowerGuard& guard, const std::function<bool()>& stop);
/// Ramps the laser dot projector and then the flood light to full intensity.
void enablePowerSupplyLoad(const std::shared_ptr<Device>& device, HealthCheckMetrics& metrics, IrPowerGuard& guard, const std::function<bool()>& stop);
/// True when the device neither crashed nor lost its connection before `deadline`.
bool waitForPowerSupplyLoad(const std::shared_ptr<Device>& device,
                            std::chrono::steady_clock::time_point deadline,
                            HealthCheckMetrics& metrics,
                            const std::function<bool()>& stop);

bool verifyImuCalibrationMetadata(const std::string& imuName, const std::optional<CalibrationHandler>& calibration, HealthCheckMetrics& metrics);
bool verifyCameraCalibrationMetadata(const std::vector<CameraBoardSocket>& cameras,
                                     const std::vector<StereoPair>& stereoPairs,
                                     const std::optional<CalibrationHandler>& calibration,
                                     HealthCheckMetrics& metrics);
bool hasAvailableUserCalibratedStereoPair(const std::vector<CameraBoardSocket>& cameras,
                                          const std::vector<StereoPair>& stereoPairs,
                                          const CalibrationHandler& handler);
/// `rows` rows of `cols` finite values each.
bool isFiniteMatrix(const std::vector<std::vector<float>>& matrix, size_t rows, size_t cols);

}  // namespace zel
