// The aggregators of one aggregation run, one per node id, and the assembly of the pipeline state
// that answers a request from them. Takes no lock: the owner holds a reader/writer lock, exclusive
// for intake and refresh, shared for assembly (which only reads, apart from the atomic refresh marks).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>

#include "pipeline/node/host/events/NodeEventAggregation.hpp"
#include "zelvio/pipeline/datatype/PipelineEventAggregationConfig.hpp"
#include "zelvio/pipeline/datatype/PipelineState.hpp"

namespace zel {
namespace node {
namespace internal {

struct EventAggregationSettings {
    std::uint32_t aggregationWindowSize = 100;
    std::uint32_t statsUpdateIntervalMs = 1000;
    std::uint32_t eventWaitWindow = 16;
};

class EventAggregationTable {
   public:
    EventAggregationTable(EventAggregationSettings settings, std::shared_ptr<spdlog::logger> logger, NodeEventAggregation::Clock clock = {});

    /// Hands the event to its node's aggregator, made on the node's first event. An event the
    /// aggregator refuses is dropped with a log line: one bad event must not stop the intake.
    void addEvent(const PipelineEvent& event);
    /// The same with the time of the intake pass, read once by now() for all the events it takes.
    void addEvent(const PipelineEvent& event, std::chrono::steady_clock::time_point intakeTime);
    /// The injected clock's time, or the steady clock's.
    std::chrono::steady_clock::time_point now() const;
    /// Refreshes every aggregator whose refresh interval has passed (by `at`, an intake pass's time).
    void refreshDue();
    void refreshDue(std::chrono::steady_clock::time_point at);

    /// By node id; entries are never removed during a run.
    const std::map<std::int64_t, NodeEventAggregation>& aggregators() const {
        return aggregators_;
    }

   private:
    EventAggregationSettings settings_;
    std::shared_ptr<spdlog::logger> logger_;
    NodeEventAggregation::Clock clock_;
    std::map<std::int64_t, NodeEventAggregation> aggregators_;
};

struct AssembledState {
    /// Some aggregator was refreshed since the last assembly that reset the marks.
    bool updated = false;
    std::shared_ptr<PipelineState> state;
};

/// The state of every aggregated node, shaped by `request` (node list, name lists), numbered
/// `sequenceNum`, answering the request's sequence number; recent duration events in every node
/// state when `includeEvents`; reads and clears the refresh marks when `resetUpdated`.
AssembledState makeOutputState(const EventAggregationTable& table,
                               const std::optional<PipelineEventAggregationConfig>& request,
                               std::uint32_t sequenceNum,
                               bool includeEvents,
                               bool resetUpdated);

}  // namespace internal
}  // namespace node
}  // namespace zel
