// SHA-256 of a byte string, for the few places that keep a digest instead of a secret.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace zel {
namespace utility {

std::array<std::uint8_t, 32> sha256(std::string_view data);
/// The digest as 64 lower-case hex digits (the form CMake's string(SHA256) gives).
std::string sha256Hex(std::string_view data);

}  // namespace utility
}  // namespace zel
