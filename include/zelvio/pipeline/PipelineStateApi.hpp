// Queries of the pipeline state that pipeline debugging gathers: per-node timings, frame rates,
// queue states and recent events, for the whole pipeline, a list of nodes or one node.
//
// Each synchronous query sends one request and waits for the next merged state, at most the
// pipeline's state time-out (Pipeline::setPipelineStateTimeout, 10 s by default); then it throws
// std::runtime_error. The queries of one pipeline run one at a time, and each drops whatever state
// was queued before it sent its request, so it never returns an answer queued earlier. The merge
// node gives up a request as soon as a newer one arrives, so the late answer to a query that timed
// out is never sent. One case remains: a repeat of a running stateAsync request that the merge
// node sent while the query's request was on its way can be returned in place of the query's own
// answer.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "zelvio/pipeline/datatype/PipelineEventAggregationConfig.hpp"
#include "zelvio/pipeline/datatype/PipelineState.hpp"

namespace zel {

class PipelineStateChannel;

/// Queries about one node. Every query throws std::runtime_error "Node ID <id> not found in
/// PipelineState" when the answer holds no state of the node.
class NodeStateApi {
   public:
    NodeStateApi(std::int64_t nodeId, std::shared_ptr<PipelineStateChannel> channel);

    /// The node's recent durations (the answer then carries events for every node).
    std::vector<NodeState::DurationEvent> events();
    /// One entry; throws when the node has no entry of that name.
    NodeState::OutputQueueState outputs(const std::string& name);
    NodeState::InputQueueState inputs(const std::string& name);
    NodeState::Timing otherTimings(const std::string& name);
    /// An entry per given name; a name the node lacks gives a default-valued entry.
    std::unordered_map<std::string, NodeState::OutputQueueState> outputs(const std::vector<std::string>& names);
    std::unordered_map<std::string, NodeState::InputQueueState> inputs(const std::vector<std::string>& names);
    std::unordered_map<std::string, NodeState::Timing> otherTimings(const std::vector<std::string>& names);

   private:
    std::int64_t nodeId_;
    std::shared_ptr<PipelineStateChannel> channel_;
};

/// Queries about a list of nodes (an empty list: every node the aggregation knows).
class NodesStateApi {
   public:
    NodesStateApi(std::vector<std::int64_t> nodeIds, std::shared_ptr<PipelineStateChannel> channel);

    /// Each node's state and three timings, without its port maps and events.
    PipelineState summary();
    /// Each node with every input, output and other timing, without events.
    PipelineState detailed();
    std::unordered_map<std::int64_t, std::unordered_map<std::string, NodeState::OutputQueueState>> outputs();
    std::unordered_map<std::int64_t, std::unordered_map<std::string, NodeState::InputQueueState>> inputs();
    std::unordered_map<std::int64_t, std::unordered_map<std::string, NodeState::Timing>> otherTimings();

   private:
    std::vector<std::int64_t> nodeIds_;
    std::shared_ptr<PipelineStateChannel> channel_;
};

/// The pipeline's view: every node of the pipeline, and the ways to narrow it.
class PipelineStateApi {
   public:
    PipelineStateApi(std::shared_ptr<PipelineStateChannel> channel, std::vector<std::int64_t> nodeIds);

    /// Every node of the pipeline.
    NodesStateApi nodes() const;
    NodesStateApi nodes(std::vector<std::int64_t> nodeIds) const;
    NodeStateApi node(std::int64_t nodeId) const;

    PipelineState summary();
    PipelineState detailed();
    std::unordered_map<std::int64_t, std::unordered_map<std::string, NodeState::OutputQueueState>> outputs();
    std::unordered_map<std::int64_t, std::unordered_map<std::string, NodeState::InputQueueState>> inputs();
    std::unordered_map<std::int64_t, std::unordered_map<std::string, NodeState::Timing>> otherTimings();

    /// Sends `config`, or without one a request for every node repeated each second, and calls
    /// `callback` with every merged state from then on (on the merge node's thread, so a slow
    /// callback holds the merge node up, and a query made inside it throws at once instead of
    /// waiting for a state only that thread could send). The registration stays for the pipeline's life.
    void stateAsync(std::function<void(const PipelineState&)> callback, const std::optional<PipelineEventAggregationConfig>& config = std::nullopt);

    const std::vector<std::int64_t>& getNodeIds() const {
        return nodeIds_;
    }

   private:
    std::shared_ptr<PipelineStateChannel> channel_;
    std::vector<std::int64_t> nodeIds_;
};

}  // namespace zel
