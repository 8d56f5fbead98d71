// A time point of a message: whole seconds and nanoseconds, both carrying the sign of the time.
#pragma once

#include <chrono>
#include <cstdint>

#include <nlohmann/json.hpp>
#include <limits>  // libnop uses std::numeric_limits without including it
#include <nop/structure.h>

namespace zel {

struct Timestamp {
    std::int64_t sec = 0;
    std::int64_t nsec = 0;

    /// Splits t nanoseconds with truncating division, so -1 ns is {0, -1}.
    template <typename Clock>
    void set(std::chrono::time_point<Clock, std::chrono::nanoseconds> tp) {
        const std::int64_t ns = tp.time_since_epoch().count();
        sec = ns / 1000000000;
        nsec = ns % 1000000000;
    }
    template <typename Clock>
    std::chrono::time_point<Clock, std::chrono::nanoseconds> get() const {
        return std::chrono::time_point<Clock, std::chrono::nanoseconds>(std::chrono::nanoseconds(sec * 1000000000 + nsec));
    }

    NOP_STRUCTURE(Timestamp, sec, nsec);
};

NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(Timestamp, sec, nsec)

}  // namespace zel
