// The rotated rectangle of least area around a set of 2-D points, and the convex hull under it.
#pragma once

#include <array>
#include <vector>

#include "zelvio/common/RotatedRect.hpp"

template <typename T>
struct PointPort {
    T x;
    T y;
};

/// Fills `hull` with the convex hull of `points` (unchanged), counter-clockwise in a y-up frame, or
/// clockwise when `clockwise` is set. Hull points are copies of input points, each at most once.
/// `hull` is left untouched when there are no points.
void convexHullPort(std::vector<PointPort<float>>& points, std::vector<PointPort<float>>& hull, bool clockwise);

/// The minimum-area rectangle around the points (rotating calipers over their hull), angle in
/// degrees. Throws std::runtime_error "All points of the convex hull are collinear".
zel::RotatedRect minAreaRectPort(std::vector<PointPort<float>> points);

namespace zel {
namespace utility {

/// minAreaRectPort of the points with the angle brought below 90 degrees (each 90 taken off swaps
/// width and height). Every normalisation flag of the result is false.
RotatedRect getOuterRotatedRect(const std::vector<std::array<float, 2>>& points);

}  // namespace utility
}  // namespace zel
