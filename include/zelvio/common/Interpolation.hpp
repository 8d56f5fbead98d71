// Resampling modes shared by the nodes that warp or re-map frames; only the number travels.
#pragma once

#include <cstdint>

namespace zel {

enum class Interpolation : std::int32_t {
    /// The node picks by frame type.
    AUTO = -1,
    BILINEAR = 0,
    BICUBIC = 1,
    NEAREST_NEIGHBOR = 2,
};

}  // namespace zel
