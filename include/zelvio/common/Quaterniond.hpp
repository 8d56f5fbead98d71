// A rotation as a quaternion of doubles, vector part first.
#pragma once

namespace zel {

struct Quaterniond {
    Quaterniond() = default;
    Quaterniond(double x, double y, double z, double w) : x(x), y(y), z(z), w(w) {}

    double x = 0.0;
    double y = 0.0;
    double z = 0.0;
    double w = 0.0;
};

}  // namespace zel
