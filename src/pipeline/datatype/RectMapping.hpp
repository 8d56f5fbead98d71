// Carrying a rotated rectangle through a point map: its corners, enclosed again.
#pragma once

#include <cmath>
#include <utility>
#include <vector>

#include "zelvio/pipeline/datatype/OuterRect.hpp"

namespace zel {
namespace detail {

/// Encloses mapped corners and keeps the angle within 45 degrees of the input's, so a box does not
/// swap width and height just because the enclosing step started from another edge.
inline RotatedRect encloseNear(const std::vector<std::array<float, 2>>& points, float inputAngle) {
    RotatedRect enclosing = impl::getOuterRotatedRect(points);
    const long k = std::lroundf((inputAngle - enclosing.angle) / 90.0f);
    enclosing.angle = enclosing.angle + 90.0f * static_cast<float>(k);
    if(k % 2 != 0) std::swap(enclosing.size.width, enclosing.size.height);
    return enclosing;
}

/// The corners of `rect` (with its normalization check), each through `map`, enclosed.
template <typename Map>
RotatedRect mapCorners(const RotatedRect& rect, Map map) {
    std::vector<std::array<float, 2>> mapped;
    mapped.reserve(4);
    for(const auto& corner : rect.getPoints()) {
        const Point2f p = map(corner);
        mapped.push_back({p.x, p.y});
    }
    return encloseNear(mapped, rect.angle);
}

}  // namespace detail
}  // namespace zel
