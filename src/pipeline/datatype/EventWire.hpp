// The libnop member lists of the pipeline event messages, kept in one place.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nop/structure.h>

#include "zelvio/pipeline/datatype/PipelineEvent.hpp"

namespace zel {
namespace wire {

struct Ts {
    std::int64_t sec = 0;
    std::int64_t nsec = 0;
    NOP_STRUCTURE(Ts, sec, nsec);
};

inline Ts toWire(const Timestamp& t) {
    return Ts{t.sec, t.nsec};
}
inline std::optional<Ts> toWire(const std::optional<Timestamp>& t) {
    if(!t) return std::nullopt;
    return toWire(*t);
}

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

}  // namespace wire
}  // namespace zel
