// A 2D point in pixels or in fractions of the image size.
#pragma once

#include <nlohmann/json.hpp>
#include <limits>  // libnop uses std::numeric_limits without including it
#include <nop/structure.h>

namespace zel {

struct Point2f {
    Point2f() = default;
    Point2f(float x, float y) : x(x), y(y) {}
    /// States the normalization explicitly (sets `hasNormalized`).
    Point2f(float x, float y, bool normalized) : x(x), y(y), normalized(normalized), hasNormalized(true) {}

    /// With an explicit flag the flag decides; otherwise both values in [0, 1], except the four
    /// corner pairs made only of 0 and 1, which are taken as pixels.
    bool isNormalized() const;

    float x = 0.0f;
    float y = 0.0f;
    bool normalized = false;
    bool hasNormalized = false;

    NOP_STRUCTURE(Point2f, x, y, normalized, hasNormalized);
};

NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(Point2f, x, y, normalized, hasNormalized)

}  // namespace zel
