// Run-time settings of the neural depth node: depth unit and the post-processing of the network's
// disparity.
#pragma once

#include <cstdint>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "zelvio/common/LengthUnit.hpp"
#include "zelvio/pipeline/datatype/Buffer.hpp"
#include "zelvio/pipeline/datatype/FilterParams.hpp"
#include "zelvio/utility/Serialization.hpp"

namespace zel {

class NeuralDepthConfig : public Buffer {
   public:
    struct AlgorithmControl {
        LengthUnit depthUnit = LengthUnit::MILLIMETER;
        float customDepthUnitMultiplier = 1000.0f;

        NOP_STRUCTURE(AlgorithmControl, depthUnit, customDepthUnitMultiplier);
    };

    struct PostProcessing {
        std::uint8_t confidenceThreshold = 125;
        std::uint8_t edgeThreshold = 10;
        filters::params::ThresholdFilter thresholdFilter;
        filters::params::TemporalFilter temporalFilter;

        NOP_STRUCTURE(PostProcessing, confidenceThreshold, edgeThreshold, thresholdFilter, temporalFilter);
    };

    NeuralDepthConfig() = default;
    ~NeuralDepthConfig() override;

    void serialize(std::vector<std::uint8_t>& metadata, DatatypeEnum& datatype) const override;
    DatatypeEnum getDatatype() const override;

    NeuralDepthConfig& setConfidenceThreshold(std::uint8_t threshold);
    std::uint8_t getConfidenceThreshold() const;
    NeuralDepthConfig& setEdgeThreshold(std::uint8_t threshold);
    std::uint8_t getEdgeThreshold() const;
    NeuralDepthConfig& setDepthUnit(LengthUnit unit);
    LengthUnit getDepthUnit() const;
    NeuralDepthConfig& setCustomDepthUnitMultiplier(float multiplier);
    float getCustomDepthUnitMultiplier() const;

    AlgorithmControl algorithmControl;
    PostProcessing postProcessing;

    NOP_STRUCTURE(NeuralDepthConfig, algorithmControl, postProcessing);
};

void to_json(nlohmann::json& j, const NeuralDepthConfig::AlgorithmControl& control);
void to_json(nlohmann::json& j, const NeuralDepthConfig::PostProcessing& processing);
void to_json(nlohmann::json& j, const NeuralDepthConfig& config);

}  // namespace zel
