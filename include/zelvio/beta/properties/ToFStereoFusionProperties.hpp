// Settings of the ToF and stereo fusion group as the device receives them.
#pragma once

#include <limits>  // libnop uses std::numeric_limits without including it
#include <nop/structure.h>

#include "zelvio/properties/Properties.hpp"

namespace zel {
namespace beta {

/// What the fusion on the device is told.
struct ToFStereoFusionConfig {
    float confidenceThreshold = 0.5f;
    /// Not supported: the output is always the full rectified-left view.
    bool cropToOverlap = false;

    NOP_STRUCTURE(ToFStereoFusionConfig, confidenceThreshold, cropToOverlap);
};

inline void to_json(nlohmann::json& j, const ToFStereoFusionConfig& config) {
    j = nlohmann::json{{"confidenceThreshold", config.confidenceThreshold}, {"cropToOverlap", config.cropToOverlap}};
}

struct ToFStereoFusionProperties : PropertiesSerializable<Properties, ToFStereoFusionProperties> {
    ToFStereoFusionConfig initialConfig;

    ZEL_PROPERTIES_MEMBERS(ToFStereoFusionProperties, initialConfig)
};

}  // namespace beta
}  // namespace zel
