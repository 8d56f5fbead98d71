// The per-priority limit check of the visualizer server's message delivery and the rate limit of
// its drop reports, apart from the transport so that both can be checked on their own.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>

#include "zelvio/visualizer/ServerInterface.hpp"

namespace zel::foxglove {

/// What a client's connection has waiting to be written.
struct ConnectionLoad {
    std::uint64_t queuedFrames = 0;
    std::uint64_t bufferedBytes = 0;
};

/// True when a message of `payloadSize` bytes and `priority` must be dropped for a connection
/// under `load`: ByBufferedBytes compares payload plus buffered bytes, ByQueuedMessages the queued
/// frames, against the priority's limit (dropped when the measure reaches it). Throws
/// std::out_of_range for a priority without a limit, std::runtime_error "Invalid message dropping
/// policy" for any other policy value.
bool exceedsLimit(const ServerOptions& options, std::uint8_t priority, std::uint64_t payloadSize, const ConnectionLoad& load);

/// At most one drop report per window: the first drop only starts the clock, a later drop is
/// reported when more than 2500 whole milliseconds have passed since the last report.
class DropReportLimiter {
   public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;
    static constexpr std::chrono::milliseconds kWindow{2500};

    explicit DropReportLimiter(Clock clock = [] { return std::chrono::system_clock::now(); });
    /// Called on every drop; true when this drop is to be reported. Safe from any thread (two
    /// threads dropping at the same moment may both report).
    bool shouldReport();

   private:
    static constexpr std::int64_t kUnset = INT64_MIN;
    Clock clock;
    std::atomic<std::int64_t> lastCallNs{kUnset};
};

}  // namespace zel::foxglove
