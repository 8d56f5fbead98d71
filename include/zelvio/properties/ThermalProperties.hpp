// Settings of the thermal camera node: its socket, rate, pool and the sensor settings it starts with.
#pragma once

#include <cstdint>

#include "zelvio/common/CameraBoardSocket.hpp"
#include "zelvio/pipeline/datatype/ThermalConfig.hpp"
#include "zelvio/properties/Properties.hpp"

namespace zel {

struct ThermalProperties : PropertiesSerializable<Properties, ThermalProperties> {
    /// Only the three parameter groups travel; the message header does not.
    ThermalConfig initialConfig;
    std::int32_t numFramesPool = 4;
    CameraBoardSocket boardSocket = CameraBoardSocket::AUTO;
    float fps = 25.0f;
    ZEL_PROPERTIES_MEMBERS(ThermalProperties, initialConfig, numFramesPool, boardSocket, fps);
};

}  // namespace zel
