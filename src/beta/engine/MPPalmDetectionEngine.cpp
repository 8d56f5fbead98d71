// Decoding step of the MPPalmDetectionParser.
#include "beta/engine/MPPalmDetectionEngine.hpp"

#include <fmt/format.h>

#include <stdexcept>

#include "zelvio/beta/utilities/ClassificationUtils.hpp"
#include "zelvio/beta/utilities/DetectionUtils.hpp"

namespace zel {
namespace beta {
namespace engine {

using utilities::ClassificationUtils;

std::shared_ptr<ImgDetections> MPPalmDetectionEngine::process(
    const Properties& properties, const Config& config, const std::shared_ptr<NNData>& input, std::string&, const DecodeContext&, RunState& state) {
    const auto names = input->getAllLayerNames();
    if(names.empty()) throw std::runtime_error("No valid output tensors found.");
    // The wider tensor holds the boxes (18 values per anchor), the narrower the scores.
    ClassificationUtils::ShapedTensorData boxes;
    ClassificationUtils::ShapedTensorData scores;
    std::uint64_t boxWidth = 0;
    std::uint64_t scoreWidth = 0;
    for(std::size_t i = 0; i < names.size(); ++i) {
        auto tensor = ClassificationUtils::getShapedTensorData(*input, names[i]);
        const std::uint64_t last = tensor.shape.empty() ? 0 : tensor.shape.back();
        if(i == 0) {
            boxes = tensor;
            scores = std::move(tensor);
            boxWidth = scoreWidth = last;
            continue;
        }
        if(last >= boxWidth) {
            boxWidth = last;
            boxes = tensor;
        }
        if(last < scoreWidth) {
            scoreWidth = last;
            scores = std::move(tensor);
        }
    }
    if(boxes.data.size() % 18 != 0) {
        throw std::runtime_error(
            fmt::format("MPPalmDetectionParser: cannot reshape the bboxes tensor of size {} into shape (-1, 18).", boxes.data.size()));
    }
    const std::int32_t scale = properties.scale;
    if(!state.valid || state.scale != scale) {
        state.anchors = utilities::MediaPipeUtils::generateHandtrackerAnchors(scale, scale);
        state.scale = scale;
    }
    const auto palms = utilities::MediaPipeUtils::computeMediaPipePalmDetections(
        boxes.data, scores.data, state.anchors, config.getConfidenceThreshold(), config.getIouThreshold(), config.getMaxDetections(), scale);
    state.valid = true;
    const std::size_t n = palms.boxes.size();
    const std::vector<std::uint32_t> labels(n, 0);
    std::vector<std::string> labelNames;
    if(!properties.labelNames.empty() && n > 0) labelNames.assign(n, properties.labelNames.front());
    auto result = utilities::DetectionUtils::createDetectionMessage(palms.boxes, palms.scores, palms.angles, labels, labelNames, {}, {}, {}, 0, 0);
    if(input->transformation) utilities::DetectionUtils::setTransformationAndBounds(*result, *input->transformation);
    result->setBufferMetadataFrom(input.get());
    return result;
}

std::string MPPalmDetectionEngine::created(const Result& result) {
    return fmt::format("MPPalmDetectionParser created message with {} detections", result.detections.size());
}

}  // namespace engine
}  // namespace beta
}  // namespace zel
