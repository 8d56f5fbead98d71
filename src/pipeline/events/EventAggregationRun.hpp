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
#include <vector>

#include "pipeline/node/host/events/EventAggregationTable.hpp"
#include "zelvio/pipeline/MessageQueue.hpp"

namespace zel {
namespace node {
namespace internal {

/// The statistics of one run, their lock and the thread that feeds them from the event inputs.
/// Events come in bursts (each node sends several per message), so after a pass that took some the
/// handler lets the next ones gather instead of waking for every event: it sleeps until an input
/// holds half its capacity (the sender that brings it there wakes it) or for at most the longest
/// gather. The input's other half is the room for the time the handler takes to wake and empty it.
/// Waking on the fill level, not after a pause fitted to it, keeps a busy machine from turning the
/// gathers into a wake-up per event.
class PipelineEventHandler {
   public:
    static constexpr std::chrono::microseconds LongestGather{500};

    PipelineEventHandler(std::unordered_map<std::string, MessageQueue&> inputs,
                         EventAggregationSettings settings,
                         std::shared_ptr<spdlog::logger> logger,
                         std::chrono::microseconds longestGather = LongestGather);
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
    void addIfEvent(const std::shared_ptr<ADatatype>& message, std::chrono::steady_clock::time_point intakeTime);
    /// Wakes the handler from its gather once `queue` (of `mark` events or more) is at its mark.
    void watch(MessageQueue& queue, std::size_t mark);
    /// Sleeps until an input reaches its mark, the longest gather passes or the handler stops.
    void gather();

    EventAggregationTable table_;
    std::unordered_map<std::string, MessageQueue&> inputs_;
    EventAggregationSettings settings_;
    std::shared_ptr<spdlog::logger> logger_;
    std::shared_mutex mutex_;
    std::atomic<bool> running_{false};
    // Wakes a handler that has no event input to wait on, or ends its gather. Shared with the
    // inputs' fill callbacks: a queue runs its fill callback from a share, so one may still run
    // after the handler removed it and stopped.
    struct Wake {
        std::mutex mutex;
        std::condition_variable condition;
        // Set while the handler gathers; the sender that brings an input to its mark clears it.
        std::atomic<bool> gathering{false};
    };
    std::shared_ptr<Wake> wake_ = std::make_shared<Wake>();
    std::chrono::microseconds longestGather_;
    struct Watch {
        MessageQueue* queue;
        std::size_t mark;
    };
    std::vector<Watch> watches_;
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
