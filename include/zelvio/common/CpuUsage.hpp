// Load of one device processor over a reading period.
#pragma once

#include <cstdint>

#include <limits>  // libnop uses std::numeric_limits without including it
#include <nop/structure.h>

namespace zel {

struct CpuUsage {
    float average = 0.0f;
    std::int32_t msTime = 0;

    NOP_STRUCTURE(CpuUsage, average, msTime);
};

}  // namespace zel
