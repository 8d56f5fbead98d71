// Settings of a device node that sends on an SPI stream.
#pragma once

#include <cstdint>
#include <string>

#include "zelvio/properties/Properties.hpp"

namespace zel {

struct SPIOutProperties : PropertiesSerializable<Properties, SPIOutProperties> {
    std::string streamName;
    std::int32_t busId = 0;
    ZEL_PROPERTIES_MEMBERS(SPIOutProperties, streamName, busId);
};

}  // namespace zel
