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
    ZEL_PROPERTIES_MEMBERS(XLinkOutProperties, maxFpsLimit, streamName, metadataOnly, packetSize, bytesPerSecondLimit);
};

}  // namespace internal
}  // namespace zel
