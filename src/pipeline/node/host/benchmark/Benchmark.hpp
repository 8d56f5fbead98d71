// Measuring a pipeline's throughput: a source that sends one message again and again at a fixed
// rate, and report windows that turn arrivals into frame rate and latency. Shared by the benchmark
// nodes on the host and the emulated device; waiting and sending are the caller's.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zelvio/pipeline/datatype/ADatatype.hpp"
#include "zelvio/pipeline/datatype/BenchmarkReport.hpp"
#include "zelvio/pipeline/datatype/Buffer.hpp"

namespace zel {
namespace engine {

using BenchmarkClock = std::chrono::steady_clock;

/// Now on the clock message timestamps use.
Buffer::SteadyTimePoint benchmarkNow();

/// Sends one message `numMessages` times (-1: without end; 0 or other negatives: never) at `fps`
/// per second (0 or below: as fast as taken; below one a century: once a century). A frame goes out as a new frame each time, sharing
/// the pixels and stamped at the moment it is taken, on the host clock or the device clock.
class BenchmarkSource {
   public:
    BenchmarkSource(std::shared_ptr<ADatatype> message, float fps, std::int32_t numMessages, bool hostTimestamps, BenchmarkClock::time_point start);

    /// Whether another message is due.
    bool more() const;
    /// The next message to send.
    std::shared_ptr<ADatatype> next();
    /// After a send: when the next one is due (absolute deadlines: a late pass is followed by
    /// passes without wait), or nothing when the source is not paced.
    std::optional<BenchmarkClock::time_point> nextDeadline();
    /// Whether the messages sent are frames, each a copy.
    bool sendsFrames() const;
    std::int64_t sent() const {
        return sent_;
    }

   private:
    std::shared_ptr<ADatatype> message_;
    std::int32_t numMessages_;
    bool hostTimestamps_;
    std::chrono::nanoseconds period_{0};
    BenchmarkClock::time_point deadline_;
    std::int64_t sent_ = 0;
};

/// Counts arrivals in windows of `reportEvery` messages and reports each full window: frame rate,
/// time taken, average latency and, when asked and the window holds at most 1000, each latency.
/// A window of 0 messages has nothing to measure (its report would be no messages over no time, on
/// every arrival): it is taken as the default window of BenchmarkIn's properties.
class BenchmarkWindow {
   public:
    BenchmarkWindow(std::uint32_t reportEvery, bool attachLatencies);

    /// What a node says of a window of 0 messages asked for, taken as the default; nothing otherwise.
    std::optional<std::string> zeroWindowNotice() const {
        if(!zeroAsked_) return std::nullopt;
        return "BenchmarkIn: a report every 0 messages measures nothing; reporting every " + std::to_string(reportEvery_) + " messages";
    }

    /// False when latencies were asked for but the window is too large to attach them.
    bool attachesLatencies() const {
        return attach_;
    }
    /// One arrival at `now`; `latency` in seconds, nothing when the arrival was no buffer. Returns
    /// the report when the window was full (that arrival then starts no count of its own).
    std::shared_ptr<BenchmarkReport> arrive(BenchmarkClock::time_point now, std::optional<float> latency);

   private:
    bool zeroAsked_;
    std::uint32_t reportEvery_;
    bool attach_;
    std::uint32_t counter_ = 0;
    double latencySum_ = 0.0;
    BenchmarkClock::time_point windowStart_;
    std::vector<float> latencies_;
};

/// The latency of `message` at this moment, in seconds, on the host or device timestamp.
float benchmarkLatency(const Buffer& message, bool hostTimestamps);

}  // namespace engine
}  // namespace zel
