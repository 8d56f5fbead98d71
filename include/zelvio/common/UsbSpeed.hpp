// USB link speeds, numbered like the five speeds of the USB specification.
#pragma once

#include <cstdint>

namespace zel {

enum class UsbSpeed : std::int32_t { UNKNOWN = 0, LOW = 1, FULL = 2, HIGH = 3, SUPER = 4, SUPER_PLUS = 5 };

}  // namespace zel
