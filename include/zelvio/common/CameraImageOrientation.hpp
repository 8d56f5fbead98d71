// Image orientation of a camera; the host carries the device's value unchanged.
#pragma once

#include <cstdint>

namespace zel {

enum class CameraImageOrientation : std::int32_t { AUTO = -1, NORMAL = 0, HORIZONTAL_MIRROR = 1, VERTICAL_FLIP = 2, ROTATE_180_DEG = 3 };

}  // namespace zel
