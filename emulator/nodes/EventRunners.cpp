// The device side of pipeline debugging: the event aggregation node runs the library's
// aggregation run over the node's own queues. The description's "pipelineStateDelayMs" makes its
// answers late (a positive delay) or silent (a negative one).
#include <chrono>
#include <thread>

#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include "nodes/Runners.hpp"
#include "pipeline/events/EventAggregationRun.hpp"
#include "zelvio/properties/PipelineEventAggregationProperties.hpp"

namespace zel {
namespace emulator {
namespace {

// Feeds the node's event and request queues to the shared aggregation routine and sends what it
// produces to the host side. The constructor declares the ports and keeps the input queues; loop()
// then lends those queues to runEventAggregation together with callbacks into this runner. States
// for "out" pass through answer(), which applies the configured delay, while "outTrace" is sent
// directly. The factory registered at the end builds one runner per call.
class PipelineEventAggregationRunner final : public ThreadedRunner {
   public:
    PipelineEventAggregationRunner(const NodeSpec& spec, const RunnerContext& context)
        : ThreadedRunner(spec), properties_(decodeProperties<PipelineEventAggregationProperties>(spec)), answerDelayMs_(context.pipelineStateDelayMs) {
        silenceEvents();
        for(const auto& port : spec.ports) {
            // Outputs and inputs of other groups are skipped here; "request" is declared
            // separately below.
            if(port.input && port.group == "inputs") events_[port.name] = declareInput("inputs", port.name, false, 32);
        }
        request_ = declareInput("", "request", true, 3);
        declareOutput("", "out");
        declareOutput("", "outTrace");
    }

   protected:
    void loop() override {
        std::unordered_map<std::string, MessageQueue&> events;
        // The map holds references, so entries must be emplaced, and events_ must keep the queues
        // alive throughout the run.
        for(auto& [name, queue] : events_) events.emplace(name, *queue);
        // The null sink discards whatever the run logs.
        auto logger = std::make_shared<spdlog::logger>("PipelineEventAggregation", std::make_shared<spdlog::sinks::null_sink_mt>());
        const node::internal::EventAggregationSettings settings{properties_.aggregationWindowSize, properties_.statsUpdateIntervalMs, properties_.eventWaitWindow};
        node::internal::EventAggregationPorts ports{*request_,
                                                    std::move(events),
                                                    [this](const std::shared_ptr<PipelineState>& state) { answer(state); },
                                                    [this](const std::shared_ptr<PipelineState>& state) { send({"", "outTrace"}, state); },
                                                    [this] { return running(); },
                                                    [this] { return properties_.traceOutput; }};
        node::internal::runEventAggregation(std::move(ports), settings, logger);
    }

   private:
    void answer(const std::shared_ptr<PipelineState>& state) {
        if(answerDelayMs_ < 0) return;
        // With 250 the state goes out about 250 ms after this call, blocking the calling thread
        // meanwhile; 0 skips the sleep. A sleep that returns false drops the state.
        if(answerDelayMs_ > 0 && !sleepUntil(std::chrono::steady_clock::now() + std::chrono::milliseconds(answerDelayMs_))) return;
        send({"", "out"}, state);
    }

    PipelineEventAggregationProperties properties_;
    std::int64_t answerDelayMs_;
    std::map<std::string, std::shared_ptr<MessageQueue>> events_;
    std::shared_ptr<MessageQueue> request_;
};

}  // namespace

void addEventRunners(std::map<std::string, RunnerFactory>& factories) {
    // Assignment replaces a factory already stored under this key.
    factories["PipelineEventAggregation"] = [](const NodeSpec& spec, RunnerContext& context) -> std::unique_ptr<NodeRunner> {
        return std::make_unique<PipelineEventAggregationRunner>(spec, context);
    };
}

}  // namespace emulator
}  // namespace zel
