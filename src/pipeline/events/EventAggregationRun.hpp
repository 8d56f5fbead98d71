// One run of an event aggregation node over message queues: the event-handler thread that takes
// in events and refreshes statistics, the trace thread that sends periodic states, and the run
// loop that answers requests. The host aggregation node and the emulated device both run this
// with their own queues and outputs.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "pipeline/node/host/events/EventAggregationTable.hpp"
#include "zelvio/pipeline/MessageQueue.hpp"

namespace zel {
namespace node {
namespace internal {

/// The statistics of one run, their lock and the thread that feeds them from the event inputs.
/// How long the event handler lets events gather after a pass that took some, so that one wake-up
/// serves a burst instead of every event waking the handler (each node sends several events per
/// message). The pause adapts so that the size-limited event inputs do not overflow, with room for a
/// pause that a busy machine stretches: it halves when the fullest input held a quarter of its
/// capacity or more, and doubles (up to Max) while it stays below an eighth; a pass that took
/// nothing gives no pause.
class GatherPause {
   public:
    static constexpr std::chrono::microseconds Min{10};
    static constexpr std::chrono::microseconds Initial{100};
    static constexpr std::chrono::microseconds Max{500};

    /// The pause after a pass whose fullest input held `fullest` events, of `capacity` (0: unbounded).
    std::chrono::microseconds after(std::size_t fullest, std::size_t capacity);

   private:
    std::chrono::microseconds pause_ = Initial;
};

class PipelineEventHandler {
   public:
    PipelineEventHandler(std::unordered_map<std::string, MessageQueue&> inputs, EventAggregationSettings settings, std::shared_ptr<spdlog::logger> logger);
    /// Stops and joins the thread.
    ~PipelineEventHandler();
    PipelineEventHandler(const PipelineEventHandler&) = delete;
    PipelineEventHandler& operator=(const PipelineEventHandler&) = delete;

    void start();
    void stop();
    /// Assembles a state under the shared lock.
    AssembledState makeOutputState(const std::optional<PipelineEventAggregationConfig>& request, std::uint32_t sequenceNum, bool includeEvents, bool resetUpdated);

   private:
    void threadedRun();

    EventAggregationTable table_;
    std::unordered_map<std::string, MessageQueue&> inputs_;
    EventAggregationSettings settings_;
    std::shared_ptr<spdlog::logger> logger_;
    std::shared_mutex mutex_;
    std::atomic<bool> running_{false};
    // Wakes a handler that has no event input to wait on.
    std::mutex idleMutex_;
    std::condition_variable idle_;
    GatherPause gatherPause_;
    std::thread thread_;
};

/// The trace thread: a state every repeat interval on the trace output, once started.
class TraceOutputHandler {
   public:
    using Send = std::function<void(const std::shared_ptr<PipelineState>&)>;

    TraceOutputHandler(Send output, PipelineEventHandler& handler, std::shared_ptr<spdlog::logger> logger);
    /// Clears running under the lock, wakes the thread and joins it.
    ~TraceOutputHandler();
    TraceOutputHandler(const TraceOutputHandler&) = delete;
    TraceOutputHandler& operator=(const TraceOutputHandler&) = delete;

    void run(const std::optional<PipelineEventAggregationConfig>& request);
    bool started() const {
        return thread_.joinable();
    }
    void stop();

   private:
    std::atomic<bool> running_{false};
    std::thread thread_;
    Send output_;
    PipelineEventHandler& handler_;
    std::shared_ptr<spdlog::logger> logger_;
    std::mutex mutex_;
    std::condition_variable condition_;
};

/// What a run needs of the node it runs for.
struct EventAggregationPorts {
    /// Requests (PipelineEventAggregationConfig); a closed queue ends the run with QueueException.
    MessageQueue& request;
    /// The event inputs by name.
    std::unordered_map<std::string, MessageQueue&> events;
    TraceOutputHandler::Send out;
    TraceOutputHandler::Send outTrace;
    /// The node's main-loop condition.
    std::function<bool()> mainLoop;
    /// Whether trace output is on; read at every request.
    std::function<bool()> traceOutput;
};

/// The run loop: answers each request at once on `out`, repeats answers of a repeating request
/// after each refresh, and hands the first repeating request to the trace thread when trace output
/// is on. Returns when the main-loop condition fails; a closed request queue throws QueueException.
/// Both helper threads are stopped and joined on every way out.
void runEventAggregation(EventAggregationPorts ports, EventAggregationSettings settings, std::shared_ptr<spdlog::logger> logger);

}  // namespace internal
}  // namespace node
}  // namespace zel
