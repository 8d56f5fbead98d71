// A homogeneous 4x4 transformation of doubles, indexed by row, then column.
#pragma once

#include <array>

#include <limits>  // libnop uses std::numeric_limits without including it
#include <nop/structure.h>

namespace zel {

struct Transform {
    std::array<std::array<double, 4>, 4> matrix{{{1.0, 0.0, 0.0, 0.0}, {0.0, 1.0, 0.0, 0.0}, {0.0, 0.0, 1.0, 0.0}, {0.0, 0.0, 0.0, 1.0}}};

    NOP_STRUCTURE(Transform, matrix);
};

}  // namespace zel
