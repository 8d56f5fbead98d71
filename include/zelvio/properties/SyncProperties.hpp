// Settings of the Sync node, including the clock it groups messages by.
#pragma once

#include <cstdint>

#include "zelvio/common/ProcessorType.hpp"
#include "zelvio/properties/Properties.hpp"

namespace zel {

struct SyncProperties : PropertiesSerializable<Properties, SyncProperties> {
    /// The clock compared when grouping; message groups carry the value of the node that made them.
    enum class TimestampSource : std::uint8_t { DEFAULT = 0, DEVICE = 1, HOST = 2, SYSTEM = 3 };

    std::int64_t syncThresholdNs = 10000000;
    std::int32_t syncAttempts = -1;
    ProcessorType processor = ProcessorType::AUX_CPU_0;
    TimestampSource timestampSource = TimestampSource::DEFAULT;

    ZEL_PROPERTIES_MEMBERS(SyncProperties, syncThresholdNs, syncAttempts, processor, timestampSource);
};

}  // namespace zel
