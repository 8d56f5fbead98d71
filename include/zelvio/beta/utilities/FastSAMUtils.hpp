// FastSAM decoding: YOLO-style detections from three strides, instance masks from prototypes and
// per-cell coefficients, the everything / box / point prompts, and the merged label image.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zelvio/beta/utilities/ClassificationUtils.hpp"

namespace zel {
namespace beta {
namespace utilities {

class FastSAMUtils {
   public:
    using ShapedTensorData = ClassificationUtils::ShapedTensorData;
    /// x1, y1, x2, y2 (input pixels), score, class id, output index, anchor index, grid column, grid row.
    using DetectionRow = std::array<double, 10>;

    struct PromptConfig {
        /// "everything", "bbox" or "point".
        std::string prompt = "everything";
        /// (x, y) in input pixels; negative values count from the right or bottom edge.
        std::optional<std::pair<std::int32_t, std::int32_t>> points;
        /// 1 adds, 0 subtracts the masks under the point.
        std::optional<std::int32_t> pointLabel;
        /// x1, y1, x2, y2 in input pixels.
        std::optional<std::array<std::int32_t, 4>> boundingBox;
    };

    struct FastsamMaskResult {
        /// Instance index per pixel, 255 where no instance lies; height x width, row by row.
        std::vector<std::uint8_t> mask;
        std::uint64_t width = 0;
        std::uint64_t height = 0;
        /// Instances merged into `mask`.
        std::uint64_t numMasks = 0;
        /// Instances beyond the 255 indices a byte mask can tell from background, left out.
        std::uint64_t ignoredInstances = 0;
    };

    /// The largest number of instances one label image holds: index 255 means background.
    static constexpr std::uint64_t MaxInstances = 255;

    /// Detection outputs for strides 8, 16 and 32, each (1, numClasses + 5, H, W); at most 300 rows.
    static std::vector<DetectionRow> decodeFastsamOutput(const std::vector<ShapedTensorData>& outputs,
                                                         std::int64_t inputHeight,
                                                         std::int64_t inputWidth,
                                                         float confidenceThreshold,
                                                         float iouThreshold,
                                                         int numClasses);
    /// Greedy suppression with pixel-inclusive areas; kept indexes, best first.
    static std::vector<std::uint64_t> nms(const std::vector<std::array<float, 4>>& boxes, const std::vector<float>& scores, float iouThreshold);
    /// Snaps the rows to the image border, then returns the rows whose IoU with `box` exceeds `threshold`.
    static std::vector<std::uint64_t> bboxIou(const std::array<double, 4>& box,
                                              std::vector<DetectionRow>& rows,
                                              std::int64_t height,
                                              std::int64_t width,
                                              double threshold);
    static void adjustBboxesToImageBorder(std::vector<DetectionRow>& rows, std::int64_t height, std::int64_t width, std::int64_t threshold);

    static FastsamMaskResult computeFastsamMask(const std::vector<ShapedTensorData>& outputs,
                                                const std::vector<ShapedTensorData>& maskOutputs,
                                                const ShapedTensorData& prototypes,
                                                std::uint64_t numPrototypes,
                                                float confidenceThreshold,
                                                int numClasses,
                                                float iouThreshold,
                                                float maskConfidence,
                                                const PromptConfig& prompt);
    /// rows x numPrototypes coefficients read from the mask output and grid cell each row came from.
    static std::vector<float> buildMaskCoeffs(const std::vector<DetectionRow>& rows,
                                              const std::vector<ShapedTensorData>& maskOutputs,
                                              std::uint64_t numPrototypes);
    /// One binary mask per row at the output size, cropped to the row's box.
    static std::vector<std::uint8_t> processMasks(const std::vector<DetectionRow>& rows,
                                                  const std::vector<float>& coefficients,
                                                  const std::vector<float>& prototypes,
                                                  std::uint64_t numPrototypes,
                                                  std::uint64_t protoHeight,
                                                  std::uint64_t protoWidth,
                                                  std::uint64_t outputHeight,
                                                  std::uint64_t outputWidth,
                                                  float maskConfidence);
    /// The mask that best overlaps the box.
    static std::vector<std::uint8_t> boxPrompt(const std::vector<std::uint8_t>& masks,
                                               std::uint64_t count,
                                               std::uint64_t height,
                                               std::uint64_t width,
                                               const std::array<std::int32_t, 4>& box);
    /// The union of the masks under the point (label 1), or nothing (label 0).
    static std::vector<std::uint8_t> pointPrompt(const std::vector<std::uint8_t>& masks,
                                                 std::uint64_t count,
                                                 std::uint64_t height,
                                                 std::uint64_t width,
                                                 const std::pair<std::int32_t, std::int32_t>& point,
                                                 std::int32_t label);
    /// Label image of the first `MaxInstances` masks (later ones overwrite earlier); 255 elsewhere.
    static std::vector<std::uint8_t> mergeMasks(const std::vector<std::uint8_t>& masks, std::uint64_t count, std::uint64_t height, std::uint64_t width);
};

}  // namespace utilities
}  // namespace beta
}  // namespace zel
