// Use of one memory area of a device, in bytes.
#pragma once

#include <cstdint>

#include <limits>  // libnop uses std::numeric_limits without including it
#include <nop/structure.h>

namespace zel {

struct MemoryInfo {
    std::int64_t remaining = 0;
    std::int64_t used = 0;
    std::int64_t total = 0;

    NOP_STRUCTURE(MemoryInfo, remaining, used, total);
};

}  // namespace zel
