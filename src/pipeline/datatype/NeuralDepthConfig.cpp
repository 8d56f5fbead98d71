// Neural depth configuration: setters, link form and JSON form.
#include "zelvio/pipeline/datatype/NeuralDepthConfig.hpp"

#include <nlohmann/json.hpp>

#include "zelvio/utility/Serialization.hpp"

namespace zel {

NeuralDepthConfig::~NeuralDepthConfig() = default;

void NeuralDepthConfig::serialize(std::vector<std::uint8_t>& metadata, DatatypeEnum& datatype) const {
    metadata = utility::serializeNop(*this);
    datatype = getDatatype();
}

DatatypeEnum NeuralDepthConfig::getDatatype() const {
    return DatatypeEnum::NeuralDepthConfig;
}

NeuralDepthConfig& NeuralDepthConfig::setConfidenceThreshold(std::uint8_t threshold) {
    postProcessing.confidenceThreshold = threshold;
    return *this;
}

std::uint8_t NeuralDepthConfig::getConfidenceThreshold() const {
    return postProcessing.confidenceThreshold;
}

NeuralDepthConfig& NeuralDepthConfig::setEdgeThreshold(std::uint8_t threshold) {
    postProcessing.edgeThreshold = threshold;
    return *this;
}

std::uint8_t NeuralDepthConfig::getEdgeThreshold() const {
    return postProcessing.edgeThreshold;
}

NeuralDepthConfig& NeuralDepthConfig::setDepthUnit(LengthUnit unit) {
    algorithmControl.depthUnit = unit;
    return *this;
}

LengthUnit NeuralDepthConfig::getDepthUnit() const {
    return algorithmControl.depthUnit;
}

NeuralDepthConfig& NeuralDepthConfig::setCustomDepthUnitMultiplier(float multiplier) {
    algorithmControl.customDepthUnitMultiplier = multiplier;
    return *this;
}

float NeuralDepthConfig::getCustomDepthUnitMultiplier() const {
    return algorithmControl.customDepthUnitMultiplier;
}

void to_json(nlohmann::json& j, const NeuralDepthConfig::AlgorithmControl& control) {
    j = nlohmann::json{{"depthUnit", control.depthUnit}, {"customDepthUnitMultiplier", control.customDepthUnitMultiplier}};
}

void to_json(nlohmann::json& j, const NeuralDepthConfig::PostProcessing& processing) {
    j = nlohmann::json{{"confidenceThreshold", processing.confidenceThreshold},
                       {"edgeThreshold", processing.edgeThreshold},
                       {"thresholdFilter", processing.thresholdFilter},
                       {"temporalFilter", processing.temporalFilter}};
}

void to_json(nlohmann::json& j, const NeuralDepthConfig& config) {
    j = nlohmann::json{{"algorithmControl", config.algorithmControl}, {"postProcessing", config.postProcessing}};
}

}  // namespace zel
