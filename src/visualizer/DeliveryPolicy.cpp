// Limit check and drop-report rate limit of the visualizer server's message delivery.
#include "visualizer/DeliveryPolicy.hpp"

#include <stdexcept>

namespace zel::foxglove {

// Decides whether a message may join a connection's backlog, by bytes or by frame count, and
// separately whether a drop is worth a report. The first decision depends on its arguments alone;
// the second keeps one atomic timestamp between calls. With a limit of 100 and 60 bytes buffered,
// a payload of 40 is dropped and one of 39 passes.
bool exceedsLimit(const ServerOptions& options, std::uint8_t priority, std::uint64_t payloadSize, const ConnectionLoad& load) {
    switch(static_cast<std::uint8_t>(options.messageDroppingPolicy)) {
        case static_cast<std::uint8_t>(MessageDroppingPolicy::ByBufferedBytes): {
            const std::uint64_t limit = options.bufferedBytesLimitByPriority.at(priority);
            // payload + buffered >= limit, without overflowing the sum.
            return load.bufferedBytes >= limit || payloadSize >= limit - load.bufferedBytes;
        }
        case static_cast<std::uint8_t>(MessageDroppingPolicy::ByQueuedMessages):
            return load.queuedFrames >= options.queuedMessagesLimitByPriority.at(priority);
        default:
            throw std::runtime_error("Invalid message dropping policy");
    }
}

DropReportLimiter::DropReportLimiter(Clock clock) : clock(std::move(clock)) {}

bool DropReportLimiter::shouldReport() {
    const std::int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(clock().time_since_epoch()).count();
    std::int64_t last = kUnset;
    if(lastCallNs.compare_exchange_strong(last, now)) return false;  // the first drop starts the clock
    // Rounded down to whole milliseconds: 2500.9 ms count as 2500 and are not yet reported.
    const std::int64_t elapsedMs = (now - last) / 1000000;
    if(elapsedMs <= kWindow.count()) return false;
    lastCallNs.store(now);
    return true;
}

}  // namespace zel::foxglove
