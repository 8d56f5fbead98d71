// Run-time settings of the stereo depth engine: disparity computation, confidence metrics,
// post-processing filters and the depth unit.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "zelvio/common/LengthUnit.hpp"
#include "zelvio/common/ProcessorType.hpp"
#include "zelvio/pipeline/datatype/Buffer.hpp"
#include "zelvio/pipeline/datatype/FilterParams.hpp"
#include "zelvio/utility/Serialization.hpp"

namespace zel {

// Carries the stereo engine's settings in six public groups plus a backend choice for the filters.
// Fluent setters cover the common fields, while others, such as the whole census group, are
// reached through the public members. The setters store without checking, so consistency between
// fields is left to the caller. For sending, each nested struct lists its own fields for libnop
// and the message lists the groups, and the to_json overloads give the same settings as JSON.
// Sequence number and timestamps are not in the message's list, so its libnop encoding leaves them
// out.
class StereoDepthConfig : public Buffer {
   public:
    using MedianFilter = filters::params::MedianFilter;

    struct AlgorithmControl {
        /// Which image the depth output is aligned to; the codes are the device's.
        enum class DepthAlign : std::int32_t {
            RECTIFIED_RIGHT = 0,
            RECTIFIED_LEFT = 1,
            CENTER = 2,
        };

        DepthAlign depthAlign = DepthAlign::RECTIFIED_RIGHT;
        LengthUnit depthUnit = LengthUnit::MILLIMETER;
        float customDepthUnitMultiplier = 1000.0f;
        // Left-right checking matches the pair in both directions and rejects pixels whose two
        // disparities disagree, which is typical where one camera's view is blocked.
        bool enableLeftRightCheck = true;
        bool enableSwLeftRightCheck = false;
        /// Doubles the disparity range.
        bool enableExtended = false;
        // Subpixel mode gives disparities a fraction. Depth varies with the inverse of disparity,
        // so the finer steps matter most for distant objects, whose disparities are small.
        bool enableSubpixel = true;
        std::int32_t leftRightCheckThreshold = 10;
        // Each bit halves the disparity step: 5 bits give 2^5 = 32 steps per pixel, so a disparity
        // of 10.5 pixels is written as 336. Code that reads raw subpixel disparities has to divide
        // by the same power of two.
        std::int32_t subpixelFractionalBits = 5;
        std::int32_t disparityShift = 0;
        // Empty until someone sets it, which keeps "no factor given" distinct from a factor of 0.
        // Test has_value() before reading it.
        std::optional<float> centerAlignmentShiftFactor;
        std::int32_t numInvalidateEdgePixels = 0;

        // libnop writes the fields in this order and reads them back by position, so both ends
        // need the same list. A field added to the struct but not named here is silently left out
        // of the message.
        NOP_STRUCTURE(AlgorithmControl,
                      depthAlign,
                      depthUnit,
                      customDepthUnitMultiplier,
                      enableLeftRightCheck,
                      enableSwLeftRightCheck,
                      enableExtended,
                      enableSubpixel,
                      leftRightCheckThreshold,
                      subpixelFractionalBits,
                      disparityShift,
                      centerAlignmentShiftFactor,
                      numInvalidateEdgePixels);
    };

    struct PostProcessing {
        /// A stage of the post-processing chain; NONE fills the places that run nothing.
        enum class Filter : std::int32_t {
            NONE = 0,
            DECIMATION = 1,
            SPECKLE = 2,
            MEDIAN = 3,
            SPATIAL = 4,
            TEMPORAL = 5,
        };

        struct BrightnessFilter {
            // The defaults 0 and 256 span all 8-bit brightness values, 0 to 255. The upper bound
            // needs a type wider than 8 bits to hold 256.
            std::int32_t minBrightness = 0;
            std::int32_t maxBrightness = 256;

            NOP_STRUCTURE(BrightnessFilter, minBrightness, maxBrightness);
        };

