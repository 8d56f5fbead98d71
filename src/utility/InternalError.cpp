// The internal-error report, filled with what the build records about itself.
#include "zelvio/utility/InternalError.hpp"

#include <fmt/format.h>

// The build may record its commit and the firmware it carries; without them the fields stay empty.
#ifndef ZELVIO_BUILD_COMMIT
#define ZELVIO_BUILD_COMMIT ""
#endif
#ifndef ZELVIO_DEVICE_FIRMWARE_VERSION
#define ZELVIO_DEVICE_FIRMWARE_VERSION ""
#endif
#ifndef ZELVIO_BOOTLOADER_VERSION
#define ZELVIO_BOOTLOADER_VERSION ""
#endif
#ifndef ZELVIO_QEL3_FIRMWARE_VERSION
#define ZELVIO_QEL3_FIRMWARE_VERSION ""
#endif

namespace zel {
namespace utility {

std::runtime_error internalError(const char* file, int line) {
    return std::runtime_error(fmt::format("Internal error occurred. Please report. commit: {} | dev_v: {} | boot_v: {} | qel3_v: {} | file: {}:{}",
                                          ZELVIO_BUILD_COMMIT,
                                          ZELVIO_DEVICE_FIRMWARE_VERSION,
                                          ZELVIO_BOOTLOADER_VERSION,
                                          ZELVIO_QEL3_FIRMWARE_VERSION,
                                          file,
                                          line));
}

}  // namespace utility
}  // namespace zel
