// The 32-bit djb2 checksum over firmware and configuration bytes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zel {
namespace utility {

/// djb2 continued from `prevChecksum` (h = h * 33 + byte, modulo 2^32); feeding a buffer in pieces,
/// each call given the previous result, equals one call over the whole.
std::uint32_t checksum(const void* data, std::size_t size, std::uint32_t prevChecksum);
/// djb2 from the start value 5381.
std::uint32_t checksum(const void* data, std::size_t size);

}  // namespace utility
}  // namespace zel
