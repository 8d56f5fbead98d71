// Normalization rules and corner geometry of the shared 2D types.
#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "zelvio/common/Point2f.hpp"
#include "zelvio/common/Rect.hpp"
#include "zelvio/common/RotatedRect.hpp"
#include "zelvio/common/Size2f.hpp"

namespace zel {
namespace {

constexpr float kPi = 3.1415927f;

bool isZeroOrOne(float v) {
    return v == 0.0f || v == 1.0f;
}

// The pairs made only of 0 and 1 are far more often pixel values (an origin, a single pixel) than
// fractions, so without an explicit flag they count as pixels.
bool pairIsNormalized(float a, float b, bool normalized, bool hasNormalized) {
    if(hasNormalized) return normalized;
    if(isZeroOrOne(a) && isZeroOrOne(b)) return false;
    return a >= 0.0f && a <= 1.0f && b >= 0.0f && b <= 1.0f;
}

void checkNonZero(unsigned int width, unsigned int height) {
    if(width == 0 || height == 0) throw std::runtime_error("Width and height must be non-zero to denormalize RotatedRect");
}

}  // namespace

bool Point2f::isNormalized() const {
    return pairIsNormalized(x, y, normalized, hasNormalized);
}

bool Size2f::isNormalized() const {
    return pairIsNormalized(width, height, normalized, hasNormalized);
}

bool Rect::isNormalized() const {
    if(hasNormalized) return normalized;
    return x + width <= 1.0f && y + height <= 1.0f;
}

Rect Rect::denormalize(int destWidth, int destHeight) const {
    if(!isNormalized()) return *this;
    const auto w = static_cast<float>(destWidth);
    const auto h = static_cast<float>(destHeight);
    return Rect(std::round(x * w), std::round(y * h), std::round(width * w), std::round(height * h));
}

Rect Rect::normalize(int srcWidth, int srcHeight) const {
    if(isNormalized()) return *this;
    const auto w = static_cast<float>(srcWidth);
    const auto h = static_cast<float>(srcHeight);
    return Rect(x / w, y / h, width / w, height / h, true);
}

bool RotatedRect::isNormalized() const {
    const bool centerNormalized = center.isNormalized();
    if(centerNormalized != size.isNormalized()) {
        throw std::runtime_error("Cannot determine normalization as size and center have mixed normalization.");
    }
    return centerNormalized;
}

std::array<Point2f, 4> RotatedRect::getPoints() const {
    const bool norm = isNormalized();
    const float theta = (kPi * angle) / 180.0f;
    const float s = std::sin(theta);
    const float c = std::cos(theta);
    const float hw = size.width * 0.5f;
    const float hh = size.height * 0.5f;
    const float offsets[4][2] = {{-hw, -hh}, {hw, -hh}, {hw, hh}, {-hw, hh}};
    std::array<Point2f, 4> corners;
    for(int i = 0; i < 4; ++i) {
        const float dx = offsets[i][0];
        const float dy = offsets[i][1];
        corners[i] = Point2f((dx * c - dy * s) + center.x, (dx * s + dy * c) + center.y, norm);
    }
    return corners;
}

std::array<float, 4> RotatedRect::getOuterRect() const {
    const auto corners = getPoints();
    float minX = corners[0].x, maxX = corners[0].x, minY = corners[0].y, maxY = corners[0].y;
    for(const auto& p : corners) {
        minX = std::min(minX, p.x);
        maxX = std::max(maxX, p.x);
        minY = std::min(minY, p.y);
        maxY = std::max(maxY, p.y);
    }
    return {minX, minY, maxX, maxY};
}

RotatedRect RotatedRect::denormalize(unsigned int width, unsigned int height) const {
    checkNonZero(width, height);
    const auto w = static_cast<float>(width);
    const auto h = static_cast<float>(height);
    return RotatedRect(Point2f(center.x * w, center.y * h, false), Size2f(size.width * w, size.height * h, false), angle);
}

RotatedRect RotatedRect::normalize(unsigned int width, unsigned int height) const {
    checkNonZero(width, height);
    if(isNormalized()) return *this;
    const auto w = static_cast<float>(width);
    const auto h = static_cast<float>(height);
    return RotatedRect(Point2f(center.x / w, center.y / h, true), Size2f(size.width / w, size.height / h, true), angle);
}

}  // namespace zel
