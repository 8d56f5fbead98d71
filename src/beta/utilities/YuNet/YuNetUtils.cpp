// YuNet prior anchors and the decoding of its box, landmark, score and IoU outputs.
#include "zelvio/beta/utilities/YuNetUtils.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include <fmt/format.h>

#include "beta/utilities/AnchorCounts.hpp"
#include "zelvio/beta/utilities/DetectionUtils.hpp"

namespace zel {
namespace beta {
namespace utilities {

namespace {

// Turns the raw tensors of a YuNet face network into normalized boxes, scores and landmarks.
// Anchors are derived from the input size alone and listed level by level, then by row, column and
// size; decoding pairs candidate i with anchor i, so that order is part of the contract. A caller
// generates the anchors for one input size and hands them to the decoder with the same size.
// Candidates are filtered by score, decoded, thinned by non-maximum suppression and only then
// clamped to the unit range.
constexpr std::size_t LocValues = 14;
constexpr std::size_t ConfValues = 2;
// Four box values and five x, y pairs fill the 14 loc values; the last landmark reads d[12] and
// d[13].
constexpr std::size_t Landmarks = 5;

// One grid of the pyramid: a cell is stride pixels wide and high, and carries one square anchor
// per entry of sizes, also in pixels.
struct Level {
    std::uint32_t stride;
    std::vector<double> sizes;
};

// Built once and shared by counting and generation, so both see the same levels. Reordering levels
// or sizes would pair candidates with the wrong anchors.
const std::array<Level, 4>& levels() {
    static const std::array<Level, 4> table{{{8, {10, 16, 24}}, {16, {32, 48}}, {32, {64, 96}}, {64, {128, 192, 256}}}};
    return table;
}

// Truncation toward zero into a signed 32-bit pixel; NaN and values outside the range become the
// smallest integer (what the hardware conversion yields), spelled out since a plain cast is undefined there.
std::int32_t truncateToPixel(float value) {
    constexpr float lowest = -2147483648.0f;  // exactly representable
    constexpr float beyond = 2147483648.0f;
    // The negated test also catches NaN, for which both comparisons are false. In float, lowest -
    // 1.0f rounds back to lowest, so -2^31 itself returns here, with the same result as the cast.
    if(!(value > lowest - 1.0f && value < beyond)) return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(value);
}

float clampUnit(float value) {
    return std::clamp(value, 0.0f, 1.0f);
}

// Must pass before decoding, which indexes without bounds checks. Two candidates need 28 loc
// values, 4 conf values and 2 anchors.
void checkInputs(std::size_t locCount, std::size_t confCount, std::size_t n, std::size_t anchorCount, std::uint32_t width, std::uint32_t height) {
    if(locCount != LocValues * n) throw std::runtime_error(fmt::format("Expected {} loc values for {} candidates, got {}.", LocValues * n, n, locCount));
    if(confCount != ConfValues * n) throw std::runtime_error(fmt::format("Expected {} conf values for {} candidates, got {}.", ConfValues * n, n, confCount));
    if(anchorCount != n) throw yuNetAnchorMismatch(n, anchorCount, width, height);
}

}  // namespace

// Returns the error instead of throwing it, so the throw stays visible at the call site.
std::runtime_error yuNetAnchorMismatch(std::uint64_t candidates, std::uint64_t anchors, std::uint32_t inputWidth, std::uint32_t inputHeight) {
    return std::runtime_error(fmt::format("Got {} candidates but {} anchors; the tensor sizes must match the anchor count derived from the input size ({}, {}).",
                                          candidates,
                                          anchors,
                                          inputWidth,
                                          inputHeight));
}

// For 320 x 320 the grids are 40, 20, 10 and 5 cells a side: 4800 + 800 + 200 + 75 = 5875 anchors.
// A zero side gives 0 rather than an error.
std::uint64_t yuNetAnchorCount(std::uint32_t inputWidth, std::uint32_t inputHeight) {
    // At most about 2^59 anchors for the largest input, so the sum cannot wrap.
    std::uint64_t count = 0;
    for(const auto& level : levels()) {
        // Widened before the addition, or the largest 32-bit side would wrap to 0. The extra pixel
        // lets a side of 319 still give 40 cells at stride 8, while 318 gives 39.
        const std::uint64_t rows = (std::uint64_t{inputHeight} + 1) / level.stride;
        const std::uint64_t columns = (std::uint64_t{inputWidth} + 1) / level.stride;
        count += rows * columns * level.sizes.size();
    }
    return count;
}

std::vector<std::array<float, 4>> YuNetUtils::generateAnchors(std::uint32_t inputWidth, std::uint32_t inputHeight) {
    // Without this a zero side would quietly give an empty list, since (0 + 1) / 8 is 0.
    if(inputWidth == 0 || inputHeight == 0) throw std::runtime_error("Input size must be greater than 0.");
    const auto width = static_cast<double>(inputWidth);
    const auto height = static_cast<double>(inputHeight);
    std::vector<std::array<float, 4>> anchors;
    anchors.reserve(yuNetAnchorCount(inputWidth, inputHeight));
    for(const auto& level : levels()) {
        // Same rounding as in yuNetAnchorCount; change both together, or the expected count and
        // the list drift apart.
        const std::uint64_t rows = (std::uint64_t{inputHeight} + 1) / level.stride;
        const std::uint64_t columns = (std::uint64_t{inputWidth} + 1) / level.stride;
        for(std::uint64_t row = 0; row < rows; ++row) {
            for(std::uint64_t column = 0; column < columns; ++column) {
                // The half cell puts the anchor at the cell centre: column 0 at stride 8 and width
                // 320 gives 4 / 320 = 0.0125.
                const double cx = level.stride * (static_cast<double>(column) + 0.5) / width;
                const double cy = level.stride * (static_cast<double>(row) + 0.5) / height;
                for(const double size : level.sizes) {
                    anchors.push_back({static_cast<float>(cx), static_cast<float>(cy), static_cast<float>(size / width), static_cast<float>(size / height)});
                }
            }
        }
    }
    return anchors;
}

YuNetUtils::YuNetDetections YuNetUtils::computeYuNetDetections(const std::vector<float>& loc,
                                                               const std::vector<float>& conf,
                                                               const std::vector<float>& iou,
                                                               const std::vector<std::array<float, 4>>& anchors,
                                                               std::uint32_t inputWidth,
                                                               std::uint32_t inputHeight,
                                                               float confidenceThreshold,
                                                               float iouThreshold,
                                                               std::int32_t maxDetections) {
    const std::size_t n = iou.size();
    checkInputs(loc.size(), conf.size(), n, anchors.size(), inputWidth, inputHeight);

    const auto width = static_cast<float>(inputWidth);
    const auto height = static_cast<float>(inputHeight);
    std::vector<float> scores;
    std::vector<std::array<double, 4>> boxes;
    std::vector<std::vector<std::pair<float, float>>> landmarks;
    for(std::size_t i = 0; i < n; ++i) {
        // Only the IoU is clamped, and only the second value of the conf pair counts. An IoU of
        // 1.2 with a confidence of 0.64 scores sqrt(1 * 0.64) = 0.8.
        const float p = std::clamp(iou[i], 0.0f, 1.0f) * conf[ConfValues * i + 1];
        // Drops negative products and NaN before the square root.
        if(!(p >= 0.0f)) continue;
        const float score = std::sqrt(p);
        if(!(score > confidenceThreshold)) continue;

        const float* d = loc.data() + LocValues * i;
        const auto& anchor = anchors[i];
        // The offset is in tenths of the anchor size: d[0] = 2 with anchor width 0.03125, centre
        // 0.0125 and input width 320 gives (0.00625 + 0.0125) * 320 = 6 pixels.
        const float cx = (d[0] * 0.1f * anchor[2] + anchor[0]) * width;
        const float cy = (d[1] * 0.1f * anchor[3] + anchor[1]) * height;
        // The exponential keeps sizes from going negative; d[2] = 0 leaves the anchor's own width.
        const float w = anchor[2] * std::exp(0.2f * d[2]) * width;
        const float h = anchor[3] * std::exp(0.2f * d[3]) * height;
        // Top-left corner and size: centre 6 and width 10 at input width 320 give x = 1 / 320.
        const std::array<float, 4> box{(cx - 0.5f * w) / width, (cy - 0.5f * h) / height, w / width, h / height};

        std::vector<std::pair<float, float>> points;
        points.reserve(Landmarks);
        for(std::size_t j = 0; j < Landmarks; ++j) {
            const float x = (d[4 + 2 * j] * 0.1f * anchor[2] + anchor[0]) * width;
            const float y = (d[5 + 2 * j] * 0.1f * anchor[3] + anchor[1]) * height;
            // Landmarks snap to whole pixels before normalizing, so 6.9 becomes 6 / 320; the box
            // keeps its fraction.
            points.emplace_back(static_cast<float>(truncateToPixel(x)) / width, static_cast<float>(truncateToPixel(y)) / height);
        }
        // The three lists grow together, so one index addresses the same candidate in each. The
        // indices in kept refer to these filtered lists, not to the input tensors.
        scores.push_back(score);
        boxes.push_back({box[0], box[1], box[2], box[3]});
        landmarks.push_back(std::move(points));
    }

    const auto kept = DetectionUtils::nmsBoxes(boxes, scores, confidenceThreshold, iouThreshold, maxDetections, 1.0f);
    YuNetDetections result;
    result.boxes.reserve(kept.size());
    result.scores.reserve(kept.size());
    result.keypoints.reserve(kept.size());
    for(const auto index : kept) {
        const auto& b = boxes[static_cast<std::size_t>(index)];
        const auto x = static_cast<float>(b[0]);
        const auto y = static_cast<float>(b[1]);
        const auto w = static_cast<float>(b[2]);
        const auto h = static_cast<float>(b[3]);
        // Goes back from corner to centre form. Each value is clamped by itself, so limiting the
        // centre does not shrink the size.
        result.boxes.push_back({clampUnit(x + 0.5f * w), clampUnit(y + 0.5f * h), clampUnit(w), clampUnit(h)});
        result.scores.push_back(scores[static_cast<std::size_t>(index)]);
        auto points = landmarks[static_cast<std::size_t>(index)];
        // A coordinate that truncateToPixel mapped to the smallest integer is hugely negative here
        // and ends at 0.
        for(auto& point : points) point = {clampUnit(point.first), clampUnit(point.second)};
        result.keypoints.push_back(std::move(points));
    }
    return result;
}

}  // namespace utilities
}  // namespace beta
}  // namespace zel
