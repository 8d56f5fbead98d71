// The time between two message stamps, and a stamp moved by such a time. Stamps come from devices,
// files and applications, and two near both ends of the clock lie further apart than an int64 of
// nanoseconds holds.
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

/// `time` + `offset` in nanoseconds, capped to the int64 range: a stamp moved past either end of the
/// clock stays at that end.
inline std::int64_t shiftNs(std::int64_t time, std::int64_t offset) {
    std::int64_t moved = 0;
    if(!__builtin_add_overflow(time, offset, &moved)) return moved;
    return offset > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

/// `number` + `offset`, wrapping as message sequence numbers do.
inline std::int64_t shiftSequence(std::int64_t number, std::int64_t offset) {
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(number) + static_cast<std::uint64_t>(offset));
}

/// `to` - `from`, wrapping as message sequence numbers do: shiftSequence(from, result) is `to`.
inline std::int64_t sequenceSpan(std::int64_t from, std::int64_t to) {
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(to) - static_cast<std::uint64_t>(from));
}

}  // namespace impl
}  // namespace zel
