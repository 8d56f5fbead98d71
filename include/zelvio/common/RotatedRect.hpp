// An oriented rectangle: center, full size along its own axes and angle in degrees.
#pragma once

#include <array>

#include <nlohmann/json.hpp>
#include <limits>  // libnop uses std::numeric_limits without including it
#include <nop/structure.h>

#include "zelvio/common/Point2f.hpp"
#include "zelvio/common/Size2f.hpp"

namespace zel {

struct RotatedRect {
    RotatedRect() = default;
    RotatedRect(const Point2f& center, const Size2f& size, float angle) : center(center), size(size), angle(angle) {}

    /// The common normalization of center and size; throws std::runtime_error when they disagree.
    bool isNormalized() const;
    /// Corners in the order (-w/2,-h/2), (+w/2,-h/2), (+w/2,+h/2), (-w/2,+h/2), turned by the angle;
    /// each carries the rectangle's normalization explicitly.
    std::array<Point2f, 4> getPoints() const;
    /// {min x, min y, max x, max y} over the corners, in the rectangle's own units.
    std::array<float, 4> getOuterRect() const;
    /// Center x and width times W, center y and height times H; marked as pixels.
    RotatedRect denormalize(unsigned int width, unsigned int height) const;
    /// A pixel rectangle divided by W and H and marked normalized; a normalized one is returned as is.
    RotatedRect normalize(unsigned int width, unsigned int height) const;

    Point2f center;
    Size2f size;
    float angle = 0.0f;

    NOP_STRUCTURE(RotatedRect, center, size, angle);
};

NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(RotatedRect, center, size, angle)

}  // namespace zel
