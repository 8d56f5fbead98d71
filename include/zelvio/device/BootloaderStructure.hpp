// Where the flash bootloader keeps its regions (header, image, configuration, user bootloader,
// application) in the boot memory, one fixed layout per bootloader type.
#pragma once

#include <cstdint>
#include <map>

#include "zelvio/device/BootloaderType.hpp"

namespace zel {
namespace bootloader {

enum class Section : std::int32_t { HEADER = 0, BOOTLOADER = 1, BOOTLOADER_CONFIG = 2, APPLICATION = 3, USER_BOOTLOADER = 4 };

/// Byte offsets and sizes of the regions of one layout; an APPLICATION size of 0 reaches to the
/// end of the memory.
struct Structure {
    std::map<Section, std::int64_t> offset;
    std::map<Section, std::int64_t> size;
};

struct UsbBootloaderStructure : Structure {
    UsbBootloaderStructure();
};

struct NetworkBootloaderStructure : Structure {
    NetworkBootloaderStructure();
};

/// The layout of `type`: NETWORK's for NETWORK, USB's for every other value; throws
/// std::invalid_argument "Invalid argument to getStructure function" for AUTO.
Structure getStructure(Type type);

}  // namespace bootloader
}  // namespace zel
