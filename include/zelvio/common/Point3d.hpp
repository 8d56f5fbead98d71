// A 3D point or vector of three doubles.
#pragma once

#include <limits>  // libnop uses std::numeric_limits without including it
#include <nop/structure.h>

namespace zel {

struct Point3d {
    Point3d() = default;
    Point3d(double x, double y, double z) : x(x), y(y), z(z) {}

    double x = 0.0;
    double y = 0.0;
    double z = 0.0;

    NOP_STRUCTURE(Point3d, x, y, z);
};

}  // namespace zel
