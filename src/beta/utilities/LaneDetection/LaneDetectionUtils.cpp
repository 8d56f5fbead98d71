// Lane decoding for row-anchor models: a softmax over the grid cells per anchor row and lane.
#include "zelvio/beta/utilities/LaneDetectionUtils.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace zel {
namespace beta {
namespace utilities {

namespace {

// Conversion toward zero into a 64-bit integer, saturating where a plain cast would be undefined.
double truncate64(double value) {
    // As a double this literal rounds up to 2^63, the first value too large for the integer, which
    // is why the comparison below includes equality.
    constexpr double limit = 9223372036854775807.0;
    if(std::isnan(value)) return 0.0;
    if(value >= limit) return limit;
    if(value <= -limit) return -limit;
    return static_cast<double>(static_cast<std::int64_t>(value));
}

}  // namespace

// Works in two passes: the first fills `location` with a fractional grid position per row and
// lane, 0 meaning no lane there; the second turns those positions into points normalised by the
// input size. The result has one entry per lane, possibly empty.
std::vector<std::vector<Point2f>> LaneDetectionUtils::decodeUfld(const std::vector<float>& values,
                                                                const std::vector<std::uint64_t>& shape,
                                                                const std::vector<std::int64_t>& rowAnchors,
                                                                std::int64_t gridingNum,
                                                                std::int64_t clsNumPerLane,
                                                                std::uint32_t inputWidth,
                                                                std::uint32_t inputHeight) {
    if(gridingNum < 2) throw std::runtime_error("Griding number must be greater than 1.");
    if(clsNumPerLane <= 0) throw std::runtime_error("Number of points per lane must be greater than 0.");
    if(inputWidth == 0 || inputHeight == 0) throw std::runtime_error("Input size must be greater than 0.");
    // The extra cell, at index gridingNum, stands for "no lane in this row"; it competes in the
    // arg-max but has no position of its own.
    const auto cells = static_cast<std::uint64_t>(gridingNum) + 1;
    const auto rows = static_cast<std::uint64_t>(clsNumPerLane);
    if(shape.size() != 4 || shape[0] == 0 || shape[1] != cells || shape[2] != rows) {
        throw std::runtime_error(fmt::format(
            "Expected a 4D output tensor of shape (batch, gridingNum + 1, clsNumPerLane, numLanes) = (N, {}, {}, L), got shape ({}).",
            cells,
            rows,
            fmt::join(shape, ", ")));
    }
    const std::uint64_t lanes = shape[3];
    if(rowAnchors.size() < rows) {
        throw std::runtime_error(fmt::format("Expected at least clsNumPerLane = {} row anchors, got {} row anchors.", rows, rowAnchors.size()));
    }
    // Only the first batch entry is read, but it must be there in full.
    std::uint64_t perLane = 0;
    std::uint64_t needed = 0;
    // With no lanes, nothing is needed and the result is empty.
    if(__builtin_mul_overflow(cells, rows, &perLane) || __builtin_mul_overflow(perLane, lanes, &needed) || values.size() < needed) {
        throw std::runtime_error(fmt::format("Expected at least {} x {} x {} output values, got {}.", cells, rows, lanes, values.size()));
    }

    const auto grid = static_cast<std::uint64_t>(gridingNum);
    // The cell axis varies slowest and the lane axis fastest: with 18 rows and 4 lanes, cell 2,
    // row 3, lane 1 is value (2 * 18 + 3) * 4 + 1 = 157.
    const auto at = [&](std::uint64_t cell, std::uint64_t row, std::uint64_t lane) { return values[(cell * rows + row) * lanes + lane]; };
    std::vector<double> location(rows * lanes, 0.0);
    std::vector<float> exps(grid);
    for(std::uint64_t r = 0; r < rows; ++r) {
        // Rows are stored in reverse order; the second pass flips the anchor index in the same
        // way, so both must change together.
        const std::uint64_t anchorRow = rows - 1 - r;
        for(std::uint64_t lane = 0; lane < lanes; ++lane) {
            float sum = 0.0f;
            for(std::uint64_t k = 0; k < grid; ++k) {
                exps[k] = std::exp(at(k, anchorRow, lane));
                sum += exps[k];
            }
            double expected = 0.0;
            // Cells are weighted from 1, so a real position is never confused with the 0 marker.
            // Probabilities 0.25, 0.5 and 0.25 give 0.25 + 1.0 + 0.75 = 2.0. The "no lane" cell
            // takes no part in this softmax.
            for(std::uint64_t k = 0; k < grid; ++k) expected += static_cast<double>(exps[k] / sum) * static_cast<double>(k + 1);

            std::uint64_t best = 0;
            bool found = false;
            float bestValue = 0.0f;
            // This search runs one cell further than the softmax, to include the "no lane" cell.
            // On a tie the lower index wins, so a position is preferred over "no lane".
            for(std::uint64_t k = 0; k <= grid; ++k) {
                const float value = at(k, anchorRow, lane);
                if(std::isnan(value)) continue;
                if(!found || value > bestValue) {
                    best = k;
                    bestValue = value;
                    found = true;
                }
            }
            location[r * lanes + lane] = best == grid ? 0.0 : expected;
        }
    }

    // The minimum of 2 for gridingNum keeps this divisor above zero. An input 800 wide with 101
    // grid cells gives columns of 799 / 100 = 7.99 pixels.
    const double columnWidth = static_cast<double>(inputWidth - 1) / static_cast<double>(gridingNum - 1);
    const auto width = static_cast<double>(inputWidth);
    const auto height = static_cast<double>(inputHeight);
    std::vector<std::vector<Point2f>> result(lanes);
    for(std::uint64_t lane = 0; lane < lanes; ++lane) {
        std::uint64_t seen = 0;
        for(std::uint64_t r = 0; r < rows; ++r) seen += location[r * lanes + lane] != 0.0 ? 1 : 0;  // NaN counts
        // A lane needs at least three marked rows; otherwise its entry stays empty but keeps its
        // place, so later lanes keep their index.
        if(seen <= 2) continue;
        for(std::uint64_t r = 0; r < rows; ++r) {
            const double value = location[r * lanes + lane];
            // Written as a negated comparison so that NaN positions, which were counted above, are
            // dropped along with the zeros.
            if(!(value > 0.0)) continue;
            const auto anchor = static_cast<double>(rowAnchors[rows - 1 - r]);
            // With 7.99-pixel columns and a width of 800, position 50.5 gives 403.495, truncated
            // to 403, then 402 / 800 = 0.5025.
            const double x = (truncate64(value * columnWidth) - 1.0) / width;
            const double y = (truncate64(anchor / height * height) - 1.0) / height;
            result[lane].emplace_back(static_cast<float>(x), static_cast<float>(y));
        }
    }
    return result;
}

std::shared_ptr<Clusters> LaneDetectionUtils::createClustersMessage(const std::vector<std::vector<Point2f>>& lanes) {
    auto message = std::make_shared<Clusters>();
    message->clusters.reserve(lanes.size());
    for(std::size_t i = 0; i < lanes.size(); ++i) {
        Cluster cluster;
        // The label is the lane's index, and empty lanes still get a cluster, so labels match the
        // decoder's lane order.
        cluster.label = static_cast<std::int32_t>(i);
        cluster.points = lanes[i];
        message->clusters.push_back(std::move(cluster));
    }
    return message;
}

}  // namespace utilities
}  // namespace beta
}  // namespace zel
