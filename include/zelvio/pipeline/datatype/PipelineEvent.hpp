// The trace event of pipeline debugging: start, end or ping of one activity of one node.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "zelvio/pipeline/datatype/Buffer.hpp"

namespace zel {

class PipelineEvent final : public Buffer {
   public:
    enum class Type : std::int32_t { CUSTOM = 0, LOOP = 1, INPUT = 2, OUTPUT = 3, INPUT_BLOCK = 4, OUTPUT_BLOCK = 5 };
    enum class Interval : std::int32_t { NONE = 0, START = 1, END = 2 };
    /// Outcome code; devices may send values beyond these, which the enumeration still holds.
    enum class Status : std::int32_t { OK = 0, BLOCKED = -1, CANCELLED = -2 };

    PipelineEvent() = default;
    /// An event with its fields, made in one step as a node's dispatcher sends it: it carries no
    /// bytes, so it shares one empty payload with every event made so (nobody counts or frees it)
    /// instead of allocating its own. Its stamps are set by the sender.
    PipelineEvent(std::int64_t nodeId,
                  Type type,
                  Interval interval,
                  Status status,
                  std::optional<std::uint32_t> queueSize,
                  const std::string& source,
                  std::int64_t sequenceNum);
    ~PipelineEvent() override = default;

    std::int64_t nodeId = -1;
    Status status = Status::OK;
    std::optional<std::uint32_t> queueSize;
    Interval interval = Interval::NONE;
    Type type = Type::CUSTOM;
    std::string source;

    void serialize(std::vector<std::uint8_t>& metadata, DatatypeEnum& datatype) const override;
    DatatypeEnum getDatatype() const override {
        return DatatypeEnum::PipelineEvent;
    }
};

void to_json(nlohmann::json& j, const PipelineEvent& event);

}  // namespace zel
