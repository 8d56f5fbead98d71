// Settings of the device end of a host-to-device stream.
#pragma once

#include <cstdint>
#include <string>

#include "zelvio/properties/Properties.hpp"

namespace zel {
namespace internal {

struct XLinkInProperties : PropertiesSerializable<Properties, XLinkInProperties> {
    std::string streamName;
    std::uint32_t maxDataSize = 18482688;
    std::uint32_t numFrames = 8;
    ZEL_PROPERTIES_MEMBERS(XLinkInProperties, streamName, maxDataSize, numFrames);
};

}  // namespace internal
}  // namespace zel
