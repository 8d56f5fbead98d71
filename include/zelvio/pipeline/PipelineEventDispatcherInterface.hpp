// The per-node emitter of pipeline trace events, as queues, outputs and run loops see it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "zelvio/pipeline/datatype/PipelineEvent.hpp"

namespace zel {
namespace utility {

class PipelineEventDispatcherInterface {
   public:
    using TimePoint = std::chrono::time_point<std::chrono::steady_clock, std::chrono::nanoseconds>;

    /// Scoped guard of one timed section: a start event when made (if asked) and an end event with
    /// the same sequence number when it ends or leaves its scope.
    class BlockPipelineEvent {
       public:
        BlockPipelineEvent(PipelineEventDispatcherInterface& dispatcher, PipelineEvent::Type type, std::string source, std::int64_t sequenceNum);
        BlockPipelineEvent(BlockPipelineEvent&& other) noexcept;
        BlockPipelineEvent& operator=(BlockPipelineEvent&&) = delete;
        BlockPipelineEvent(const BlockPipelineEvent&) = delete;
        BlockPipelineEvent& operator=(const BlockPipelineEvent&) = delete;
        /// Ends the guard; a failure of the dispatcher here is logged, never thrown.
        ~BlockPipelineEvent();

        /// Sends the start event (at `time`, or now).
        void start(std::optional<TimePoint> time = std::nullopt);
        /// Sends the end event: status -2 when cancelled, else 0. Nothing while an exception propagates.
        /// Afterwards the guard is cancelled, so a second end reports -2.
        void end();

        PipelineEvent::Type type;
        std::string source;
        std::int64_t sequenceNum;
        bool cancelled = false;
        std::optional<std::uint32_t> queueSize;
        std::optional<TimePoint> endTimestamp;

       private:
        PipelineEventDispatcherInterface* dispatcher_;
        bool finished_ = false;
    };

    virtual ~PipelineEventDispatcherInterface() = default;

    virtual void startEvent(PipelineEvent::Type type, const std::string& source, std::optional<std::uint32_t> queueSize) = 0;
    virtual void startInputEvent(const std::string& source, std::optional<std::uint32_t> queueSize) = 0;
    virtual void startOutputEvent(const std::string& source) = 0;
    virtual void startCustomEvent(const std::string& source) = 0;
    virtual void endEvent(PipelineEvent::Type type, const std::string& source, std::optional<std::uint32_t> queueSize) = 0;
    virtual void endInputEvent(const std::string& source, std::optional<std::uint32_t> queueSize) = 0;
    virtual void endOutputEvent(const std::string& source) = 0;
    virtual void endCustomEvent(const std::string& source) = 0;
    virtual void startTrackedEvent(PipelineEvent event, std::optional<TimePoint> time) = 0;
    virtual void startTrackedEvent(PipelineEvent::Type type, const std::string& source, std::int64_t sequenceNum, std::optional<TimePoint> time) = 0;
    virtual void endTrackedEvent(PipelineEvent event, std::optional<TimePoint> time) = 0;
    virtual void endTrackedEvent(PipelineEvent::Type type, const std::string& source, std::int64_t sequenceNum, std::optional<TimePoint> time) = 0;
    /// The end of a tracked event with its status and queue size, as a guard or a queue's take ends
    /// it; by default made into an event for endTrackedEvent(PipelineEvent, time).
    virtual void endTrackedEvent(PipelineEvent::Type type,
                                 const std::string& source,
                                 std::int64_t sequenceNum,
                                 PipelineEvent::Status status,
                                 std::optional<std::uint32_t> queueSize,
                                 std::optional<TimePoint> time);
    virtual void pingEvent(PipelineEvent::Type type, const std::string& source) = 0;
    virtual void pingMainLoopEvent() = 0;
    virtual void pingCustomEvent(const std::string& source) = 0;
    virtual void pingInputEvent(const std::string& source, PipelineEvent::Status status, std::optional<std::uint32_t> queueSize) = 0;
    virtual BlockPipelineEvent blockEvent(PipelineEvent::Type type, const std::string& source, std::optional<TimePoint> start, bool startNow) = 0;
    virtual BlockPipelineEvent inputBlockEvent(bool startNow) = 0;
    virtual BlockPipelineEvent outputBlockEvent(bool startNow) = 0;
    virtual BlockPipelineEvent customBlockEvent(const std::string& source, bool startNow) = 0;

    /// Whether events are made at all; read without a lock by every queue and output of the node.
    bool isEnabled() const noexcept {
        return eventsEnabled.load(std::memory_order_relaxed);
    }

    std::atomic<std::int64_t> trackedSequence{0};
    std::atomic<bool> eventsEnabled{true};
};

}  // namespace utility
}  // namespace zel
