// The internal-error report; versions the host does not know yet read "unknown".
#include "zelvio/utility/InternalError.hpp"

#include <fmt/format.h>

#ifndef ZELVIO_BUILD_COMMIT
#define ZELVIO_BUILD_COMMIT "unknown"
#endif

namespace zel {
namespace utility {

std::runtime_error internalError(const char* file, int line) {
    return std::runtime_error(fmt::format("Internal error occurred. Please report. commit: {} | dev_v: {} | boot_v: {} | qel3_v: {} | file: {}:{}",
                                          ZELVIO_BUILD_COMMIT,
                                          "unknown",
                                          "unknown",
                                          "unknown",
                                          file,
                                          line));
}

}  // namespace utility
}  // namespace zel
