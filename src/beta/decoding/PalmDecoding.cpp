// The palm detection run step: tensor roles, the reshape check, the anchor cache and the message.
#include "beta/decoding/PalmDecoding.hpp"

#include <stdexcept>

#include <fmt/format.h>

#include "beta/decoding/DetectionSupport.hpp"
#include "beta/utilities/AnchorCounts.hpp"
#include "zelvio/beta/utilities/ClassificationUtils.hpp"
#include "zelvio/beta/utilities/DetectionUtils.hpp"

namespace zel {
namespace beta {
namespace decoding {

using utilities::ClassificationUtils;
using utilities::MediaPipeUtils;

std::shared_ptr<ImgDetections> PalmDecoding::decode(const NNData& data,
                                                    const MPPalmDetectionParserConfig& config,
                                                    std::int32_t scale,
                                                    const std::vector<std::string>& labelNames) {
    const auto names = data.getAllLayerNames();
    if(names.empty()) throw std::runtime_error("No valid output tensors found.");
    // The regressions are the widest tensor, the scores the narrowest; the first tensor starts as both.
    ClassificationUtils::ShapedTensorData boxes, scores;
    std::uint64_t boxWidth = 0, scoreWidth = 0;
    for(std::size_t i = 0; i < names.size(); ++i) {
        auto tensor = ClassificationUtils::getShapedTensorData(data, names[i]);
        const std::uint64_t last = tensor.shape.empty() ? 0 : tensor.shape.back();
        const bool isBoxes = i == 0 || last >= boxWidth;
        const bool isScores = i == 0 || last < scoreWidth;
        if(isBoxes && isScores) {
            boxes = tensor;
        } else if(isBoxes) {
            boxes = std::move(tensor);
        }
        if(isBoxes) boxWidth = last;
        if(isScores) {
            scoreWidth = last;
            scores = std::move(tensor);
        }
    }
    if(boxes.data.size() % 18 != 0) {
        throw std::runtime_error(fmt::format("MPPalmDetectionParser: cannot reshape the bboxes tensor of size {} into shape (-1, 18).", boxes.data.size()));
    }
    // Anchors that cannot match the scores are not made: a scale near the int range asked for
    // billions of them before the mismatch came to light. Without them the decoding ends as with
    // them: no palm gives an empty message, a palm the scale error.
    const bool anchorsMatch = utilities::palmAnchorCount(scale) == scores.data.size();
    if(anchorsMatch && (!cacheValid_ || cacheScale_ != scale)) {
        anchors_ = MediaPipeUtils::generateHandtrackerAnchors(scale, scale);
        cacheScale_ = scale;
        cacheValid_ = true;
        ++anchorBuilds_;
    }
    static const std::vector<MediaPipeUtils::Anchor> none;
    const auto palms = MediaPipeUtils::computeMediaPipePalmDetections(
        boxes.data, scores.data, anchorsMatch ? anchors_ : none, config.getConfidenceThreshold(), config.getIouThreshold(), config.getMaxDetections(), scale);
    const std::size_t count = palms.boxes.size();
    auto message = utilities::DetectionUtils::createDetectionMessage(palms.boxes,
                                                                     palms.scores,
                                                                     palms.angles,
                                                                     std::vector<std::uint32_t>(count, 0),
                                                                     firstLabelNames(labelNames, count),
                                                                     {},
                                                                     {},
                                                                     {},
                                                                     0,
                                                                     0);
    finishDetections(*message, data);
    return message;
}

}  // namespace decoding
}  // namespace beta
}  // namespace zel
