// Run-time settings of the feature tracker: corner detection, motion estimation and feature
// maintenance.
#pragma once

#include <cstdint>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "zelvio/pipeline/datatype/Buffer.hpp"
#include "zelvio/utility/Serialization.hpp"

namespace zel {

// Bundles the settings of corner detection, motion estimation and feature maintenance into one
// message. Callers fill it through the setters, whose reference returns allow chaining, or by
// writing the public fields directly; serialize then supplies the metadata and the type tag. Each
// nested struct lists its own members for libnop, so the outer structure encodes the three parts
// recursively. The wire layout follows those lists, not the declarations.
class FeatureTrackerConfig : public Buffer {
   public:
    struct CornerDetector {
        /// Corner detector kind; the codes are the device's.
        enum class Type : std::int32_t {
            HARRIS = 0,
            SHI_TOMASI = 1,
        };

        struct Thresholds {
            float initialValue = 0.0f;
            float min = 0.0f;
            float max = 0.0f;
            float decreaseFactor = 0.9f;
            float increaseFactor = 1.1f;

            // libnop writes members by position, without names, so both ends must agree on this
            // order. Swapping min and max here alone would exchange their values silently, because
            // both are floats.
            NOP_STRUCTURE(Thresholds, initialValue, min, max, decreaseFactor, increaseFactor);
        };

        Type type = Type::HARRIS;
        std::int32_t cellGridDimension = 4;
        std::int32_t numTargetFeatures = 320;
        std::int32_t numMaxFeatures = 0;
        bool enableSobel = true;
        bool enableSorting = true;
        Thresholds thresholds;

        // The device reads the thresholds before the two switches.
        NOP_STRUCTURE(CornerDetector, type, cellGridDimension, numTargetFeatures, numMaxFeatures, thresholds, enableSobel, enableSorting);
    };

    struct MotionEstimator {
        // The value crosses the link as a number, so renumbering an entry changes what an existing
        // peer selects.
        enum class Type : std::int32_t {
            OPTICAL_FLOW = 0,
            HW_MOTION_ESTIMATION = 1,
        };

        struct OpticalFlow {
            std::int32_t pyramidLevels = 0;
            std::int32_t searchWindowWidth = 5;
            std::int32_t searchWindowHeight = 5;
            float epsilon = 0.01f;
            std::int32_t maxIterations = 9;

            NOP_STRUCTURE(OpticalFlow, pyramidLevels, searchWindowWidth, searchWindowHeight, epsilon, maxIterations);
        };

        bool enable = true;
        Type type = Type::OPTICAL_FLOW;
        // Encoded whatever the type is: with HW_MOTION_ESTIMATION selected, these parameters still
        // travel.
        OpticalFlow opticalFlow;

        NOP_STRUCTURE(MotionEstimator, enable, type, opticalFlow);
    };

    struct FeatureMaintainer {
        bool enable = true;
        float minimumDistanceBetweenFeatures = 50.0f;
        float lostFeatureErrorThreshold = 50000.0f;
        float trackedFeatureThreshold = 200000.0f;

        NOP_STRUCTURE(FeatureMaintainer, enable, minimumDistanceBetweenFeatures, lostFeatureErrorThreshold, trackedFeatureThreshold);
    };

    FeatureTrackerConfig() = default;
    ~FeatureTrackerConfig() override;

    void serialize(std::vector<std::uint8_t>& metadata, DatatypeEnum& datatype) const override;
    DatatypeEnum getDatatype() const override;

    // The switch setters touch only the switch, so turning a part off and on keeps its parameters.
    FeatureTrackerConfig& setCornerDetector(CornerDetector::Type type);
    FeatureTrackerConfig& setCornerDetector(const CornerDetector& config);
    // An empty brace list selects this overload with false, because it converts to bool more
    // directly than to the struct. Write MotionEstimator{} to pass the defaults, which have enable
    // set to true.
    FeatureTrackerConfig& setMotionEstimator(bool enable);
    FeatureTrackerConfig& setMotionEstimator(const MotionEstimator& config);
    FeatureTrackerConfig& setOpticalFlow();
    FeatureTrackerConfig& setOpticalFlow(const MotionEstimator::OpticalFlow& config);
    FeatureTrackerConfig& setHwMotionEstimation();
    FeatureTrackerConfig& setFeatureMaintainer(bool enable);
    FeatureTrackerConfig& setFeatureMaintainer(FeatureMaintainer config);
    FeatureTrackerConfig& setNumTargetFeatures(std::int32_t numTargetFeatures);

    CornerDetector cornerDetector;
    MotionEstimator motionEstimator;
    FeatureMaintainer featureMaintainer;

    // Unlike EdgeDetectorConfig, this list leaves out the sequence number and timestamps.
    // readConfigMetadata demands exactly these three members, so adding a fourth on one side only
    // makes decoding throw std::runtime_error.
    NOP_STRUCTURE(FeatureTrackerConfig, cornerDetector, motionEstimator, featureMaintainer);
};

// These overloads sit in the namespace of the config types so that nlohmann's argument-dependent
// lookup finds them, for nested structs too.
void to_json(nlohmann::json& j, const FeatureTrackerConfig::CornerDetector::Thresholds& thresholds);
void to_json(nlohmann::json& j, const FeatureTrackerConfig::CornerDetector& detector);
void to_json(nlohmann::json& j, const FeatureTrackerConfig::MotionEstimator::OpticalFlow& flow);
void to_json(nlohmann::json& j, const FeatureTrackerConfig::MotionEstimator& estimator);
void to_json(nlohmann::json& j, const FeatureTrackerConfig::FeatureMaintainer& maintainer);
void to_json(nlohmann::json& j, const FeatureTrackerConfig& config);

}  // namespace zel
