// The host node between the application's state queries and the aggregation nodes: numbers each
// request, forwards it to both sides, takes each side's answer to it and merges them.
#pragma once

#include <memory>

#include "zelvio/pipeline/ThreadedNode.hpp"
#include "zelvio/pipeline/datatype/PipelineState.hpp"

namespace zel {
namespace node {

class PipelineStateMerge : public NodeCRTP<ThreadedHostNode, PipelineStateMerge, true> {
   public:
    static constexpr const char* NAME = "PipelineStateMerge";

    PipelineStateMerge() = default;
    ~PipelineStateMerge() override;

    Input inputDevice{*this, {"inputDevice", "", false, 4, {{DatatypeEnum::PipelineState, false}}, false}};
    Input inputHost{*this, {"inputHost", "", false, 4, {{DatatypeEnum::PipelineState, false}}, false}};
    Input request{*this, {"request", "", true, 3, {{DatatypeEnum::PipelineEventAggregationConfig, false}}, false}};
    Output outRequest{*this, {"outRequest", "", {{DatatypeEnum::PipelineEventAggregationConfig, false}}}};
    Output out{*this, {"out", "", {{DatatypeEnum::PipelineState, false}}}};

    /// Which sides feed the node; throws std::bad_weak_ptr when the node is not owned by a shared pointer.
    std::shared_ptr<PipelineStateMerge> build(bool hasDeviceNodes, bool hasHostNodes);
    /// When false, only the first request is read and forwarded; later ones are never read.
    PipelineStateMerge& setAllowConfiguration(bool allow);
    bool getHasDeviceNodes() const {
        return hasDeviceNodes_;
    }
    bool getHasHostNodes() const {
        return hasHostNodes_;
    }
    bool getAllowConfiguration() const {
        return allowConfiguration_;
    }

    void run() override;

   private:
    std::shared_ptr<PipelineState> takeMatching(Input& input, bool matching, std::int64_t sequenceNum);

    bool hasDeviceNodes_ = false;
    bool hasHostNodes_ = false;
    bool allowConfiguration_ = true;
};

/// Adds the node states of `from` to `into`; throws std::runtime_error naming a node id both hold.
/// Entries copied before the duplicate stay in `into`.
void mergeStates(std::shared_ptr<PipelineState>& into, const std::shared_ptr<PipelineState>& from);

}  // namespace node
}  // namespace zel
