// Device generations.
#pragma once

#include <cstdint>

namespace zel {

enum class Platform : std::int32_t {
    QEL2 = 0,
    QEL3 = 1,
    QEL4 = 2,
};

}  // namespace zel
