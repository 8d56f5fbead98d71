// A 2D size in pixels or in fractions of the image size.
#pragma once

#include <nlohmann/json.hpp>
#include <limits>  // libnop uses std::numeric_limits without including it
#include <nop/structure.h>

namespace zel {

struct Size2f {
    Size2f() = default;
    Size2f(float width, float height) : width(width), height(height) {}
    /// States the normalization explicitly (sets `hasNormalized`).
    Size2f(float width, float height, bool normalized) : width(width), height(height), normalized(normalized), hasNormalized(true) {}

    /// Same rule as Point2f::isNormalized, with width and height in place of x and y.
    bool isNormalized() const;

    float width = 0.0f;
    float height = 0.0f;
    bool normalized = false;
    bool hasNormalized = false;

    NOP_STRUCTURE(Size2f, width, height, normalized, hasNormalized);
};

NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(Size2f, width, height, normalized, hasNormalized)

}  // namespace zel
