// Settings of a device node group: it has none of its own.
#pragma once

#include "zelvio/properties/Properties.hpp"

namespace zel {

struct DeviceNodeGroupProperties : PropertiesSerializable<Properties, DeviceNodeGroupProperties> {
    NOP_STRUCTURE(DeviceNodeGroupProperties);
};

inline void to_json(nlohmann::json& j, const DeviceNodeGroupProperties&) {
    j = nlohmann::json::object();
}

}  // namespace zel
