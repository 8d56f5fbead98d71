// The two views of a detection's box (rotated box and axis-aligned corners), shared by the plain and
// the spatial detection items.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <stdexcept>

#include "zelvio/common/RotatedRect.hpp"

namespace zel {
namespace detail {

inline bool anyCornerSet(float xmin, float ymin, float xmax, float ymax) {
    // A NaN corner counts as set.
    return !(xmin == 0.0f) || !(ymin == 0.0f) || !(xmax == 0.0f) || !(ymax == 0.0f);
}

[[noreturn]] inline void noBoundingBox() {
    throw std::runtime_error("All bounding box values are zero, no bounding box can be built.");
}

/// The angle-0 box over two corners, normalised when it fits the unit square from above.
inline RotatedRect boxFromCorners(float xmin, float ymin, float xmax, float ymax) {
    const float left = std::min(xmin, xmax);
    const float top = std::min(ymin, ymax);
    const float w = std::max(xmin, xmax) - left;
    const float h = std::max(ymin, ymax) - top;
    const bool normalized = left + w <= 1.0f && top + h <= 1.0f;
    return RotatedRect(Point2f(left + w / 2, top + h / 2, normalized), Size2f(w, h, normalized), 0.0f);
}

template <typename Item>
void setBoundingBox(Item& item, const RotatedRect& rect) {
    item.boundingBox = rect;
    const auto outer = rect.getOuterRect();
    item.xmin = outer[0];
    item.ymin = outer[1];
    item.xmax = outer[2];
    item.ymax = outer[3];
}

template <typename Item>
void setBoundingBox(Item& item, const RotatedRect& rect, unsigned int width, unsigned int height) {
    item.boundingBox = rect;
    if(!rect.isNormalized()) {
        const auto outer = rect.getOuterRect();
        item.xmin = outer[0];
        item.ymin = outer[1];
        item.xmax = outer[2];
        item.ymax = outer[3];
        return;
    }
    // A normalised box is turned in pixel space, where its angle means what it says.
    const auto outer = rect.denormalize(width, height).getOuterRect();
    const auto w = static_cast<float>(width);
    const auto h = static_cast<float>(height);
    item.xmin = outer[0] / w;
    item.ymin = outer[1] / h;
    item.xmax = outer[2] / w;
    item.ymax = outer[3] / h;
}

template <typename Item>
RotatedRect getBoundingBox(const Item& item) {
    if(item.boundingBox) return *item.boundingBox;
    if(item.xmin == 0.0f && item.xmax == 0.0f && item.ymin == 0.0f && item.ymax == 0.0f) noBoundingBox();
    return boxFromCorners(item.xmin, item.ymin, item.xmax, item.ymax);
}

template <typename Item>
void setOuterBoundingBox(Item& item, float xmin, float ymin, float xmax, float ymax) {
    item.xmin = xmin;
    item.ymin = ymin;
    item.xmax = xmax;
    item.ymax = ymax;
    item.boundingBox = boxFromCorners(xmin, ymin, xmax, ymax);
}

template <typename Item>
std::array<float, 4> getOuterBoundingBox(const Item& item) {
    if(anyCornerSet(item.xmin, item.ymin, item.xmax, item.ymax)) return {item.xmin, item.ymin, item.xmax, item.ymax};
    if(item.boundingBox) return item.boundingBox->getOuterRect();
    noBoundingBox();
}

}  // namespace detail
}  // namespace zel
