// Pieces the face and palm detection runs share when they turn decoded lists into a message.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "zelvio/pipeline/datatype/ImgDetections.hpp"
#include "zelvio/pipeline/datatype/NNData.hpp"

namespace zel {
namespace beta {
namespace decoding {

/// `count` copies of the first label name, or nothing when there is none.
std::vector<std::string> firstLabelNames(const std::vector<std::string>& labelNames, std::size_t count);

/// Normalised landmark points as keypoints: (x, y, 0), confidence -1, label 0, no name.
std::vector<std::vector<Keypoint>> landmarkKeypoints(const std::vector<std::vector<std::pair<float, float>>>& points);

/// The message's transformation (with the boxes re-set against its size) and its sequence number and
/// timestamps, copied onto the result.
void finishDetections(ImgDetections& detections, const NNData& data);

/// The message of decoded faces of network output `data`: normalised boxes (centre x, centre y,
/// width, height), their scores and landmark points, each of label 0 named by the first label name,
/// finished as finishDetections does.
std::shared_ptr<ImgDetections> faceDetections(const std::vector<std::array<float, 4>>& boxes,
                                              const std::vector<float>& scores,
                                              const std::vector<std::vector<std::pair<float, float>>>& points,
                                              const std::vector<std::string>& labelNames,
                                              const NNData& data);

/// "{parser}: cannot reshape the {tensor} tensor of size {count} into shape ({rows}, {columns})."
/// when `values` is not rows x columns long.
void checkReshape(const char* parser, const std::string& tensor, std::size_t values, std::size_t rows, std::size_t columns);

}  // namespace decoding
}  // namespace beta
}  // namespace zel
