// Messages through a four-node host chain with pipeline debugging and event aggregation on
// ("ours") against the same chain with debugging off plus the same trace events made and aggregated
// with plain tools ("baseline"), in the same run: each node's thread makes the records ours sends
// (a shared record with its own clock read and sequence number) and pushes them into a plain intake
// of its node, a mutex-guarded deque of the aggregation input's capacity that drops its oldest (an
// input's arrival ping is made before the message is handed on: ours reports it under the receiving
// queue's lock, before the taker is woken, so on the way of every message); a
// collector thread sleeps until an intake is half full or 500 us passed, takes every record and
// pairs each start with its end (and each ping with the one before) into a window of durations per
// node and activity, as the aggregation does. Beside the time, the share of trace events that found
// an aggregation input full (and so pushed its oldest event out) is reported as the counter
// "dropped", counted over a pass after the timed one: the counting callback locks and bounces
// counters shared by every node's thread, a cost of the measurement the baseline would not pay.
// "switches" and "cpuUs" are the process's context switches and CPU time (all threads) per message
// of the timed pass; "events" counts the trace events of the counted pass on either side.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <sys/resource.h>

#include "zelvio/pipeline/InputQueue.hpp"
#include "zelvio/pipeline/Pipeline.hpp"
#include "zelvio/pipeline/ThreadedNode.hpp"
#include "zelvio/pipeline/datatype/Buffer.hpp"
#include "zelvio/pipeline/node/internal/PipelineEventAggregation.hpp"

namespace {

class Relay : public zel::NodeCRTP<zel::node::ThreadedHostNode, Relay> {
   public:
    static constexpr const char* NAME = "Relay";
    void run() override {
        while(mainLoop()) out.send(in.get());
    }
    Input in{*this, {"in", "", true, 4, {{zel::DatatypeEnum::Buffer, true}}, false}};
    Output out{*this, {"out", "", {{zel::DatatypeEnum::Buffer, true}}}};
};

// Context switches and CPU time (microseconds) of every thread of the process so far, ended
// threads included.
struct ProcessUsage {
    double switches;
    double cpuUs;
};
ProcessUsage processUsage() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto us = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec); };
    return {static_cast<double>(usage.ru_nvcsw + usage.ru_nivcsw), us(usage.ru_utime) + us(usage.ru_stime)};
}

// Messages of the pass that counts the dropped events.
constexpr int CountedMessages = 2000;

void chain4(benchmark::State& state, bool debugging) {
    zel::Pipeline pipeline(false);
    std::vector<std::shared_ptr<Relay>> relays;
    for(int i = 0; i < 4; ++i) {
        relays.push_back(pipeline.create<Relay>());
        if(i > 0) relays[i - 1]->out.link(relays[i]->in);
    }
    auto input = relays.front()->in.createInputQueue(4, true);
    auto output = relays.back()->out.createOutputQueue(4, true);
    if(debugging) pipeline.enablePipelineDebugging();
    pipeline.build();

    pipeline.start();
    auto message = std::make_shared<zel::Buffer>();
    const ProcessUsage before = processUsage();
    for(auto _ : state) {
        input->send(message);
        benchmark::DoNotOptimize(output->get());
    }
    const ProcessUsage after = processUsage();
    const double messages = std::max<double>(1.0, static_cast<double>(state.iterations()));
    state.counters["switches"] = (after.switches - before.switches) / messages;
    state.counters["cpuUs"] = (after.cpuUs - before.cpuUs) / messages;

    auto sent = std::make_shared<std::atomic<std::uint64_t>>(0);
    auto full = std::make_shared<std::atomic<std::uint64_t>>(0);
    for(const auto& node : pipeline.getAllNodes()) {
        auto aggregation = std::dynamic_pointer_cast<zel::node::internal::PipelineEventAggregation>(node);
        if(!aggregation) continue;
        for(auto& entry : aggregation->inputs) {
            zel::MessageQueue* queue = &entry.second;
            // Runs in the send, before the event is stored: a full queue then drops its oldest.
            queue->addCallback([queue, sent, full](std::shared_ptr<zel::ADatatype>) {
                ++*sent;
                if(queue->isFull()) ++*full;
            });
        }
    }
    for(int i = 0; i < CountedMessages; ++i) {
        input->send(message);
        output->get();
    }
    pipeline.stop();
    state.counters["dropped"] = *sent == 0 ? 0.0 : static_cast<double>(*full) / static_cast<double>(*sent);
    state.counters["events"] = static_cast<double>(*sent);
}

