// Settings of the SpatialDetectionNetwork group: how depth is read inside each detection.
#pragma once

#include <cstdint>

#include "zelvio/pipeline/datatype/SpatialLocationCalculatorConfig.hpp"
#include "zelvio/properties/Properties.hpp"

namespace zel {

struct SpatialDetectionNetworkProperties : PropertiesSerializable<Properties, SpatialDetectionNetworkProperties> {
    /// Scale of each detected box that gives the region where depth is measured.
    float detectedBBScaleFactor = 1.0f;
    SpatialLocationCalculatorConfigThresholds depthThresholds;
    SpatialLocationCalculatorAlgorithm calculationAlgorithm = SpatialLocationCalculatorAlgorithm::MEDIAN;
    /// Sampling step in pixels; -1 lets the device choose.
    std::int32_t stepSize = -1;
    ZEL_PROPERTIES_MEMBERS(SpatialDetectionNetworkProperties, detectedBBScaleFactor, depthThresholds, calculationAlgorithm, stepSize);
};

}  // namespace zel
