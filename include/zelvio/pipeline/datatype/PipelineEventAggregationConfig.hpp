// The request of pipeline debugging: which nodes and ports to report, and how often.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zelvio/pipeline/datatype/Buffer.hpp"
#include "zelvio/utility/Serialization.hpp"

namespace zel {

struct NodeEventAggregationConfig {
    std::int64_t nodeId = -1;
    /// Absent reports every input; present and empty reports none.
    std::optional<std::vector<std::string>> inputs;
    std::optional<std::vector<std::string>> outputs;
    std::optional<std::vector<std::string>> otherTimings;
    bool events = false;
    NOP_STRUCTURE(NodeEventAggregationConfig, nodeId, inputs, outputs, otherTimings, events);
};

class PipelineEventAggregationConfig : public Buffer {
   public:
    PipelineEventAggregationConfig() = default;
    ~PipelineEventAggregationConfig() override;

    /// Empty selects every node.
    std::vector<NodeEventAggregationConfig> nodes;
    /// When present, the answer repeats each time this many seconds have passed.
    std::optional<std::uint32_t> repeatIntervalSeconds;

    void serialize(std::vector<std::uint8_t>& metadata, DatatypeEnum& datatype) const override;
    DatatypeEnum getDatatype() const override {
        return DatatypeEnum::PipelineEventAggregationConfig;
    }
};

}  // namespace zel
