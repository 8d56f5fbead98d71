// The event aggregation node: its host run adapts the node's ports to the shared aggregation run.
#include "zelvio/pipeline/node/internal/PipelineEventAggregation.hpp"

#include "pipeline/events/EventAggregationRun.hpp"

namespace zel {
namespace node {
namespace internal {

PipelineEventAggregation::PipelineEventAggregation() = default;

PipelineEventAggregation::PipelineEventAggregation(const std::shared_ptr<Device>& device) : DeviceNodeCRTP(device) {}

PipelineEventAggregation::~PipelineEventAggregation() = default;

PipelineEventAggregation& PipelineEventAggregation::setTraceOutput(bool enable) {
    properties.traceOutput = enable;
    return *this;
}

void PipelineEventAggregation::run() {
    // The aggregation reports nothing about itself.
    if(auto* dispatcher = getPipelineEventDispatcher()) dispatcher->eventsEnabled = false;

    std::unordered_map<std::string, MessageQueue&> events;
    // Only the second part of the key names a queue here; of two inputs with the same name,
    // emplace keeps the first and ignores the other. The map holds references, so messages are
    // read straight from the node's own inputs.
    for(auto& [key, input] : inputs) events.emplace(key.second, input);
    const EventAggregationSettings settings{properties.aggregationWindowSize, properties.statsUpdateIntervalMs, properties.eventWaitWindow};
    // The lambdas capture this, so the node must outlive the ports. The trace switch is a
    // callback, while the settings above are copied once: a later setTraceOutput is seen at the
    // next call, a later change of those three properties is not.
    EventAggregationPorts ports{request,
                                std::move(events),
                                [this](const std::shared_ptr<PipelineState>& state) { out.send(state); },
                                [this](const std::shared_ptr<PipelineState>& state) { outTrace.send(state); },
                                [this] { return mainLoop(); },
                                [this] { return properties.traceOutput; }};
    runEventAggregation(std::move(ports), settings, logger);
}

}  // namespace internal
}  // namespace node
}  // namespace zel
