// The internal-error report, naming the build and the firmware it carries.
#include "zelvio/utility/InternalError.hpp"

#include <fmt/format.h>

#include "utility/EmbeddedFiles.hpp"

#ifndef ZELVIO_BUILD_COMMIT
#define ZELVIO_BUILD_COMMIT "unknown"
#endif

namespace zel {
namespace utility {

std::runtime_error internalError(const char* file, int line) {
    return std::runtime_error(fmt::format("Internal error occurred. Please report. commit: {} | dev_v: {} | boot_v: {} | qel3_v: {} | file: {}:{}",
                                          ZELVIO_BUILD_COMMIT,
                                          embedded::DeviceFirmwareCommit,
                                          embedded::BootloaderVersion,
                                          "unknown",  // no QEL3 firmware is carried
                                          file,
                                          line));
}

}  // namespace utility
}  // namespace zel
