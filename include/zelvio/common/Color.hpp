// An RGBA colour of four floats.
#pragma once

#include <limits>  // libnop uses std::numeric_limits without including it
#include <nlohmann/json.hpp>
#include <nop/structure.h>

namespace zel {

struct Color {
    Color() = default;
    Color(float r, float g, float b, float a) : r(r), g(g), b(b), a(a) {}

    float r = 0.0f;
    float g = 0.0f;
    float b = 0.0f;
    float a = 0.0f;

    NOP_STRUCTURE(Color, r, g, b, a);
};

NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(Color, r, g, b, a)

}  // namespace zel
