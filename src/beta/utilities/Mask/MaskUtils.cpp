// Sigmoid, box crop and nearest-neighbour resize of instance masks, and the RF-DETR mask chain.
#include "zelvio/beta/utilities/MaskUtils.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

#include <fmt/format.h>

#include "beta/utilities/Mask/MaskPainting.hpp"
#include "zelvio/pipeline/datatype/MessagePayload.hpp"

namespace zel {
namespace beta {
namespace utilities {

namespace {

// height x width without wrapping: a shape whose product overflows can never match a list.
bool holdsShape(std::size_t count, std::uint64_t height, std::uint64_t width) {
    std::uint64_t product = 0;
    return !__builtin_mul_overflow(height, width, &product) && product == count;
}

void checkMaskShape(std::size_t count, std::uint64_t height, std::uint64_t width) {
    if(!holdsShape(count, height, width)) {
        throw std::runtime_error(fmt::format("Mask size {} does not match the mask shape ({}, {}).", count, height, width));
    }
}

// floor(index * scale) capped at limit - 1; the product is a non-negative finite double here but
// may exceed the integer range for huge targets, so it is capped before converting.
std::uint64_t sourceIndex(std::uint64_t index, double scale, std::uint64_t limit) {
    const double position = std::floor(static_cast<double>(index) * scale);
    const auto last = static_cast<double>(limit - 1);
    if(!(position < last)) return limit - 1;
    return static_cast<std::uint64_t>(position);
}

void checkTargetSize(std::uint64_t targetHeight, std::uint64_t targetWidth, std::uint64_t& targetCount) {
    // A mask is sent in one message, whose payload holds at most MaxMessagePayload bytes: a larger
    // target is refused before anything is allocated, so that a size from outside cannot fill memory.
    if(__builtin_mul_overflow(targetHeight, targetWidth, &targetCount) || targetCount > MaxMessagePayload) {
        throw std::runtime_error(fmt::format("Nearest-neighbor resize target ({}, {}) is too large.", targetHeight, targetWidth));
    }
}

// The nearest-neighbour mapping of a source size onto a non-empty target size, worked out once.
class NearestMap {
   public:
    NearestMap(std::uint64_t sourceHeight, std::uint64_t sourceWidth, std::uint64_t targetHeight, std::uint64_t targetWidth)
        : sourceHeight_(sourceHeight),
          scaleY_(1.0 / (static_cast<double>(targetHeight) / static_cast<double>(sourceHeight))),
          // The column table: the source column of a target column only grows along the row, so it
          // is kept as the first target column of each source column (one entry per source column
          // rather than eight bytes per target column, which for a wide target outgrew the target).
          firstColumn_(sourceWidth + 1, targetWidth) {
        const double scaleX = 1.0 / (static_cast<double>(targetWidth) / static_cast<double>(sourceWidth));
        for(std::uint64_t x = targetWidth; x-- > 0;) firstColumn_[sourceIndex(x, scaleX, sourceWidth)] = x;
        for(std::uint64_t c = sourceWidth; c-- > 0;) firstColumn_[c] = std::min(firstColumn_[c], firstColumn_[c + 1]);
    }

    std::uint64_t sourceRow(std::uint64_t targetRow) const {
        return sourceIndex(targetRow, scaleY_, sourceHeight_);
    }
    /// Target columns [firstColumn(c), firstColumn(c + 1)) take source column c.
    std::uint64_t firstColumn(std::uint64_t sourceColumn) const {
        return firstColumn_[sourceColumn];
    }

