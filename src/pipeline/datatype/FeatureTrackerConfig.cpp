// Feature tracker configuration: setters, link form and JSON form.
#include "zelvio/pipeline/datatype/FeatureTrackerConfig.hpp"

#include <nlohmann/json.hpp>

#include "zelvio/utility/Serialization.hpp"

namespace zel {

// Collects feature tracker settings through setters that return the object itself, so calls can be
// chained, and writes them out in link and JSON form. Some setters change one field and others
// replace a whole nested group, so in a chain the later call wins wherever the two overlap. The
// setters store values as given, without range checks. The JSON form is built from the inside out,
// with a to_json overload for each nested group.
FeatureTrackerConfig::~FeatureTrackerConfig() = default;

void FeatureTrackerConfig::serialize(std::vector<std::uint8_t>& metadata, DatatypeEnum& datatype) const {
    metadata = utility::serializeNop(*this);
    datatype = getDatatype();
}

DatatypeEnum FeatureTrackerConfig::getDatatype() const {
    return DatatypeEnum::FeatureTrackerConfig;
}

// Changes the detector type alone; grid, feature counts and thresholds keep their values.
FeatureTrackerConfig& FeatureTrackerConfig::setCornerDetector(CornerDetector::Type type) {
    cornerDetector.type = type;
    return *this;
}

// Replaces the whole detector group, including numTargetFeatures. After setNumTargetFeatures(320),
// this call puts the count from config in place of 320, so make it first.
FeatureTrackerConfig& FeatureTrackerConfig::setCornerDetector(const CornerDetector& config) {
    cornerDetector = config;
    return *this;
}

// Flips the switch only, so the chosen type and optical flow settings survive being turned off and
// on again.
FeatureTrackerConfig& FeatureTrackerConfig::setMotionEstimator(bool enable) {
    motionEstimator.enable = enable;
    return *this;
}

// Takes the enable flag from config as well, so this can turn estimation off.
FeatureTrackerConfig& FeatureTrackerConfig::setMotionEstimator(const MotionEstimator& config) {
    motionEstimator = config;
    return *this;
}

// Selects and enables optical flow while keeping the flow parameters already stored.
FeatureTrackerConfig& FeatureTrackerConfig::setOpticalFlow() {
    motionEstimator.type = MotionEstimator::Type::OPTICAL_FLOW;
    motionEstimator.enable = true;
    return *this;
}

// As the overload without arguments, but also replaces all flow parameters.
FeatureTrackerConfig& FeatureTrackerConfig::setOpticalFlow(const MotionEstimator::OpticalFlow& config) {
    motionEstimator.type = MotionEstimator::Type::OPTICAL_FLOW;
    motionEstimator.opticalFlow = config;
    motionEstimator.enable = true;
    return *this;
}

// The stored optical flow parameters are left alone, so a later setOpticalFlow() without arguments
// picks them up again.
FeatureTrackerConfig& FeatureTrackerConfig::setHwMotionEstimation() {
    motionEstimator.type = MotionEstimator::Type::HW_MOTION_ESTIMATION;
    motionEstimator.enable = true;
    return *this;
}

FeatureTrackerConfig& FeatureTrackerConfig::setFeatureMaintainer(bool enable) {
    featureMaintainer.enable = enable;
    return *this;
}

// Overwrites the enable flag along with the thresholds, so a setFeatureMaintainer(bool) call
// belongs after this one.
FeatureTrackerConfig& FeatureTrackerConfig::setFeatureMaintainer(FeatureMaintainer config) {
    featureMaintainer = config;
    return *this;
}

FeatureTrackerConfig& FeatureTrackerConfig::setNumTargetFeatures(std::int32_t numTargetFeatures) {
    // The target count lives in the corner detector group; numMaxFeatures is not adjusted to
    // match.
    cornerDetector.numTargetFeatures = numTargetFeatures;
    return *this;
}

// The JSON library finds these overloads by argument-dependent lookup, so they must stay in the
// namespace that encloses the config types.
void to_json(nlohmann::json& j, const FeatureTrackerConfig::CornerDetector::Thresholds& thresholds) {
    j = nlohmann::json{{"initialValue", thresholds.initialValue},
                       {"min", thresholds.min},
                       {"max", thresholds.max},
                       {"decreaseFactor", thresholds.decreaseFactor},
                       {"increaseFactor", thresholds.increaseFactor}};
}

void to_json(nlohmann::json& j, const FeatureTrackerConfig::CornerDetector& detector) {
    // The nested thresholds are converted by the overload above.
    j = nlohmann::json{{"type", detector.type},
                       {"cellGridDimension", detector.cellGridDimension},
                       {"numTargetFeatures", detector.numTargetFeatures},
                       {"numMaxFeatures", detector.numMaxFeatures},
                       {"thresholds", detector.thresholds},
                       {"enableSobel", detector.enableSobel},
                       {"enableSorting", detector.enableSorting}};
}

void to_json(nlohmann::json& j, const FeatureTrackerConfig::MotionEstimator::OpticalFlow& flow) {
    j = nlohmann::json{{"pyramidLevels", flow.pyramidLevels},
                       {"searchWindowWidth", flow.searchWindowWidth},
                       {"searchWindowHeight", flow.searchWindowHeight},
                       {"epsilon", flow.epsilon},
                       {"maxIterations", flow.maxIterations}};
}

void to_json(nlohmann::json& j, const FeatureTrackerConfig::MotionEstimator& estimator) {
    // The flow parameters are written whatever the type is, even for hardware motion estimation or
    // a disabled estimator.
    j = nlohmann::json{{"enable", estimator.enable}, {"type", estimator.type}, {"opticalFlow", estimator.opticalFlow}};
}

void to_json(nlohmann::json& j, const FeatureTrackerConfig::FeatureMaintainer& maintainer) {
    j = nlohmann::json{{"enable", maintainer.enable},
                       {"minimumDistanceBetweenFeatures", maintainer.minimumDistanceBetweenFeatures},
                       {"lostFeatureErrorThreshold", maintainer.lostFeatureErrorThreshold},
                       {"trackedFeatureThreshold", maintainer.trackedFeatureThreshold}};
}

void to_json(nlohmann::json& j, const FeatureTrackerConfig& config) {
    j = nlohmann::json{{"cornerDetector", config.cornerDetector}, {"motionEstimator", config.motionEstimator}, {"featureMaintainer", config.featureMaintainer}};
}

}  // namespace zel
