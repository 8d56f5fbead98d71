// Link form (libnop) and JSON form of the pipeline trace event.
#include "zelvio/pipeline/datatype/PipelineEvent.hpp"

#include "pipeline/datatype/EventWire.hpp"
#include "zelvio/utility/JsonHelpers.hpp"
#include "zelvio/utility/Serialization.hpp"

namespace zel {

PipelineEvent::~PipelineEvent() = default;

void PipelineEvent::serialize(std::vector<std::uint8_t>& metadata, DatatypeEnum& datatype) const {
    metadata = utility::serializeNop(wire::toWire(*this));
    datatype = DatatypeEnum::PipelineEvent;
}

void to_json(nlohmann::json& j, const PipelineEvent& event) {
    const auto ts = [](const Timestamp& t) { return nlohmann::json{{"sec", t.sec}, {"nsec", t.nsec}}; };
    j = nlohmann::json::object();
    j["Buffer::ts"] = ts(event.ts);
    j["Buffer::tsDevice"] = ts(event.tsDevice);
    j["Buffer::tsSystem"] = event.tsSystem ? ts(*event.tsSystem) : nlohmann::json(nullptr);
    j["Buffer::sequenceNum"] = event.sequenceNum;
    j["nodeId"] = event.nodeId;
    j["status"] = static_cast<std::int32_t>(event.status);
    j["queueSize"] = event.queueSize;
    j["interval"] = static_cast<std::int32_t>(event.interval);
    j["type"] = static_cast<std::int32_t>(event.type);
    j["source"] = event.source;
}

}  // namespace zel
