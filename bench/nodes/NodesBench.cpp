// Message queue against a plain mutex and condition-variable deque, output fan-out against the same
// drop-oldest pushes into four plain deques, and one hop with pipeline events on against the same
// hop with them off plus the same trace events made with plain tools (events.hop: what sending the
// events costs against the least that sending them takes).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "zelvio/pipeline/MessageQueue.hpp"
#include "zelvio/pipeline/ThreadedNode.hpp"
#include "zelvio/pipeline/datatype/Buffer.hpp"

namespace {

using Message = std::shared_ptr<zel::ADatatype>;

/// The baseline: the least a blocking hand-off between two threads needs.
class PlainQueue {
   public:
    void push(Message m) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            queue_.push_back(std::move(m));
        }
        cv_.notify_one();
    }
    Message pop() {
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait(lock, [this] { return !queue_.empty(); });
        auto m = std::move(queue_.front());
        queue_.pop_front();
        return m;
    }

   private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<Message> queue_;
};

template <typename Queue, typename Push, typename Pop>
void pingPong(benchmark::State& state, Queue& ping, Queue& pong, Push push, Pop pop) {
    auto message = std::make_shared<zel::Buffer>();
    std::atomic<bool> done{false};
    std::thread echo([&] {
        while(true) {
            auto m = pop(ping);
            if(!m) break;
            push(pong, m);
        }
    });
    for(auto _ : state) {
        push(ping, message);
        benchmark::DoNotOptimize(pop(pong));
    }
    push(ping, Message{});  // a null message ends the echo thread (plain queue only)
    echo.join();
    (void)done;
}

void pingPongOurs(benchmark::State& state) {
    zel::MessageQueue ping("ping", 8, true), pong("pong", 8, true);
    auto message = std::make_shared<zel::Buffer>();
    std::thread echo([&] {
        try {
            while(true) pong.send(ping.get());
        } catch(const zel::MessageQueue::QueueException&) {
        }
    });
    for(auto _ : state) {
        ping.send(message);
        benchmark::DoNotOptimize(pong.get());
    }
    ping.close();
    pong.close();
    echo.join();
}
BENCHMARK(pingPongOurs)->Name("queue.pingpong/ours");

void pingPongBaseline(benchmark::State& state) {
    PlainQueue ping, pong;
    pingPong(
        state, ping, pong, [](PlainQueue& q, Message m) { q.push(std::move(m)); }, [](PlainQueue& q) { return q.pop(); });
}
BENCHMARK(pingPongBaseline)->Name("queue.pingpong/baseline");

class Source : public zel::NodeCRTP<zel::node::ThreadedHostNode, Source> {
   public:
    static constexpr const char* NAME = "Source";
    void run() override {}
    Output out{*this, {"out", "", {{zel::DatatypeEnum::Buffer, true}}}};
    Input in{*this, {"in", "", false, 4, {{zel::DatatypeEnum::Buffer, true}}, false}};
};

class Sink : public zel::NodeCRTP<zel::node::ThreadedHostNode, Sink> {
   public:
    static constexpr const char* NAME = "Sink";
    void run() override {}
    Input in{*this, {"in", "", false, 4, {{zel::DatatypeEnum::Buffer, true}}, false}};
};

// One output feeding four non-blocking queues of capacity 4: the send path of every host node.
void fanOutOurs(benchmark::State& state) {
    auto source = std::make_shared<Source>();
    source->getPipelineEventDispatcher()->eventsEnabled = false;
    std::vector<std::shared_ptr<Sink>> sinks;
    for(int i = 0; i < 4; ++i) {
        sinks.push_back(std::make_shared<Sink>());
        sinks.back()->getPipelineEventDispatcher()->eventsEnabled = false;
        source->out.link(sinks.back()->in);
    }
    auto message = std::make_shared<zel::Buffer>();
    for(auto _ : state) source->out.send(message);
}
BENCHMARK(fanOutOurs)->Name("queue.fanout4/ours");

void fanOutBaseline(benchmark::State& state) {
    struct Bounded {
        std::mutex mutex;
        std::condition_variable cv;
        std::deque<Message> queue;
    };
    std::vector<Bounded> queues(4);
    auto message = std::make_shared<zel::Buffer>();
    for(auto _ : state) {
        for(auto& q : queues) {
            {
                std::lock_guard<std::mutex> lock(q.mutex);
                if(q.queue.size() >= 4) q.queue.pop_front();
                q.queue.push_back(message);
            }
            q.cv.notify_all();
        }
    }
}
BENCHMARK(fanOutBaseline)->Name("queue.fanout4/baseline");

