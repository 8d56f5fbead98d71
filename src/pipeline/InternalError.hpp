// The error of an internal consistency failure, with the build and device versions for the report.
#pragma once

#include <stdexcept>

namespace zel {
namespace utility {

/// "Internal error occurred. Please report. commit: ... | file: {file}:{line}".
std::runtime_error internalError(const char* file, int line);

}  // namespace utility
}  // namespace zel
