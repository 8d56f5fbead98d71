// One run of an event aggregation node over message queues.
#include "pipeline/events/EventAggregationRun.hpp"

#include <algorithm>
#include <chrono>
#include <iterator>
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

std::chrono::microseconds GatherPause::after(std::size_t fullest, std::size_t capacity) {
    if(fullest == 0) return std::chrono::microseconds(0);
    if(capacity != 0 && fullest * 4 >= capacity) {
        pause_ /= 2;
        if(pause_ < Min) pause_ = std::chrono::microseconds(0);
    } else if(capacity == 0 || fullest * 8 < capacity) {
        pause_ = pause_ < Min ? Min : std::min(Max, pause_ * 2);
    }
    return pause_;
}

PipelineEventHandler::PipelineEventHandler(std::unordered_map<std::string, MessageQueue&> inputs,
                                           EventAggregationSettings settings,
                                           std::shared_ptr<spdlog::logger> logger)
    : table_(settings, logger), inputs_(std::move(inputs)), settings_(settings), logger_(std::move(logger)) {}

PipelineEventHandler::~PipelineEventHandler() {
    stop();
}

void PipelineEventHandler::start() {
    running_ = true;
    thread_ = std::thread([this] { threadedRun(); });
}

void PipelineEventHandler::stop() {
    {
        std::lock_guard<std::mutex> lock(idleMutex_);
        running_ = false;
    }
    idle_.notify_all();
    if(thread_.joinable()) thread_.join();
}

void PipelineEventHandler::threadedRun() {
    while(running_) {
        if(inputs_.empty()) {
            std::unique_lock<std::mutex> lock(idleMutex_);
            idle_.wait_for(lock, intakeWait(settings_.statsUpdateIntervalMs), [this] { return !running_; });
            continue;
        }
        // The any-queue wait returns at once when every queue is closed: the pipeline stops.
        if(std::any_of(inputs_.begin(), inputs_.end(), [](const auto& entry) { return entry.second.isClosed(); })) return;
        std::unordered_map<std::string, std::shared_ptr<ADatatype>> messages;
        try {
            messages = MessageQueue::getAny(inputs_, intakeWait(settings_.statsUpdateIntervalMs));
        } catch(const MessageQueue::QueueException&) {
            return;
        }
        // Events come in bursts (several per message of every node): whatever else is queued is
        // taken in the same pass, so one wake-up serves the burst.
        std::vector<std::shared_ptr<ADatatype>> burst;
        std::size_t fullest = 0;
        std::size_t capacity = 0;
        try {
            for(auto& [name, queue] : inputs_) {
                auto rest = queue.tryGetAll<ADatatype>();
                fullest = std::max(fullest, rest.size() + messages.count(name));
                capacity = std::max<std::size_t>(capacity, queue.getMaxSize());
                burst.insert(burst.end(), std::make_move_iterator(rest.begin()), std::make_move_iterator(rest.end()));
            }
        } catch(const MessageQueue::QueueException&) {
            return;
        }
        {
            std::unique_lock<std::shared_mutex> lock(mutex_);
            for(const auto& [name, message] : messages) {
                if(const auto* event = dynamic_cast<const PipelineEvent*>(message.get())) table_.addEvent(*event);
            }
            for(const auto& message : burst) {
                if(const auto* event = dynamic_cast<const PipelineEvent*>(message.get())) table_.addEvent(*event);
            }
            table_.refreshDue();
        }
        // The next burst gathers while the handler pauses; a stop ends the pause at once.
        if(const auto pause = gatherPause_.after(fullest, capacity); pause.count() > 0) {
            std::unique_lock<std::mutex> lock(idleMutex_);
            idle_.wait_for(lock, pause, [this] { return !running_; });
        }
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
