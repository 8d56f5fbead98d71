// The pipeline trace events of one emulated device node.
#include "nodes/RunnerEvents.hpp"

#include <chrono>

namespace zel {
namespace emulator {

using Type = PipelineEvent::Type;
using Interval = PipelineEvent::Interval;
using TimePoint = utility::PipelineEventDispatcherInterface::TimePoint;

RunnerEvents::RunnerEvents(std::int64_t nodeId, Sink sink) : nodeId_(nodeId), sink_(std::move(sink)) {
    eventsEnabled = false;
}

void RunnerEvents::emit(PipelineEvent event, Interval interval, std::optional<TimePoint> time) {
    if(!isEnabled()) return;
    // The event output's own sends are never reported.
    if(event.type == Type::OUTPUT && event.source == "pipelineEventOutput") return;
    const TimePoint steady = time ? *time : std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now());
    event.setTimestamp(steady);
    event.setTimestampDevice(steady);
    event.setTimestampSystem(std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
    event.interval = interval;
    event.nodeId = nodeId_;
    if(event.type == Type::INPUT && interval == Interval::END) lastInputRead_.store(steady.time_since_epoch().count(), std::memory_order_relaxed);
    sink_(std::make_shared<PipelineEvent>(std::move(event)));
}

std::optional<TimePoint> RunnerEvents::lastInputRead() const {
    const auto ns = lastInputRead_.load(std::memory_order_relaxed);
    if(ns == 0) return std::nullopt;
    return TimePoint(std::chrono::nanoseconds(ns));
}

std::int64_t RunnerEvents::nextPing(Type type, const std::string& source) {
    std::lock_guard<std::mutex> lock(mutex_);
    return counters_[std::to_string(static_cast<int>(type)) + "#" + source]++;
}

void RunnerEvents::startEvent(Type type, const std::string& source, std::optional<std::uint32_t> queueSize) {
    PipelineEvent event;
    event.type = type;
    event.source = source;
    event.queueSize = queueSize;
    event.sequenceNum = nextPing(type, source);
    emit(std::move(event), Interval::START, std::nullopt);
}

void RunnerEvents::endEvent(Type type, const std::string& source, std::optional<std::uint32_t> queueSize) {
    PipelineEvent event;
    event.type = type;
    event.source = source;
    event.queueSize = queueSize;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The end of the section the last start opened.
        event.sequenceNum = counters_[std::to_string(static_cast<int>(type)) + "#" + source] - 1;
    }
    emit(std::move(event), Interval::END, std::nullopt);
}

void RunnerEvents::startInputEvent(const std::string& source, std::optional<std::uint32_t> queueSize) {
    startEvent(Type::INPUT, source, queueSize);
}
void RunnerEvents::startOutputEvent(const std::string& source) {
    startEvent(Type::OUTPUT, source, std::nullopt);
}
void RunnerEvents::startCustomEvent(const std::string& source) {
    startEvent(Type::CUSTOM, source, std::nullopt);
}
void RunnerEvents::endInputEvent(const std::string& source, std::optional<std::uint32_t> queueSize) {
    endEvent(Type::INPUT, source, queueSize);
}
void RunnerEvents::endOutputEvent(const std::string& source) {
    endEvent(Type::OUTPUT, source, std::nullopt);
}
void RunnerEvents::endCustomEvent(const std::string& source) {
    endEvent(Type::CUSTOM, source, std::nullopt);
}

void RunnerEvents::startTrackedEvent(PipelineEvent event, std::optional<TimePoint> time) {
    emit(std::move(event), Interval::START, time);
}
void RunnerEvents::endTrackedEvent(PipelineEvent event, std::optional<TimePoint> time) {
    emit(std::move(event), Interval::END, time);
}
void RunnerEvents::startTrackedEvent(Type type, const std::string& source, std::int64_t sequenceNum, std::optional<TimePoint> time) {
    PipelineEvent event;
    event.type = type;
    event.source = source;
    event.sequenceNum = sequenceNum;
    startTrackedEvent(std::move(event), time);
}
void RunnerEvents::endTrackedEvent(Type type, const std::string& source, std::int64_t sequenceNum, std::optional<TimePoint> time) {
    PipelineEvent event;
    event.type = type;
    event.source = source;
    event.sequenceNum = sequenceNum;
    endTrackedEvent(std::move(event), time);
}

void RunnerEvents::pingEvent(Type type, const std::string& source) {
    if(!isEnabled()) return;
    PipelineEvent event;
    event.type = type;
    event.source = source;
    event.sequenceNum = nextPing(type, source);
    emit(std::move(event), Interval::NONE, std::nullopt);
}
void RunnerEvents::pingMainLoopEvent() {
    pingEvent(Type::LOOP, "_mainLoop");
}
void RunnerEvents::pingCustomEvent(const std::string& source) {
    pingEvent(Type::CUSTOM, source);
}
void RunnerEvents::pingInputEvent(const std::string& source, PipelineEvent::Status status, std::optional<std::uint32_t> queueSize) {
    if(!isEnabled()) return;
    PipelineEvent event;
    event.type = Type::INPUT;
    event.source = source;
    event.status = status;
    event.queueSize = queueSize;
    event.sequenceNum = nextPing(Type::INPUT, source);
    emit(std::move(event), Interval::NONE, std::nullopt);
}

RunnerEvents::BlockPipelineEvent RunnerEvents::blockEvent(Type type, const std::string& source, std::optional<TimePoint> start, bool startNow) {
    BlockPipelineEvent guard(*this, type, source, trackedSequence.fetch_add(1));
    if(!isEnabled()) {
        guard.cancelled = true;
        return guard;
    }
    if(startNow) guard.start(start);
    return guard;
}
RunnerEvents::BlockPipelineEvent RunnerEvents::inputBlockEvent(bool startNow) {
    return blockEvent(Type::INPUT_BLOCK, "getInputs", std::nullopt, startNow);
}
RunnerEvents::BlockPipelineEvent RunnerEvents::outputBlockEvent(bool startNow) {
    return blockEvent(Type::OUTPUT_BLOCK, "sendOutputs", std::nullopt, startNow);
}
RunnerEvents::BlockPipelineEvent RunnerEvents::customBlockEvent(const std::string& source, bool startNow) {
    return blockEvent(Type::CUSTOM, source, std::nullopt, startNow);
}

}  // namespace emulator
}  // namespace zel
