// Settings of the AprilTag node: the detector configuration it starts with.
#pragma once

#include <cstdint>

#include "zelvio/pipeline/datatype/AprilTagConfig.hpp"
#include "zelvio/properties/Properties.hpp"

namespace zel {

struct AprilTagProperties : PropertiesSerializable<Properties, AprilTagProperties> {
    AprilTagConfig initialConfig;
    /// The node waits for a message on its configuration input before it starts.
    bool inputConfigSync = false;
    /// Worker threads of the detector when the node runs on the host; never sent to the device.
    std::int32_t numThreads = 1;
    ZEL_PROPERTIES_MEMBERS(AprilTagProperties, initialConfig, inputConfigSync);
};

}  // namespace zel
