// Settings of the Gate node: the command in force when it starts.
#pragma once

#include "zelvio/pipeline/datatype/GateControl.hpp"
#include "zelvio/properties/Properties.hpp"

namespace zel {

struct GateProperties : PropertiesSerializable<Properties, GateProperties> {
    GateControl initialConfig;
    ZEL_PROPERTIES_MEMBERS(GateProperties, initialConfig);
};

}  // namespace zel
