// Frames on their way: when each message of a stream was captured and when it reached the
// application, and how many of those before it were still on their way at its capture.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace zel::test {

struct Arrival {
    std::int64_t sequence;
    std::chrono::steady_clock::time_point captured;
    std::chrono::steady_clock::time_point handed;
};

/// For each message from `from` on, how many of the messages received before it reached the
/// application only after it was captured: those on their way (queued or being carried) when it was
/// taken. Sorted, so that the median is the middle one.
inline std::vector<std::size_t> framesAhead(const std::vector<Arrival>& arrivals, std::size_t from) {
    std::vector<std::size_t> ahead;
    for(std::size_t k = from; k < arrivals.size(); ++k) {
        ahead.push_back(static_cast<std::size_t>(std::count_if(arrivals.begin(), arrivals.begin() + static_cast<std::ptrdiff_t>(k),
                                                               [&](const Arrival& a) { return a.handed > arrivals[k].captured; })));
    }
    std::sort(ahead.begin(), ahead.end());
    return ahead;
}

}  // namespace zel::test
