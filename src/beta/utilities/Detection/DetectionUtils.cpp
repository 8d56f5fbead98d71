// Greedy NMS over axis-aligned boxes and the assembly of ImgDetections from parallel lists.
#include "zelvio/beta/utilities/DetectionUtils.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

namespace zel {
namespace beta {
namespace utilities {

namespace {

using Box = std::array<double, 4>;

// Overlap as 1 - (1 - I / U): the distance is rounded to float first, as the scores are compared
// in float; no pixel is added to widths or heights.
float overlap(const Box& a, const Box& b) {
    // A box is (x, y, width, height). For (0, 0, 10, 10) and (5, 0, 10, 10) the areas add up to
    // 200 and the intersection is 5 * 10 = 50, so the overlap is 50 / 150 = 0.333.
    const double areaSum = a[2] * a[3] + b[2] * b[3];
    // Two boxes without area count as fully overlapping; this also keeps the division below from
    // being 0 / 0.
    if(areaSum <= std::numeric_limits<double>::epsilon()) return 1.0f;
    double intersection = 0.0;
    if(a[2] > 0 && a[3] > 0 && b[2] > 0 && b[3] > 0) {
        const double width = std::min(a[0] + a[2], b[0] + b[2]) - std::max(a[0], b[0]);
        const double height = std::min(a[1] + a[3], b[1] + b[3]) - std::max(a[1], b[1]);
        if(width > 0 && height > 0) intersection = width * height;
    }
    const auto distance = static_cast<float>(1.0 - intersection / (areaSum - intersection));
    return 1.0f - distance;
}

// The comparisons are negated so that NaN is refused along with values out of range. An eta of 1
// or more is accepted and leaves the threshold in nmsBoxes constant.
void checkNmsArguments(std::size_t boxCount, std::size_t scoreCount, float scoreThreshold, float nmsThreshold, float eta) {
    if(boxCount != scoreCount) {
        throw std::runtime_error(
            fmt::format("NMS boxes and scores must have the same length, got {} boxes and {} scores.", boxCount, scoreCount));
    }
    if(!(scoreThreshold >= 0.0f)) throw std::runtime_error("NMS score threshold must be non-negative.");
    if(!(nmsThreshold >= 0.0f)) throw std::runtime_error("NMS threshold must be non-negative.");
    if(!(eta > 0.0f)) throw std::runtime_error("NMS eta must be positive.");
}

// An empty list means that the value was not given. Any other length must equal the number of
// boxes, because createDetectionMessage indexes every list by box number. Scores are not optional.
void checkDetectionLists(std::size_t n,
                         std::size_t scores,
                         std::size_t labels,
                         std::size_t labelNames,
                         const std::vector<float>& angles,
                         std::size_t keypoints) {
    if(scores != n) throw std::runtime_error(fmt::format("Scores should have same length as bboxes, got {} scores and {} bounding boxes.", scores, n));
    if(labels != 0 && labels != n) {
        throw std::runtime_error(fmt::format("Labels should have same length as bboxes, got {} labels and {} bounding boxes.", labels, n));
    }
    if(labelNames != 0 && labelNames != n) {
        throw std::runtime_error(
            fmt::format("Label names should have same length as bboxes, got {} label names and {} bounding boxes.", labelNames, n));
    }
    if(!angles.empty()) {
        if(angles.size() != n) {
            throw std::runtime_error(fmt::format("Angles should have same length as bboxes, got {} angles and {} bounding boxes.", angles.size(), n));
        }
        for(const float angle : angles) {
            // Both limits are allowed, and NaN fails the comparison and is refused.
            if(!(angle >= -360.0f && angle <= 360.0f)) throw std::runtime_error(fmt::format("Angles should be between -360 and 360, got {}.", angle));
        }
    }
    if(keypoints != 0 && keypoints != n) {
        throw std::runtime_error(
            fmt::format("Keypoints should have same length as bboxes, got {} keypoints and {} bounding boxes.", keypoints, n));
    }
}

}  // namespace

// Visits the candidates from the highest score down and keeps one unless it overlaps a box already
// kept by more than the threshold. Returns indexes into boxes, best score first.
std::vector<std::int32_t> DetectionUtils::nmsBoxes(const std::vector<std::array<double, 4>>& boxes,
                                                   const std::vector<float>& scores,
                                                   float scoreThreshold,
                                                   float nmsThreshold,
                                                   std::int32_t topK,
                                                   float eta) {
    checkNmsArguments(boxes.size(), scores.size(), scoreThreshold, nmsThreshold, eta);

    std::vector<std::pair<float, std::int32_t>> candidates;
    for(std::size_t i = 0; i < scores.size(); ++i) {
        // A score equal to the threshold is dropped. NaN fails the test too, so the sort below
        // compares ordinary numbers only.
        if(scores[i] > scoreThreshold) candidates.emplace_back(scores[i], static_cast<std::int32_t>(i));
    }
    // Stable, so among equal scores the lower box index is visited first and can suppress the
    // later one.
    std::stable_sort(candidates.begin(), candidates.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    // Limits the candidates before suppression, so fewer than topK boxes may come back. Zero or a
    // negative value means no limit.
    if(topK > 0 && static_cast<std::size_t>(topK) < candidates.size()) candidates.resize(static_cast<std::size_t>(topK));

    std::vector<std::int32_t> kept;
    float threshold = nmsThreshold;
    for(const auto& candidate : candidates) {
        const Box& box = boxes[static_cast<std::size_t>(candidate.second)];
        const bool suppressed = std::any_of(kept.begin(), kept.end(), [&](std::int32_t k) {
            // Only kept boxes suppress others. If A overlaps B and B overlaps C, but A does not
            // overlap C, then B is dropped and C stays.
            return overlap(box, boxes[static_cast<std::size_t>(k)]) > threshold;
        });
        if(suppressed) continue;
        kept.push_back(candidate.second);
        // Each kept box tightens the threshold for the following ones until it is 0.5 or less.
        // With 0.8 and eta 0.9 it goes 0.72, 0.648, 0.583, 0.525, 0.472 and then stays.
        if(eta < 1.0f && threshold > 0.5f) threshold *= eta;
    }
    return kept;
}

// Entry i of each list that is given belongs to box i. The edges are the exception: the same list
// goes to every detection.
std::shared_ptr<ImgDetections> DetectionUtils::createDetectionMessage(const std::vector<std::array<float, 4>>& bboxes,
                                                                      const std::vector<float>& scores,
                                                                      const std::vector<float>& angles,
                                                                      const std::vector<std::uint32_t>& labels,
                                                                      const std::vector<std::string>& labelNames,
                                                                      const std::vector<std::vector<Keypoint>>& keypoints,
                                                                      const std::vector<Edge>& keypointEdges,
                                                                      const std::vector<std::uint8_t>& masks,
                                                                      std::uint64_t maskWidth,
                                                                      std::uint64_t maskHeight) {
    auto message = std::make_shared<ImgDetections>();
    // Set before the early return, so a message without boxes still carries its mask. In that case
    // the other lists are not checked.
    if(!masks.empty()) message->setSegmentationMask(masks, maskWidth, maskHeight);
    if(bboxes.empty()) return message;

    const std::size_t n = bboxes.size();
    checkDetectionLists(n, scores.size(), labels.size(), labelNames.size(), angles, keypoints.size());

    message->detections.reserve(n);
    for(std::size_t i = 0; i < n; ++i) {
        ImgDetection detection;
        const RotatedRect box(Point2f(bboxes[i][0], bboxes[i][1], true), Size2f(bboxes[i][2], bboxes[i][3], true), angles.empty() ? 0.0f : angles[i]);
        detection.setBoundingBox(box);
        detection.confidence = scores[i];
        // Label names are applied only together with labels, and edges below only together with
        // keypoints.
        if(!labels.empty()) {
            detection.label = labels[i];
            if(!labelNames.empty()) detection.labelName = labelNames[i];
        }
        if(!keypoints.empty()) {
            detection.setKeypoints(keypoints[i]);
            if(!keypointEdges.empty()) detection.setEdges(keypointEdges);
        }
        message->detections.push_back(std::move(detection));
    }
    return message;
}

void DetectionUtils::setTransformationAndBounds(ImgDetections& detections, const ImgTransformation& transformation) {
    detections.setTransformation(transformation);
    const auto [width, height] = transformation.getSize();
    // The transformation is already stored at this point; a size of zero just leaves the boxes as
    // they are.
    if(width == 0 || height == 0) return;
    for(auto& detection : detections.detections) {
        // Each box is read back and set again, this time together with the image's width and
        // height.
        detection.setBoundingBox(detection.getBoundingBox(), static_cast<unsigned int>(width), static_cast<unsigned int>(height));
    }
}

}  // namespace utilities
}  // namespace beta
}  // namespace zel
