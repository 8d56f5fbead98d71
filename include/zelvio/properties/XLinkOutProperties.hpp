// Settings of the device end of a device-to-host stream.
#pragma once

#include <cstdint>
#include <string>

#include "zelvio/properties/Properties.hpp"

namespace zel {
namespace internal {

struct XLinkOutProperties : PropertiesSerializable<Properties, XLinkOutProperties> {
    float maxFpsLimit = -1.0f;
    std::string streamName;
    bool metadataOnly = false;
    std::int32_t packetSize = -1;
    std::int32_t bytesPerSecondLimit = -1;
    NOP_STRUCTURE(XLinkOutProperties, maxFpsLimit, streamName, metadataOnly, packetSize, bytesPerSecondLimit);
};

inline void to_json(nlohmann::json& j, const XLinkOutProperties& p) {
    j = nlohmann::json{{"maxFpsLimit", p.maxFpsLimit},
                       {"streamName", p.streamName},
                       {"metadataOnly", p.metadataOnly},
                       {"packetSize", p.packetSize},
                       {"bytesPerSecondLimit", p.bytesPerSecondLimit}};
}

}  // namespace internal
}  // namespace zel
