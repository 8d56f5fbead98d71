// Stereo depth presets for the two device generations that run the stereo engine, and the
// rectification meshes the node carries as assets.
#include <fstream>
#include <iterator>
#include <stdexcept>

#include <fmt/format.h>

#include "zelvio/device/Device.hpp"
#include "zelvio/pipeline/node/StereoDepth.hpp"

namespace zel {
namespace node {
namespace {

using Mode = StereoDepth::PresetMode;
using Filter = StereoDepthConfig::PostProcessing::Filter;
using MedianFilter = StereoDepthConfig::MedianFilter;
using DecimationMode = StereoDepthConfig::PostProcessing::DecimationFilter::DecimationMode;

// Runs before a preset touches the config, so a bad value changes nothing. The unsigned comparison
// also refuses negative values, which turn into very large ones, and it relies on ACCURACY having
// the highest value in the enum.
void checkMode(Mode mode) {
    if(static_cast<std::uint32_t>(mode) > static_cast<std::uint32_t>(Mode::ACCURACY)) {
        throw std::runtime_error(fmt::format("Unsupported preset mode: {}", static_cast<std::uint32_t>(mode)));
    }
}

// QEL2 base preset A: few holes filled, high confidence wanted.
void qel2Accuracy(StereoDepthConfig& config) {
    // Writes just the fields listed here. The P2 penalties and the hole filling thresholds keep
    // what the config held before, for example 95 and 210 if the density preset was applied
    // earlier.
    config.setConfidenceThreshold(55).setLeftRightCheck(true).setLeftRightCheckThreshold(5);
    config.postProcessing.holeFilling.enable = true;
    config.postProcessing.adaptiveMedianFilter.enable = true;
    config.confidenceMetrics.occlusionConfidenceWeight = 20;
    config.confidenceMetrics.motionVectorConfidenceWeight = 4;
    config.confidenceMetrics.flatnessConfidenceWeight = 4;
    config.confidenceMetrics.flatnessConfidenceThreshold = 2;
    auto& p1 = config.costAggregation.p1Config;
    p1.defaultValue = 11;
    p1.edgeValue = 10;
    p1.smoothValue = 22;
}

// QEL2 base preset D: a dense map, holes filled from confident neighbours.
void qel2Density(StereoDepthConfig& config) {
    // Compared with the accuracy base, the confidence threshold drops from 55 to 15, the
    // left-right threshold doubles from 5 to 10 and the default P1 penalty rises from 11 to 45.
    config.setConfidenceThreshold(15).setLeftRightCheck(true).setLeftRightCheckThreshold(10);
    auto& holes = config.postProcessing.holeFilling;
    holes.enable = true;
    holes.highConfidenceThreshold = 100;
    holes.fillConfidenceThreshold = 210;
    holes.minValidDisparity = 3;
    config.postProcessing.adaptiveMedianFilter.enable = true;
    config.confidenceMetrics.motionVectorConfidenceWeight = 10;
    config.confidenceMetrics.flatnessConfidenceWeight = 2;
    config.confidenceMetrics.flatnessConfidenceThreshold = 5;
    auto& p1 = config.costAggregation.p1Config;
    p1.defaultValue = 45;
    p1.edgeValue = 40;
    p1.smoothValue = 49;
    auto& p2 = config.costAggregation.p2Config;
    p2.defaultValue = 95;
    p2.edgeValue = 90;
    p2.smoothValue = 99;
    config.confidenceMetrics.occlusionConfidenceWeight = 20;
}

// One row of overrides laid over a base preset. setQel2ProfilePreset applies the base first, then
// these values.
struct CompositePreset {
    // Must be a mode that setQel2ProfilePreset handles without a row of its own, such as DENSITY
    // or ACCURACY. Naming a composite mode here could make that method call itself without end.
    Mode base;
    bool extended;
    // Each bit doubles the steps between two whole disparities: 3 bits give 8 steps, 5 bits give
    // 32.
    int fractionalBits;
    MedianFilter median;
    std::uint8_t spatialRadius;
    std::int32_t spatialDelta;
    bool temporal;
    std::int32_t minRange;
    std::int32_t maxRange;
};

// Returns a row with static lifetime, so the caller may keep the pointer, or null for a mode that
// has no row.
const CompositePreset* compositePreset(Mode mode) {
    // The rows are filled by position, so a new field in the middle of the struct shifts the
    // values after it. This row reads: density base, not extended, 3 fractional bits, 7x7 median,
    // spatial radius 1 and delta 3, temporal filter on, range 0 to 15000.
    static const CompositePreset defaultPreset{Mode::DENSITY, false, 3, MedianFilter::KERNEL_7X7, 1, 3, true, 0, 15000};
    static const CompositePreset face{Mode::DENSITY, true, 5, MedianFilter::OFF, 1, 3, true, 30, 3000};
    static const CompositePreset highDetail{Mode::ACCURACY, true, 5, MedianFilter::OFF, 1, 3, true, 0, 15000};
    static const CompositePreset robotics{Mode::DENSITY, false, 3, MedianFilter::KERNEL_7X7, 2, 20, false, 0, 10000};
    switch(mode) {
        case Mode::DEFAULT:
            return &defaultPreset;
        case Mode::FACE:
            return &face;
        case Mode::HIGH_DETAIL:
            return &highDetail;
        case Mode::ROBOTICS:
            return &robotics;
        default:
            return nullptr;
    }
}

// Mixes values from the row with ones shared by all composite presets, such as the speckle
// settings and the decimation factor.
void compositeFilters(StereoDepthConfig& config, const CompositePreset& preset) {
    auto& post = config.postProcessing;
    // Decimation comes first, so the later filters work on the reduced map. With the factor of 2
    // set below, 1280x800 becomes 640x400 before the median runs.
    post.filteringOrder = {Filter::DECIMATION, Filter::MEDIAN, Filter::SPECKLE, Filter::SPATIAL, Filter::TEMPORAL};
    post.spatialFilter.enable = true;
    post.spatialFilter.holeFillingRadius = preset.spatialRadius;
    post.spatialFilter.alpha = 0.5f;
    post.spatialFilter.delta = preset.spatialDelta;
    post.spatialFilter.numIterations = 1;
    // ROBOTICS switches this off; its alpha and delta are still written but belong to a disabled
    // filter.
    post.temporalFilter.enable = preset.temporal;
    post.temporalFilter.alpha = 0.5f;
    post.temporalFilter.delta = 3;
    post.thresholdFilter.minRange = preset.minRange;
    post.thresholdFilter.maxRange = preset.maxRange;
    post.speckleFilter.enable = true;
    post.speckleFilter.speckleRange = 200;
    post.speckleFilter.differenceThreshold = 2;
    post.decimationFilter.decimationFactor = 2;
    post.decimationFilter.decimationMode = DecimationMode::PIXEL_SKIPPING;
}

// Splits the modes into two groups by listing the density side, so a mode added later lands on the
// accuracy side unless it is named here. FACE and ROBOTICS count as accuracy, although their QEL2
// rows build on DENSITY.
bool qel4AccuracyGroup(Mode mode) {
    return mode != Mode::FAST_DENSITY && mode != Mode::DEFAULT && mode != Mode::DENSITY;
}

// One function for both groups, with the flag choosing between value pairs. Accuracy takes P1 16
// and P2 65, density takes 20 and 85.
void qel4Preset(StereoDepthConfig& config, bool accuracy) {
    config.censusTransform.noiseThresholdOffset = 0;
    config.censusTransform.noiseThresholdScale = accuracy ? 84 : -40;
    auto& metrics = config.confidenceMetrics;
    metrics.flatnessConfidenceWeight = accuracy ? 2 : 4;
    metrics.flatnessConfidenceThreshold = 4;
    metrics.occlusionConfidenceWeight = accuracy ? 14 : 28;
    metrics.motionVectorConfidenceWeight = accuracy ? 16 : 0;
    auto& aggregation = config.costAggregation;
    // With the adaptive penalties off, only the default values are written; the edge and smooth
    // values stay as they were.
    aggregation.p1Config.enableAdaptive = false;
    aggregation.p1Config.defaultValue = accuracy ? 16 : 20;
    aggregation.p2Config.enableAdaptive = false;
    aggregation.p2Config.defaultValue = accuracy ? 65 : 85;
    // The software check is the reverse of the regular one: density turns it on here and calls
    // setLeftRightCheck(false) at the end, accuracy does the opposite.
    config.algorithmControl.enableSwLeftRightCheck = !accuracy;
    config.costMatching.enableSwConfidenceThresholding = false;
    auto& post = config.postProcessing;
    post.adaptiveMedianFilter.enable = true;
    post.decimationFilter.decimationFactor = 1;
    post.decimationFilter.decimationMode = accuracy ? DecimationMode::NON_ZERO_MEAN : DecimationMode::PIXEL_SKIPPING;
    post.holeFilling.enable = accuracy;
    // The hole filling limits are written just where the filter is enabled.
    if(accuracy) {
        post.holeFilling.highConfidenceThreshold = 240;
        post.holeFilling.fillConfidenceThreshold = 251;
        post.holeFilling.minValidDisparity = 1;
    } else {
        // Both limits lie outside the 0 to 255 range of 8-bit pixels, so no brightness in such an
        // image is filtered out.
        post.brightnessFilter.minBrightness = -1;
        post.brightnessFilter.maxBrightness = 256;
    }
    post.spatialFilter.enable = false;
    post.speckleFilter.enable = true;
    post.speckleFilter.speckleRange = 200;
    // The accuracy branch leaves the left-right threshold as it was, while density sets it to 4.
    if(accuracy) {
        config.setConfidenceThreshold(97).setMedianFilter(MedianFilter::OFF).setExtendedDisparity(true).setLeftRightCheck(true);
    } else {
        config.setConfidenceThreshold(20).setLeftRightCheckThreshold(4).setMedianFilter(MedianFilter::KERNEL_5X5).setExtendedDisparity(true).setLeftRightCheck(false);
    }
}

std::vector<std::uint8_t> readMesh(const std::filesystem::path& path) {
    // Binary mode stops the platform from translating line endings, and the stream buffer
    // iterators don't skip whitespace, so the bytes arrive unchanged. An empty file gives an empty
    // mesh.
    std::ifstream file(path, std::ios::binary);
    if(!file.is_open()) throw std::runtime_error(fmt::format("StereoDepth | Cannot open mesh at path: {}", path.string()));
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

}  // namespace

// The two platforms have separate preset values, so a device must be known before a preset can be
// chosen. Without one, the call throws and the config stays as it was.
void StereoDepth::setDefaultProfilePreset(PresetMode mode) {
    const auto device = getDevice();
    if(!device) throw std::runtime_error("Device is not set, cannot set default profile preset");
    switch(device->getPlatform()) {
        case Platform::QEL2:
            setQel2ProfilePreset(mode);
            return;
        case Platform::QEL4:
            setQel4ProfilePreset(mode);
            return;
        default:
            throw std::runtime_error(fmt::format("Unsupported platform: {}", device->getPlatformAsString()));
    }
}

// The four plain modes write their base preset and return. A composite mode calls this method once
// more with its base, then lays its own values on top. FACE, for example, takes the density
// values, then turns on extended disparity with 5 fractional bits and switches the median off.
void StereoDepth::setQel2ProfilePreset(PresetMode mode) {
    checkMode(mode);
    StereoDepthConfig& config = *initialConfig;
    switch(mode) {
        case Mode::FAST_ACCURACY:
        case Mode::ACCURACY:
            qel2Accuracy(config);
            return;
        case Mode::FAST_DENSITY:
        case Mode::DENSITY:
            qel2Density(config);
            return;
        default:
            break;
    }
    // The pointer is used without a test, so every valid mode that falls through the switch needs
    // a row in compositePreset. A new mode must get either a row there or a case above.
    const CompositePreset& preset = *compositePreset(mode);
    // Must come before the overrides, because the base writes some of the same fields and would
    // undo them.
    setQel2ProfilePreset(preset.base);
    config.setLeftRightCheck(true)
        .setExtendedDisparity(preset.extended)
        .setSubpixel(true)
        .setSubpixelFractionalBits(preset.fractionalBits)
        .setMedianFilter(preset.median);
    compositeFilters(config, preset);
    // Goes to the node's properties rather than the config, and happens for composite modes alone.
    // Choosing a plain mode afterwards leaves these resources in place.
    setPostProcessingHardwareResources(3, 3);
}

void StereoDepth::setQel4ProfilePreset(PresetMode mode) {
    checkMode(mode);
    // Edits initialConfig alone; the post-processing resources keep their values, unlike with the
    // composite QEL2 presets.
    qel4Preset(*initialConfig, qel4AccuracyGroup(mode));
}

void StereoDepth::loadMeshData(const std::vector<std::uint8_t>& leftMesh, const std::vector<std::uint8_t>& rightMesh) {
    // The properties hold one mesh size for both sides, so meshes of different length couldn't be
    // described. The check comes before either asset is stored.
    if(leftMesh.size() != rightMesh.size()) throw std::runtime_error("StereoDepth | left and right mesh sizes must match");
    auto& assets = getAssetManager();
    const auto leftAsset = assets.set("meshLeft", leftMesh, 64);
    const auto rightAsset = assets.set("meshRight", rightMesh, 64);
    // The properties carry the asset addresses and the size; the mesh bytes stay in the asset
    // manager.
    properties.mesh.meshLeftUri = leftAsset->getRelativeUri();
    properties.mesh.meshRightUri = rightAsset->getRelativeUri();
    properties.mesh.meshSize = static_cast<std::uint32_t>(rightAsset->getSize());
}

void StereoDepth::loadMeshFiles(const std::filesystem::path& leftPath, const std::filesystem::path& rightPath) {
    // Both files are read before anything is stored, so a missing right file leaves the node's
    // current meshes in place.
    auto leftMesh = readMesh(leftPath);
    auto rightMesh = readMesh(rightPath);
    loadMeshData(leftMesh, rightMesh);
}

}  // namespace node
}  // namespace zel
