// Instance-mask helpers of the segmentation decoders: sigmoid, box crop, nearest-neighbour resize.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "zelvio/utility/span.hpp"

namespace zel {
namespace beta {
namespace utilities {

class MaskUtils {
   public:
    /// 1 / (1 + exp(-x)) written so that neither branch overflows.
    static float sigmoid(float x);
    /// Zeroes every value outside the box (centre x, centre y, width, height in mask pixels).
    static void cropMask(std::vector<float>& mask, std::uint64_t maskHeight, std::uint64_t maskWidth, const std::array<double, 4>& box);
    /// Throws std::runtime_error for a target of more values than one message carries bytes
    /// (MaxMessagePayload): a mask is sent in one message.
    static std::vector<std::uint8_t> resizeNearest(const std::vector<std::uint8_t>& source,
                                                   std::uint64_t sourceHeight,
                                                   std::uint64_t sourceWidth,
                                                   std::uint64_t targetHeight,
                                                   std::uint64_t targetWidth);
    static std::vector<float> resizeNearest(const std::vector<float>& source,
                                            std::uint64_t sourceHeight,
                                            std::uint64_t sourceWidth,
                                            std::uint64_t targetHeight,
                                            std::uint64_t targetWidth);
    /// Sigmoid, crop to the normalised box, threshold (strictly above) and resize to the output size.
    static std::vector<std::uint8_t> processSingleMaskRfdetr(span<const float> maskLogits,
                                                             std::uint64_t logitsHeight,
                                                             std::uint64_t logitsWidth,
                                                             float maskThreshold,
                                                             const std::array<float, 4>& box,
                                                             std::uint64_t outputHeight,
                                                             std::uint64_t outputWidth);
};

}  // namespace utilities
}  // namespace beta
}  // namespace zel
