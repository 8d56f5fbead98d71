// Settings of a device node group: a group only holds subnodes, so its one member is a placeholder
// that keeps the structure the device reads non-empty.
#pragma once

#include <cstdint>

#include "zelvio/properties/Properties.hpp"

namespace zel {

struct DeviceNodeGroupProperties : PropertiesSerializable<Properties, DeviceNodeGroupProperties> {
    std::int32_t dummy = 0;
    ZEL_PROPERTIES_MEMBERS(DeviceNodeGroupProperties, dummy);
};

}  // namespace zel
