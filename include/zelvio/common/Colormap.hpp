// Colour maps that turn a single-channel image into a colour one; only the number travels.
#pragma once

#include <cstdint>

namespace zel {

enum class Colormap : std::int32_t {
    NONE = 0,
    TURBO = 1,
    JET = 2,
    STEREO_TURBO = 3,
    STEREO_JET = 4,
};

}  // namespace zel
