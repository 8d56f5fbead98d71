// SSD anchors and the decoding of the palm detector's scores and regressions into rotated boxes.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace zel {
namespace beta {
namespace utilities {

class MediaPipeUtils {
   public:
    struct SSDAnchorOptions {
        /// Not read by the generation, which follows `strides`.
        std::int32_t layerCount = 0;
        double minScale = 0.0;
        double maxScale = 0.0;
        std::int32_t inputHeight = 0;
        std::int32_t inputWidth = 0;
        /// Offset of the anchor centre within its cell, in cells.
        double anchorOffsetX = 0.5;
        double anchorOffsetY = 0.5;
        std::vector<std::int32_t> strides;
        std::vector<double> aspectRatios;
        /// Layer 0 gets three fixed anchor shapes instead of the aspect ratios.
        bool reduceLowestLayer = false;
        /// When above 0, one extra anchor per layer with this aspect ratio and an interpolated scale.
        double interpolatedAspectRatio = 1.0;
        /// Every anchor is 1 x 1.
        bool fixedAnchorSize = false;
    };

    /// x centre, y centre, width, height, all relative to the input.
    using Anchor = std::array<double, 4>;

    /// Parallel lists, one entry per palm in suppression order.
    struct PalmDetections {
        /// Centre x, centre y, width, height of the rotated rectangle, normalised and clamped to 0..1.
        std::vector<std::array<float, 4>> boxes;
        std::vector<float> scores;
        /// Rotation in whole degrees.
        std::vector<float> angles;
    };

    /// Throws std::runtime_error on a stride that is not positive.
    static std::vector<Anchor> generateAnchors(const SSDAnchorOptions& options);
    /// The palm detector's anchors for a square input of the given size.
    static std::vector<Anchor> generateHandtrackerAnchors(std::int32_t inputWidth, std::int32_t inputHeight);
    /// `regressions` holds 18 values per anchor (box, then seven keypoints); `scores` are raw logits.
    static PalmDetections computeMediaPipePalmDetections(const std::vector<float>& regressions,
                                                         const std::vector<float>& scores,
                                                         const std::vector<Anchor>& anchors,
                                                         float confidenceThreshold,
                                                         float iouThreshold,
                                                         int maxDetections,
                                                         int scale);
};

}  // namespace utilities
}  // namespace beta
}  // namespace zel
