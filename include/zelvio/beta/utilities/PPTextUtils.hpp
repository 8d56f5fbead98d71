// Text detection: rotated text boxes from the probability map of a differentiable-binarisation model.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace zel {
namespace beta {
namespace utilities {

class PPTextUtils {
   public:
    /// Parallel lists, one entry per detected text box.
    struct PPTextDetections {
        /// Centre x, centre y, enlarged width and height, normalised to the map and clamped to 0..1.
        std::vector<std::array<float, 4>> boxes;
        /// Rotation of the box's top edge in whole degrees.
        std::vector<float> angles;
        /// Mean probability inside the box.
        std::vector<float> scores;
    };

    /// `shape` is (1, 1, H, W) or (1, H, W, 1); `predictions` holds H x W values row by row.
    static PPTextDetections parsePaddleDetectionOutputs(const std::vector<float>& predictions,
                                                        const std::vector<std::uint64_t>& shape,
                                                        float maskThreshold,
                                                        float confidenceThreshold,
                                                        std::int32_t maxDetections);

    /// Pairwise sum in blocks of eight, as numpy's float32 sum adds its values.
    static float pairwiseSum(const float* values, std::size_t count);
};

}  // namespace utilities
}  // namespace beta
}  // namespace zel
