// The hash by which the visualizer server selects a client's text operation.
#pragma once

#include <cstdint>
#include <string_view>

namespace zel::foxglove {

/// The 32-bit FNV-1a hash of an operation text, each byte taken as a signed char widened to 32
/// bits (so bytes of 0x80 and above also flip the upper bits).
constexpr std::uint32_t operationHash(std::string_view op) {
    std::uint32_t hash = 2166136261u;
    for(const char c : op) {
        hash ^= static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<signed char>(c)));
        hash *= 16777619u;
    }
    return hash;
}

}  // namespace zel::foxglove
