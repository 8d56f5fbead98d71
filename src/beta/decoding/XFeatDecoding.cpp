// The XFeat mono and stereo run steps.
#include "beta/decoding/XFeatDecoding.hpp"

#include <stdexcept>

namespace zel {
namespace beta {
namespace decoding {

using utilities::XFeatUtils;

XFeatScale startXFeatRun(const std::optional<std::pair<std::uint32_t, std::uint32_t>>& originalSize,
                         const std::string& feats,
                         const std::string& keypoints,
                         const std::string& heatmaps,
                         const std::pair<std::uint32_t, std::uint32_t>& inputSize) {
    if(!originalSize) throw std::runtime_error("Original image size must be specified!");
    if(feats.empty()) throw std::runtime_error("Output layer containing features must be specified!");
    if(keypoints.empty()) throw std::runtime_error("Output layer containing keypoints must be specified!");
    if(heatmaps.empty()) throw std::runtime_error("Output layer containing heatmaps must be specified!");
    // A zero input size would divide the scale factors and the descriptor sampling by zero.
    if(inputSize.first == 0 || inputSize.second == 0) throw std::runtime_error("Input image size must be greater than 0.");
    return {static_cast<double>(originalSize->first) / static_cast<double>(inputSize.first),
            static_cast<double>(originalSize->second) / static_cast<double>(inputSize.second)};
}

namespace {

template <typename Properties>
std::optional<XFeatUtils::XFeatResult> detect(NNData& data, const XFeatScale& scale, const Properties& properties, std::int32_t maxKeypoints) {
    const auto tensors = XFeatUtils::extractXFeatTensors(data, properties.outputLayerFeats, properties.outputLayerKeypoints, properties.outputLayerHeatmaps);
    auto result = XFeatUtils::detectAndCompute(
        tensors.feats, tensors.keypoints, tensors.heatmaps, scale.x, scale.y, properties.inputSize.first, properties.inputSize.second, maxKeypoints);
    // Candidates that all score 0 or less (a lone one in the top-left pixel scores -1) leave a result
    // without keypoints. It is a frame without keypoints: matching it would fail and stop the
    // pipeline, and keeping it as the reference would make every later frame fail the same way.
    if(result && result->positions.empty()) result.reset();
    return result;
}

}  // namespace

XFeatMonoDecoding::XFeatMonoDecoding(const XFeatMonoParserProperties& properties)
    : scale_(startXFeatRun(properties.originalSize,
                           properties.outputLayerFeats,
                           properties.outputLayerKeypoints,
                           properties.outputLayerHeatmaps,
                           properties.inputSize)) {}

XFeatMonoDecoding::Step XFeatMonoDecoding::decode(NNData& data, const XFeatMonoParserConfig& config, const XFeatMonoParserProperties& properties) {
    Step step;
    step.current = detect(data, scale_, properties, config.getMaxKeypoints());
    if(step.current && reference_) {
        step.message = XFeatUtils::createTrackedFeaturesMessage(XFeatUtils::matchResults(*reference_, *step.current, -1.0));
    } else {
        step.message = std::make_shared<TrackedFeatures>();
    }
    step.message->setBufferMetadataFrom(&data);
    return step;
}

XFeatStereoDecoding::XFeatStereoDecoding(const XFeatStereoParserProperties& properties)
    : scale_(startXFeatRun(properties.originalSize,
                           properties.outputLayerFeats,
                           properties.outputLayerKeypoints,
                           properties.outputLayerHeatmaps,
                           properties.inputSize)) {}

XFeatStereoDecoding::Step XFeatStereoDecoding::decode(NNData& reference,
                                                      NNData& target,
                                                      const XFeatStereoParserConfig& config,
                                                      const XFeatStereoParserProperties& properties) {
    // Both images are decoded before the outcome is decided, so a bad target tensor fails either way.
    const auto referenceResult = detect(reference, scale_, properties, config.getMaxKeypoints());
    const auto targetResult = detect(target, scale_, properties, config.getMaxKeypoints());
    Step step;
    if(!referenceResult) {
        step.outcome = Outcome::NoReferenceKeypoints;
        step.message = std::make_shared<TrackedFeatures>();
        step.message->setBufferMetadataFrom(&reference);
        return step;
    }
    if(!targetResult) {
        step.outcome = Outcome::NoTargetKeypoints;
        step.message = std::make_shared<TrackedFeatures>();
    } else {
        step.message = XFeatUtils::createTrackedFeaturesMessage(XFeatUtils::matchResults(*referenceResult, *targetResult, -1.0));
    }
    step.message->setBufferMetadataFrom(&target);
    step.message->setSequenceNum(reference.getSequenceNum());
    return step;
}

}  // namespace decoding
}  // namespace beta
}  // namespace zel
