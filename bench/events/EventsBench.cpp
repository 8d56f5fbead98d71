// Messages through a four-node host chain with pipeline debugging and event aggregation on
// ("ours") against the same chain with debugging off ("baseline"), in the same run. Beside the
// time, the share of trace events that found an aggregation input full (and so pushed its oldest
// event out) is reported as the counter "dropped", counted over a pass after the timed one: the
// counting callback locks and bounces counters shared by every node's thread, a cost of the
// measurement the baseline would not pay. "switches" and "cpuUs" are the process's context switches
// and CPU time (all threads) per message of the timed pass.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>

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
void debugOff(benchmark::State& state) {
    chain4(state, false);
}
BENCHMARK(debugOn)->Name("events.debug.chain4/ours")->UseRealTime();
BENCHMARK(debugOff)->Name("events.debug.chain4/baseline")->UseRealTime();

}  // namespace
