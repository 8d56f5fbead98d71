// Settings of the GPUStereo node: the configuration it starts with.
#pragma once

#include "zelvio/pipeline/datatype/GPUStereoConfig.hpp"
#include "zelvio/properties/Properties.hpp"

namespace zel {

struct GPUStereoProperties : PropertiesSerializable<Properties, GPUStereoProperties> {
    GPUStereoConfig initialConfig;
    ZEL_PROPERTIES_MEMBERS(GPUStereoProperties, initialConfig);
};

}  // namespace zel