void debugOn(benchmark::State& state) {
    chain4(state, true);
}

// ---- the baseline's plain trace events and aggregation ----

// A trace event as a plain program keeps it: the fields ours sends, stamped from one clock read.
struct PlainEvent {
    int node = 0;
    std::int32_t type = 0;
    std::int32_t interval = 0;
    std::int32_t status = 0;
    std::optional<std::uint32_t> queueSize;
    std::string source;
    std::int64_t sequenceNum = 0;
    std::chrono::steady_clock::time_point steady;
    std::chrono::system_clock::time_point system;
};
using PlainEventPtr = std::shared_ptr<PlainEvent>;

// The aggregation's numbers, as ours has them.
constexpr std::size_t IntakeCapacity = 32;
constexpr std::size_t DurationWindow = 100;
constexpr std::size_t PendingWindow = 16;
constexpr auto LongestGather = std::chrono::microseconds(500);
constexpr auto StatsInterval = std::chrono::milliseconds(1000);
enum PlainType : std::int32_t { Loop = 1, InputType = 2, OutputType = 3 };
enum PlainInterval : std::int32_t { None = 0, Start = 1, End = 2 };

// One activity of one node: the starts waiting for their ends, the last durations, and the
// statistics refreshed from them.
struct PlainTiming {
    std::array<std::pair<std::int64_t, std::chrono::steady_clock::time_point>, PendingWindow> pending{};
    std::size_t pendingCount = 0;
    std::size_t pendingNext = 0;
    std::array<std::uint64_t, DurationWindow> durations{};
    std::size_t durationCount = 0;
    std::size_t durationNext = 0;
    std::uint64_t median = 0;

    void open(std::int64_t sequence, std::chrono::steady_clock::time_point time) {
        pending[pendingNext] = {sequence, time};
        pendingNext = (pendingNext + 1) % PendingWindow;
        pendingCount = std::min(pendingCount + 1, PendingWindow);
    }
    // The start numbered `sequence`, searched newest first.
    const std::chrono::steady_clock::time_point* started(std::int64_t sequence) const {
        for(std::size_t i = 0; i < pendingCount; ++i) {
            const auto& entry = pending[(pendingNext + PendingWindow - 1 - i) % PendingWindow];
            if(entry.first == sequence) return &entry.second;
        }
        return nullptr;
    }
    void close(std::chrono::steady_clock::time_point start, std::chrono::steady_clock::time_point end) {
        const auto us = std::chrono::duration_cast<std::chrono::microseconds>(end - start).count();
        durations[durationNext] = us > 0 ? static_cast<std::uint64_t>(us) : 0;
        durationNext = (durationNext + 1) % DurationWindow;
        durationCount = std::min(durationCount + 1, DurationWindow);
    }
    void refresh() {
        if(durationCount == 0) return;
        std::vector<std::uint64_t> sorted(durations.begin(), durations.begin() + static_cast<std::ptrdiff_t>(durationCount));
        std::sort(sorted.begin(), sorted.end());
        median = sorted[sorted.size() / 2];
    }
};

class PlainAggregation {
   public:
    explicit PlainAggregation(int nodes) : intakes_(static_cast<std::size_t>(nodes)) {
        collector_ = std::thread([this] { run(); });
    }
    ~PlainAggregation() {
        {
            std::lock_guard<std::mutex> lock(wakeMutex_);
            running_ = false;
        }
        wake_.notify_all();
        collector_.join();
    }

    // A node's record into its intake; the push that brings it to half its capacity wakes the collector.
    void push(PlainEventPtr event) {
        auto& intake = intakes_[static_cast<std::size_t>(event->node)];
        PlainEventPtr dropped;
        std::size_t size = 0;
        {
            std::lock_guard<std::mutex> lock(intake.mutex);
            if(intake.queue.size() >= IntakeCapacity) {
                dropped = std::move(intake.queue.front());
                intake.queue.pop_front();
            }
            intake.queue.push_back(std::move(event));
            size = intake.queue.size();
        }
        if(size >= IntakeCapacity / 2 && gathering_.load(std::memory_order_acquire)) {
            {
                std::lock_guard<std::mutex> lock(wakeMutex_);
                if(!gathering_.exchange(false)) return;
            }
            wake_.notify_all();
        }
    }
    std::uint64_t events() const {
        return events_.load();
    }

