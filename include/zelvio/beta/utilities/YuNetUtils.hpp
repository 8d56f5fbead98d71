// Prior anchors and decoding of the YuNet face detector: boxes, scores and five landmarks per face.
#pragma once

#include <array>
#include <cstdint>
#include <utility>
#include <vector>

namespace zel {
namespace beta {
namespace utilities {

class YuNetUtils {
   public:
    /// Parallel lists, best score first; boxes are normalised (centre x, centre y, width, height).
    struct YuNetDetections {
        std::vector<std::array<float, 4>> boxes;
        std::vector<float> scores;
        std::vector<std::vector<std::pair<float, float>>> keypoints;
    };

    /// Anchors (centre x, centre y, width, height, normalised) level by level, row by row.
    static std::vector<std::array<float, 4>> generateAnchors(std::uint32_t inputWidth, std::uint32_t inputHeight);
    static YuNetDetections computeYuNetDetections(const std::vector<float>& loc,
                                                  const std::vector<float>& conf,
                                                  const std::vector<float>& iou,
                                                  const std::vector<std::array<float, 4>>& anchors,
                                                  std::uint32_t inputWidth,
                                                  std::uint32_t inputHeight,
                                                  float confidenceThreshold,
                                                  float iouThreshold,
                                                  std::int32_t maxDetections);
};

}  // namespace utilities
}  // namespace beta
}  // namespace zel
