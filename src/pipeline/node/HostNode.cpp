// The synchronised host node base: its Sync subnode, its loop and hand-over to the pipeline thread.
#include "zelvio/pipeline/node/HostNode.hpp"

#include "zelvio/pipeline/ParentPipeline.hpp"

namespace zel {
namespace node {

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
        getParentPipelineImpl()->getTaskQueue().push([self, group, current] { self->process(group, current); });
    }
}

}  // namespace node
}  // namespace zel
