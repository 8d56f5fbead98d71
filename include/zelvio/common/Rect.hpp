// An axis-aligned rectangle in pixels or in fractions of the image size.
#pragma once

#include <nlohmann/json.hpp>
#include <limits>  // libnop uses std::numeric_limits without including it
#include <nop/structure.h>

namespace zel {

struct Rect {
    Rect() = default;
    Rect(float x, float y, float width, float height) : x(x), y(y), width(width), height(height) {}
    /// States the normalization explicitly (sets `hasNormalized`).
    Rect(float x, float y, float width, float height, bool normalized)
        : x(x), y(y), width(width), height(height), normalized(normalized), hasNormalized(true) {}

    /// With an explicit flag the flag decides; otherwise x + width <= 1 and y + height <= 1.
    bool isNormalized() const;
    /// A normalized rectangle scaled to pixels of a W x H image, each value rounded half away from
    /// zero, flags cleared; a pixel rectangle is returned unchanged.
    Rect denormalize(int destWidth, int destHeight) const;
    /// A pixel rectangle divided by W and H with both flags set; a normalized one is returned unchanged.
    Rect normalize(int srcWidth, int srcHeight) const;

    float x = 0.0f;
    float y = 0.0f;
    float width = 0.0f;
    float height = 0.0f;
    bool normalized = false;
    bool hasNormalized = false;

    NOP_STRUCTURE(Rect, x, y, width, height, normalized, hasNormalized);
};

NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(Rect, x, y, width, height, normalized, hasNormalized)

}  // namespace zel