   private:
    struct Intake {
        std::mutex mutex;
        std::deque<PlainEventPtr> queue;
    };

    void run() {
        std::vector<PlainEventPtr> taken;
        auto lastRefresh = std::chrono::steady_clock::now();
        while(true) {
            {
                std::unique_lock<std::mutex> lock(wakeMutex_);
                if(!running_) return;
                gathering_ = true;
                wake_.wait_for(lock, LongestGather, [this] { return !gathering_ || !running_; });
                gathering_ = false;
            }
            for(auto& intake : intakes_) {
                std::lock_guard<std::mutex> lock(intake.mutex);
                for(auto& event : intake.queue) taken.push_back(std::move(event));
                intake.queue.clear();
            }
            for(const auto& event : taken) add(*event);
            events_ += taken.size();
            taken.clear();
            if(std::chrono::steady_clock::now() - lastRefresh >= StatsInterval) {
                for(auto& [key, timing] : timings_) timing.refresh();
                lastRefresh = std::chrono::steady_clock::now();
            }
        }
    }

    // A start opens, its end closes a duration; a ping closes the one numbered before it and opens.
    void add(const PlainEvent& event) {
        auto& timing = timings_[std::make_tuple(event.node, event.type, event.source)];
        if(event.interval == Start) {
            timing.open(event.sequenceNum, event.steady);
        } else if(event.interval == End) {
            if(const auto* start = timing.started(event.sequenceNum)) timing.close(*start, event.steady);
        } else {
            if(const auto* previous = timing.started(event.sequenceNum - 1)) timing.close(*previous, event.steady);
            timing.open(event.sequenceNum, event.steady);
        }
    }

    std::vector<Intake> intakes_;
    std::map<std::tuple<int, std::int32_t, std::string>, PlainTiming> timings_;
    std::atomic<std::uint64_t> events_{0};
    std::mutex wakeMutex_;
    std::condition_variable wake_;
    std::atomic<bool> gathering_{false};
    bool running_ = true;
    std::thread collector_;
};

// The records of one node, numbered per activity as ours numbers them.
class PlainEmitter {
   public:
    PlainEmitter(PlainAggregation& aggregation, int node) : aggregation_(aggregation), node_(node) {}

    void emit(std::int32_t type, std::int32_t interval, const std::string& source, std::optional<std::uint32_t> queueSize = std::nullopt) {
        auto event = std::make_shared<PlainEvent>();
        event->node = node_;
        event->type = type;
        event->interval = interval;
        event->source = source;
        event->queueSize = queueSize;
        std::lock_guard<std::mutex> lock(mutex_);
        // A start and a ping take a new number; an end keeps its start's.
        auto& sequence = sequences_[static_cast<std::size_t>(type)];
        if(interval != End) ++sequence;
        event->sequenceNum = sequence;
        event->steady = std::chrono::steady_clock::now();
        event->system = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(event->steady.time_since_epoch()));
        aggregation_.push(std::move(event));
    }

   private:
    PlainAggregation& aggregation_;
    int node_;
    std::mutex mutex_;
    std::array<std::int64_t, 4> sequences_{};
};

const std::string LoopName = "_mainLoop", InName = "in", OutName = "out", InputQueueIn = "input", InputQueueOut = "output";

