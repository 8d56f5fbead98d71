// Decoding of the RF-DETR detection transformer: ranked detections and, with masks, one index mask.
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

class RFDETRUtils {
   public:
    /// Parallel lists sorted by descending score; the mask holds per pixel the covering detection's
    /// index, 255 for none. `ignoredInstances` counts detections that found no mask index.
    struct RfDetrDetections {
        std::vector<std::array<float, 4>> boxes;
        std::vector<float> scores;
        std::vector<std::uint32_t> labels;
        std::vector<std::string> labelNames;
        std::vector<std::uint8_t> segmentationMask;
        std::uint64_t maskWidth = 0;
        std::uint64_t maskHeight = 0;
        std::uint64_t ignoredInstances = 0;
    };

    /// `inputSize` is (width, height) of the model input; required when `masks` is given.
    static RfDetrDetections computeRfDetrDetections(const ClassificationUtils::ShapedTensorData& boxes,
                                                    const ClassificationUtils::ShapedTensorData& logits,
                                                    const std::optional<ClassificationUtils::ShapedTensorData>& masks,
                                                    float confidenceThreshold,
                                                    std::int32_t maxDetections,
                                                    const std::vector<std::string>& labelNames,
                                                    float maskConfidence,
                                                    const std::optional<std::pair<std::uint32_t, std::uint32_t>>& inputSize);
};

}  // namespace utilities
}  // namespace beta
}  // namespace zel
