// Settings of the MessageDemux node.
#pragma once

#include "zelvio/common/ProcessorType.hpp"
#include "zelvio/properties/Properties.hpp"

namespace zel {

struct MessageDemuxProperties : PropertiesSerializable<Properties, MessageDemuxProperties> {
    ProcessorType processor = ProcessorType::AUX_CPU_0;
    NOP_STRUCTURE(MessageDemuxProperties, processor);
};

inline void to_json(nlohmann::json& j, const MessageDemuxProperties& p) {
    j = nlohmann::json{{"processor", static_cast<std::int32_t>(p.processor)}};
}

}  // namespace zel
