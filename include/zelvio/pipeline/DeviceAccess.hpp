// The few device operations the node framework needs, done through the device API by default.
#pragma once

#include <cstdint>
#include <functional>

#include "zelvio/LogLevel.hpp"
#include "zelvio/device/DeviceState.hpp"

namespace zel {

class Device;

/// Filled from the device API on first use (tests put fakes in their place); nodes call them
/// through the helpers below, which fail with std::runtime_error when an operation is empty.
struct DeviceAccess {
    std::function<void(Device&, std::int64_t nodeId, LogLevel)> setNodeLogLevel;
    std::function<LogLevel(Device&, std::int64_t nodeId)> getNodeLogLevel;
    std::function<DeviceState(const Device&)> getDeviceState;

    static DeviceAccess& instance();
};

void deviceSetNodeLogLevel(Device& device, std::int64_t nodeId, LogLevel level);
LogLevel deviceGetNodeLogLevel(Device& device, std::int64_t nodeId);
DeviceState deviceGetState(const Device& device);

}  // namespace zel
