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

    NOP_STRUCTURE(SyncProperties, syncThresholdNs, syncAttempts, processor, timestampSource);
};

inline void to_json(nlohmann::json& j, const SyncProperties& p) {
    j = nlohmann::json{{"syncThresholdNs", p.syncThresholdNs},
                       {"syncAttempts", p.syncAttempts},
                       {"processor", static_cast<std::int32_t>(p.processor)},
                       {"timestampSource", static_cast<std::uint8_t>(p.timestampSource)}};
}

}  // namespace zel
