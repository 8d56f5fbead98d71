// Kinds of image a camera sensor produces.
#pragma once

#include <cstdint>

namespace zel {

enum class CameraSensorType : std::int32_t { COLOR = 0, MONO = 1, TOF = 2, THERMAL = 3 };

}  // namespace zel
