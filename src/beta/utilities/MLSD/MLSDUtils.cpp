// Index sorts with NaN placed last, top-k selection, and M-LSD segment decoding.
#include "zelvio/beta/utilities/MLSDUtils.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <stdexcept>

#include <fmt/format.h>

#include "zelvio/utility/Logging.hpp"

namespace zel {
namespace beta {
namespace utilities {

namespace {

// A strict weak order with every NaN after every number (NaNs equal among themselves).
bool before(float a, float b) {
    // A plain `<` is false for any comparison with NaN, which would make NaN equivalent to every
    // number and break the ordering std::sort and std::nth_element require.
    return a < b || (std::isnan(b) && !std::isnan(a));
}

}  // namespace

// Sorts positions rather than values. std::sort is not stable, so the order among equal values is
// unspecified.
std::vector<std::int64_t> MLSDUtils::argsortAscending(const std::vector<float>& values) {
    std::vector<std::int64_t> order(values.size());
    std::iota(order.begin(), order.end(), std::int64_t{0});
    std::sort(order.begin(), order.end(), [&](std::int64_t a, std::int64_t b) {
        return before(values[static_cast<std::size_t>(a)], values[static_cast<std::size_t>(b)]);
    });
    return order;
}

std::vector<std::int64_t> MLSDUtils::argsortDescending(const std::vector<float>& values) {
    std::vector<float> negated(values.size());
    // Negating reverses the numbers but leaves NaN as NaN, so NaN comes last in descending order
    // as well.
    std::transform(values.begin(), values.end(), negated.begin(), [](float v) { return -v; });
    return argsortAscending(negated);
}

// Returns at most k indices into `scores`, best first. NaN scores are selected ahead of numbers
// yet placed at the end of the result, because selection and final sort rank them differently.
std::vector<std::int64_t> MLSDUtils::topKIndicesByScore(const std::vector<float>& scores, std::int32_t k) {
    if(k <= 0) throw std::runtime_error("topk_n must be a positive integer.");
    if(scores.empty()) throw std::runtime_error("Expected a non-empty heat tensor.");
    // Both checks above ensure m is at least 1, so m - 1 below cannot wrap.
    const std::size_t m = std::min(scores.size(), static_cast<std::size_t>(k));
    std::vector<std::int64_t> indices(scores.size());
    std::iota(indices.begin(), indices.end(), std::int64_t{0});
    // Only the m best are sorted: select them first (NaN ranks above every number).
    const auto score = [&](std::int64_t i) { return scores[static_cast<std::size_t>(i)]; };
    // The swapped arguments turn the ascending order into a descending one. Afterwards the first m
    // indices are the best m, in no particular order.
    std::nth_element(indices.begin(), indices.begin() + static_cast<std::ptrdiff_t>(m - 1), indices.end(),
                     [&](std::int64_t a, std::int64_t b) { return before(score(b), score(a)); });
    std::vector<float> best(m);
    for(std::size_t i = 0; i < m; ++i) best[i] = score(indices[i]);
    std::vector<std::int64_t> result;
    result.reserve(m);
    // The sort yields positions within `best`, which must be mapped back through `indices`. For
    // scores {0.2, 0.9, 0.5} and k = 2, the selection may leave {2, 1}; `best` is then {0.5, 0.9},
    // its order {1, 0}, and the result {1, 2}.
    for(std::int64_t position : argsortDescending(best)) result.push_back(indices[static_cast<std::size_t>(position)]);
    return result;
}

// Takes the strongest heat cells as candidates, reads each one's endpoint displacements from the
// first batch entry of `tpMap`, and keeps segments that are both confident and long enough. Lines
// come out in descending score order.
MLSDUtils::MlsdLines MLSDUtils::computeMlsdLines(const std::vector<float>& tpMap,
                                                 const std::vector<std::uint64_t>& tpMapShape,
                                                 const std::vector<float>& heat,
                                                 std::int32_t topK,
                                                 float scoreThreshold,
                                                 float distanceThreshold,
                                                 std::uint32_t inputWidth,
                                                 std::uint32_t inputHeight) {
    if(tpMapShape.size() != 4) throw std::runtime_error("Invalid shape of the tpMap tensor. Should be 4D.");
    const std::uint64_t batch = tpMapShape[0];
    const std::uint64_t channels = tpMapShape[1];
    const std::uint64_t height = tpMapShape[2];
    const std::uint64_t width = tpMapShape[3];
    if(batch == 0) throw std::runtime_error(fmt::format("Expected a tpMap tensor with at least one batch entry, got batch size {}.", batch));
    // Channels 1 to 4 hold the start and end displacements read below; channel 0 and any beyond 4
    // are not read.
    if(channels < 5) {
        throw std::runtime_error(
            fmt::format("Expected a tpMap tensor with at least 5 channels (1 center + 4 displacement), got {} channels.", channels));
    }
    std::uint64_t total = 0;
    // The product is built up one factor at a time, and the chain stops at the first overflow, so
    // a wrapped total is never compared with the list size.
    if(__builtin_mul_overflow(batch, channels, &total) || __builtin_mul_overflow(total, height, &total) || __builtin_mul_overflow(total, width, &total)
       || total != tpMap.size()) {
        throw std::runtime_error(fmt::format("Cannot interpret {} tpMap values as shape ({}, {}, {}, {}).", tpMap.size(), batch, channels, height, width));
    }
    if(inputWidth == 0 || inputHeight == 0) throw std::runtime_error("Input size must be greater than 0.");
    const std::vector<std::int64_t> candidates = topKIndicesByScore(heat, topK);

    MlsdLines result;
    // This cannot wrap: batch and channels are non-zero, and the full product has already been
    // checked.
    const std::uint64_t plane = height * width;
    const auto widthF = static_cast<float>(inputWidth);
    const auto heightF = static_cast<float>(inputHeight);
    for(std::int64_t candidate : candidates) {
        const auto index = static_cast<std::uint64_t>(candidate);
        // A map without columns has no cells: every index lies outside it, whatever its height
        // (a tall map of no columns and no values was read at its first cell before).
        const std::uint64_t row = width == 0 ? index : index / width;
        const std::uint64_t column = width == 0 ? 0 : index % width;
        // The size of `heat` is not compared with the map beforehand, so this test is what keeps
        // `cell` inside a plane. It precedes the score test, so even a weak candidate outside the
        // map throws.
        if(width == 0 || row >= height) {
            throw std::runtime_error(
                fmt::format("Heat map index {} maps to row {} outside the tpMap spatial shape ({}, {}).", index, row, height, width));
        }
        const float score = heat[index];
        // The negated comparison drops NaN scores as well as those equal to the threshold.
        if(!(score > scoreThreshold)) continue;
        const std::uint64_t cell = row * width + column;
        const auto displacement = [&](std::uint64_t channel) { return static_cast<double>(tpMap[channel * plane + cell]); };
        // Displacements are relative to the candidate's own cell: in column 40, a displacement of
        // -12.5 puts the start at x = 27.5.
        const double xs = displacement(1) + static_cast<double>(column);
        const double ys = displacement(2) + static_cast<double>(row);
        const double xe = displacement(3) + static_cast<double>(column);
        const double ye = displacement(4) + static_cast<double>(row);
        // The length is measured in map cells, not input pixels, so the threshold must use that
        // unit.
        if(!(std::hypot(xe - xs, ye - ys) > static_cast<double>(distanceThreshold))) continue;
        // Map coordinates are doubled before being divided by the input size, so a map of half the
        // input size spans 0 to 1: x = 100 with an input width of 512 gives 200 / 512 = 0.390625.
        // Results are not clamped, so endpoints may lie outside that range.
        result.lines.push_back({static_cast<float>(xs) * 2.0f / widthF,
                                static_cast<float>(ys) * 2.0f / heightF,
                                static_cast<float>(xe) * 2.0f / widthF,
                                static_cast<float>(ye) * 2.0f / heightF});
        // Pushed together with the line, which keeps both lists parallel as createLinesMessage
        // requires.
        result.scores.push_back(score);
    }
    return result;
}

std::shared_ptr<Lines> MLSDUtils::createLinesMessage(const MlsdLines& segments) {
    if(segments.lines.size() != segments.scores.size()) {
        throw std::runtime_error(
            fmt::format("Scores should have same length as lines, got {} and {}.", segments.scores.size(), segments.lines.size()));
    }
    auto message = std::make_shared<Lines>();
    message->lines.reserve(segments.lines.size());
    for(std::size_t i = 0; i < segments.lines.size(); ++i) {
        float confidence = segments.scores[i];
        const auto wide = static_cast<double>(confidence);
        // Small overshoots are tolerated and clipped below, larger ones refused: 1.05 becomes 1
        // and -0.05 becomes 0, but 1.2 throws.
        if(wide < -0.1 || wide > 1.1) throw std::runtime_error("Confidence must be between 0 and 1.");
        if(!(confidence >= 0.0f && confidence <= 1.0f)) {
            confidence = confidence < 0.0f ? 0.0f : 1.0f;
            logger::info("Confidence value was clipped to [0, 1].");
        }
        // The order of the four values must match the one computeMlsdLines writes: start x, start
        // y, end x, end y.
        const auto& [x1, y1, x2, y2] = segments.lines[i];
        message->lines.push_back({Point2f(x1, y1), Point2f(x2, y2), confidence});
    }
    return message;
}

}  // namespace utilities
}  // namespace beta
}  // namespace zel
