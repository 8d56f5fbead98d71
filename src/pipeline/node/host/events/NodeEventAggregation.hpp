// Per-node aggregation of pipeline trace events: pairs starts with ends (and consecutive pings)
// into durations, tracks port activity and queue sizes, and turns the recent window into timing
// statistics on refresh. Takes no lock: its owner serialises writers and readers.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <spdlog/logger.h>

#include "utility/CircularBuffer.hpp"
#include "zelvio/pipeline/datatype/PipelineEvent.hpp"
#include "zelvio/pipeline/datatype/PipelineState.hpp"

namespace zel {
namespace node {
namespace internal {

/// The host time at which a completed duration started: one sample of a frame rate.
struct FpsMeasurement {
    std::chrono::steady_clock::time_point time;
};

class NodeEventAggregation {
   public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    /// `clock` stands in for the steady clock (tests inject one); empty means the steady clock.
    NodeEventAggregation(std::uint32_t windowSize,
                         std::uint32_t statsUpdateIntervalMs,
                         std::uint32_t eventWaitWindow,
                         std::shared_ptr<spdlog::logger> logger,
                         Clock clock = {});

    /// Intake of one event of this node. Throws std::runtime_error for a ping of INPUT_BLOCK or
    /// OUTPUT_BLOCK, after its activity change was applied.
    void addEvent(const PipelineEvent& event);
    /// The same with the time of the intake pass read once for every event it takes (its delay is
    /// measured against it): a pass of a burst costs one clock read, not one per event.
    void addEvent(const PipelineEvent& event, std::chrono::steady_clock::time_point intakeTime);
    /// Recomputes every timing and the queue statistics and marks the aggregator as refreshed.
    void refreshStats();
    /// Whether at least the refresh interval passed since the last refresh (by `at`, an intake pass's time).
    bool refreshDue() const;
    bool refreshDue(std::chrono::steady_clock::time_point at) const;
    /// Reads and clears the refresh mark in one atomic step; safe beside concurrent readers.
    bool takeUpdated() const {
        return updated_.exchange(false);
    }

    const NodeState& nodeState() const {
        return nodeState_;
    }
    /// The completed durations of every kind, oldest first.
    std::vector<NodeState::DurationEvent> recentEvents() const {
        return recentEvents_.getBuffer();
    }

    /// The injected clock's time, or the steady clock's.
    std::chrono::steady_clock::time_point now() const;

    static void updateDurationStats(NodeState::DurationStats& stats, const utility::CircularBuffer<std::uint64_t>& durations);
    static void updateQueueStats(NodeState::QueueStats& stats, const utility::CircularBuffer<std::uint32_t>& sizes);
    void updateFpsStats(NodeState::Timing& timing, const utility::CircularBuffer<FpsMeasurement>& stamps) const;

   private:
    // The rings of one kind of duration (one per type, or per type and name).
    struct Rings {
        Rings(std::uint32_t windowSize, std::uint32_t eventWaitWindow) : durations(windowSize), stamps(windowSize), pending(eventWaitWindow) {}
        utility::CircularBuffer<std::uint64_t> durations;
        utility::CircularBuffer<FpsMeasurement> stamps;
        utility::CircularBuffer<std::optional<PipelineEvent>> pending;
    };

    void applyActivity(const PipelineEvent& event);
    /// The rings of the event's kind, made on first use; null for a type this aggregator does not know.
    Rings* ringsFor(PipelineEvent::Type type, const std::string& source);
    void addPing(const PipelineEvent& event, Rings& rings);
    void completeDuration(const PipelineEvent& start, const PipelineEvent& later, Rings& rings);
    void updateTiming(NodeState::Timing& timing, const Rings& rings) const;

    std::shared_ptr<spdlog::logger> logger_;
    std::uint32_t windowSize_;
    std::uint32_t statsUpdateIntervalMs_;
    std::uint32_t eventWaitWindow_;
    Clock clock_;

    NodeState nodeState_;
    utility::WindowedAverageBuffer eventDelays_{10};
    utility::CircularBuffer<NodeState::DurationEvent> recentEvents_;
    Rings loop_;
    Rings inputBlock_;
    Rings outputBlock_;
    std::unordered_map<std::string, Rings> custom_;
    std::unordered_map<std::string, Rings> input_;
    std::unordered_map<std::string, Rings> output_;
    std::unordered_map<std::string, utility::CircularBuffer<std::uint32_t>> inputQueueSizes_;
    std::chrono::steady_clock::time_point lastStatsUpdate_{};
    mutable std::atomic<bool> updated_{false};
};

}  // namespace internal
}  // namespace node
}  // namespace zel
