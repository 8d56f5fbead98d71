// The RF-DETR run step.
#include "beta/decoding/RfDetrDecoding.hpp"

#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "beta/decoding/DetectionSupport.hpp"
#include "zelvio/beta/utilities/DetectionUtils.hpp"
#include "zelvio/beta/utilities/RFDETRUtils.hpp"

namespace zel {
namespace beta {
namespace decoding {

using utilities::ClassificationUtils;

// Turns the box, logit and optional mask tensors of one message into a detection message. The
// function keeps no state between calls: thresholds come from the config, and layer names, label
// names and input size from the properties, so a change in either takes effect on the next call.
// The tensors are read first, computeRfDetrDetections derives the detections and the mask from
// them, and the message is built from that result. finishDetections comes last, with the source
// message at hand.
RfDetrResult decodeRfDetr(const NNData& data, const RFDETRParserConfig& config, const RFDETRParserProperties& properties) {
    const auto names = properties.outputLayerNames.empty() ? data.getAllLayerNames() : properties.outputLayerNames;
    // Position alone gives a tensor its role: 0 is boxes, 1 is logits, 2 is masks. Checking the
    // count first keeps the indexing below inside the list, and a fourth name is refused instead
    // of being silently ignored.
    if(names.size() != 2 && names.size() != 3) {
        throw std::runtime_error(fmt::format("Expected 2 or 3 output layers (boxes, logits, optional masks), got {} layers.", names.size()));
    }
    const auto boxes = ClassificationUtils::getShapedTensorData(data, names[0]);
    const auto logits = ClassificationUtils::getShapedTensorData(data, names[1]);
    std::optional<ClassificationUtils::ShapedTensorData> masks;
    // With two names this stays without a value, which tells the decoder that the model has no
    // masks.
    if(names.size() == 3) masks = ClassificationUtils::getShapedTensorData(data, names[2]);
    auto decoded = utilities::RFDETRUtils::computeRfDetrDetections(boxes,
                                                                   logits,
                                                                   masks,
                                                                   config.getConfidenceThreshold(),
                                                                   config.getMaxDetections(),
                                                                   properties.labelNames,
                                                                   config.getMaskConfidence(),
                                                                   properties.inputSize);
    RfDetrResult result;
    result.ignoredInstances = decoded.ignoredInstances;
    result.detections = utilities::DetectionUtils::createDetectionMessage(decoded.boxes,
                                                                          decoded.scores,
                                                                          {},
                                                                          decoded.labels,
                                                                          decoded.labelNames,
                                                                          {},
                                                                          {},
                                                                          {},
                                                                          0,
                                                                          0);
    // The mask is the message's payload, as large as a message at the most: moved, not copied.
    if(!decoded.segmentationMask.empty()) {
        // Only the mask buffer is moved from; width and height are separate members and keep their
        // values.
        result.detections->setSegmentationMask(std::move(decoded.segmentationMask), decoded.maskWidth, decoded.maskHeight);
    }
    finishDetections(*result.detections, data);
    return result;
}

}  // namespace decoding
}  // namespace beta
}  // namespace zel
