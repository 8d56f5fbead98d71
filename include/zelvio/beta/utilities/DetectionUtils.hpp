// Greedy non-maximum suppression and the assembly of detection messages for the beta parsers.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "zelvio/pipeline/datatype/ImgDetections.hpp"
#include "zelvio/pipeline/datatype/ImgTransformation.hpp"
#include "zelvio/pipeline/datatype/Keypoint.hpp"

namespace zel {
namespace beta {
namespace utilities {

class DetectionUtils {
   public:
    /// Indexes of the kept boxes (top-left x, y, width, height), best score first. Throws
    /// std::runtime_error on mismatched lengths, a negative or NaN threshold or a non-positive eta.
    static std::vector<std::int32_t> nmsBoxes(const std::vector<std::array<double, 4>>& boxes,
                                              const std::vector<float>& scores,
                                              float scoreThreshold,
                                              float nmsThreshold,
                                              std::int32_t topK,
                                              float eta);

    /// A new message from parallel lists; boxes are normalised (centre x, centre y, width, height).
    /// Every list but `bboxes` and `scores` may be empty, meaning absent.
    static std::shared_ptr<ImgDetections> createDetectionMessage(const std::vector<std::array<float, 4>>& bboxes,
                                                                 const std::vector<float>& scores,
                                                                 const std::vector<float>& angles,
                                                                 const std::vector<std::uint32_t>& labels,
                                                                 const std::vector<std::string>& labelNames,
                                                                 const std::vector<std::vector<Keypoint>>& keypoints,
                                                                 const std::vector<Edge>& keypointEdges,
                                                                 const std::vector<std::uint8_t>& masks,
                                                                 std::uint64_t maskWidth,
                                                                 std::uint64_t maskHeight);

    /// Stores the transformation and re-sets every box against its image size (when it has one).
    static void setTransformationAndBounds(ImgDetections& detections, const ImgTransformation& transformation);
};

}  // namespace utilities
}  // namespace beta
}  // namespace zel
