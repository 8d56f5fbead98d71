// Per-node aggregation of pipeline trace events.
#include "pipeline/node/host/events/NodeEventAggregation.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace zel {
namespace node {
namespace internal {

using Type = PipelineEvent::Type;
using Interval = PipelineEvent::Interval;
using Status = PipelineEvent::Status;
using SteadyTime = std::chrono::steady_clock::time_point;

namespace {

// The window over which a rate counts events when the ring reaches back beyond it.
constexpr auto RateWindow = std::chrono::seconds(5);
// RateWindow as a float divisor; the two must change together.
constexpr float RateWindowSeconds = 5.0f;
// Share of a new rate estimate taken into the stored one at each refresh.
constexpr float RateSmoothing = 0.8f;
// Number of latest intake delays whose mean shifts the rate cutoff in updateFpsStats.
constexpr std::size_t DelayWindow = 10;

// Carries the event's time since epoch over to a steady clock point, so that it can be subtracted
// from now() and from other events' times.
SteadyTime hostTime(const PipelineEvent& event) {
    return SteadyTime(std::chrono::duration_cast<SteadyTime::duration>(event.getTimestamp().time_since_epoch()));
}

// The middle of sorted values; for an even count the two middle values halved, remainder dropped,
// without forming a sum that could overflow.
template <typename T>
T median(const std::vector<T>& sorted) {
    // Needs at least one value, which is why the callers return early on an empty ring.
    const std::size_t n = sorted.size();
    if(n % 2 == 1) return sorted[n / 2];
    const T a = sorted[n / 2 - 1];
    const T b = sorted[n / 2];
    // The last term restores the one lost when both halves were cut: 3 and 5 give 1 + 2 + 1 = 4,
    // while 3 and 4 give 1 + 2 + 0 = 3.
    return static_cast<T>(a / 2 + b / 2 + (a % 2 + b % 2) / 2);
}

// Walks the pending ring newest first for the event numbered `key`; stops at an older number.
std::optional<PipelineEvent>* findPending(utility::CircularBuffer<std::optional<PipelineEvent>>& pending, std::int64_t key) {
    for(std::size_t i = pending.size(); i-- > 0;) {
        auto& slot = pending[i];
        // A slot emptied by a completed duration says nothing about order, so the walk goes on
        // past it.
        if(!slot) continue;
        if(slot->sequenceNum == key) return &slot;
        // Relies on numbers rising in order of arrival. With 4, 5, 7 pending and key 6, the walk
        // passes 7 and gives up at 5.
        if(slot->sequenceNum < key) return nullptr;
    }
    return nullptr;
}

}  // namespace

NodeEventAggregation::NodeEventAggregation(
    std::uint32_t windowSize, std::uint32_t statsUpdateIntervalMs, std::uint32_t eventWaitWindow, std::shared_ptr<spdlog::logger> logger, Clock clock)
    : logger_(std::move(logger)),
      windowSize_(windowSize),
      statsUpdateIntervalMs_(statsUpdateIntervalMs),
      eventWaitWindow_(eventWaitWindow),
      clock_(std::move(clock)),
      eventDelays_(DelayWindow),
      recentEvents_(windowSize),
      loop_(windowSize, eventWaitWindow),
      inputBlock_(windowSize, eventWaitWindow),
      outputBlock_(windowSize, eventWaitWindow) {}

SteadyTime NodeEventAggregation::now() const {
    return clock_ ? clock_() : std::chrono::steady_clock::now();
}

bool NodeEventAggregation::refreshDue() const {
    return refreshDue(now());
}

bool NodeEventAggregation::refreshDue(SteadyTime at) const {
    // An interval that has passed exactly counts as due.
    return at - lastStatsUpdate_ >= std::chrono::milliseconds(statsUpdateIntervalMs_);
}

void NodeEventAggregation::addEvent(const PipelineEvent& event) {
    addEvent(event, now());
}

// Every event feeds the delay mean and the activity state, whatever its status. Only events with
// status OK go on to be paired into durations.
void NodeEventAggregation::addEvent(const PipelineEvent& event, SteadyTime intakeTime) {
    // Whole milliseconds, negative if the event is stamped later than the intake pass.
    eventDelays_.add(std::chrono::duration_cast<std::chrono::milliseconds>(intakeTime - hostTime(event)).count());
    applyActivity(event);
    if(event.status != Status::OK) return;

    // Events without an interval are pings. Only CUSTOM and LOOP pings are timed, each against its
    // predecessor; an INPUT ping has already delivered its queue size through applyActivity and
    // ends here.
    if(event.interval == Interval::NONE) {
        switch(event.type) {
            case Type::CUSTOM:
            case Type::LOOP:
                if(auto* rings = ringsFor(event.type, event.source)) addPing(event, *rings);
                return;
            case Type::INPUT_BLOCK:
            case Type::OUTPUT_BLOCK:
                throw std::runtime_error("INPUT and OUTPUT events should not be pings");
            default:
                return;
        }
    }
    auto* rings = ringsFor(event.type, event.source);
    if(rings == nullptr) return;
    if(event.interval == Interval::START) {
        rings->pending.add(event);
    } else if(event.interval == Interval::END) {
        auto* slot = findPending(rings->pending, event.sequenceNum);
        // An END whose START is not pending, because it never came, was pushed out or was already
        // used, yields no duration.
        if(slot == nullptr) return;
        // Read in place (the duration copies it into the recent events) and then let go: the
        // pending ring is not touched on the way, and an event costs as much to move as to copy.
        completeDuration(**slot, event, *rings);
        // Emptying the slot keeps a repeated END from completing the same START twice.
        slot->reset();
    }
}

void NodeEventAggregation::applyActivity(const PipelineEvent& event) {
    const bool start = event.interval == Interval::START;
    const bool end = event.interval == Interval::END;
    switch(event.type) {
        case Type::INPUT_BLOCK:
            // The two block types share one node state, so the latest block event decides it; the
            // end of either block leads to the same value.
            if(start) nodeState_.state = 1;
            if(end) nodeState_.state = 2;
            break;
        case Type::OUTPUT_BLOCK:
            if(start) nodeState_.state = 3;
            if(end) nodeState_.state = 2;
            break;
        case Type::INPUT: {
            auto& input = nodeState_.inputStates[event.source];
            if(start) {
                input.state = 1;
                // A START leaves before the queue size is looked at, so only END events and pings
                // update it.
                break;
            }
            if(event.queueSize) {
                input.numQueued = *event.queueSize;
                // The latest size is visible at once in numQueued, while this ring waits for
                // refreshStats to turn it into statistics.
                inputQueueSizes_.try_emplace(event.source, windowSize_).first->second.add(*event.queueSize);
            }
            if(end) input.state = 0;
            // The blocked state comes from a ping whose status is not OK, which is why activity is
            // applied before addEvent filters by status.
            if(event.interval == Interval::NONE && event.status == Status::BLOCKED) input.state = 2;
            break;
        }
        case Type::OUTPUT:
            // The entry is made only on a START or END, so an output ping adds no output to the
            // state.
            if(start) nodeState_.outputStates[event.source].state = 1;
            if(end) nodeState_.outputStates[event.source].state = 0;
            break;
        default:
            break;
    }
}

// Picks the rings that pair and time this type of event. Named types get a set per source, made on
// first use with the aggregator's window sizes; the others share one set per type and ignore the
// source.
NodeEventAggregation::Rings* NodeEventAggregation::ringsFor(Type type, const std::string& source) {
    const auto named = [&](std::unordered_map<std::string, Rings>& map) { return &map.try_emplace(source, windowSize_, eventWaitWindow_).first->second; };
    switch(type) {
        case Type::CUSTOM:
            return named(custom_);
        case Type::LOOP:
            return &loop_;
        case Type::INPUT:
            return named(input_);
        case Type::OUTPUT:
            return named(output_);
        case Type::INPUT_BLOCK:
            return &inputBlock_;
        case Type::OUTPUT_BLOCK:
            return &outputBlock_;
    }
    // A type value from a newer device: nothing here knows how to pair it.
    return nullptr;
}

// A ping ends the duration its predecessor began and begins the next one: ping 7 is measured from
// ping 6. If 6 is not pending, no duration results, but 7 is still stored for 8 to find.
void NodeEventAggregation::addPing(const PipelineEvent& event, Rings& rings) {
    // The previous ping is read in place: only the add after the duration may overwrite its slot.
    if(auto* previous = findPending(rings.pending, event.sequenceNum - 1)) completeDuration(**previous, event, rings);
    rings.pending.add(event);
}

// Records one finished duration in three places: the recent events shared by all types, and the
// durations and stamps of its own rings. Rates therefore count completed durations, placed at
// their start times. Parts of a microsecond are dropped, so 1999 ns counts as 1.
void NodeEventAggregation::completeDuration(const PipelineEvent& start, const PipelineEvent& later, Rings& rings) {
    const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(hostTime(later) - hostTime(start)).count();
    // A later event stamped before its start (clocks of two sides) counts as no time.
    const std::uint64_t durationUs = elapsed > 0 ? static_cast<std::uint64_t>(elapsed / 1000) : 0;
    recentEvents_.add(NodeState::DurationEvent{start, durationUs});
    rings.durations.add(durationUs);
    rings.stamps.add(FpsMeasurement{hostTime(start)});
}

// Recomputes the published figures from the rings. Between refreshes addEvent changes only the
// activity states and numQueued, so a custom timing first appears in the node state here.
void NodeEventAggregation::refreshStats() {
    lastStatsUpdate_ = now();
    for(const auto& [name, rings] : custom_) updateTiming(nodeState_.otherTimings[name], rings);
    updateTiming(nodeState_.mainLoopTiming, loop_);
    for(const auto& [name, rings] : input_) updateTiming(nodeState_.inputStates[name].timing, rings);
    for(const auto& [name, sizes] : inputQueueSizes_) updateQueueStats(nodeState_.inputStates[name].queueStats, sizes);
    for(const auto& [name, rings] : output_) updateTiming(nodeState_.outputStates[name].timing, rings);
    updateTiming(nodeState_.inputsGetTiming, inputBlock_);
    updateTiming(nodeState_.outputsSendTiming, outputBlock_);
    // Set after all figures are written; makeOutputState collects it through takeUpdated.
    updated_.store(true);
}

void NodeEventAggregation::updateTiming(NodeState::Timing& timing, const Rings& rings) const {
    updateFpsStats(timing, rings.stamps);
    updateDurationStats(timing.durationStats, rings.durations);
}

void NodeEventAggregation::updateFpsStats(NodeState::Timing& timing, const utility::CircularBuffer<FpsMeasurement>& stamps) const {
    const std::size_t count = stamps.size();
    // One stamp spans no interval, so the stored rate stays.
    if(count < 2) return;
    const std::int64_t meanDelayMs = eventDelays_.size() == 0 ? 0 : eventDelays_.getAverage();
    // Events arrive late by about the mean delay, so the window is moved back by it: with a mean
    // of 200 ms the cutoff lies 5.2 s before now.
    const SteadyTime cutoff = now() - std::chrono::milliseconds(meanDelayMs) - RateWindow;

    float rate = 0.0f;
    // The whole ring lies inside the window, so the rate comes from the mean interval. Four stamps
    // spanning 99 ms have three intervals of 33000 us, about 30.3 per second.
    if(stamps.first().time > cutoff) {
        const auto span = std::chrono::duration_cast<std::chrono::nanoseconds>(stamps.last().time - stamps.first().time).count();
        const std::int64_t intervalUs = span / 1000 / static_cast<std::int64_t>(count - 1);
        // Stamps closer than a microsecond give no usable interval; the rate stays as it was.
        if(intervalUs <= 0) return;
        rate = 1000000.0f / static_cast<float>(intervalUs);
    } else {
        // The ring reaches back beyond the window, so the stamps inside it are counted, newest
        // first: 50 of them give 10 per second. Once a stream stops, the count falls to 0 and the
        // stored rate decays with each refresh.
        std::size_t recent = 0;
        for(std::size_t i = count; i-- > 0 && !(stamps[i].time < cutoff);) ++recent;
        rate = static_cast<float>(recent) / RateWindowSeconds;
    }
    // Moves four fifths of the way to the new estimate: from 0 with a steady 30, the first refresh
    // gives 24 and the second 28.8.
    timing.fps = timing.fps + (rate - timing.fps) * RateSmoothing;
}

void NodeEventAggregation::updateDurationStats(NodeState::DurationStats& stats, const utility::CircularBuffer<std::uint64_t>& durations) {
    if(durations.empty()) return;
    // Works on a copy, because sorting the ring itself would lose the order of arrival.
    std::vector<std::uint64_t> values = durations.getBuffer();
    const std::uint64_t n = values.size();
    std::uint64_t sum = 0;
    for(const auto v : values) sum += v;
    const std::uint64_t average = sum / n;
    double squares = 0.0;
    for(const auto v : values) {
        // The values are unsigned, so the smaller is subtracted from the larger to avoid wrapping
        // below zero.
        const std::uint64_t distance = v > average ? v - average : average - v;
        // Squares fit 64 bits up to this distance; beyond it they are formed in double precision.
        constexpr std::uint64_t ExactLimit = 3037000499ULL;
        squares += distance <= ExactLimit ? static_cast<double>(distance * distance) : static_cast<double>(distance) * static_cast<double>(distance);
    }
    stats.averageMicrosRecent = average;
    // Divides by n, not n - 1, and uses the truncated average. Durations 10, 20 and 40 give
    // average 23, squares 169 + 9 + 289 = 467 and a deviation of 12.
    stats.stdDevMicrosRecent = static_cast<std::uint64_t>(std::sqrt(squares / static_cast<double>(n)));
    std::sort(values.begin(), values.end());
    // These two extremes carry over from refresh to refresh, while the recent ones below are
    // replaced by those of the current ring.
    stats.minMicros = std::min(stats.minMicros, values.front());
    stats.maxMicros = std::max(stats.maxMicros, values.back());
    stats.minMicrosRecent = values.front();
    stats.maxMicrosRecent = values.back();
    stats.medianMicrosRecent = median(values);
}

void NodeEventAggregation::updateQueueStats(NodeState::QueueStats& stats, const utility::CircularBuffer<std::uint32_t>& sizes) {
    if(sizes.empty()) return;
    std::vector<std::uint32_t> values = sizes.getBuffer();
    std::sort(values.begin(), values.end());
    // Only the maximum outlives the ring; the other three describe the sizes it holds now. Sizes 1
    // and 4 give a median of 2.
    stats.maxQueued = std::max(stats.maxQueued, values.back());
    stats.minQueuedRecent = values.front();
    stats.maxQueuedRecent = values.back();
    stats.medianQueuedRecent = median(values);
}

}  // namespace internal
}  // namespace node
}  // namespace zel
