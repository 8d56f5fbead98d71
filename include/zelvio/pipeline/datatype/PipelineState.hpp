// The answer of pipeline debugging: every reported node's state and timing statistics.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>
#include <nop/structure.h>

#include "zelvio/pipeline/datatype/Buffer.hpp"
#include "zelvio/pipeline/datatype/PipelineEvent.hpp"

namespace zel {

// Holds one node's report by value, so a part that was not filled in reads as its defaults and is
// not marked as absent.
struct NodeState {
    // Stores the start and the length only; the end of the span is the start plus `durationUs`.
    struct DurationEvent {
        PipelineEvent startEvent;
        std::uint64_t durationUs = 0;
    };
    // While no duration is recorded, both minima hold 18446744073709551615 and both maxima 0, so a
    // minimum above its maximum means there are no samples.
    struct DurationStats {
        /// The minima start at the largest value, so that the first duration sets them.
        std::uint64_t minMicros = std::numeric_limits<std::uint64_t>::max();
        std::uint64_t maxMicros = 0;
        std::uint64_t averageMicrosRecent = 0;
        std::uint64_t stdDevMicrosRecent = 0;
        std::uint64_t minMicrosRecent = std::numeric_limits<std::uint64_t>::max();
        std::uint64_t maxMicrosRecent = 0;
        std::uint64_t medianMicrosRecent = 0;
        // libnop encodes the members in the order listed here, so both ends of a link must agree
        // on that order.
        NOP_STRUCTURE(DurationStats, minMicros, maxMicros, averageMicrosRecent, stdDevMicrosRecent, minMicrosRecent, maxMicrosRecent, medianMicrosRecent);
    };
    struct Timing {
        float fps = 0.0f;
        DurationStats durationStats;
        NOP_STRUCTURE(Timing, fps, durationStats);
    };
    struct QueueStats {
        std::uint32_t maxQueued = 0;
        // Starts at 0, unlike the duration minima, so the default looks the same as a queue that
        // was measured empty.
        std::uint32_t minQueuedRecent = 0;
        std::uint32_t maxQueuedRecent = 0;
        std::uint32_t medianQueuedRecent = 0;
        NOP_STRUCTURE(QueueStats, maxQueued, minQueuedRecent, maxQueuedRecent, medianQueuedRecent);
    };
    struct OutputQueueState {
        std::int32_t state = 0;
        Timing timing;
        NOP_STRUCTURE(OutputQueueState, state, timing);
    };
    struct InputQueueState {
        std::int32_t state = 0;
        std::uint32_t numQueued = 0;
        Timing timing;
        QueueStats queueStats;
        NOP_STRUCTURE(InputQueueState, state, numQueued, timing, queueStats);
    };

    std::int32_t state = 0;
    std::vector<DurationEvent> events;
    // Look names up with find() or at(): operator[] would insert a default entry that looks like a
    // reported one.
    std::unordered_map<std::string, OutputQueueState> outputStates;
    std::unordered_map<std::string, InputQueueState> inputStates;
    Timing inputsGetTiming;
    Timing outputsSendTiming;
    Timing mainLoopTiming;
    std::unordered_map<std::string, Timing> otherTimings;
};

// nlohmann::json finds this overload by argument-dependent lookup, so it must stay in the
// namespace of NodeState.
void to_json(nlohmann::json& j, const NodeState& state);

class PipelineState : public Buffer {
   public:
    PipelineState() = default;
    ~PipelineState() override;

    // Keyed by node id, with one state per id and no defined iteration order.
    std::unordered_map<std::int64_t, NodeState> nodeStates;
    /// The low 32 bits of the sequence number of the request this answers; 0 for none.
    std::uint32_t requestSequenceNum = 0;

    void serialize(std::vector<std::uint8_t>& metadata, DatatypeEnum& datatype) const override;
    DatatypeEnum getDatatype() const override {
        return DatatypeEnum::PipelineState;
    }
    nlohmann::json toJson() const;
};

}  // namespace zel
