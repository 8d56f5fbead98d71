// Implementations a device can use for image manipulation; every node that remaps frames picks one.
#pragma once

#include <cstdint>

namespace zel {

enum class ImageManipBackend : std::uint8_t {
    CPU = 0,
    HW = 1,
    GPU = 2,
    /// The device chooses.
    DEFAULT = 3,
};

}  // namespace zel
