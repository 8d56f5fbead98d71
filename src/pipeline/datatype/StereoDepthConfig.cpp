// Stereo depth configuration: setters, the largest output disparity, link form and JSON form.
#include "zelvio/pipeline/datatype/StereoDepthConfig.hpp"

#include <nlohmann/json.hpp>

#include "pipeline/datatype/ConfigJson.hpp"
#include "zelvio/utility/Serialization.hpp"

namespace zel {

// Keeps the stereo depth settings in nested groups, lets callers change them through chained
// setters, and writes the result as link bytes or as JSON. The setters store values without
// checking ranges or adjusting related settings; getMaxDisparity later reads several groups
// together to work out the largest value the disparity output can take. The JSON side is a tree of
// to_json overloads: the one for the whole configuration hands the groups to their own overloads,
// which do the same for nested structs. A new field therefore has to be added to the overload of
// its struct to show up in JSON.
StereoDepthConfig::~StereoDepthConfig() = default;

void StereoDepthConfig::serialize(std::vector<std::uint8_t>& metadata, DatatypeEnum& datatype) const {
    metadata = utility::serializeNop(*this);
    datatype = getDatatype();
}

DatatypeEnum StereoDepthConfig::getDatatype() const {
    return DatatypeEnum::StereoDepthConfig;
}

StereoDepthConfig& StereoDepthConfig::setDepthAlign(AlgorithmControl::DepthAlign align) {
    algorithmControl.depthAlign = align;
    return *this;
}

StereoDepthConfig& StereoDepthConfig::setDepthUnit(LengthUnit unit) {
    algorithmControl.depthUnit = unit;
    return *this;
}

LengthUnit StereoDepthConfig::getDepthUnit() const {
    return algorithmControl.depthUnit;
}

// Stored whatever the depth unit is, and depthUnit stays as it was; a caller who wants both
// changed has to call setDepthUnit too.
StereoDepthConfig& StereoDepthConfig::setCustomDepthUnitMultiplier(float multiplier) {
    algorithmControl.customDepthUnitMultiplier = multiplier;
    return *this;
}

float StereoDepthConfig::getCustomDepthUnitMultiplier() const {
    return algorithmControl.customDepthUnitMultiplier;
}

StereoDepthConfig& StereoDepthConfig::setLeftRightCheck(bool enable) {
    algorithmControl.enableLeftRightCheck = enable;
    return *this;
}

bool StereoDepthConfig::getLeftRightCheck() const {
    return algorithmControl.enableLeftRightCheck;
}

// Doubles the maximum that getMaxDisparity computes, unless a rescaling filter runs last and fixes
// it at 8192.
StereoDepthConfig& StereoDepthConfig::setExtendedDisparity(bool enable) {
    algorithmControl.enableExtended = enable;
    return *this;
}

bool StereoDepthConfig::getExtendedDisparity() const {
    return algorithmControl.enableExtended;
}

// subpixelFractionalBits is kept while this is off, but getMaxDisparity then ignores it.
StereoDepthConfig& StereoDepthConfig::setSubpixel(bool enable) {
    algorithmControl.enableSubpixel = enable;
    return *this;
}

bool StereoDepthConfig::getSubpixel() const {
    return algorithmControl.enableSubpixel;
}

// Takes the count unchecked; getMaxDisparity scales by 2 to this power for 0 to 30 and leaves its
// result alone for other counts.
StereoDepthConfig& StereoDepthConfig::setSubpixelFractionalBits(int bits) {
    algorithmControl.subpixelFractionalBits = bits;
    return *this;
}

int StereoDepthConfig::getSubpixelFractionalBits() const {
    return algorithmControl.subpixelFractionalBits;
}

StereoDepthConfig& StereoDepthConfig::setLeftRightCheckThreshold(int threshold) {
    algorithmControl.leftRightCheckThreshold = threshold;
    return *this;
}

int StereoDepthConfig::getLeftRightCheckThreshold() const {
    return algorithmControl.leftRightCheckThreshold;
}

StereoDepthConfig& StereoDepthConfig::setDisparityShift(int shift) {
    algorithmControl.disparityShift = shift;
    return *this;
}

StereoDepthConfig& StereoDepthConfig::setNumInvalidateEdgePixels(int pixels) {
    algorithmControl.numInvalidateEdgePixels = pixels;
    return *this;
}

StereoDepthConfig& StereoDepthConfig::setConfidenceThreshold(int threshold) {
    costMatching.confidenceThreshold = static_cast<std::uint8_t>(threshold);
    return *this;
}

int StereoDepthConfig::getConfidenceThreshold() const {
    return costMatching.confidenceThreshold;
}

// Choosing a median here is not enough for getMaxDisparity to count it: MEDIAN must also be listed
// in filteringOrder.
StereoDepthConfig& StereoDepthConfig::setMedianFilter(MedianFilter median) {
    postProcessing.median = median;
    return *this;
}

StereoDepthConfig::MedianFilter StereoDepthConfig::getMedianFilter() const {
    return postProcessing.median;
}

// The field is signed while the interface is unsigned. Values above 32767 are held as negative
// numbers, 40000 as -25536, and the getter's cast back restores 40000; JSON shows the held value.
StereoDepthConfig& StereoDepthConfig::setBilateralFilterSigma(std::uint16_t sigma) {
    postProcessing.bilateralSigmaValue = static_cast<std::int16_t>(sigma);
    return *this;
}

std::uint16_t StereoDepthConfig::getBilateralFilterSigma() const {
    return static_cast<std::uint16_t>(postProcessing.bilateralSigmaValue);
}

StereoDepthConfig& StereoDepthConfig::setFiltersComputeBackend(ProcessorType backend) {
    filtersBackend = backend;
    return *this;
}

ProcessorType StereoDepthConfig::getFiltersComputeBackend() const {
    return filtersBackend;
}

// Starts from the base of the search range, adds the shift, doubles for extended mode, scales for
// subpixel, then lets the last running filter decide whether the result gives way to the 13-bit
// range. With a base of 95, no shift, extended on and 3 fractional bits it goes 95, 190, 1520; a
// speckle filter running last makes it 8192.
float StereoDepthConfig::getMaxDisparity() const {
    using Filter = PostProcessing::Filter;

    float base = costMatching.disparityWidth != CostMatching::DisparityWidth::DISPARITY_64 ? 95.0f : 63.0f;
    // Companding overrides the width: 175 replaces both 63 and 95.
    if(costMatching.enableCompanding) base = 175.0f;

    // The shift goes in before the scaling steps, so they multiply it too: 95 plus 5 with extended
    // on gives 200, not 195.
    float maxDisparity = base + static_cast<float>(algorithmControl.disparityShift);
    if(algorithmControl.enableExtended) maxDisparity += maxDisparity;
    if(algorithmControl.enableSubpixel) {
        // Shift counts outside 0..30 would be undefined for a 32-bit int; the engine supports far fewer
        // fractional bits, so such a value is treated as no scaling rather than as garbage.
        const int bits = algorithmControl.subpixelFractionalBits;
        // With 5 bits the factor is 32, so 95 becomes 3040; 0 bits gives a factor of 1.
        if(bits >= 0 && bits < 31) maxDisparity *= static_cast<float>(1 << bits);
    }

    // Needed beside lastFilter: NONE also differs from MEDIAN, so without this flag a
    // configuration with no running filter would be rescaled to 8192.
    bool anyFilter = false;
    Filter lastFilter = Filter::NONE;
    // Walks the order to its end, because only the last filter that runs matters. MEDIAN then
    // SPECKLE, both on, ends at SPECKLE and is rescaled; with speckle off the same order ends at
    // MEDIAN and keeps the computed maximum. A filter absent from the order has no effect here,
    // even if enabled.
    for(const Filter filter : postProcessing.filteringOrder) {
        bool runs = false;
        switch(filter) {
            case Filter::DECIMATION:
                // A factor of 1 or less counts as not running.
                runs = postProcessing.decimationFilter.decimationFactor > 1;
                break;
            case Filter::SPECKLE:
                runs = postProcessing.speckleFilter.enable;
                break;
            case Filter::MEDIAN:
                runs = postProcessing.median != MedianFilter::OFF;
                break;
            case Filter::SPATIAL:
                runs = postProcessing.spatialFilter.enable;
                break;
            case Filter::TEMPORAL:
                runs = postProcessing.temporalFilter.enable;
                break;
            // NONE and values without a case count as not running, so an earlier lastFilter
            // stands.
            default:
                break;
        }
        if(runs) {
            anyFilter = true;
            lastFilter = filter;
        }
    }
    // Every filter but the median writes its output rescaled to the 13-bit range.
    if(anyFilter && lastFilter != Filter::MEDIAN) maxDisparity = maxDisparity * (8192.0f / maxDisparity);
    // Rescaling multiplies by 8192 over the value itself, so 1520 and 3040 both come out as 8192,
    // up to float rounding.
    return maxDisparity;
}

void to_json(nlohmann::json& j, const StereoDepthConfig::AlgorithmControl& control) {
    // centerAlignmentShiftFactor is written as null first, so the key is present whether or not
    // the factor is set.
    j = nlohmann::json{{"depthAlign", control.depthAlign},
                       {"depthUnit", control.depthUnit},
                       {"customDepthUnitMultiplier", control.customDepthUnitMultiplier},
                       {"enableLeftRightCheck", control.enableLeftRightCheck},
                       {"enableSwLeftRightCheck", control.enableSwLeftRightCheck},
                       {"enableExtended", control.enableExtended},
                       {"enableSubpixel", control.enableSubpixel},
                       {"leftRightCheckThreshold", control.leftRightCheckThreshold},
                       {"subpixelFractionalBits", control.subpixelFractionalBits},
                       {"disparityShift", control.disparityShift},
                       {"centerAlignmentShiftFactor", nullptr},
                       {"numInvalidateEdgePixels", control.numInvalidateEdgePixels}};
    if(control.centerAlignmentShiftFactor) j["centerAlignmentShiftFactor"] = *control.centerAlignmentShiftFactor;
}

void to_json(nlohmann::json& j, const StereoDepthConfig::PostProcessing::BrightnessFilter& filter) {
    // Each inner pair starts with a string, which makes nlohmann build an object; a single entry
    // of another shape would turn the whole value into an array.
    j = nlohmann::json{{"minBrightness", filter.minBrightness}, {"maxBrightness", filter.maxBrightness}};
}

void to_json(nlohmann::json& j, const StereoDepthConfig::PostProcessing::DecimationFilter& filter) {
    j = nlohmann::json{{"decimationFactor", filter.decimationFactor}, {"decimationMode", filter.decimationMode}};
}

void to_json(nlohmann::json& j, const StereoDepthConfig::PostProcessing::HoleFilling& filling) {
    j = nlohmann::json{{"enable", filling.enable},
                       {"highConfidenceThreshold", filling.highConfidenceThreshold},
                       {"fillConfidenceThreshold", filling.fillConfidenceThreshold},
                       {"minValidDisparity", filling.minValidDisparity},
                       {"invalidateDisparities", filling.invalidateDisparities}};
}

void to_json(nlohmann::json& j, const StereoDepthConfig::PostProcessing::AdaptiveMedianFilter& filter) {
    j = nlohmann::json{{"enable", filter.enable}, {"confidenceThreshold", filter.confidenceThreshold}};
}

void to_json(nlohmann::json& j, const StereoDepthConfig::PostProcessing& processing) {
    // Made an array up front so that an empty order is written as [], where a default json value
    // would stay null.
    auto order = nlohmann::json::array();
    // Sequence matters, since getMaxDisparity acts on the last running entry, so the entries are
    // written in list order, as integers.
    for(const auto filter : processing.filteringOrder) order.push_back(static_cast<std::int32_t>(filter));
    j = nlohmann::json{{"filteringOrder", std::move(order)},
                       {"median", processing.median},
                       {"bilateralSigmaValue", processing.bilateralSigmaValue},
                       {"spatialFilter", processing.spatialFilter},
                       {"temporalFilter", processing.temporalFilter},
                       {"thresholdFilter", processing.thresholdFilter},
                       {"brightnessFilter", processing.brightnessFilter},
                       {"speckleFilter", processing.speckleFilter},
                       {"decimationFilter", processing.decimationFilter},
                       {"holeFilling", processing.holeFilling},
                       {"adaptiveMedianFilter", processing.adaptiveMedianFilter}};
}

void to_json(nlohmann::json& j, const StereoDepthConfig::CensusTransform& census) {
    j = nlohmann::json{{"kernelSize", census.kernelSize},
                       {"kernelMask", census.kernelMask},
                       {"enableMeanMode", census.enableMeanMode},
                       {"threshold", census.threshold},
                       {"noiseThresholdOffset", census.noiseThresholdOffset},
                       {"noiseThresholdScale", census.noiseThresholdScale}};
}

void to_json(nlohmann::json& j, const StereoDepthConfig::CostMatching::LinearEquationParameters& parameters) {
    j = nlohmann::json{{"alpha", parameters.alpha}, {"beta", parameters.beta}, {"threshold", parameters.threshold}};
}

void to_json(nlohmann::json& j, const StereoDepthConfig::CostMatching& matching) {
    // The eight-bit confidence threshold is written as a number, 200 for example, not as a
    // character.
    j = nlohmann::json{{"disparityWidth", detail::underlying(matching.disparityWidth)},
                       {"enableCompanding", matching.enableCompanding},
                       {"invalidDisparityValue", matching.invalidDisparityValue},
                       {"confidenceThreshold", matching.confidenceThreshold},
                       {"enableSwConfidenceThresholding", matching.enableSwConfidenceThresholding},
                       {"linearEquationParameters", matching.linearEquationParameters}};
}

void to_json(nlohmann::json& j, const StereoDepthConfig::CostAggregation::P1Config& config) {
    j = nlohmann::json{{"enableAdaptive", config.enableAdaptive},
                       {"defaultValue", config.defaultValue},
                       {"edgeValue", config.edgeValue},
                       {"smoothValue", config.smoothValue},
                       {"edgeThreshold", config.edgeThreshold},
                       {"smoothThreshold", config.smoothThreshold}};
}

void to_json(nlohmann::json& j, const StereoDepthConfig::CostAggregation::P2Config& config) {
    // Has no edgeThreshold or smoothThreshold keys, unlike the P1 form, so a reader cannot handle
    // the two alike.
    j = nlohmann::json{{"enableAdaptive", config.enableAdaptive},
                       {"defaultValue", config.defaultValue},
                       {"edgeValue", config.edgeValue},
                       {"smoothValue", config.smoothValue}};
}

void to_json(nlohmann::json& j, const StereoDepthConfig::CostAggregation& aggregation) {
    // p1Config and p2Config become nested objects through the two overloads above, beside the flat
    // penalty values.
    j = nlohmann::json{{"divisionFactor", aggregation.divisionFactor},
                       {"horizontalPenaltyCostP1", aggregation.horizontalPenaltyCostP1},
                       {"horizontalPenaltyCostP2", aggregation.horizontalPenaltyCostP2},
                       {"verticalPenaltyCostP1", aggregation.verticalPenaltyCostP1},
                       {"verticalPenaltyCostP2", aggregation.verticalPenaltyCostP2},
                       {"p1Config", aggregation.p1Config},
                       {"p2Config", aggregation.p2Config}};
}

void to_json(nlohmann::json& j, const StereoDepthConfig::ConfidenceMetrics& metrics) {
    j = nlohmann::json{{"occlusionConfidenceWeight", metrics.occlusionConfidenceWeight},
                       {"motionVectorConfidenceWeight", metrics.motionVectorConfidenceWeight},
                       {"motionVectorConfidenceThreshold", metrics.motionVectorConfidenceThreshold},
                       {"flatnessConfidenceWeight", metrics.flatnessConfidenceWeight},
                       {"flatnessConfidenceThreshold", metrics.flatnessConfidenceThreshold},
                       {"flatnessOverride", metrics.flatnessOverride}};
}

void to_json(nlohmann::json& j, const StereoDepthConfig& config) {
    // Each group lands under its own key, so equal names such as confidenceThreshold in
    // costMatching and in adaptiveMedianFilter do not clash.
    j = nlohmann::json{{"algorithmControl", config.algorithmControl},
                       {"postProcessing", config.postProcessing},
                       {"censusTransform", config.censusTransform},
                       {"costMatching", config.costMatching},
                       {"costAggregation", config.costAggregation},
                       {"confidenceMetrics", config.confidenceMetrics},
                       {"filtersBackend", config.filtersBackend}};
}

}  // namespace zel
