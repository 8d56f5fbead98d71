// Depth statistics and 3D coordinates of every region of the spatial location calculator.
#pragma once

#include <cstdint>
#include <vector>

#include "zelvio/common/Point3f.hpp"
#include "zelvio/pipeline/datatype/Buffer.hpp"
#include "zelvio/pipeline/datatype/SpatialLocationCalculatorConfig.hpp"

namespace zel {

// Carries the calculator's results as one record per region, pairing the settings used with the
// depths and position measured, and lists both types for libnop so the records travel inside the
// message's metadata.
struct SpatialLocations {
    SpatialLocationCalculatorConfigData config;
    float depthAverage = 0.0f;
    float depthMode = 0.0f;
    float depthMedian = 0.0f;
    std::uint16_t depthMin = 0;
    std::uint16_t depthMax = 0;
    // How many pixels stand behind depthAverage. It starts at 0, as the depths do, so a default
    // record reads as nothing measured.
    std::uint32_t depthAveragePixelCount = 0;
    Point3f spatialCoordinates;

    NOP_STRUCTURE(SpatialLocations, config, depthAverage, depthMode, depthMedian, depthMin, depthMax, depthAveragePixelCount, spatialCoordinates);
};

class SpatialLocationCalculatorData : public Buffer {
   public:
    SpatialLocationCalculatorData() = default;
    ~SpatialLocationCalculatorData() override;

    // Returns by value, so edits to the result do not reach the message.
    std::vector<SpatialLocations> getSpatialLocations() const;

    void serialize(std::vector<std::uint8_t>& metadata, DatatypeEnum& datatype) const override;
    DatatypeEnum getDatatype() const override;

    std::vector<SpatialLocations> spatialLocations;

    NOP_STRUCTURE(SpatialLocationCalculatorData, sequenceNum, ts, tsDevice, tsSystem, spatialLocations);
};

}  // namespace zel
