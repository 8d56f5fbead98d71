// The protobuf forms of the data and detection messages come with the protobuf schemas; until
// those are built every hook refuses with a clear error instead of producing empty bytes.
#pragma once

#include <stdexcept>
#include <string>

namespace zel {
namespace detail {

[[noreturn]] inline void protoUnavailable(const char* kind) {
    throw std::runtime_error(std::string("The protobuf form of ") + kind + " is not available in this build");
}

}  // namespace detail
}  // namespace zel
