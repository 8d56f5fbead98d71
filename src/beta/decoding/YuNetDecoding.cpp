// The YuNet run step: input size, tensor resolution, count checks, the anchor cache and the message.
#include "beta/decoding/YuNetDecoding.hpp"

#include <stdexcept>

#include <fmt/format.h>

#include "beta/decoding/DetectionSupport.hpp"
#include "beta/utilities/AnchorCounts.hpp"
#include "zelvio/beta/utilities/ClassificationUtils.hpp"
#include "zelvio/beta/utilities/YuNetUtils.hpp"

namespace zel {
namespace beta {
namespace decoding {

using utilities::ClassificationUtils;
using utilities::YuNetUtils;

// Turns the loc, conf and iou tensors of one message into face detections. The constructor only
// copies the three configured tensor names; decode resolves them against the message's layers,
// checks the tensor lengths against each other, rebuilds the anchors when the input size changes
// and hands everything to YuNetUtils. The resolved names and the anchors are members that decode
// rewrites, so calls on one object must not overlap.
YuNetDecoding::YuNetDecoding(const YuNetParserProperties& properties)
    : loc_(properties.locOutputLayerName), conf_(properties.confOutputLayerName), iou_(properties.iouOutputLayerName) {}

std::string YuNetDecoding::resolveOutputLayerName(const std::vector<std::string>& layerNames, const std::string& name, const std::string& role) {
    if(!name.empty()) {
        for(const auto& layer : layerNames) {
            if(layer == name) return name;
        }
        // A configured name must match a layer exactly; there is no fallback to the prefix search
        // below.
        throw std::runtime_error(fmt::format("Layer {} not found in the model output.", name));
    }
    const std::string* found = nullptr;
    for(const auto& layer : layerNames) {
        // Only the start of the name counts: for the role "loc", both "loc" and "loc_0" are
        // candidates, and having both is an error rather than a choice. A layer name shorter than
        // the role simply compares unequal.
        if(layer.compare(0, role.size(), role) != 0) continue;
        if(found != nullptr) throw std::runtime_error(fmt::format("Multiple {} layer candidates found in the model output.", role));
        found = &layer;
    }
    if(found == nullptr) throw std::runtime_error(fmt::format("No {} layer candidates found in the model output.", role));
    return *found;
}

std::shared_ptr<ImgDetections> YuNetDecoding::decode(const NNData& data, const YuNetParserConfig& config, const YuNetParserProperties& properties) {
    if(!properties.inputSize) {
        throw std::runtime_error("YuNetParser: the input size is not set. Configure the parser from an NNArchive or with setInputSize().");
    }
    const auto [width, height] = *properties.inputSize;
    const auto layers = data.getAllLayerNames();
    // The result replaces the member, so from the second message on the name is not empty and must
    // match exactly.
    loc_ = resolveOutputLayerName(layers, loc_, "loc");
    conf_ = resolveOutputLayerName(layers, conf_, "conf");
    iou_ = resolveOutputLayerName(layers, iou_, "iou");
    const auto loc = ClassificationUtils::getFlattenedTensorData(data, loc_);
    const auto conf = ClassificationUtils::getFlattenedTensorData(data, conf_);
    const auto iou = ClassificationUtils::getFlattenedTensorData(data, iou_);
    // The iou length stands for the number of candidates: 100 iou values go with 1400 loc and 200
    // conf values.
    checkReshape("YuNetParser", loc_, loc.size(), iou.size(), 14);
    checkReshape("YuNetParser", conf_, conf.size(), iou.size(), 2);
    if(!cacheValid_ || cacheWidth_ != width || cacheHeight_ != height) {
        // Anchors the candidates cannot match are refused before they are made, so that a large
        // input size does not fill memory first.
        if(width != 0 && height != 0) {
            const std::uint64_t count = utilities::yuNetAnchorCount(width, height);
            if(count != iou.size()) throw utilities::yuNetAnchorMismatch(iou.size(), count, width, height);
        }
        anchors_ = YuNetUtils::generateAnchors(width, height);
        cacheWidth_ = width;
        cacheHeight_ = height;
        // Reached only when the anchors were built; if building throws, the previous size and
        // anchors still belong together.
        cacheValid_ = true;
        ++anchorBuilds_;
    }
    const auto decoded = YuNetUtils::computeYuNetDetections(
        loc, conf, iou, anchors_, width, height, config.getConfidenceThreshold(), config.getIouThreshold(), config.getMaxDetections());
    return faceDetections(decoded.boxes, decoded.scores, decoded.keypoints, properties.labelNames, data);
}

}  // namespace decoding
}  // namespace beta
}  // namespace zel
