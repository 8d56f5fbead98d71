// Settings of the FeatureTracker node: the configuration it starts with and its device resources.
#pragma once

#include <cstdint>

#include "zelvio/pipeline/datatype/FeatureTrackerConfig.hpp"
#include "zelvio/properties/Properties.hpp"

namespace zel {

struct FeatureTrackerProperties : PropertiesSerializable<Properties, FeatureTrackerProperties> {
    FeatureTrackerConfig initialConfig;
    std::int32_t numShaves = 1;
    std::int32_t numMemorySlices = 1;
    ZEL_PROPERTIES_MEMBERS(FeatureTrackerProperties, initialConfig, numShaves, numMemorySlices);
};

void to_json(nlohmann::json& j, const FeatureTrackerProperties& properties);

}  // namespace zel