        struct DecimationFilter {
            /// How a decimated pixel is made from its block; the codes are the device's.
            enum class DecimationMode : std::int32_t {
                PIXEL_SKIPPING = 0,
                // The non-zero modes leave out pixels without a measurement, so holes do not drag
                // the result down. For a block of 0, 500, 510 and 0 the non-zero mean is 1010 / 2
                // = 505, where a plain mean would give 252.5.
                NON_ZERO_MEDIAN = 1,
                NON_ZERO_MEAN = 2,
            };

            // With a factor of 2 one output pixel stands for a 2 x 2 block, so a 1280 x 800 image
            // becomes 640 x 400. Whoever reads the output has to expect the smaller size.
            std::uint32_t decimationFactor = 1;
            DecimationMode decimationMode = DecimationMode::PIXEL_SKIPPING;

            NOP_STRUCTURE(DecimationFilter, decimationFactor, decimationMode);
        };

        struct HoleFilling {
            bool enable = true;
            std::uint8_t highConfidenceThreshold = 210;
            std::uint8_t fillConfidenceThreshold = 200;
            // The default of 1 lies just above costMatching.invalidDisparityValue, which is 0 by
            // default. Look at both together when changing either, so that the invalid marker does
            // not count as a valid disparity.
            std::uint8_t minValidDisparity = 1;
            bool invalidateDisparities = true;

            NOP_STRUCTURE(HoleFilling, enable, highConfidenceThreshold, fillConfidenceThreshold, minValidDisparity, invalidateDisparities);
        };

        struct AdaptiveMedianFilter {
            bool enable = true;
            std::uint8_t confidenceThreshold = 200;

            NOP_STRUCTURE(AdaptiveMedianFilter, enable, confidenceThreshold);
        };

        // The array has five places, one for each filter code other than NONE. Nothing in the type
        // stops a filter from being listed twice or left out. MEDIAN stands first although
        // `median` starts as OFF: place in the chain and filter setting are separate choices.
        std::array<Filter, 5> filteringOrder = {Filter::MEDIAN, Filter::DECIMATION, Filter::SPECKLE, Filter::SPATIAL, Filter::TEMPORAL};
        MedianFilter median = MedianFilter::OFF;
        std::int16_t bilateralSigmaValue = 0;
        filters::params::SpatialFilter spatialFilter;
        filters::params::TemporalFilter temporalFilter;
        // The threshold, brightness, hole filling and adaptive median settings, like the bilateral
        // sigma, have no code in Filter, so filteringOrder cannot place them.
        filters::params::ThresholdFilter thresholdFilter;
        BrightnessFilter brightnessFilter;
        filters::params::SpeckleFilter speckleFilter;
        DecimationFilter decimationFilter;
        HoleFilling holeFilling;
        AdaptiveMedianFilter adaptiveMedianFilter;

        NOP_STRUCTURE(PostProcessing,
                      filteringOrder,
                      median,
                      bilateralSigmaValue,
                      spatialFilter,
                      temporalFilter,
                      thresholdFilter,
                      brightnessFilter,
                      speckleFilter,
                      decimationFilter,
                      holeFilling,
                      adaptiveMedianFilter);
    };

    // A census transform describes a pixel by bits that compare its neighbours with a reference
    // value. Matching then counts differing bits, which makes it tolerant of brightness
    // differences between the two cameras.
    struct CensusTransform {
        /// Census kernel size code; the codes are the device's, -1 lets the device choose.
        std::int32_t kernelSize = -1;
        std::uint64_t kernelMask = 0;
        bool enableMeanMode = true;
        std::uint32_t threshold = 0;
        std::int8_t noiseThresholdOffset = 1;
        std::int8_t noiseThresholdScale = 1;

        NOP_STRUCTURE(CensusTransform, kernelSize, kernelMask, enableMeanMode, threshold, noiseThresholdOffset, noiseThresholdScale);
    };

    struct CostMatching {
        // The values are codes, not pixel counts: casting DISPARITY_96 to an integer gives 1, not
        // 96.
        enum class DisparityWidth : std::uint32_t {
            DISPARITY_64 = 0,
            DISPARITY_96 = 1,
        };

        struct LinearEquationParameters {
            std::uint8_t alpha = 0;
            std::uint8_t beta = 2;
            std::uint8_t threshold = 127;

