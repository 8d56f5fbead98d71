// A 3D point or vector of three floats.
#pragma once

#include <nlohmann/json.hpp>
#include <limits>  // libnop uses std::numeric_limits without including it
#include <nop/structure.h>

namespace zel {

struct Point3f {
    Point3f() = default;
    Point3f(float x, float y, float z) : x(x), y(y), z(z) {}

    float x = 0.0f;
    float y = 0.0f;
    float z = 0.0f;

    NOP_STRUCTURE(Point3f, x, y, z);
};

NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(Point3f, x, y, z)

}  // namespace zel
