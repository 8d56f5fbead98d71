// Settings of the SPIIn node: the SPI stream it receives and its buffers.
#pragma once

#include <cstdint>
#include <string>

#include "zelvio/properties/Properties.hpp"

namespace zel {

struct SPIInProperties : PropertiesSerializable<Properties, SPIInProperties> {
    std::string streamName;
    std::int32_t busId = 0;
    /// Largest message in bytes.
    std::uint32_t maxDataSize = 1048576;
    std::uint32_t numFrames = 4;
    ZEL_PROPERTIES_MEMBERS(SPIInProperties, streamName, busId, maxDataSize, numFrames);
};

}  // namespace zel
