// The pipeline trace events of one emulated device node: the library's dispatcher numbers and stamps
// them, and this sink hands them to the consumers of the node's "pipelineEventOutput". Its input
// queues report their reads through the dispatcher, and the runner reports loop passes and sends.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "zelvio/pipeline/PipelineEventDispatcher.hpp"
#include "zelvio/pipeline/PipelineEventSink.hpp"

namespace zel {
namespace emulator {

class RunnerEventSink final : public utility::PipelineEventSink {
   public:
    using TimePoint = utility::PipelineEventDispatcherInterface::TimePoint;
    using Send = std::function<void(const std::shared_ptr<PipelineEvent>&)>;

    explicit RunnerEventSink(Send send) : send_(std::move(send)) {}

    void sendEvent(std::shared_ptr<PipelineEvent> event) override;

    /// When the last read of an input of this node ended, if one was reported.
    std::optional<TimePoint> lastInputRead() const;

   private:
    Send send_;
    // Nanoseconds of the steady clock; 0 until the first read.
    std::atomic<std::int64_t> lastInputRead_{0};
};

}  // namespace emulator
}  // namespace zel
