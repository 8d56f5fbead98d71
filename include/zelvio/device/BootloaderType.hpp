// Kinds of flash bootloader: the USB one and the network one.
#pragma once

#include <cstdint>

namespace zel {
namespace bootloader {

enum class Type : std::int32_t { AUTO = -1, USB = 0, NETWORK = 1 };

}  // namespace bootloader
}  // namespace zel
