// Processors of a device that a node or a filter stage can be assigned to; only the number travels.
#pragma once

#include <cstdint>

namespace zel {

enum class ProcessorType : std::int32_t {
    AUX_CPU_0 = 0,
    AUX_CPU_1 = 1,
    CPU = 2,
    DSP = 3,
};

}  // namespace zel
