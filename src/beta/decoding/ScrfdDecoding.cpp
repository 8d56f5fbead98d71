// The SCRFD run step: tensor names per stride, count checks, the anchor cache and the message.
#include "beta/decoding/ScrfdDecoding.hpp"

#include <algorithm>
#include <stdexcept>

#include <fmt/format.h>

#include "beta/decoding/DetectionSupport.hpp"
#include "beta/utilities/AnchorCounts.hpp"
#include "zelvio/beta/utilities/ClassificationUtils.hpp"

namespace zel {
namespace beta {
namespace decoding {

using utilities::ClassificationUtils;
using utilities::SCRFDUtils;

// Decodes face detections from score, box and keypoint tensors that come once per stride. The
// decoder keeps two things between messages: the list of layer names and the anchor grids. A
// decode first collects and checks the tensors of the strides, then brings the grids up to date
// through updateAnchors, and only then computes detections. Scores, boxes, points and grids are
// parallel lists in the order of featStrideFpn, so an index means the same stride in all of them.
ScrfdDecoding::ScrfdDecoding(std::vector<std::string> layerNames) : layerNames_(std::move(layerNames)) {}

namespace {

// Returns its own argument by reference. The callers pass a temporary string, so they must copy
// the result into a std::string in the same statement; a reference kept to it would dangle.
const std::string& requireLayer(const std::vector<std::string>& layerNames, const std::string& name) {
    if(std::find(layerNames.begin(), layerNames.end(), name) == layerNames.end()) {
        throw std::runtime_error(fmt::format("Layer {} not found in the model output.", name));
    }
    return name;
}

}  // namespace

// Reuses the grids while input size, strides and anchor count equal those of the last build, and
// otherwise rebuilds them for all strides. It needs one score list per stride, because scores is
// indexed by the position of the stride.
void ScrfdDecoding::updateAnchors(const SCRFDParserProperties& properties, const std::vector<std::vector<float>>& scores) {
    const auto [width, height] = properties.inputSize;
    const bool same = cacheValid_ && cacheWidth_ == width && cacheHeight_ == height && cacheStrides_ == properties.featStrideFpn
                      && cacheAnchors_ == properties.numAnchors;
    if(!same) {
        // A grid its scores cannot match is refused before it is built: a large input size, a
        // small stride or a large anchor count would otherwise fill memory with centres first.
        for(const std::int64_t stride : properties.featStrideFpn) {
            // Strides of zero or below are dealt with in a pass of their own, before a count is
            // worked out for any level.
            if(stride <= 0) SCRFDUtils::computeAnchorCenters(stride, width, height, properties.numAnchors);
        }
        for(std::size_t level = 0; level < properties.featStrideFpn.size(); ++level) {
            const std::int64_t stride = properties.featStrideFpn[level];
            const auto count = utilities::scrfdAnchorCount(stride, width, height, properties.numAnchors);
            if(!count) SCRFDUtils::computeAnchorCenters(stride, width, height, properties.numAnchors);  // refuses the size
            // One anchor belongs to one score: with 200 anchors expected for a stride and 100
            // scores delivered, the message is refused here.
            if(*count != scores[level].size()) throw utilities::scrfdAnchorMismatch(stride, scores[level].size(), *count, width, height);
        }
        anchors_.clear();
        anchors_.reserve(properties.featStrideFpn.size());
        for(const std::int64_t stride : properties.featStrideFpn) {
            anchors_.push_back(SCRFDUtils::computeAnchorCenters(stride, width, height, properties.numAnchors));
        }
        // Together these values are the cache key. Another input to computeAnchorCenters would
        // have to be stored here and compared above, or old grids would be used after it changed.
        cacheStrides_ = properties.featStrideFpn;
        cacheWidth_ = width;
        cacheHeight_ = height;
        cacheAnchors_ = properties.numAnchors;
        ++anchorBuilds_;
    }

}

std::shared_ptr<ImgDetections> ScrfdDecoding::decode(const NNData& data, const SCRFDParserConfig& config, const SCRFDParserProperties& properties) {
    // Names taken from a message stay for the life of this object, so later messages are looked up
    // against the same list.
    if(layerNames_.empty()) layerNames_ = data.getAllLayerNames();
    const auto& strides = properties.featStrideFpn;
    std::vector<std::vector<float>> scores, boxes, points;
    scores.reserve(strides.size());
    boxes.reserve(strides.size());
    points.reserve(strides.size());
    // A stride of 8 reads the layers score_8, bbox_8 and kps_8.
    for(const std::int64_t stride : strides) {
        const std::string scoreName = requireLayer(layerNames_, "score_" + std::to_string(stride));
        const std::string boxName = requireLayer(layerNames_, "bbox_" + std::to_string(stride));
        const std::string pointName = requireLayer(layerNames_, "kps_" + std::to_string(stride));
        auto strideScores = ClassificationUtils::getFlattenedTensorData(data, scoreName);
        auto strideBoxes = ClassificationUtils::getFlattenedTensorData(data, boxName);
        auto stridePoints = ClassificationUtils::getFlattenedTensorData(data, pointName);
        // The score count sets the expected sizes: 100 scores go with 400 box values and 1000
        // keypoint values, five points of two coordinates. Both checks read the sizes before the
        // vectors are moved away below.
        checkReshape("SCRFDParser", boxName, strideBoxes.size(), strideScores.size(), 4);
        checkReshape("SCRFDParser", pointName, stridePoints.size(), strideScores.size(), 10);
        scores.push_back(std::move(strideScores));
        boxes.push_back(std::move(strideBoxes));
        points.push_back(std::move(stridePoints));
    }
    updateAnchors(properties, scores);
    const auto [width, height] = properties.inputSize;
    const auto decoded = SCRFDUtils::computeScrfdDetections(boxes,
                                                            scores,
                                                            points,
                                                            strides,
                                                            width,
                                                            height,
                                                            config.getConfidenceThreshold(),
                                                            config.getIouThreshold(),
                                                            config.getMaxDetections(),
                                                            anchors_);
    auto message = faceDetections(decoded.boxes, decoded.scores, decoded.keypoints, properties.labelNames, data);
    // Valid only once a message came through: a failing decode builds the grids again next time.
    cacheValid_ = true;
    return message;
}

}  // namespace decoding
}  // namespace beta
}  // namespace zel
