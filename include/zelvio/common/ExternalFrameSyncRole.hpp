// Role of a device among several devices whose frames are synchronised by an external signal.
#pragma once

#include <cstdint>

namespace zel {

// Devices that wait for the signal start before the one that drives it.
enum class ExternalFrameSyncRole : std::int32_t {
    AUTO_DETECT = -1,
    SLAVE = 0,
    MASTER = 1,
};

}  // namespace zel
