// Link form (libnop) and JSON form of the pipeline trace event.
#include "zelvio/pipeline/datatype/PipelineEvent.hpp"

#include <new>
#include <stdexcept>

#include "pipeline/datatype/EventWire.hpp"
#include "zelvio/utility/JsonHelpers.hpp"
#include "zelvio/utility/Serialization.hpp"

namespace zel {

namespace {
// The payload of every event a dispatcher makes. An event carries no bytes, so all events share
// this one, which nobody owns or counts: copying or freeing an event, which the aggregation does on
// its own thread, then touches no counter that the node's thread touches too.
class NoPayload final : public Memory {
   public:
    span<std::uint8_t> getData() override {
        return {};
    }
    span<const std::uint8_t> getData() const override {
        return {};
    }
    std::size_t getMaxSize() const override {
        return 0;
    }
    std::size_t getOffset() const override {
        return 0;
    }
    void setSize(std::size_t size) override {
        if(size != 0) throw std::length_error("A pipeline event carries no payload");
    }
};
Memory* sharedPayload() {
    // Made in place and never destroyed: an event may still be copied or read while the process
    // ends, after the statics made later than a pipeline are gone.
    alignas(NoPayload) static unsigned char storage[sizeof(NoPayload)];
    static Memory* const memory = ::new(static_cast<void*>(storage)) NoPayload();
    return memory;
}
}  // namespace

PipelineEvent::PipelineEvent(std::int64_t nodeId,
                             Type type,
                             Interval interval,
                             Status status,
                             std::optional<std::uint32_t> queueSize,
                             const std::string& source,
                             std::int64_t sequenceNum)
    // An empty owner: the pointer is shared without a count.
    : Buffer(std::shared_ptr<Memory>(std::shared_ptr<Memory>(), sharedPayload())),
      nodeId(nodeId),
      status(status),
      queueSize(queueSize),
      interval(interval),
      type(type),
      source(source) {
    this->sequenceNum = sequenceNum;
}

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
