// Lens models of a camera.
#pragma once

#include <cstdint>
#include <string>

namespace zel {

enum class CameraModel : std::int8_t {
    PERSPECTIVE = 0,
    FISHEYE = 1,
    EQUIRECTANGULAR = 2,
    RADIALDIVISION = 3,
    CYLINDRICAL = 4,
};

/// "Perspective", "Fisheye", "Equirectangular", "RadialDivision", "Cylindrical", else "Unknown".
std::string toString(CameraModel model);

}  // namespace zel