// The same hop (an output into a node input and a take from it) with events off and on.
void eventsHop(benchmark::State& state, bool enabled) {
    auto source = std::make_shared<Source>();
    auto sink = std::make_shared<Sink>();
    auto collector = std::make_shared<Sink>();
    source->id = 1;
    sink->id = 2;
    collector->id = 3;
    collector->in.setMaxSize(1);
    for(zel::Node* n : {static_cast<zel::Node*>(source.get()), static_cast<zel::Node*>(sink.get()), static_cast<zel::Node*>(collector.get())}) {
        n->getPipelineEventDispatcher()->eventsEnabled = enabled;
    }
    collector->getPipelineEventDispatcher()->eventsEnabled = false;
    source->out.link(sink->in);
    source->pipelineEventOutput.link(collector->in);
    sink->pipelineEventOutput.link(collector->in);
    auto message = std::make_shared<zel::Buffer>();
    for(auto _ : state) {
        source->out.send(message);
        benchmark::DoNotOptimize(sink->in.tryGet());
    }
}
void eventsOn(benchmark::State& state) {
    eventsHop(state, true);
}

// A trace event as a plain program would keep it: the fields ours sends, stamped from one clock read.
struct PlainEvent {
    std::int64_t nodeId = -1;
    std::int32_t status = 0;
    std::optional<std::uint32_t> queueSize;
    std::int32_t interval = 0;
    std::int32_t type = 0;
    std::string source;
    std::int64_t sequenceNum = 0;
    // Whole seconds and nanoseconds, as a message keeps its stamps.
    zel::Timestamp steady;
    zel::Timestamp device;
    std::optional<zel::Timestamp> system;
};

// The collector's input done plainly: one slot behind a mutex, the oldest event pushed out by the new.
class PlainCollector {
   public:
    void push(std::shared_ptr<PlainEvent> event) {
        std::shared_ptr<PlainEvent> dropped;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if(!queue_.empty()) {
                dropped = std::move(queue_.front());
                queue_.pop_front();
            }
            queue_.push_back(std::move(event));
        }
        cv_.notify_one();
    }

   private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::shared_ptr<PlainEvent>> queue_;
};

// The same hop with events off, and the five events a hop with events on sends made with plain
// tools: the output's start and end, the input's arrival ping with the queue's size, and the take's
// start and end, each a shared record with its own clock read (split into seconds and nanoseconds
// for its three stamps, as a message keeps them) and sequence number, pushed to the collector.
void eventsOff(benchmark::State& state) {
    auto source = std::make_shared<Source>();
    auto sink = std::make_shared<Sink>();
    for(zel::Node* n : {static_cast<zel::Node*>(source.get()), static_cast<zel::Node*>(sink.get())}) {
        n->getPipelineEventDispatcher()->eventsEnabled = false;
    }
    source->out.link(sink->in);
    PlainCollector collector;
    const auto offset = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch() - std::chrono::steady_clock::now().time_since_epoch());
    std::atomic<std::int64_t> sequence{0};
    std::mutex dispatcher;
    const auto emit = [&](std::int64_t node, std::int32_t type, std::int32_t interval, const std::string& name, std::optional<std::uint32_t> size) {
        auto event = std::make_shared<PlainEvent>();
        event->nodeId = node;
        event->type = type;
        event->interval = interval;
        event->source = name;
        event->queueSize = size;
        event->sequenceNum = sequence.fetch_add(1);
        std::lock_guard<std::mutex> lock(dispatcher);
        const auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now());
        event->steady.set(now);
        event->device = event->steady;
        zel::Timestamp system;
        system.set(std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>(now.time_since_epoch() + offset));
        event->system = system;
        collector.push(std::move(event));
    };
    const std::string out = "out", in = "in";
    auto message = std::make_shared<zel::Buffer>();
    for(auto _ : state) {
        emit(1, 3, 1, out, std::nullopt);
        source->out.send(message);
        emit(2, 2, 0, in, static_cast<std::uint32_t>(sink->in.getSize()));
        emit(1, 3, 2, out, std::nullopt);
        emit(2, 2, 1, in, std::nullopt);
        benchmark::DoNotOptimize(sink->in.tryGet());
        emit(2, 2, 2, in, static_cast<std::uint32_t>(sink->in.getSize()));
    }
}
BENCHMARK(eventsOn)->Name("events.hop/ours");
BENCHMARK(eventsOff)->Name("events.hop/baseline");

}  // namespace
