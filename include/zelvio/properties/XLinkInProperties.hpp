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
    NOP_STRUCTURE(XLinkInProperties, streamName, maxDataSize, numFrames);
};

inline void to_json(nlohmann::json& j, const XLinkInProperties& p) {
    j = nlohmann::json{{"streamName", p.streamName}, {"maxDataSize", p.maxDataSize}, {"numFrames", p.numFrames}};
}

}  // namespace internal
}  // namespace zel
