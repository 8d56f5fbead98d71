// The device self-test: connects to a device of its own and runs the checks a configuration asks for.
#pragma once

#include <functional>
#include <memory>

#include "zelvio/device/DeviceInfo.hpp"
#include "zelvio/device/HealthCheck.hpp"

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

}  // namespace zel
