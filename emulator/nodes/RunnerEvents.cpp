// The sink of one emulated device node's pipeline trace events.
#include "nodes/RunnerEvents.hpp"

namespace zel {
namespace emulator {

void RunnerEventSink::sendEvent(std::shared_ptr<PipelineEvent> event) {
    if(event->type == PipelineEvent::Type::INPUT && event->interval == PipelineEvent::Interval::END) {
        lastInputRead_.store(event->getTimestamp().time_since_epoch().count(), std::memory_order_relaxed);
    }
    send_(event);
}

std::optional<RunnerEventSink::TimePoint> RunnerEventSink::lastInputRead() const {
    const auto ns = lastInputRead_.load(std::memory_order_relaxed);
    if(ns == 0) return std::nullopt;
    return TimePoint(std::chrono::nanoseconds(ns));
}

}  // namespace emulator
}  // namespace zel