// A relay with debugging off that makes its own trace events, and the arrival ping of the node it
// sends to (ours makes that one on the sender's thread too): a loop ping, the take's start and end,
// the send's start and end.
class PlainRelay : public zel::NodeCRTP<zel::node::ThreadedHostNode, PlainRelay> {
   public:
    static constexpr const char* NAME = "PlainRelay";
    void run() override {
        while(isRunning()) {
            self->emit(Loop, None, LoopName);
            // The first relay also makes the six its input queue's node makes in ours, the arrival
            // ping of its own input among them.
            if(feeder != nullptr) feeder->emit(Loop, None, LoopName);
            if(feeder != nullptr) feeder->emit(InputType, Start, InputQueueIn);
            self->emit(InputType, Start, InName);
            std::shared_ptr<zel::ADatatype> message;
            try {
                message = in.get();
            } catch(const zel::MessageQueue::QueueException&) {
                return;
            }
            if(feeder != nullptr) {
                feeder->emit(InputType, End, InputQueueIn, 0);
                feeder->emit(OutputType, Start, InputQueueOut);
                // The input queue's node hands the message to this relay's input: its arrival ping.
                self->emit(InputType, None, InName, static_cast<std::uint32_t>(in.getSize() + 1));
                feeder->emit(OutputType, End, InputQueueOut);
            }
            self->emit(InputType, End, InName, static_cast<std::uint32_t>(in.getSize()));
            self->emit(OutputType, Start, OutName);
            // The arrival ping before the message is handed on: ours reports it under the receiving
            // queue's lock, before the taker is woken, with the size the store brings it to.
            if(next != nullptr) next->emit(InputType, None, InName, static_cast<std::uint32_t>(nextInput->getSize() + 1));
            out.send(std::move(message));
            self->emit(OutputType, End, OutName);
        }
    }
    Input in{*this, {"in", "", true, 4, {{zel::DatatypeEnum::Buffer, true}}, false}};
    Output out{*this, {"out", "", {{zel::DatatypeEnum::Buffer, true}}}};
    PlainEmitter* self = nullptr;
    PlainEmitter* feeder = nullptr;
    PlainEmitter* next = nullptr;
    zel::MessageQueue* nextInput = nullptr;
};

void debugOffPlainEvents(benchmark::State& state) {
    constexpr int Relays = 4;
    // Node 0 is the input queue's node, 1 to 4 the relays.
    PlainAggregation aggregation(Relays + 1);
    std::vector<std::unique_ptr<PlainEmitter>> emitters;
    for(int i = 0; i <= Relays; ++i) emitters.push_back(std::make_unique<PlainEmitter>(aggregation, i));
    {
        zel::Pipeline pipeline(false);
        std::vector<std::shared_ptr<PlainRelay>> relays;
        for(int i = 0; i < Relays; ++i) {
            relays.push_back(pipeline.create<PlainRelay>());
            relays[i]->self = emitters[static_cast<std::size_t>(i) + 1].get();
            if(i > 0) {
                relays[i - 1]->out.link(relays[i]->in);
                relays[i - 1]->next = relays[i]->self;
                relays[i - 1]->nextInput = &relays[i]->in;
            }
        }
        relays.front()->feeder = emitters.front().get();
        auto input = relays.front()->in.createInputQueue(4, true);
        auto output = relays.back()->out.createOutputQueue(4, true);
        pipeline.build();
        pipeline.start();
        auto message = std::make_shared<zel::Buffer>();
        // The arrival ping at the input queue's node, on the sender's thread and before the send
        // wakes the taker, as in ours.
        PlainEmitter& feeder = *emitters.front();
        const ProcessUsage before = processUsage();
        for(auto _ : state) {
            feeder.emit(InputType, None, InputQueueIn, 1);
            input->send(message);
            benchmark::DoNotOptimize(output->get());
        }
        const ProcessUsage after = processUsage();
        const double messages = std::max<double>(1.0, static_cast<double>(state.iterations()));
        state.counters["switches"] = (after.switches - before.switches) / messages;
        state.counters["cpuUs"] = (after.cpuUs - before.cpuUs) / messages;
        const std::uint64_t timed = aggregation.events();
        for(int i = 0; i < CountedMessages; ++i) {
            feeder.emit(InputType, None, InputQueueIn, 1);
            input->send(message);
            output->get();
        }
        pipeline.stop();
        // The records of the counted pass the collector took before the chain stopped.
        state.counters["events"] = static_cast<double>(aggregation.events() - timed);
    }
}

BENCHMARK(debugOn)->Name("events.debug.chain4/ours")->UseRealTime();
BENCHMARK(debugOffPlainEvents)->Name("events.debug.chain4/baseline")->UseRealTime();

}  // namespace