   private:
    std::uint64_t sourceHeight_;
    double scaleY_;
    std::vector<std::uint64_t> firstColumn_;
};

template <typename T>
std::vector<T> resizeNearestImpl(const std::vector<T>& source,
                                 std::uint64_t sourceHeight,
                                 std::uint64_t sourceWidth,
                                 std::uint64_t targetHeight,
                                 std::uint64_t targetWidth) {
    if(sourceHeight == 0 || sourceWidth == 0) throw std::runtime_error("Nearest-neighbor resize requires a non-empty source mask.");
    checkMaskShape(source.size(), sourceHeight, sourceWidth);
    if(targetHeight == 0 || targetWidth == 0) return {};
    std::uint64_t targetCount = 0;
    checkTargetSize(targetHeight, targetWidth, targetCount);
    const NearestMap map(sourceHeight, sourceWidth, targetHeight, targetWidth);

    // Each target row is formed once in `row` and appended: no pass to zero the target first, and an
    // enlarged row that repeats the one above it is appended again without being formed again.
    std::vector<T> target;
    target.reserve(targetCount);
    std::vector<T> row(targetWidth);
    std::uint64_t previousRow = sourceHeight;  // none yet
    for(std::uint64_t y = 0; y < targetHeight; ++y) {
        const std::uint64_t sourceRowIndex = map.sourceRow(y);
        if(sourceRowIndex != previousRow) {
            const T* sourceRow = source.data() + sourceRowIndex * sourceWidth;
            for(std::uint64_t c = 0; c < sourceWidth; ++c) {
                std::fill(row.begin() + static_cast<std::ptrdiff_t>(map.firstColumn(c)), row.begin() + static_cast<std::ptrdiff_t>(map.firstColumn(c + 1)), sourceRow[c]);
            }
            previousRow = sourceRowIndex;
        }
        target.insert(target.end(), row.begin(), row.end());
    }
    return target;
}

// The steps of an RF-DETR detection's mask before its resize: its 0/1 mask at logits resolution.
std::vector<std::uint8_t> binaryMaskRfdetr(span<const float> maskLogits,
                                           std::uint64_t logitsHeight,
                                           std::uint64_t logitsWidth,
                                           float maskThreshold,
                                           const std::array<float, 4>& box) {
    if(!holdsShape(maskLogits.size(), logitsHeight, logitsWidth)) {
        throw std::runtime_error(fmt::format(
            "RF-DETR mask logits size {} does not match the mask shape ({}, {}).", maskLogits.size(), logitsHeight, logitsWidth));
    }
    if(logitsHeight == 0 || logitsWidth == 0) throw std::runtime_error("RF-DETR mask logits should have a non-empty (H, W) shape.");

    const auto height = static_cast<double>(logitsHeight);
    const auto width = static_cast<double>(logitsWidth);
    const std::array<double, 4> scaledBox{box[0] * width, box[1] * height, box[2] * width, box[3] * height};

    std::vector<float> probabilities(maskLogits.size());
    std::transform(maskLogits.begin(), maskLogits.end(), probabilities.begin(), MaskUtils::sigmoid);
    MaskUtils::cropMask(probabilities, logitsHeight, logitsWidth, scaledBox);

    std::vector<std::uint8_t> binary(probabilities.size());
    std::transform(probabilities.begin(), probabilities.end(), binary.begin(), [&](float p) { return static_cast<std::uint8_t>(p > maskThreshold ? 1 : 0); });
    return binary;
}

}  // namespace

float MaskUtils::sigmoid(float x) {
    if(x >= 0.0f) return 1.0f / (1.0f + std::exp(-x));
    const float e = std::exp(x);
    return e / (1.0f + e);
}

void MaskUtils::cropMask(std::vector<float>& mask, std::uint64_t maskHeight, std::uint64_t maskWidth, const std::array<double, 4>& box) {
    checkMaskShape(mask.size(), maskHeight, maskWidth);
    const double left = box[0] - 0.5 * box[2];
    const double right = box[0] + 0.5 * box[2];
    const double top = box[1] - 0.5 * box[3];
    const double bottom = box[1] + 0.5 * box[3];
    for(std::uint64_t r = 0; r < maskHeight; ++r) {
        const auto row = static_cast<double>(r);
        const bool rowInside = top <= row && row < bottom;
        float* values = mask.data() + r * maskWidth;
        for(std::uint64_t c = 0; c < maskWidth; ++c) {
            const auto column = static_cast<double>(c);
            const bool inside = rowInside && left <= column && column < right;
            // Multiplied rather than set, so a non-finite value stays visible as NaN.
            if(!inside) values[c] *= 0.0f;
        }
    }
}

std::vector<std::uint8_t> MaskUtils::resizeNearest(const std::vector<std::uint8_t>& source,
                                                   std::uint64_t sourceHeight,
                                                   std::uint64_t sourceWidth,
                                                   std::uint64_t targetHeight,
                                                   std::uint64_t targetWidth) {
    return resizeNearestImpl(source, sourceHeight, sourceWidth, targetHeight, targetWidth);
}

std::vector<float> MaskUtils::resizeNearest(const std::vector<float>& source,
                                            std::uint64_t sourceHeight,
                                            std::uint64_t sourceWidth,
                                            std::uint64_t targetHeight,
                                            std::uint64_t targetWidth) {
    return resizeNearestImpl(source, sourceHeight, sourceWidth, targetHeight, targetWidth);
}

std::vector<std::uint8_t> MaskUtils::processSingleMaskRfdetr(span<const float> maskLogits,
                                                             std::uint64_t logitsHeight,
                                                             std::uint64_t logitsWidth,
                                                             float maskThreshold,
                                                             const std::array<float, 4>& box,
                                                             std::uint64_t outputHeight,
                                                             std::uint64_t outputWidth) {
    return resizeNearest(binaryMaskRfdetr(maskLogits, logitsHeight, logitsWidth, maskThreshold, box), logitsHeight, logitsWidth, outputHeight, outputWidth);
}

void paintSingleMaskRfdetr(span<const float> maskLogits,
                           std::uint64_t logitsHeight,
                           std::uint64_t logitsWidth,
                           float maskThreshold,
                           const std::array<float, 4>& box,
                           std::uint64_t outputHeight,
                           std::uint64_t outputWidth,
                           std::uint8_t index,
                           std::uint8_t background,
                           span<std::uint8_t> target) {
    const auto binary = binaryMaskRfdetr(maskLogits, logitsHeight, logitsWidth, maskThreshold, box);
    if(outputHeight == 0 || outputWidth == 0) return;
    std::uint64_t targetCount = 0;
    checkTargetSize(outputHeight, outputWidth, targetCount);
    if(target.size() != targetCount) checkMaskShape(target.size(), outputHeight, outputWidth);
    const NearestMap map(logitsHeight, logitsWidth, outputHeight, outputWidth);
    for(std::uint64_t y = 0; y < outputHeight; ++y) {
        const std::uint8_t* sourceRow = binary.data() + map.sourceRow(y) * logitsWidth;
        std::uint8_t* row = target.data() + y * outputWidth;
        for(std::uint64_t c = 0; c < logitsWidth; ++c) {
            if(sourceRow[c] == 0) continue;
            for(std::uint64_t x = map.firstColumn(c), end = map.firstColumn(c + 1); x < end; ++x) {
                if(row[x] == background) row[x] = index;
            }
        }
    }
}

}  // namespace utilities
}  // namespace beta
}  // namespace zel
