// The emulated device's memory as one set of readings by platform, so the single-reading calls and
// the system logger's reports tell the same story.
#pragma once

#include <cstdint>

#include "zelvio/xlink/XLinkPublicDefines.h"

#include "zelvio/common/MemoryInfo.hpp"

namespace zel {
namespace emulator {

struct DeviceResources {
    MemoryInfo ddr;
    // The areas of the LeonCss/LeonMss chips; zero on QEL4 devices, which have none.
    MemoryInfo cmx;
    MemoryInfo leonCss;
    MemoryInfo leonMss;
    // What the device program's own process uses (QEL4 devices).
    std::int64_t processMemory = 0;
};

inline DeviceResources deviceResources(XLinkPlatform_t platform) {
    if(platform == X_LINK_QEL4) return {{2'650'000'000, 1'450'000'000, 4'100'000'000}, {}, {}, {}, 187'000'000};
    return {{220'000'000, 137'000'000, 357'000'000}, {430'000, 2'190'000, 2'620'000}, {41'000'000, 8'500'000, 49'500'000}, {1'900'000, 300'000, 2'200'000}, 187'000'000};
}

}  // namespace emulator
}  // namespace zel
