// SCRFD face detection: anchor grids, distance decoding, suppression and normalised results.
#pragma once

#include <array>
#include <cstdint>
#include <utility>
#include <vector>

namespace zel {
namespace beta {
namespace utilities {

class SCRFDUtils {
   public:
    /// (x, y) in input pixels.
    using AnchorCenter = std::array<float, 2>;

    /// Parallel lists, best score first, all normalised to 0..1.
    struct ScrfdDetections {
        /// Centre x, centre y, width, height.
        std::vector<std::array<float, 4>> boxes;
        std::vector<float> scores;
        /// Five (x, y) points per detection.
        std::vector<std::vector<std::pair<float, float>>> keypoints;
    };

    /// `numAnchors` copies of each cell's top-left corner, row by row; a count below 1 counts as 1.
    static std::vector<AnchorCenter> computeAnchorCenters(std::int64_t stride, std::uint32_t inputWidth, std::uint32_t inputHeight, std::int64_t numAnchors);
    /// (x1, y1, x2, y2) per centre from its four distances (left, top, right, bottom).
    static std::vector<std::array<float, 4>> distance2Bbox(const std::vector<AnchorCenter>& centers, const std::vector<float>& distances);
    /// Points per centre from `valuesPerCenter` distances, in the layout of the input.
    static std::vector<float> distance2Kps(const std::vector<AnchorCenter>& centers, const std::vector<float>& distances, std::uint64_t valuesPerCenter);
    /// Indexes of the kept (x1, y1, x2, y2, score) rows, best first, with pixel-inclusive areas.
    static std::vector<std::int64_t> nms(const std::vector<std::array<float, 5>>& detections, float iouThreshold);
    static ScrfdDetections computeScrfdDetections(const std::vector<std::vector<float>>& bboxDistances,
                                                  const std::vector<std::vector<float>>& scores,
                                                  const std::vector<std::vector<float>>& kpsDistances,
                                                  const std::vector<std::int64_t>& strides,
                                                  std::uint32_t inputWidth,
                                                  std::uint32_t inputHeight,
                                                  float confidenceThreshold,
                                                  float iouThreshold,
                                                  int maxDetections,
                                                  const std::vector<std::vector<AnchorCenter>>& anchorCenters);
};

}  // namespace utilities
}  // namespace beta
}  // namespace zel
