// The pipeline trace events of one emulated device node: stamped, numbered and handed to a sink
// (the consumers of the node's "pipelineEventOutput"). Its input queues report their reads through
// it, and the runner reports loop passes and output sends.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "zelvio/pipeline/PipelineEventDispatcherInterface.hpp"

namespace zel {
namespace emulator {

class RunnerEvents final : public utility::PipelineEventDispatcherInterface {
   public:
    using Sink = std::function<void(const std::shared_ptr<PipelineEvent>&)>;

    /// Reporting starts switched off; the runner switches it on when the event output is linked.
    RunnerEvents(std::int64_t nodeId, Sink sink);

    void startEvent(PipelineEvent::Type type, const std::string& source, std::optional<std::uint32_t> queueSize) override;
    void startInputEvent(const std::string& source, std::optional<std::uint32_t> queueSize) override;
    void startOutputEvent(const std::string& source) override;
    void startCustomEvent(const std::string& source) override;
    void endEvent(PipelineEvent::Type type, const std::string& source, std::optional<std::uint32_t> queueSize) override;
    void endInputEvent(const std::string& source, std::optional<std::uint32_t> queueSize) override;
    void endOutputEvent(const std::string& source) override;
    void endCustomEvent(const std::string& source) override;
    void startTrackedEvent(PipelineEvent event, std::optional<TimePoint> time) override;
    void startTrackedEvent(PipelineEvent::Type type, const std::string& source, std::int64_t sequenceNum, std::optional<TimePoint> time) override;
    void endTrackedEvent(PipelineEvent event, std::optional<TimePoint> time) override;
    void endTrackedEvent(PipelineEvent::Type type, const std::string& source, std::int64_t sequenceNum, std::optional<TimePoint> time) override;
    void pingEvent(PipelineEvent::Type type, const std::string& source) override;
    void pingMainLoopEvent() override;
    void pingCustomEvent(const std::string& source) override;
    void pingInputEvent(const std::string& source, PipelineEvent::Status status, std::optional<std::uint32_t> queueSize) override;
    BlockPipelineEvent blockEvent(PipelineEvent::Type type, const std::string& source, std::optional<TimePoint> start, bool startNow) override;
    BlockPipelineEvent inputBlockEvent(bool startNow) override;
    BlockPipelineEvent outputBlockEvent(bool startNow) override;
    BlockPipelineEvent customBlockEvent(const std::string& source, bool startNow) override;

    /// When the last read of an input of this node ended, if one was reported.
    std::optional<TimePoint> lastInputRead() const;

   private:
    void emit(PipelineEvent event, PipelineEvent::Interval interval, std::optional<TimePoint> time);
    std::int64_t nextPing(PipelineEvent::Type type, const std::string& source);

    std::int64_t nodeId_;
    Sink sink_;
    std::mutex mutex_;
    // Ping and keyed-event numbers per type and source.
    std::unordered_map<std::string, std::int64_t> counters_;
    // Nanoseconds of the steady clock; 0 until the first read.
    std::atomic<std::int64_t> lastInputRead_{0};
};

}  // namespace emulator
}  // namespace zel
