// A coloured 3D point: the 16-byte point layout of a coloured point-cloud payload.
#pragma once

#include <cstdint>

namespace zel {

struct Point3fRGBA {
    float x = 0.0f;
    float y = 0.0f;
    float z = 0.0f;
    std::uint8_t r = 0;
    std::uint8_t g = 0;
    std::uint8_t b = 0;
    std::uint8_t a = 0;
};

static_assert(sizeof(Point3fRGBA) == 16, "the payload layout is 16 bytes a point");

}  // namespace zel
