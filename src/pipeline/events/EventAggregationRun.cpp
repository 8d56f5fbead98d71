// One run of an event aggregation node over message queues.
#include "pipeline/events/EventAggregationRun.hpp"

#include <algorithm>
#include <chrono>
#include <functional>
#include <typeinfo>
#include <vector>

namespace zel {
namespace node {
namespace internal {

using SteadyClock = std::chrono::steady_clock;

namespace {
// How soon a repeat is checked again when its statistics were not refreshed yet.
constexpr auto RepeatRecheck = std::chrono::milliseconds(100);

// A zero interval from the properties would make the intake spin; it waits at least this long.
std::chrono::milliseconds intakeWait(std::uint32_t statsUpdateIntervalMs) {
    return std::chrono::milliseconds(std::max<std::uint32_t>(statsUpdateIntervalMs, 1));
}
}  // namespace

// ---- event handler ----

PipelineEventHandler::PipelineEventHandler(std::unordered_map<std::string, MessageQueue&> inputs,
                                           EventAggregationSettings settings,
                                           std::shared_ptr<spdlog::logger> logger,
                                           std::chrono::microseconds longestGather)
    : table_(settings, logger), inputs_(std::move(inputs)), settings_(settings), logger_(std::move(logger)), longestGather_(longestGather) {}

PipelineEventHandler::~PipelineEventHandler() {
    stop();
}

void PipelineEventHandler::start() {
    running_ = true;
    // An unbounded input never overflows: the longest gather alone ends the handler's sleep.
    for(auto& [name, queue] : inputs_) {
        if(queue.getMaxSize() > 0) watch(queue, std::max<std::size_t>(queue.getMaxSize() / 2, 1));
    }
    thread_ = std::thread([this] { threadedRun(); });
}

void PipelineEventHandler::stop() {
    {
        std::lock_guard<std::mutex> lock(wake_->mutex);
        running_ = false;
    }
    wake_->condition.notify_all();
    if(thread_.joinable()) thread_.join();
    for(const Watch& w : watches_) w.queue->setFillCallback(0, {});
    watches_.clear();
}

void PipelineEventHandler::watch(MessageQueue& queue, std::size_t mark) {
    // Runs only for a send that left the input at its mark, with the size the store left: a send
    // below the mark calls nothing and takes no lock beyond the queue's own. The wake-up is held by
    // a share.
    queue.setFillCallback(static_cast<unsigned>(mark), [wake = wake_] {
        if(!wake->gathering.load(std::memory_order_acquire)) return;
        {
            std::lock_guard<std::mutex> lock(wake->mutex);
            if(!wake->gathering.exchange(false)) return;
        }
        wake->condition.notify_all();
    });
    watches_.push_back({&queue, mark});
}

void PipelineEventHandler::gather() {
    std::unique_lock<std::mutex> lock(wake_->mutex);
    wake_->gathering = true;
    // An input may have reached its mark while the pass ran, before the wake-up was armed.
    const bool atMark = std::any_of(watches_.begin(), watches_.end(), [](const Watch& w) { return w.queue->getSize() >= w.mark; });
    if(!atMark) wake_->condition.wait_for(lock, longestGather_, [this] { return !wake_->gathering || !running_; });
    wake_->gathering = false;
}

// An event input may carry any message; only trace events count. The event type is final, so its
// exact type finds it without a search through the class hierarchy.
void PipelineEventHandler::addIfEvent(const std::shared_ptr<ADatatype>& message, SteadyClock::time_point intakeTime) {
    if(message && typeid(*message) == typeid(PipelineEvent)) table_.addEvent(static_cast<const PipelineEvent&>(*message), intakeTime);
}

void PipelineEventHandler::threadedRun() {
    // Built once: a pass waits on the inputs and takes what they hold into one burst that keeps
    // its room, so that a pass allocates nothing.
    std::vector<std::reference_wrapper<MessageQueue>> queues;
    queues.reserve(inputs_.size());
    for(auto& entry : inputs_) queues.emplace_back(entry.second);
    std::vector<std::shared_ptr<ADatatype>> burst;
    while(running_) {
        if(queues.empty()) {
            std::unique_lock<std::mutex> lock(wake_->mutex);
            wake_->condition.wait_for(lock, intakeWait(settings_.statsUpdateIntervalMs), [this] { return !running_; });
            continue;
        }
        // The any-queue wait returns at once when every queue is closed: the pipeline stops.
        if(std::any_of(queues.begin(), queues.end(), [](const MessageQueue& queue) { return queue.isClosed(); })) return;
        // Events come in bursts (several per message of every node): whatever every input holds is
        // taken in the same pass, so one wake-up serves the burst.
        try {
            MessageQueue::waitAny(queues, intakeWait(settings_.statsUpdateIntervalMs));
            for(MessageQueue& queue : queues) queue.tryGetAll(burst);
        } catch(const MessageQueue::QueueException&) {
            return;
        }
        {
            std::unique_lock<std::shared_mutex> lock(mutex_);
            // Read after the takes, so that it is later than every event of the pass.
            const auto intakeTime = table_.now();
            for(const auto& message : burst) addIfEvent(message, intakeTime);
            table_.refreshDue(intakeTime);
        }
        // A pass that took nothing was a time-out of the wait for the first event, which blocks
        // again; after a burst (its events released here, outside the lock, its room kept) the
        // next one gathers while the handler sleeps.
        if(burst.empty()) continue;
        burst.clear();
        gather();
    }
}

AssembledState PipelineEventHandler::makeOutputState(const std::optional<PipelineEventAggregationConfig>& request,
                                                     std::uint32_t sequenceNum,
                                                     bool includeEvents,
                                                     bool resetUpdated) {
    std::shared_lock<std::shared_mutex> lock(mutex_);
    return internal::makeOutputState(table_, request, sequenceNum, includeEvents, resetUpdated);
}

// ---- trace output ----

TraceOutputHandler::TraceOutputHandler(Send output, PipelineEventHandler& handler, std::shared_ptr<spdlog::logger> logger)
    : output_(std::move(output)), handler_(handler), logger_(std::move(logger)) {}

TraceOutputHandler::~TraceOutputHandler() {
    stop();
}

void TraceOutputHandler::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        running_ = false;
    }
    condition_.notify_all();
    if(thread_.joinable()) thread_.join();
}

void TraceOutputHandler::run(const std::optional<PipelineEventAggregationConfig>& request) {
    running_ = true;
    thread_ = std::thread([this, request] {
        const auto interval = std::chrono::seconds(request && request->repeatIntervalSeconds ? *request->repeatIntervalSeconds : 1);
        std::uint32_t traceCounter = 0;
        while(running_) {
            const auto passStart = SteadyClock::now();
            auto assembled = handler_.makeOutputState(request, traceCounter++, false, false);
            try {
                output_(assembled.state);
            } catch(const MessageQueue::QueueException&) {
                // The consumer closed: the pipeline is stopping.
            }
            std::unique_lock<std::mutex> lock(mutex_);
            condition_.wait_until(lock, passStart + interval, [this] { return !running_; });
        }
    });
}

// ---- run loop ----

void runEventAggregation(EventAggregationPorts ports, EventAggregationSettings settings, std::shared_ptr<spdlog::logger> logger) {
    PipelineEventHandler handler(ports.events, settings, logger);
    handler.start();
    // Declared after the handler: it stops first, while the statistics it reads still exist.
    TraceOutputHandler trace(ports.outTrace, handler, logger);

    std::optional<PipelineEventAggregationConfig> currentRequest;
    std::optional<PipelineEventAggregationConfig> traceRequest;
    std::uint32_t stateCounter = 0;
    SteadyClock::time_point lastSendTime{};

    const auto includeEvents = [](const PipelineEventAggregationConfig& request) {
        return std::any_of(request.nodes.begin(), request.nodes.end(), [](const auto& n) { return n.events; });
    };
    const auto repeating = [&] { return currentRequest && currentRequest->repeatIntervalSeconds; };

    while(ports.mainLoop()) {
        std::shared_ptr<PipelineEventAggregationConfig> request;
        if(repeating()) {
            const auto deadline = lastSendTime + std::chrono::seconds(*currentRequest->repeatIntervalSeconds);
            const auto now = SteadyClock::now();
            const auto timeout = deadline > now ? std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - now)
                                                : std::chrono::duration_cast<std::chrono::nanoseconds>(RepeatRecheck);
            bool timedOut = false;
            request = ports.request.get<PipelineEventAggregationConfig>(timeout, timedOut);
        } else {
            request = ports.request.get<PipelineEventAggregationConfig>();
        }
        const auto afterWait = SteadyClock::now();

        if(request) {
            currentRequest = *request;
            if(ports.traceOutput() && !trace.started() && currentRequest->repeatIntervalSeconds) {
                traceRequest = currentRequest;
                trace.run(traceRequest);
                currentRequest.reset();
                continue;
            }
            auto assembled = handler.makeOutputState(currentRequest, stateCounter++, includeEvents(*currentRequest), true);
            ports.out(assembled.state);
            lastSendTime = afterWait;
        } else if(repeating() && afterWait - lastSendTime >= std::chrono::seconds(*currentRequest->repeatIntervalSeconds)) {
            auto assembled = handler.makeOutputState(currentRequest, stateCounter++, includeEvents(*currentRequest), true);
            // Unchanged statistics are not sent again; the next check comes 100 ms later.
            if(assembled.updated) {
                ports.out(assembled.state);
                lastSendTime = afterWait;
            }
        }
    }
}

}  // namespace internal
}  // namespace node
}  // namespace zel
