// Settings of the MessageDemux node.
#pragma once

#include "zelvio/common/ProcessorType.hpp"
#include "zelvio/properties/Properties.hpp"

namespace zel {

struct MessageDemuxProperties : PropertiesSerializable<Properties, MessageDemuxProperties> {
    ProcessorType processor = ProcessorType::AUX_CPU_0;
    ZEL_PROPERTIES_MEMBERS(MessageDemuxProperties, processor);
};

}  // namespace zel
