// Outer rectangles of point sets, used when geometry is carried between images.
#pragma once

#include <array>
#include <vector>

#include "zelvio/common/RotatedRect.hpp"

namespace zel {
namespace impl {

/// {max y, min y, max x, min x} over at least one point.
std::array<float, 4> getOuterRect(const std::vector<std::array<float, 2>>& points);
/// The minimum-area rotated rectangle enclosing the points.
RotatedRect getOuterRotatedRect(const std::vector<std::array<float, 2>>& points);

}  // namespace impl
}  // namespace zel
