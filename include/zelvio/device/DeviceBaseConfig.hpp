// The boot configuration of a device: firmware toolkit version, board configuration and log levels.
// The device class exposes it as DeviceBase::Config.
#pragma once

#include <optional>

#include "zelvio/LogLevel.hpp"
#include "zelvio/device/BoardConfig.hpp"
#include "zelvio/device/OpenVINO.hpp"

namespace zel {

struct DeviceBaseConfig {
    OpenVINO::Version version = OpenVINO::VERSION_UNIVERSAL;
    BoardConfig board;
    bool nonExclusiveMode = false;
    std::optional<LogLevel> outputLogLevel;
    std::optional<LogLevel> logLevel;
    bool dangerousIrPowerOverride = false;
};

}  // namespace zel
