// Where and how the spatial location calculator reads depth: regions of interest with their own
// settings, and the global settings used for the detections of a detections message.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "zelvio/common/Rect.hpp"
#include "zelvio/pipeline/datatype/Buffer.hpp"
#include "zelvio/utility/Serialization.hpp"

namespace zel {

/// The depth statistic of a region.
enum class SpatialLocationCalculatorAlgorithm : std::uint32_t {
    AVERAGE = 0,
    MEAN = AVERAGE,
    MIN = 1,
    MAX = 2,
    MODE = 3,
    MEDIAN = 4,
};

/// Depth window of a region, in the units of the 16-bit depth frame.
struct SpatialLocationCalculatorConfigThresholds {
    std::uint32_t lowerThreshold = 100;
    std::uint32_t upperThreshold = 65535;

    NOP_STRUCTURE(SpatialLocationCalculatorConfigThresholds, lowerThreshold, upperThreshold);
};

/// One region of interest.
struct SpatialLocationCalculatorConfigData {
    /// -1 lets the calculator choose the sampling step: 2 for MODE and MEDIAN, 1 for the others.
    static constexpr std::int32_t AUTO = -1;

    Rect roi;
    SpatialLocationCalculatorConfigThresholds depthThresholds;
    SpatialLocationCalculatorAlgorithm calculationAlgorithm = SpatialLocationCalculatorAlgorithm::MEDIAN;
    /// Sampling step in pixels; -1 (AUTO) or positive for the calculator to use it.
    std::int32_t stepSize = AUTO;

    NOP_STRUCTURE(SpatialLocationCalculatorConfigData, roi, depthThresholds, calculationAlgorithm, stepSize);
};

class SpatialLocationCalculatorConfig : public Buffer {
   public:
    SpatialLocationCalculatorConfig() = default;
    ~SpatialLocationCalculatorConfig() override;

    void serialize(std::vector<std::uint8_t>& metadata, DatatypeEnum& datatype) const override;
    DatatypeEnum getDatatype() const override;

    /// Regions are stored as given; `validate` tells whether the calculator can use them.
    void setROIs(const std::vector<SpatialLocationCalculatorConfigData>& rois);
    void addROI(SpatialLocationCalculatorConfigData& roi);
    std::vector<SpatialLocationCalculatorConfigData> getConfigData() const;

    /// Throws std::invalid_argument unless lower < upper.
    void setDepthThresholds(std::uint32_t lowerThreshold, std::uint32_t upperThreshold);
    std::pair<std::uint32_t, std::uint32_t> getDepthThresholds() const;
    void setCalculationAlgorithm(SpatialLocationCalculatorAlgorithm algorithm);
    SpatialLocationCalculatorAlgorithm getCalculationAlgorithm() const;
    /// Throws std::invalid_argument unless the step is -1 (AUTO) or positive.
    void setStepSize(std::int32_t stepSize);
    std::int32_t getStepSize() const;
    /// Throws std::invalid_argument unless the radius is positive.
    void setKeypointRadius(std::int32_t radius);
    std::int32_t getKeypointRadius() const;
    void setCalculateSpatialKeypoints(bool calculate);
    bool getCalculateSpatialKeypoints() const;
    void setUseSegmentation(bool use);
    bool getUseSegmentation() const;
    void setSegmentationPassthrough(bool passthrough);
    bool getSegmentationPassthrough() const;
    /// Throws std::invalid_argument unless the factor is above 0.
    void setBoundingBoxScaleFactor(float factor);
    float getBoundingBoxScaleFactor() const;

    /// Checks what the calculator divides by: the global step and the step of every region must be
    /// -1 (AUTO) or positive. Throws std::invalid_argument naming the offending value. Called where
    /// the calculator takes a configuration.
    void validate() const;

    std::int32_t globalStepSize = SpatialLocationCalculatorConfigData::AUTO;
    std::uint32_t globalLowerThreshold = 100;
    std::uint32_t globalUpperThreshold = 65535;
    SpatialLocationCalculatorAlgorithm globalCalculationAlgorithm = SpatialLocationCalculatorAlgorithm::MEDIAN;
    std::int32_t globalKeypointRadius = 10;
    bool calculateSpatialKeypoints = true;
    bool useSegmentation = true;
    bool segmentationPassthrough = true;
    float bBoxScaleFactor = 1.0f;
    std::vector<SpatialLocationCalculatorConfigData> config;

    NOP_STRUCTURE(SpatialLocationCalculatorConfig,
                  sequenceNum,
                  ts,
                  tsDevice,
                  tsSystem,
                  globalStepSize,
                  globalLowerThreshold,
                  globalUpperThreshold,
                  globalCalculationAlgorithm,
                  globalKeypointRadius,
                  calculateSpatialKeypoints,
                  useSegmentation,
                  segmentationPassthrough,
                  bBoxScaleFactor,
                  config);
};

void to_json(nlohmann::json& j, const SpatialLocationCalculatorConfigThresholds& thresholds);
void to_json(nlohmann::json& j, const SpatialLocationCalculatorConfigData& data);
void to_json(nlohmann::json& j, const SpatialLocationCalculatorConfig& config);

}  // namespace zel
