// The libnop member lists of the pipeline event messages, kept in one place.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nop/structure.h>

#include <unordered_map>
#include <vector>

#include "zelvio/pipeline/datatype/PipelineEvent.hpp"
#include "zelvio/pipeline/datatype/PipelineEventAggregationConfig.hpp"
#include "zelvio/pipeline/datatype/PipelineState.hpp"
#include "zelvio/utility/Serialization.hpp"

namespace zel {
namespace wire {

// Turns pipeline events, pipeline states and aggregation requests into plain structs that libnop
// can encode, and turns them back. Each toWire overload builds the link form of one message, and
// the matching fromWire rebuilds the message from it. The decode functions chain deserializeNop
// with fromWire, so raw bytes pass through a wire struct before they become a message.
// NOP_STRUCTURE encodes members in the order listed, so both ends of a link need the same lists. A
// new field has to go into the struct, its list and both conversions, or it is lost on the way.
struct Ts {
    std::int64_t sec = 0;
    std::int64_t nsec = 0;
    NOP_STRUCTURE(Ts, sec, nsec);
};

inline Ts toWire(const Timestamp& t) {
    return Ts{t.sec, t.nsec};
}
// Absence stays absence: an empty optional becomes nullopt, not a zero time, so the receiver can
// tell "no system time" from time 0. The dereferenced value goes to the plain Timestamp overload
// above.
inline std::optional<Ts> toWire(const std::optional<Timestamp>& t) {
    if(!t) return std::nullopt;
    return toWire(*t);
}

// Status, interval and type travel as 32-bit integers and are cast back to their enums in
// fromWire. Renumbering one of those enums therefore changes what the link carries.
struct Event {
    Ts ts;
    Ts tsDevice;
    std::optional<Ts> tsSystem;
    std::int64_t sequenceNum = 0;
    std::int64_t nodeId = -1;
    std::int32_t status = 0;
    std::optional<std::uint32_t> queueSize;
    std::int32_t interval = 0;
    std::int32_t type = 0;
    std::string source;
    NOP_STRUCTURE(Event, ts, tsDevice, tsSystem, sequenceNum, nodeId, status, queueSize, interval, type, source);
};

inline Event toWire(const PipelineEvent& e) {
    // The values are matched to Event's members by position. Neighbours such as sequenceNum and
    // nodeId are both 64-bit integers, so swapping them would still compile; keep this order in
    // step with the struct.
    return Event{toWire(e.ts),
                 toWire(e.tsDevice),
                 toWire(e.tsSystem),
                 e.sequenceNum,
                 e.nodeId,
                 static_cast<std::int32_t>(e.status),
                 e.queueSize,
                 static_cast<std::int32_t>(e.interval),
                 static_cast<std::int32_t>(e.type),
                 e.source};
}

inline Timestamp fromWire(const Ts& t) {
    Timestamp out;
    out.sec = t.sec;
    out.nsec = t.nsec;
    return out;
}

inline PipelineEvent fromWire(const Event& w) {
    PipelineEvent e;
    e.ts = fromWire(w.ts);
    e.tsDevice = fromWire(w.tsDevice);
    // An absent system time leaves the field as the new PipelineEvent has it.
    if(w.tsSystem) e.tsSystem = fromWire(*w.tsSystem);
    e.sequenceNum = w.sequenceNum;
    e.nodeId = w.nodeId;
    e.status = static_cast<PipelineEvent::Status>(w.status);
    e.queueSize = w.queueSize;
    e.interval = static_cast<PipelineEvent::Interval>(w.interval);
    e.type = static_cast<PipelineEvent::Type>(w.type);
    e.source = w.source;
    return e;
}

// Exists because the start event must be in its wire form; the duration is carried over unchanged.
struct DurationEvent {
    Event startEvent;
    std::uint64_t durationUs = 0;
    NOP_STRUCTURE(DurationEvent, startEvent, durationUs);
};

// Only the events need a mirror here, as they hold timestamps and enums that Event converts. Queue
// states and timings are the public zel::NodeState types themselves, so libnop must be able to
// encode those directly. Inside this namespace the bare name NodeState means this struct, which is
// why the public one is written with zel::.
struct NodeState {
    std::int32_t state = 0;
    std::vector<DurationEvent> events;
    std::unordered_map<std::string, zel::NodeState::OutputQueueState> outputStates;
    std::unordered_map<std::string, zel::NodeState::InputQueueState> inputStates;
    zel::NodeState::Timing inputsGetTiming;
    zel::NodeState::Timing outputsSendTiming;
    zel::NodeState::Timing mainLoopTiming;
    std::unordered_map<std::string, zel::NodeState::Timing> otherTimings;
    NOP_STRUCTURE(NodeState, state, events, outputStates, inputStates, inputsGetTiming, outputsSendTiming, mainLoopTiming, otherTimings);
};

struct State {
    Ts ts;
    Ts tsDevice;
    std::optional<Ts> tsSystem;
    std::int64_t sequenceNum = 0;
    std::unordered_map<std::int64_t, NodeState> nodeStates;
    std::uint32_t requestSequenceNum = 0;
    NOP_STRUCTURE(State, ts, tsDevice, tsSystem, sequenceNum, nodeStates, requestSequenceNum);
};

inline State toWire(const PipelineState& s) {
    // The empty braces hold the place of nodeStates, the fifth member, so that requestSequenceNum
    // lands in the sixth; the loop then fills the map.
    State w{toWire(s.ts), toWire(s.tsDevice), toWire(s.tsSystem), s.sequenceNum, {}, s.requestSequenceNum};
    for(const auto& [id, node] : s.nodeStates) {
        NodeState n;
        n.state = node.state;
        for(const auto& e : node.events) n.events.push_back(DurationEvent{toWire(e.startEvent), e.durationUs});
        n.outputStates = node.outputStates;
        n.inputStates = node.inputStates;
        n.inputsGetTiming = node.inputsGetTiming;
        n.outputsSendTiming = node.outputsSendTiming;
        n.mainLoopTiming = node.mainLoopTiming;
        n.otherTimings = node.otherTimings;
        // The node is built afresh in each pass and not used after this, so its event list and
        // maps are moved rather than copied a second time.
        w.nodeStates.emplace(id, std::move(n));
    }
    return w;
}

inline PipelineState fromWire(const State& w) {
    PipelineState s;
    s.ts = fromWire(w.ts);
    s.tsDevice = fromWire(w.tsDevice);
    if(w.tsSystem) s.tsSystem = fromWire(*w.tsSystem);
    s.sequenceNum = w.sequenceNum;
    s.requestSequenceNum = w.requestSequenceNum;
    for(const auto& [id, n] : w.nodeStates) {
        // Must be qualified: a bare NodeState would be the wire struct, which is what n already
        // is.
        zel::NodeState node;
        node.state = n.state;
        // Each event goes back through the Event overload of fromWire, so its timestamps and enums
        // are rebuilt just as for an event sent alone.
        for(const auto& e : n.events) node.events.push_back(zel::NodeState::DurationEvent{fromWire(e.startEvent), e.durationUs});
        node.outputStates = n.outputStates;
        node.inputStates = n.inputStates;
        node.inputsGetTiming = n.inputsGetTiming;
        node.outputsSendTiming = n.outputsSendTiming;
        node.mainLoopTiming = n.mainLoopTiming;
        node.otherTimings = n.otherTimings;
        s.nodeStates.emplace(id, std::move(node));
    }
    return s;
}

// The node entries are sent as the public NodeEventAggregationConfig type, with no wire twin, so a
// change to that type changes this message too.
struct Request {
    Ts ts;
    Ts tsDevice;
    std::optional<Ts> tsSystem;
    std::int64_t sequenceNum = 0;
    std::vector<NodeEventAggregationConfig> nodes;
    std::optional<std::uint32_t> repeatIntervalSeconds;
    NOP_STRUCTURE(Request, ts, tsDevice, tsSystem, sequenceNum, nodes, repeatIntervalSeconds);
};

inline Request toWire(const PipelineEventAggregationConfig& r) {
    // Positional again: the order follows Request's members, with nodes and the optional repeat
    // interval passed through as they are.
    return Request{toWire(r.ts), toWire(r.tsDevice), toWire(r.tsSystem), r.sequenceNum, r.nodes, r.repeatIntervalSeconds};
}

inline PipelineEventAggregationConfig fromWire(const Request& w) {
    PipelineEventAggregationConfig r;
    r.ts = fromWire(w.ts);
    r.tsDevice = fromWire(w.tsDevice);
    if(w.tsSystem) r.tsSystem = fromWire(*w.tsSystem);
    r.sequenceNum = w.sequenceNum;
    r.nodes = w.nodes;
    r.repeatIntervalSeconds = w.repeatIntervalSeconds;
    return r;
}

/// Decoders for the stream message parser; NopDecodeError on malformed metadata.
inline PipelineEvent decodePipelineEvent(const std::uint8_t* data, std::size_t size) {
    // The template argument picks the layout to read, and its result type then selects the
    // fromWire overload. The other two decoders work the same way with State and Request.
    return fromWire(utility::deserializeNop<Event>(data, size));
}
inline PipelineState decodePipelineState(const std::uint8_t* data, std::size_t size) {
    return fromWire(utility::deserializeNop<State>(data, size));
}
inline PipelineEventAggregationConfig decodePipelineEventAggregationConfig(const std::uint8_t* data, std::size_t size) {
    return fromWire(utility::deserializeNop<Request>(data, size));
}

}  // namespace wire
}  // namespace zel
