// Spatial location calculator configuration: checked global setters, region list, the step check,
// link form and JSON form.
#include "zelvio/pipeline/datatype/SpatialLocationCalculatorConfig.hpp"

#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "pipeline/datatype/ConfigJson.hpp"
#include "zelvio/utility/Serialization.hpp"

namespace zel {

namespace {
// Holds the global settings and the region list for spatial location calculation, and turns them
// into link bytes or JSON. Setters with a range throw std::invalid_argument before they write, so
// a refused value leaves the old one in place. Regions come in through setROIs or addROI with no
// check of their contents, which is why validate goes over their step sizes later. It shares one
// step rule and one error text with setStepSize.
constexpr const char* kStepSizeError = "Step size must be -1 (AUTO) or a positive integer.";

// AUTO is the one value below 1 that passes: AUTO and 4 are usable, 0 and -2 are not.
bool usableStep(std::int32_t step) {
    return step == SpatialLocationCalculatorConfigData::AUTO || step > 0;
}
}  // namespace

SpatialLocationCalculatorConfig::~SpatialLocationCalculatorConfig() = default;

void SpatialLocationCalculatorConfig::serialize(std::vector<std::uint8_t>& metadata, DatatypeEnum& datatype) const {
    // Replaces whatever the caller's vector held; datatype tells the receiver which decoder fits
    // these bytes.
    metadata = utility::serializeNop(*this);
    datatype = getDatatype();
}

DatatypeEnum SpatialLocationCalculatorConfig::getDatatype() const {
    return DatatypeEnum::SpatialLocationCalculatorConfig;
}

void SpatialLocationCalculatorConfig::setROIs(const std::vector<SpatialLocationCalculatorConfigData>& rois) {
    // Handing the object its own list leaves it untouched and skips the copy.
    if(&rois == &config) return;
    config = rois;
}

// Appends a copy, so later changes to the caller's roi don't reach the list; adding the same
// region twice keeps both.
void SpatialLocationCalculatorConfig::addROI(SpatialLocationCalculatorConfigData& roi) {
    config.push_back(roi);
}

std::vector<SpatialLocationCalculatorConfigData> SpatialLocationCalculatorConfig::getConfigData() const {
    return config;
}

void SpatialLocationCalculatorConfig::setDepthThresholds(std::uint32_t lowerThreshold, std::uint32_t upperThreshold) {
    // Equal thresholds are refused as well: 500 and 500 throws, 500 and 501 passes. The test comes
    // before both writes, so a refused pair is never half stored.
    if(lowerThreshold >= upperThreshold) throw std::invalid_argument("Lower threshold must be less than upper threshold");
    globalLowerThreshold = lowerThreshold;
    globalUpperThreshold = upperThreshold;
}

std::pair<std::uint32_t, std::uint32_t> SpatialLocationCalculatorConfig::getDepthThresholds() const {
    return {globalLowerThreshold, globalUpperThreshold};
}

void SpatialLocationCalculatorConfig::setCalculationAlgorithm(SpatialLocationCalculatorAlgorithm algorithm) {
    globalCalculationAlgorithm = algorithm;
}

SpatialLocationCalculatorAlgorithm SpatialLocationCalculatorConfig::getCalculationAlgorithm() const {
    return globalCalculationAlgorithm;
}

void SpatialLocationCalculatorConfig::setStepSize(std::int32_t stepSize) {
    if(!usableStep(stepSize)) throw std::invalid_argument(kStepSizeError);
    globalStepSize = stepSize;
}

std::int32_t SpatialLocationCalculatorConfig::getStepSize() const {
    return globalStepSize;
}

void SpatialLocationCalculatorConfig::setKeypointRadius(std::int32_t radius) {
    // Zero is refused too; 1 is the smallest radius accepted.
    if(radius <= 0) throw std::invalid_argument("Keypoint radius must be positive");
    globalKeypointRadius = radius;
}

std::int32_t SpatialLocationCalculatorConfig::getKeypointRadius() const {
    return globalKeypointRadius;
}

void SpatialLocationCalculatorConfig::setCalculateSpatialKeypoints(bool calculate) {
    calculateSpatialKeypoints = calculate;
}

bool SpatialLocationCalculatorConfig::getCalculateSpatialKeypoints() const {
    return calculateSpatialKeypoints;
}

void SpatialLocationCalculatorConfig::setUseSegmentation(bool use) {
    useSegmentation = use;
}

bool SpatialLocationCalculatorConfig::getUseSegmentation() const {
    return useSegmentation;
}

void SpatialLocationCalculatorConfig::setSegmentationPassthrough(bool passthrough) {
    segmentationPassthrough = passthrough;
}

bool SpatialLocationCalculatorConfig::getSegmentationPassthrough() const {
    return segmentationPassthrough;
}

void SpatialLocationCalculatorConfig::setBoundingBoxScaleFactor(float factor) {
    // Written so that NaN is refused too.
    if(!(factor > 0.0f)) throw std::invalid_argument("Scale factor must be larger than 0.");
    bBoxScaleFactor = factor;
}

float SpatialLocationCalculatorConfig::getBoundingBoxScaleFactor() const {
    return bBoxScaleFactor;
}

// Throws on the first bad step size, global value first, then the regions in list order; an empty
// list leaves just the global check. Depth thresholds are not looked at here.
void SpatialLocationCalculatorConfig::validate() const {
    if(!usableStep(globalStepSize)) throw std::invalid_argument(std::string("Global step size ") + std::to_string(globalStepSize) + ": " + kStepSizeError);
    for(std::size_t i = 0; i < config.size(); ++i) {
        if(!usableStep(config[i].stepSize)) {
            // The index counts from zero, so a step of 0 in the second region is reported as ROI 1
            // step size 0.
            throw std::invalid_argument("ROI " + std::to_string(i) + " step size " + std::to_string(config[i].stepSize) + ": " + kStepSizeError);
        }
    }
}

void to_json(nlohmann::json& j, const SpatialLocationCalculatorConfigThresholds& thresholds) {
    j = nlohmann::json{{"lowerThreshold", thresholds.lowerThreshold}, {"upperThreshold", thresholds.upperThreshold}};
}

void to_json(nlohmann::json& j, const SpatialLocationCalculatorConfigData& data) {
    j = nlohmann::json{{"roi", data.roi}, {"depthThresholds", data.depthThresholds}, {"calculationAlgorithm", detail::underlying(data.calculationAlgorithm)}, {"stepSize", data.stepSize}};
}

void to_json(nlohmann::json& j, const SpatialLocationCalculatorConfig& config) {
    // Starts from an empty object so that the header keys and the settings below add up; assigning
    // a whole new object after the header call would drop what it wrote.
    j = nlohmann::json::object();
    detail::writeBufferHeaderJson(j, config);
    j["globalStepSize"] = config.globalStepSize;
    j["globalLowerThreshold"] = config.globalLowerThreshold;
    j["globalUpperThreshold"] = config.globalUpperThreshold;
    j["globalCalculationAlgorithm"] = detail::underlying(config.globalCalculationAlgorithm);
    j["globalKeypointRadius"] = config.globalKeypointRadius;
    j["calculateSpatialKeypoints"] = config.calculateSpatialKeypoints;
    j["useSegmentation"] = config.useSegmentation;
    j["segmentationPassthrough"] = config.segmentationPassthrough;
    j["bBoxScaleFactor"] = config.bBoxScaleFactor;
    // Each region goes through the SpatialLocationCalculatorConfigData overload above; an empty
    // list is written as [].
    j["config"] = config.config;
}

}  // namespace zel
