// The environment a device test opens its device in: no telemetry or start-up notices, the
// stored calibration kept, and a search time scaled for a busy machine.
#pragma once

#include <stdlib.h>

#include "support/Wait.hpp"

namespace zel::test {

inline void quietDevice() {
    setenv("ZELVIO_TELEMETRY", "0", 0);
    setenv("ZELVIO_DISABLE_STARTUP_NOTIFICATIONS", "1", 0);
    setenv("ZELVIO_AUTOCALIBRATION", "OFF", 1);
    setenv("ZELVIO_SEARCH_TIMEOUT", scaledMs(3000).c_str(), 0);
}

}  // namespace zel::test
