// Painting an RF-DETR detection's mask into a shared index mask without making the mask itself.
#pragma once

#include <array>
#include <cstdint>

#include "zelvio/utility/span.hpp"

namespace zel {
namespace beta {
namespace utilities {

/// Where MaskUtils::processSingleMaskRfdetr with the same arguments gives 1, and `target` (an
/// outputHeight x outputWidth mask, row-major) still holds `background`, sets `index`. The same
/// checks and errors; the detection's mask is resized straight into `target`, so the work takes
/// the logits' size rather than another mask of the output's size.
void paintSingleMaskRfdetr(span<const float> maskLogits,
                           std::uint64_t logitsHeight,
                           std::uint64_t logitsWidth,
                           float maskThreshold,
                           const std::array<float, 4>& box,
                           std::uint64_t outputHeight,
                           std::uint64_t outputWidth,
                           std::uint8_t index,
                           std::uint8_t background,
                           span<std::uint8_t> target);

}  // namespace utilities
}  // namespace beta
}  // namespace zel
