// The report of a condition that only a fault inside the library can bring about (defined once for
// the whole library, beside the node runtime that needed it first).
#pragma once

#include <stdexcept>

namespace zel {
namespace utility {

/// std::runtime_error "Internal error occurred. Please report. commit: {} | dev_v: {} | boot_v: {} |
/// qel3_v: {} | file: {}:{}" with the build's commit and carried firmware versions (empty when the
/// build records none) and the given source place.
std::runtime_error internalError(const char* file, int line);

}  // namespace utility
}  // namespace zel

