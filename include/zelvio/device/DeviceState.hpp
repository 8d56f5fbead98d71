// The connection state a device reports to the pipeline running on it.
#pragma once

#include <cstdint>

namespace zel {

enum class DeviceState : std::int32_t {
    CONNECTED = 0,     ///< also after a successful reconnection
    DISCONNECTED = 1,  ///< the link was lost
    RECONNECTING = 2,
    GONE = 3,  ///< gone for good
    LOST = GONE,  ///< the same state under the name the pipeline core uses
};

}  // namespace zel
