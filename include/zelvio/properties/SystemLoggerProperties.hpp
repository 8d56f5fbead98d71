// Settings of the SystemLogger node: how often the device reports its system state.
#pragma once

#include "zelvio/properties/Properties.hpp"

namespace zel {

struct SystemLoggerProperties : PropertiesSerializable<Properties, SystemLoggerProperties> {
    /// Reports per second.
    float rateHz = 1.0f;
    ZEL_PROPERTIES_MEMBERS(SystemLoggerProperties, rateHz);
};

}  // namespace zel