            NOP_STRUCTURE(LinearEquationParameters, alpha, beta, threshold);
        };

        DisparityWidth disparityWidth = DisparityWidth::DISPARITY_96;
        bool enableCompanding = false;
        std::uint8_t invalidDisparityValue = 0;
        // Separate from the adaptive median filter's field of the same name, which starts at 200.
        std::uint8_t confidenceThreshold = 55;
        bool enableSwConfidenceThresholding = false;
        LinearEquationParameters linearEquationParameters;

        NOP_STRUCTURE(CostMatching,
                      disparityWidth,
                      enableCompanding,
                      invalidDisparityValue,
                      confidenceThreshold,
                      enableSwConfidenceThresholding,
                      linearEquationParameters);
    };

    // Penalties of semi-global matching: P1 is charged when neighbouring pixels differ by one
    // disparity step, P2 when they differ by more. P2 should not be below P1, or large jumps
    // become cheaper than gentle slopes. The defaults keep to this (250 and 500, 11 and 33, 10 and
    // 22, 22 and 63), but nothing here enforces it.
    struct CostAggregation {
        struct P1Config {
            bool enableAdaptive = true;
            std::uint8_t defaultValue = 11;
            std::uint8_t edgeValue = 10;
            std::uint8_t smoothValue = 22;
            // The edge threshold starts above the smooth one, 15 against 5, leaving a band between
            // them. P2Config has no thresholds of its own.
            std::uint8_t edgeThreshold = 15;
            std::uint8_t smoothThreshold = 5;

            NOP_STRUCTURE(P1Config, enableAdaptive, defaultValue, edgeValue, smoothValue, edgeThreshold, smoothThreshold);
        };

        struct P2Config {
            bool enableAdaptive = true;
            std::uint8_t defaultValue = 33;
            std::uint8_t edgeValue = 22;
            std::uint8_t smoothValue = 63;

            NOP_STRUCTURE(P2Config, enableAdaptive, defaultValue, edgeValue, smoothValue);
        };

        std::uint8_t divisionFactor = 1;
        // These four are 16 bits wide because defaults such as 500 exceed the 255 that the 8-bit
        // penalties of P1Config and P2Config can hold.
        std::uint16_t horizontalPenaltyCostP1 = 250;
        std::uint16_t horizontalPenaltyCostP2 = 500;
        std::uint16_t verticalPenaltyCostP1 = 250;
        std::uint16_t verticalPenaltyCostP2 = 500;
        P1Config p1Config;
        P2Config p2Config;

        NOP_STRUCTURE(CostAggregation,
                      divisionFactor,
                      horizontalPenaltyCostP1,
                      horizontalPenaltyCostP2,
                      verticalPenaltyCostP1,
                      verticalPenaltyCostP2,
                      p1Config,
                      p2Config);
    };

    // The three weights start at 20 + 4 + 8 = 32. The struct does not hold them to that sum, so
    // raising one without lowering another changes the total.
    struct ConfidenceMetrics {
        std::uint8_t occlusionConfidenceWeight = 20;
        std::uint8_t motionVectorConfidenceWeight = 4;
        std::uint8_t motionVectorConfidenceThreshold = 1;
        std::uint8_t flatnessConfidenceWeight = 8;
        std::uint8_t flatnessConfidenceThreshold = 2;
        bool flatnessOverride = false;

        NOP_STRUCTURE(ConfidenceMetrics,
                      occlusionConfidenceWeight,
                      motionVectorConfidenceWeight,
                      motionVectorConfidenceThreshold,
                      flatnessConfidenceWeight,
                      flatnessConfidenceThreshold,
                      flatnessOverride);
    };

    StereoDepthConfig() = default;
    ~StereoDepthConfig() override;

    void serialize(std::vector<std::uint8_t>& metadata, DatatypeEnum& datatype) const override;
    DatatypeEnum getDatatype() const override;

