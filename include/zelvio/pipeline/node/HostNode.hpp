// Base of application host nodes that consume several synchronised inputs as one group.
#pragma once

#include <functional>
#include <optional>

#include "zelvio/pipeline/Subnode.hpp"
#include "zelvio/pipeline/datatype/MessageGroup.hpp"
#include "zelvio/pipeline/node/Sync.hpp"

namespace zel {
namespace node {

class HostNode : public ThreadedHostNode {
   public:
    HostNode();
    ~HostNode() override;

    /// Where the Sync subnode runs; unset means on the host.
    void setSyncOnHost(bool onHost) {
        syncOnHost_ = onHost;
    }
    /// Runs handleGroup on the thread in Pipeline::run() instead of the node's own. Until that
    /// thread takes them, the groups wait as the pipeline's tasks; once 64 wait, the node waits too.
    void setProcessInPipeline(bool processInPipeline) {
        processInPipeline_ = processInPipeline;
    }
    bool getProcessInPipeline() const {
        return processInPipeline_;
    }

    /// The processing of one synchronised group; a null result sends nothing.
    virtual std::shared_ptr<Buffer> handleGroup(std::shared_ptr<MessageGroup> group) = 0;

    void buildStage1() override;
    void run() override;

   private:
    std::optional<bool> syncOnHost_;
    bool processInPipeline_ = false;

   public:
    Subnode<Sync> groupSync{*this, "sync"};
    Input groupInput{*this, {"groupInput", "", true, 3, {{DatatypeEnum::MessageGroup, false}}, false}};
    Output resultOutput{*this, {"out", "", {{DatatypeEnum::Buffer, true}}}};
    /// The synchronised inputs; their names become the member names of the groups.
    InputMap& inputs = groupSync->inputs;

   private:
    void process(const std::shared_ptr<MessageGroup>& group, std::int64_t index);
    /// Queues `task` for the pipeline's thread; false when the node stopped or its pipeline ended first.
    bool handOver(const std::function<void()>& task);
};

}  // namespace node
}  // namespace zel
