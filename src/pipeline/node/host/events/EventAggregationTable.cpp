// The aggregators of one aggregation run and the assembly of pipeline states from them.
#include "pipeline/node/host/events/EventAggregationTable.hpp"

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

namespace zel {
namespace node {
namespace internal {

EventAggregationTable::EventAggregationTable(EventAggregationSettings settings, std::shared_ptr<spdlog::logger> logger, NodeEventAggregation::Clock clock)
    : settings_(settings), logger_(std::move(logger)), clock_(std::move(clock)) {}

std::chrono::steady_clock::time_point EventAggregationTable::now() const {
    return clock_ ? clock_() : std::chrono::steady_clock::now();
}

void EventAggregationTable::addEvent(const PipelineEvent& event) {
    addEvent(event, now());
}

// The first event of a node builds its aggregator in the map from the table's settings, handing on
// the same logger and clock. Later events find it by node id.
void EventAggregationTable::addEvent(const PipelineEvent& event, std::chrono::steady_clock::time_point intakeTime) {
    auto found = aggregators_.find(event.nodeId);
    if(found == aggregators_.end()) {
        found = aggregators_
                    .try_emplace(event.nodeId, settings_.aggregationWindowSize, settings_.statsUpdateIntervalMs, settings_.eventWaitWindow, logger_, clock_)
                    .first;
    }
    // Dropping an event undoes nothing: a ping of type INPUT_BLOCK, for example, is refused only
    // after its delay has entered the aggregator's mean. Exceptions other than std::runtime_error
    // pass through to the caller.
    try {
        found->second.addEvent(event, intakeTime);
    } catch(const std::runtime_error& e) {
        if(logger_) logger_->warn("Dropped pipeline event of node {} ({}): {}", event.nodeId, event.source, e.what());
    }
}

void EventAggregationTable::refreshDue() {
    refreshDue(now());
}

void EventAggregationTable::refreshDue(std::chrono::steady_clock::time_point at) {
    for(auto& [id, aggregator] : aggregators_) {
        // `at` only decides whether a refresh is due; refreshStats reads the clock again and
        // starts the next interval from that reading.
        if(aggregator.refreshDue(at)) aggregator.refreshStats();
    }
}

namespace {

template <typename Map>
void keepOnly(Map& map, const std::optional<std::vector<std::string>>& names) {
    // No list keeps every entry, whereas a list that is present but empty removes them all.
    if(!names) return;
    for(auto it = map.begin(); it != map.end();) {
        if(std::find(names->begin(), names->end(), it->first) == names->end()) {
            it = map.erase(it);
        } else {
            ++it;
        }
    }
}

void filterByRequest(PipelineState& state, const PipelineEventAggregationConfig& request) {
    for(auto it = state.nodeStates.begin(); it != state.nodeStates.end();) {
        // If a node id is listed twice, the first entry decides.
        const auto entry = std::find_if(request.nodes.begin(), request.nodes.end(), [&](const auto& n) { return n.nodeId == it->first; });
        if(entry == request.nodes.end()) {
            it = state.nodeStates.erase(it);
            continue;
        }
        // Only the three named maps are narrowed. The loop and block timings and the recent events
        // of a listed node stay whole.
        keepOnly(it->second.inputStates, entry->inputs);
        keepOnly(it->second.outputStates, entry->outputs);
        keepOnly(it->second.otherTimings, entry->otherTimings);
        ++it;
    }
}

}  // namespace

AssembledState makeOutputState(const EventAggregationTable& table,
                               const std::optional<PipelineEventAggregationConfig>& request,
                               std::uint32_t sequenceNum,
                               bool includeEvents,
                               bool resetUpdated) {
    AssembledState result;
    result.state = std::make_shared<PipelineState>();
    auto& state = *result.state;
    for(const auto& [id, aggregator] : table.aggregators()) {
        // The reference is to the entry in the new state, so the events set below go into the
        // answer and not into the aggregator.
        auto& nodeState = state.nodeStates[id] = aggregator.nodeState();
        if(includeEvents) nodeState.events = aggregator.recentEvents();
        // takeUpdated runs for every aggregator, even once `updated` is true, so no mark is left
        // over for the next assembly. Without `resetUpdated` the marks stay untouched and
        // `updated` stays false.
        if(resetUpdated && aggregator.takeUpdated()) result.updated = true;
    }
    state.sequenceNum = sequenceNum;
    // The low 32 bits of the request's number, whatever its sign.
    state.requestSequenceNum = request ? static_cast<std::uint32_t>(static_cast<std::uint64_t>(request->sequenceNum)) : 0;
    // One reading serves both timestamps, so they are equal.
    const auto steady = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now());
    state.setTimestamp(steady);
    state.setTimestampDevice(steady);
    state.setTimestampSystem(std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
    // An empty node list means all nodes. Filtering comes after the marks were read, so a
    // refreshed node that the request leaves out still sets `updated`.
    if(request && !request->nodes.empty()) filterByRequest(state, *request);
    return result;
}

}  // namespace internal
}  // namespace node
}  // namespace zel
