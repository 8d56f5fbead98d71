// Shared finishing steps of the beta detection runs.
#include "beta/decoding/DetectionSupport.hpp"

#include <stdexcept>

#include <fmt/format.h>

#include "zelvio/beta/utilities/DetectionUtils.hpp"

namespace zel {
namespace beta {
namespace decoding {

// Turns the decoded lists of a face or palm run into a finished detection message. Boxes, scores,
// labels, names and landmark rows are parallel lists matched by index, so each step here keeps
// their order and length. Finishing comes last, as it works on the boxes already in the message.
std::vector<std::string> firstLabelNames(const std::vector<std::string>& labelNames, std::size_t count) {
    if(labelNames.empty()) return {};
    return std::vector<std::string>(count, labelNames.front());
}

std::vector<std::vector<Keypoint>> landmarkKeypoints(const std::vector<std::vector<std::pair<float, float>>>& points) {
    std::vector<std::vector<Keypoint>> keypoints;
    keypoints.reserve(points.size());
    // A face without points still adds an empty row; skipping it would shift the later rows onto
    // the wrong boxes.
    for(const auto& face : points) {
        std::vector<Keypoint> row;
        row.reserve(face.size());
        for(const auto& [x, y] : face) {
            Keypoint keypoint;
            keypoint.imageCoordinates = Point3f(x, y, 0.0f);
            keypoint.confidence = -1.0f;
            keypoint.label = 0;
            row.push_back(std::move(keypoint));
        }
        keypoints.push_back(std::move(row));
    }
    return keypoints;
}

void finishDetections(ImgDetections& detections, const NNData& data) {
    // Without a transformation in the network output this step is skipped, and only the buffer
    // metadata is copied.
    if(data.transformation) utilities::DetectionUtils::setTransformationAndBounds(detections, *data.transformation);
    detections.setBufferMetadataFrom(&data);
}

std::shared_ptr<ImgDetections> faceDetections(const std::vector<std::array<float, 4>>& boxes,
                                              const std::vector<float>& scores,
                                              const std::vector<std::vector<std::pair<float, float>>>& points,
                                              const std::vector<std::string>& labelNames,
                                              const NNData& data) {
    // The number of boxes sets the length of the labels and names, so scores and points must have
    // one entry per box too. Two boxes with the names {"face", "other"} get labels {0, 0} and
    // names {"face", "face"}.
    const std::size_t count = boxes.size();
    auto message = utilities::DetectionUtils::createDetectionMessage(
        boxes, scores, {}, std::vector<std::uint32_t>(count, 0), firstLabelNames(labelNames, count), landmarkKeypoints(points), {}, {}, 0, 0);
    finishDetections(*message, data);
    return message;
}

void checkReshape(const char* parser, const std::string& tensor, std::size_t values, std::size_t rows, std::size_t columns) {
    // rows * columns cannot wrap: rows is a tensor's value count and columns at most 14.
    if(values != rows * columns) {
        throw std::runtime_error(fmt::format("{}: cannot reshape the {} tensor of size {} into shape ({}, {}).", parser, tensor, values, rows, columns));
    }
}

}  // namespace decoding
}  // namespace beta
}  // namespace zel
