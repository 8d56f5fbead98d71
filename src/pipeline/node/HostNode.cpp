// The synchronised host node base: its Sync subnode, its loop and hand-over to the pipeline thread.
#include "zelvio/pipeline/node/HostNode.hpp"

#include <chrono>
#include <stdexcept>

#include "zelvio/pipeline/ParentPipeline.hpp"

namespace zel {
namespace node {

namespace {

// One wait of the node on a full task queue; between two waits it holds no reference to its pipeline.
constexpr auto HandOverWait = std::chrono::milliseconds(50);

}  // namespace

HostNode::HostNode() = default;
HostNode::~HostNode() = default;

void HostNode::buildStage1() {
    groupSync->setRunOnHost(syncOnHost_.value_or(true));
    groupSync->out.link(groupInput);
}

void HostNode::process(const std::shared_ptr<MessageGroup>& group, std::int64_t index) {
    auto result = handleGroup(group);
    if(result) {
        auto event = outputBlockEvent();
        resultOutput.send(result);
    }
    getPipelineEventDispatcher()->endTrackedEvent(PipelineEvent::Type::LOOP, "_mainLoop", index, std::nullopt);
}

void HostNode::run() {
    std::int64_t index = 0;
    while(isRunning()) {
        const auto current = index++;
        getPipelineEventDispatcher()->startTrackedEvent(PipelineEvent::Type::LOOP, "_mainLoop", current, std::nullopt);
        std::shared_ptr<MessageGroup> group;
        {
            auto event = inputBlockEvent();
            group = groupInput.get<MessageGroup>();
        }
        auto self = std::static_pointer_cast<HostNode>(shared_from_this());
        if(!processInPipeline_) {
            process(group, current);
            continue;
        }
        // The node goes on with the next group at once; the task keeps node and group alive.
        handOver([self, group, current] { self->process(group, current); });
    }
}

// The node holds its pipeline only for one bounded wait at a time: held across a wait on a full
// task queue that nobody empties (an application that never calls run()), it kept the pipeline
// alive after the application let go of it, running, with its devices open and its threads on.
// Should the node's thread let go of the last reference, the pipeline ends on it: it stops and
// joins every other node, and this one leaves its loop, no longer running.
bool HostNode::handOver(const std::function<void()>& task) {
    while(isRunning()) {
        std::shared_ptr<ParentPipeline> pipeline;
        try {
            pipeline = getParentPipelineImpl();
        } catch(const std::runtime_error&) {
            return false;  // the pipeline is gone
        }
        auto& tasks = pipeline->getTaskQueue();
        if(tasks.tryPush(task, HandOverWait)) return true;
        if(tasks.isClosed()) return false;
    }
    return false;
}

}  // namespace node
}  // namespace zel
