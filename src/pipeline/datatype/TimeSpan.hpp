// The time between two message stamps. Stamps come from devices, files and applications, and two
// near both ends of the clock lie further apart than an int64 of nanoseconds holds.
#pragma once

#include <cstdint>
#include <limits>

namespace zel {
namespace impl {

/// `to` - `from` in nanoseconds: exact in unsigned arithmetic, then capped to the int64 range.
inline std::int64_t spanNs(std::int64_t from, std::int64_t to) {
    constexpr auto largest = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if(to >= from) {
        const std::uint64_t span = static_cast<std::uint64_t>(to) - static_cast<std::uint64_t>(from);
        return span > largest ? std::numeric_limits<std::int64_t>::max() : static_cast<std::int64_t>(span);
    }
    const std::uint64_t span = static_cast<std::uint64_t>(from) - static_cast<std::uint64_t>(to);
    return span > largest ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(span);
}

}  // namespace impl
}  // namespace zel
