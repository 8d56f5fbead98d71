// Pipeline debugging wiring.
#include "PipelineImplHelper.hpp"

#include <fmt/format.h>

#include "PipelineStateChannel.hpp"
#include "zelvio/pipeline/InputQueue.hpp"
#include "zelvio/pipeline/PipelineImpl.hpp"
#include "zelvio/pipeline/node/PipelineStateMerge.hpp"
#include "zelvio/pipeline/node/internal/PipelineEventAggregation.hpp"
#include "zelvio/utility/Environment.hpp"
#include "zelvio/utility/Logging.hpp"

namespace zel {
namespace utility {

using node::PipelineStateMerge;
using node::internal::PipelineEventAggregation;

namespace {

// The returned pointer keeps the pipeline alive for as long as the caller holds it. An expired
// reference throws, so callers use the result without a null check.
std::shared_ptr<PipelineImpl> lockPipeline(const std::weak_ptr<PipelineImpl>& pipeline) {
    auto locked = pipeline.lock();
    if(!locked) throw std::runtime_error("PipelineImplHelper: Pipeline is no longer available.");
    return locked;
}

// Groups are recognised by exact name, not by type. A group reporting another name would be
// counted and linked below like an ordinary node.
bool isGroup(const Node& node) {
    const std::string name = node.getName();
    return name == "NodeGroup" || name == "DeviceNodeGroup";
}

// The input of an aggregation node that takes `source`'s events.
Node::Input& eventInputFor(PipelineEventAggregation& aggregation, const Node& source) {
    // The id keeps nodes of the same name on separate inputs: two nodes named "Camera" with ids 3
    // and 7 use "Camera - 3" and "Camera - 7".
    return aggregation.inputs[fmt::format("{} - {}", source.getName(), source.id)];
}

void linkEvents(ThreadedNode& source, PipelineEventAggregation& aggregation) {
    source.pipelineEventOutput.link(eventInputFor(aggregation, source));
}

// The device the pipeline's device nodes run on, else the pipeline's default device.
std::shared_ptr<Device> deviceForAggregation(PipelineImpl& pipeline) {
    // The first match in node order wins. Host nodes and groups are passed over, as is a device
    // node that has no device assigned yet.
    for(const auto& node : pipeline.getAllNodes()) {
        if(node->runOnHost() || isGroup(*node)) continue;
        if(const auto* deviceNode = dynamic_cast<const DeviceNode*>(node.get()); deviceNode && deviceNode->getDevice()) return deviceNode->getDevice();
    }
    // This may be null, which createAggregation handles by creating the node without a device.
    return pipeline.getDefaultDevice();
}

template <typename N>
std::shared_ptr<N> createAggregation(PipelineImpl& pipeline) {
    const auto device = deviceForAggregation(pipeline);
    return device ? pipeline.create<N>(device) : pipeline.create<N>();
}

}  // namespace

// Builds the debugging graph in a fixed order: look for device nodes, create the aggregations,
// link the event sources, then add the merges and queues. When debugging is off it adds nothing.
void PipelineImplHelper::setupPipelineDebuggingPre(const std::weak_ptr<PipelineImpl>& weakPipeline) {
    const auto pipeline = lockPipeline(weakPipeline);
    // Kept apart from the pipeline's flag because it also decides on tracing. If the application
    // enabled debugging and the variable is unset, the state path is built but the trace path is
    // not.
    const bool env = getEnvAs<bool>("ZELVIO_PIPELINE_DEBUGGING", false, Logging::getInstance().logger);
    // The variable can switch debugging on; it cannot switch off what the application enabled.
    if(!pipeline->pipelineDebugging_) pipeline->pipelineDebugging_ = env;
    if(!pipeline->pipelineDebugging_ || !pipeline->wiringEnabled_) return;

    // Determined before any aggregation exists, so only nodes already in the pipeline count. A
    // pipeline with host nodes alone gets no device aggregation.
    bool hasDevice = false;
    for(const auto& node : pipeline->getAllNodes()) {
        if(!isGroup(*node) && !node->runOnHost()) hasDevice = true;
    }

    auto hostAggregation = createAggregation<PipelineEventAggregation>(*pipeline);
    hostAggregation->setRunOnHost(true);
    hostAggregation->setTraceOutput(env);
    std::shared_ptr<PipelineEventAggregation> deviceAggregation;
    if(hasDevice) {
        deviceAggregation = createAggregation<PipelineEventAggregation>(*pipeline);
        deviceAggregation->setRunOnHost(false);
        deviceAggregation->setTraceOutput(env);
    }

    // The node list is read again and now includes the aggregations, so the id checks below keep
    // an aggregation from being linked to itself.
    for(const auto& node : pipeline->getAllNodes()) {
        if(isGroup(*node)) continue;
        auto* threaded = dynamic_cast<ThreadedNode*>(node.get());
        // Only threaded nodes have the event output that linkEvents needs.
        if(threaded == nullptr) continue;
        if(node->runOnHost()) {
            if(node->id != hostAggregation->id) linkEvents(*threaded, *hostAggregation);
        } else if(deviceAggregation && node->id != deviceAggregation->id) {
            linkEvents(*threaded, *deviceAggregation);
        }
    }

    // Created after the loop above, so the merge nodes are not linked as event sources there.
    // hasDevice matches whether inputDevice gets a link below.
    auto stateMerge = pipeline->create<PipelineStateMerge>()->build(hasDevice, true);
    std::shared_ptr<PipelineStateMerge> traceMerge;
    if(env) {
        traceMerge = pipeline->create<PipelineStateMerge>()->build(hasDevice, true);
        traceMerge->setAllowConfiguration(false);
    }

    // State flows from the aggregations into the merge, and requests flow back the other way. With
    // tracing on, both merges send to the same request input of an aggregation.
    if(deviceAggregation) {
        deviceAggregation->out.link(stateMerge->inputDevice);
        stateMerge->outRequest.link(deviceAggregation->request);
        if(traceMerge) {
            deviceAggregation->outTrace.link(traceMerge->inputDevice);
            traceMerge->outRequest.link(deviceAggregation->request);
        }
    }
    hostAggregation->out.link(stateMerge->inputHost);
    stateMerge->outRequest.link(hostAggregation->request);
    if(traceMerge) {
        hostAggregation->outTrace.link(traceMerge->inputHost);
        traceMerge->outRequest.link(hostAggregation->request);
    }

    pipeline->pipelineStateOut_ = stateMerge->out.createOutputQueue(1, false);
    pipeline->pipelineStateRequest_ = stateMerge->request.createInputQueue(16, false);
    // Takes both queues made just above, so it has to come after them.
    pipeline->pipelineStateChannel_ =
        std::make_shared<PipelineStateChannel>(pipeline->pipelineStateOut_, pipeline->pipelineStateRequest_, pipeline->getPipelineStateTimeout());
    if(traceMerge) {
        pipeline->traceStateOut_ = traceMerge->out.createOutputQueue(1, false);
        pipeline->traceStateRequest_ = traceMerge->request.createInputQueue(16, false);
    }
}

// Needs the bridges to exist already. It finds the aggregations by searching the nodes, since the
// earlier step stores no pointer to them.
void PipelineImplHelper::setupPipelineDebuggingPost(const std::weak_ptr<PipelineImpl>& weakPipeline,
                                                    const std::map<Node::Output*, node::internal::XLinkOutBridge>& outputBridges,
                                                    const std::map<Node::Input*, node::internal::XLinkInBridge>& inputBridges) {
    const auto pipeline = lockPipeline(weakPipeline);
    const auto nodes = pipeline->getAllNodes();
    // Worked out whatever the debugging flag says, so an aggregation present for another reason
    // also keeps events enabled at the end.
    bool anyAggregation = false;
    for(const auto& node : nodes) {
        if(std::string(node->getName()) == PipelineEventAggregation::NAME) anyAggregation = true;
    }

    if(pipeline->wiringEnabled_ && pipeline->pipelineDebugging_) {
        std::shared_ptr<PipelineEventAggregation> hostAggregation;
        std::shared_ptr<PipelineEventAggregation> deviceAggregation;
        for(const auto& node : nodes) {
            if(std::string(node->getName()) != PipelineEventAggregation::NAME) continue;
            auto aggregation = std::dynamic_pointer_cast<PipelineEventAggregation>(node);
            if(!aggregation) continue;
            // The reference picks the host or device variable, and the first aggregation of each
            // kind is kept.
            auto& slot = aggregation->runOnHost() ? hostAggregation : deviceAggregation;
            if(!slot) slot = aggregation;
            if(hostAggregation && deviceAggregation) break;
        }
        // The loops below dereference both pointers, so any bridge requires both aggregations.
        // Without bridges a missing one is harmless: a host pipeline with no device aggregation
        // passes here and both loops are empty.
        if((!outputBridges.empty() || !inputBridges.empty()) && (!hostAggregation || !deviceAggregation)) {
            throw std::runtime_error("PipelineEventAggregation nodes not found for pipeline debugging setup");
        }
        // A bridge has one end on each side, and each end reports to the aggregation on its own
        // side. Here the device sends and the host receives.
        for(const auto& [output, bridge] : outputBridges) {
            linkEvents(*bridge.xLinkInHost, *hostAggregation);
            linkEvents(*bridge.xLinkOut, *deviceAggregation);
        }
        // The opposite direction: the host end sends and the device end receives.
        for(const auto& [input, bridge] : inputBridges) {
            linkEvents(*bridge.xLinkIn, *deviceAggregation);
            linkEvents(*bridge.xLinkOutHost, *hostAggregation);
        }
    }

    // With no aggregation to take the events, dispatchers are switched off. Nodes without a
    // dispatcher return null and are skipped.
    if(!anyAggregation) {
        for(const auto& node : nodes) {
            if(auto* dispatcher = node->getPipelineEventDispatcher()) dispatcher->eventsEnabled = false;
        }
    }
}

}  // namespace utility
}  // namespace zel
