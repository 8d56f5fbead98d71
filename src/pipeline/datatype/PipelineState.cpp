// Link and JSON forms of the pipeline state and of the aggregation request.
#include "zelvio/pipeline/datatype/PipelineState.hpp"

#include "pipeline/datatype/EventWire.hpp"
#include "zelvio/pipeline/datatype/PipelineEventAggregationConfig.hpp"

namespace zel {

namespace {
nlohmann::json timingJson(const NodeState::Timing& t) {
    const auto& d = t.durationStats;
    return {{"fps", static_cast<double>(t.fps)},
            {"durationStats",
             {{"minMicros", d.minMicros},
              {"maxMicros", d.maxMicros},
              {"averageMicrosRecent", d.averageMicrosRecent},
              {"stdDevMicrosRecent", d.stdDevMicrosRecent},
              {"minMicrosRecent", d.minMicrosRecent},
              {"maxMicrosRecent", d.maxMicrosRecent},
              {"medianMicrosRecent", d.medianMicrosRecent}}}};
}
}  // namespace

void to_json(nlohmann::json& j, const NodeState& state) {
    j = nlohmann::json::object();
    j["state"] = state.state;
    auto events = nlohmann::json::array();
    for(const auto& e : state.events) {
        nlohmann::json start;
        to_json(start, e.startEvent);
        events.push_back({{"startEvent", start}, {"durationUs", e.durationUs}});
    }
    j["events"] = events;
    auto outputs = nlohmann::json::object();
    for(const auto& [name, o] : state.outputStates) outputs[name] = {{"state", o.state}, {"timing", timingJson(o.timing)}};
    j["outputStates"] = outputs;
    auto inputs = nlohmann::json::object();
    for(const auto& [name, i] : state.inputStates) {
        const auto& q = i.queueStats;
        inputs[name] = {{"state", i.state},
                        {"numQueued", i.numQueued},
                        {"timing", timingJson(i.timing)},
                        {"queueStats",
                         {{"maxQueued", q.maxQueued},
                          {"minQueuedRecent", q.minQueuedRecent},
                          {"maxQueuedRecent", q.maxQueuedRecent},
                          {"medianQueuedRecent", q.medianQueuedRecent}}}};
    }
    j["inputStates"] = inputs;
    j["inputsGetTiming"] = timingJson(state.inputsGetTiming);
    j["outputsSendTiming"] = timingJson(state.outputsSendTiming);
    j["mainLoopTiming"] = timingJson(state.mainLoopTiming);
    auto others = nlohmann::json::object();
    for(const auto& [name, t] : state.otherTimings) others[name] = timingJson(t);
    j["otherTimings"] = others;
}

PipelineState::~PipelineState() = default;

void PipelineState::serialize(std::vector<std::uint8_t>& metadata, DatatypeEnum& datatype) const {
    metadata = utility::serializeNop(wire::toWire(*this));
    datatype = DatatypeEnum::PipelineState;
}

nlohmann::json PipelineState::toJson() const {
    auto states = nlohmann::json::array();
    for(const auto& [id, state] : nodeStates) {
        nlohmann::json s;
        to_json(s, state);
        states.push_back(nlohmann::json::array({id, s}));
    }
    return {{"nodeStates", states}};
}

PipelineEventAggregationConfig::~PipelineEventAggregationConfig() = default;

void PipelineEventAggregationConfig::serialize(std::vector<std::uint8_t>& metadata, DatatypeEnum& datatype) const {
    metadata = utility::serializeNop(wire::toWire(*this));
    datatype = DatatypeEnum::PipelineEventAggregationConfig;
}

}  // namespace zel