    // Setters store their argument unchanged (narrowed to the member's width).
    StereoDepthConfig& setDepthAlign(AlgorithmControl::DepthAlign align);
    StereoDepthConfig& setDepthUnit(LengthUnit unit);
    LengthUnit getDepthUnit() const;
    StereoDepthConfig& setCustomDepthUnitMultiplier(float multiplier);
    float getCustomDepthUnitMultiplier() const;
    StereoDepthConfig& setLeftRightCheck(bool enable);
    bool getLeftRightCheck() const;
    StereoDepthConfig& setExtendedDisparity(bool enable);
    bool getExtendedDisparity() const;
    StereoDepthConfig& setSubpixel(bool enable);
    bool getSubpixel() const;
    StereoDepthConfig& setSubpixelFractionalBits(int bits);
    int getSubpixelFractionalBits() const;
    StereoDepthConfig& setLeftRightCheckThreshold(int threshold);
    int getLeftRightCheckThreshold() const;
    // This setting has no getter, nor do the depth alignment and the invalidated edge pixels; read
    // them from algorithmControl.
    StereoDepthConfig& setDisparityShift(int shift);
    StereoDepthConfig& setNumInvalidateEdgePixels(int pixels);
    // Takes an int, but the confidence threshold is an 8-bit field, so keep the argument within 0
    // to 255: 300 would be stored as 300 - 256 = 44.
    StereoDepthConfig& setConfidenceThreshold(int threshold);
    int getConfidenceThreshold() const;
    StereoDepthConfig& setMedianFilter(MedianFilter median);
    MedianFilter getMedianFilter() const;
    StereoDepthConfig& setBilateralFilterSigma(std::uint16_t sigma);
    std::uint16_t getBilateralFilterSigma() const;
    StereoDepthConfig& setFiltersComputeBackend(ProcessorType backend);
    ProcessorType getFiltersComputeBackend() const;

    /// The largest disparity value the engine can output under the current settings.
    float getMaxDisparity() const;

    AlgorithmControl algorithmControl;
    PostProcessing postProcessing;
    CensusTransform censusTransform;
    CostMatching costMatching;
    CostAggregation costAggregation;
    ConfidenceMetrics confidenceMetrics;
    // Lies beside postProcessing, not inside it, so assigning a whole new PostProcessing leaves
    // the backend as it was.
    ProcessorType filtersBackend = ProcessorType::CPU;

    NOP_STRUCTURE(StereoDepthConfig, algorithmControl, postProcessing, censusTransform, costMatching, costAggregation, confidenceMetrics, filtersBackend);
};

// nlohmann::json finds these overloads by argument-dependent lookup, so they must stay in the
// namespace that encloses the class. The header has only the library's forward declarations; code
// that builds a json value needs the full json.hpp.
void to_json(nlohmann::json& j, const StereoDepthConfig::AlgorithmControl& control);
void to_json(nlohmann::json& j, const StereoDepthConfig::PostProcessing::BrightnessFilter& filter);
void to_json(nlohmann::json& j, const StereoDepthConfig::PostProcessing::DecimationFilter& filter);
void to_json(nlohmann::json& j, const StereoDepthConfig::PostProcessing::HoleFilling& filling);
void to_json(nlohmann::json& j, const StereoDepthConfig::PostProcessing::AdaptiveMedianFilter& filter);
void to_json(nlohmann::json& j, const StereoDepthConfig::PostProcessing& processing);
void to_json(nlohmann::json& j, const StereoDepthConfig::CensusTransform& census);
void to_json(nlohmann::json& j, const StereoDepthConfig::CostMatching::LinearEquationParameters& parameters);
void to_json(nlohmann::json& j, const StereoDepthConfig::CostMatching& matching);
void to_json(nlohmann::json& j, const StereoDepthConfig::CostAggregation::P1Config& config);
void to_json(nlohmann::json& j, const StereoDepthConfig::CostAggregation::P2Config& config);
void to_json(nlohmann::json& j, const StereoDepthConfig::CostAggregation& aggregation);
void to_json(nlohmann::json& j, const StereoDepthConfig::ConfidenceMetrics& metrics);
void to_json(nlohmann::json& j, const StereoDepthConfig& config);

}  // namespace zel
