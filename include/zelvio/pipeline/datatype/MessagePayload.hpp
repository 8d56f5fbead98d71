// The most bytes one message can carry.
#pragma once

#include <cstdint>

namespace zel {

/// The largest packet, and so the largest payload, one message travels in: 2^32 - 1 bytes, since
/// a packet's length is a 32-bit number. Whatever a message is to carry (a mask, a tensor) is
/// bounded by it before it is made.
constexpr std::uint64_t MaxMessagePayload = 4294967295u;

}  // namespace zel
