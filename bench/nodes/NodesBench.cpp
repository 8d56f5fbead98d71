// Message queue against a plain mutex and condition-variable deque, output fan-out against the same
// drop-oldest pushes into four plain deques, and one hop with pipeline events on against the same
// hop with them off (events.hop: what the events add to a hop).
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <deque>
#include <mutex>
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
void eventsOff(benchmark::State& state) {
    eventsHop(state, false);
}
BENCHMARK(eventsOn)->Name("events.hop/ours");
BENCHMARK(eventsOff)->Name("events.hop/baseline");

}  // namespace
