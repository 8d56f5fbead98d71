// XFeat decoding: the full-resolution keypoint score map, 5 x 5 local maxima, bilinear scoring and
// descriptor sampling, and matching with row and column maxima kept as the similarities are formed.
#include "zelvio/beta/utilities/XFeatUtils.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include <Eigen/Core>
#include <fmt/format.h>
#include <opencv2/core.hpp>

#include "utility/ParallelFor.hpp"
#include "zelvio/beta/utilities/MLSDUtils.hpp"

namespace zel {
namespace beta {
namespace utilities {

namespace {

constexpr std::uint64_t Unbounded = std::numeric_limits<std::uint64_t>::max();
// One cell of the keypoint tensor covers 8 x 8 pixels of the score map, which is why that tensor
// needs at least 64 channels, one for each pixel.
constexpr std::uint64_t CellSide = 8;
// Compared strictly, and against the softmax score alone, before the heatmap is multiplied in.
constexpr float CandidateFloor = 0.05f;
constexpr int Window = 2;  // cells on each side of the 5 x 5 window

// The batch dimension is left out because checkTensor accepts only a batch of one.
struct Dims {
    std::uint64_t channels, height, width;
};

// Throws unless the tensor is 4D, has batch size one, has a channel count within the inclusive
// limits and holds exactly as many values as its shape says. The callers index the flat values
// without further bounds checks, so they rely on this. The dimension count is tested first because
// the later tests read shape[0] to shape[3].
Dims checkTensor(const XFeatUtils::XFeatTensor& tensor, const char* label, std::uint64_t minimum, std::uint64_t maximum) {
    const auto& shape = tensor.shape;
    if(shape.size() != 4) {
        throw std::runtime_error(fmt::format("XFeat: expected a 4D (batch, channels, height, width) {} tensor, got {} dimensions.", label, shape.size()));
    }
    if(shape[0] != 1) throw std::runtime_error(fmt::format("XFeat: expected a {} tensor with batch size 1, got batch size {}.", label, shape[0]));
    if(shape[1] < minimum || shape[1] > maximum) {
        throw std::runtime_error(fmt::format("XFeat: expected a {} tensor with {} to {} channels, got {} channels.", label, minimum, maximum, shape[1]));
    }
    std::uint64_t count = 0;
    // A shape of (1, 64, 60, 80) needs 64 * 60 * 80 = 307200 values. Each product is checked for
    // overflow so that a wrapped count cannot match the real size by chance.
    if(__builtin_mul_overflow(shape[1], shape[2], &count) || __builtin_mul_overflow(count, shape[3], &count) || count != tensor.values.size()) {
        throw std::runtime_error(fmt::format(
            "XFeat: cannot interpret {} {} tensor values as shape ({}, {}, {}, {}).", tensor.values.size(), label, shape[0], shape[1], shape[2], shape[3]));
    }
    return {shape[1], shape[2], shape[3]};
}

// Bilinear sample of an R x Q map at pixel position (px, py); taps outside the map add nothing.
double sampleAt(const float* map, std::uint64_t rows, std::uint64_t columns, double px, double py) {
    // The 2e9 limit keeps the floored position inside the 32-bit integer range, since converting a
    // larger double would be undefined. Such positions, and NaN or infinite ones, give NaN rather
    // than a sample.
    if(!std::isfinite(px) || !std::isfinite(py) || std::abs(px) > 2e9 || std::abs(py) > 2e9) return std::numeric_limits<double>::quiet_NaN();
    const auto x0 = static_cast<std::int32_t>(std::floor(px));
    const auto y0 = static_cast<std::int32_t>(std::floor(py));
    const std::int64_t x1 = static_cast<std::int64_t>(x0) + 1;
    const std::int64_t y1 = static_cast<std::int64_t>(y0) + 1;
    const auto tap = [&](std::int64_t x, std::int64_t y) -> double {
        if(x < 0 || y < 0 || static_cast<std::uint64_t>(x) >= columns || static_cast<std::uint64_t>(y) >= rows) return 0.0;
        return map[static_cast<std::uint64_t>(y) * columns + static_cast<std::uint64_t>(x)];
    };
    // Each tap is weighted by its closeness. For px = 2.25 the taps are columns 2 and 3, with
    // weights fx1 = 0.75 and fx0 = 0.25. As outside taps add 0 and the weights are not rescaled,
    // samples fade towards 0 across the border.
    const double fx1 = static_cast<double>(x1) - px, fx0 = px - x0;
    const double fy1 = static_cast<double>(y1) - py, fy0 = py - y0;
    return ((fx1 * fy1 * tap(x0, y0) + fx1 * fy0 * tap(x0, y1)) + fx0 * fy1 * tap(x1, y0)) + fx0 * fy0 * tap(x1, y1);
}

// Sample at normalised (u, v): -1 and +1 are the outer edges of the first and last pixels.
double sampleNormalised(const float* map, std::uint64_t rows, std::uint64_t columns, double u, double v) {
    // With 8 columns, u = -1 gives px = -0.5, u = 0 gives 3.5 and u = 1 gives 7.5. At either end
    // half of the weight therefore falls outside the map.
    const double px = ((u + 1.0) * static_cast<double>(columns) - 1.0) * 0.5;
    const double py = ((v + 1.0) * static_cast<double>(rows) - 1.0) * 0.5;
    return sampleAt(map, rows, columns, px, py);
}

// Maximum with NaN winning, so a NaN anywhere in a window makes the window's maximum NaN.
float maxNaN(float a, float b) {
    // The explicit test is needed because a plain comparison with NaN is false, which would make
    // the result depend on the argument order.
    if(std::isnan(a) || std::isnan(b)) return std::numeric_limits<float>::quiet_NaN();
    return a > b ? a : b;
}

// The 5 x 5 window maximum of every cell, cells outside the map counting as 0.
std::vector<float> windowMaximum(const std::vector<float>& map, std::uint64_t rows, std::uint64_t columns) {
    // The window is split into a horizontal pass and then a vertical pass over its result. The
    // maximum of the row maxima equals the maximum of the square, with at most 5 + 5 reads per
    // cell instead of 25.
    std::vector<float> across(map.size());
    for(std::uint64_t i = 0; i < rows; ++i) {
        for(std::uint64_t j = 0; j < columns; ++j) {
            // Starting at 0 stands in for the cells beyond the left or right edge. With 16 columns
            // this applies to j = 0, 1, 14 and 15; elsewhere the start is minus infinity so that
            // it never wins over a real value.
            float m = (j < Window || j + Window >= columns) ? 0.0f : -std::numeric_limits<float>::infinity();
            for(int d = -Window; d <= Window; ++d) {
                const std::int64_t c = static_cast<std::int64_t>(j) + d;
                if(c >= 0 && static_cast<std::uint64_t>(c) < columns) m = maxNaN(m, map[i * columns + static_cast<std::uint64_t>(c)]);
            }
            across[i * columns + j] = m;
        }
    }
    std::vector<float> result(map.size());
    for(std::uint64_t i = 0; i < rows; ++i) {
        for(std::uint64_t j = 0; j < columns; ++j) {
            float m = (i < Window || i + Window >= rows) ? 0.0f : -std::numeric_limits<float>::infinity();
            for(int d = -Window; d <= Window; ++d) {
                const std::int64_t r = static_cast<std::int64_t>(i) + d;
                if(r >= 0 && static_cast<std::uint64_t>(r) < rows) m = maxNaN(m, across[static_cast<std::uint64_t>(r) * columns + j]);
            }
            result[i * columns + j] = m;
        }
    }
    return result;
}

// Tracks the first largest value with NaN counted largest (the first NaN wins).
struct FirstMaximum {
    std::uint64_t index = 0;
    double value = -std::numeric_limits<double>::infinity();
    bool seen = false;
    bool isNaN = false;
    // Ties keep the earlier offer because the comparison is strict, so index is the first maximum
    // only if offers arrive in index order. Once a NaN is taken, all later offers are ignored.
    void offer(std::uint64_t at, double candidate) {
        if(isNaN) return;
        // The seen flag lets the first candidate in even when it is minus infinity, which would
        // not beat the initial value.
        if(!seen || std::isnan(candidate) || candidate > value) {
            index = at;
            value = candidate;
            seen = true;
            isNaN = std::isnan(candidate);
        }
    }
};

}  // namespace

// Copies each named layer into a flat vector with its shape beside it. Layers are requested in
// NCHW order, and detectAndCompute depends on that: it finds channel c of cell p at c * cells + p.
XFeatUtils::XFeatTensors XFeatUtils::extractXFeatTensors(NNData& data,
                                                         const std::string& outputLayerFeats,
                                                         const std::string& outputLayerKeypoints,
                                                         const std::string& outputLayerHeatmaps) {
    const auto read = [&](const std::string& name) {
        const xt::xarray<float> tensor = data.getTensor<float>(name, TensorInfo::StorageOrder::NCHW, true);
        XFeatTensor out;
        out.values.assign(tensor.begin(), tensor.end());
        out.shape.assign(tensor.shape().begin(), tensor.shape().end());
        return out;
    };
    XFeatTensors tensors;
    tensors.feats = read(outputLayerFeats);
    tensors.keypoints = read(outputLayerKeypoints);
    tensors.heatmaps = read(outputLayerHeatmaps);
    return tensors;
}

// Returns nullopt when no pixel passes the local maximum test. That differs from a result with no
// positions, which is possible when candidates exist but none of those taken has a positive score.
// matchResults throws on such an empty result.
std::optional<XFeatUtils::XFeatResult> XFeatUtils::detectAndCompute(const XFeatTensor& feats,
                                                                    const XFeatTensor& keypoints,
                                                                    const XFeatTensor& heatmaps,
                                                                    double widthScale,
                                                                    double heightScale,
                                                                    std::uint32_t inputWidth,
                                                                    std::uint32_t inputHeight,
                                                                    std::int32_t maxKeypoints) {
    const Dims f = checkTensor(feats, "feats", 1, Unbounded);
    // Channels beyond the first 64 are allowed and have no pixel of their own. They still enter
    // the softmax sum, so a strong extra channel lowers the scores of all 64 pixels in its cell.
    const Dims k = checkTensor(keypoints, "keypoints", CellSide * CellSide, Unbounded);
    // The heatmap may have its own height and width, because it is sampled through normalised
    // coordinates rather than by pixel index.
    const Dims h = checkTensor(heatmaps, "heatmaps", 1, 1);

    // Unit-length features per cell (no epsilon: a zero cell gives NaN that flows on).
    const std::uint64_t featCells = f.height * f.width;
    std::vector<float> normalised = feats.values;
    for(std::uint64_t p = 0; p < featCells; ++p) {
        float sum = 0.0f;
        // The sum runs across channel planes for one cell, so the stride between terms is
        // featCells. The work is done on a copy because the input is const.
        for(std::uint64_t c = 0; c < f.channels; ++c) sum += normalised[c * featCells + p] * normalised[c * featCells + p];
        const float norm = std::sqrt(sum);
        for(std::uint64_t c = 0; c < f.channels; ++c) normalised[c * featCells + p] /= norm;
    }

    // Softmax over every channel per cell, the first 64 spread over the cell's 8 x 8 pixels.
    const std::uint64_t cells = k.height * k.width;
    std::uint64_t mapRows = 0, mapColumns = 0, mapSize = 0;
    // The map size is checked before anything is allocated; a wrapped size would make scoreMap
    // smaller than the loops below assume.
    if(__builtin_mul_overflow(k.height, CellSide, &mapRows) || __builtin_mul_overflow(k.width, CellSide, &mapColumns)
       || __builtin_mul_overflow(mapRows, mapColumns, &mapSize)) {
        throw std::runtime_error("XFeat: the keypoint score map does not fit in memory.");
    }
    std::vector<float> denominators(cells, 0.0f);
    // All denominators must be complete before the next loop divides by them. Going channel by
    // channel reads the tensor in memory order.
    for(std::uint64_t channel = 0; channel < k.channels; ++channel) {
        for(std::uint64_t q = 0; q < cells; ++q) denominators[q] += std::exp(keypoints.values[channel * cells + q]);
    }
    std::vector<float> scoreMap(mapSize);
    for(std::uint64_t i = 0; i < mapRows; ++i) {
        for(std::uint64_t j = 0; j < mapColumns; ++j) {
            // The position inside the cell picks the channel and the cell picks q. Pixel row 10,
            // column 19 lies in cell row 1, column 2, so q = k.width + 2, and its channel is 2 * 8
            // + 3 = 19.
            const std::uint64_t channel = (i % CellSide) * CellSide + (j % CellSide);
            const std::uint64_t q = (i / CellSide) * k.width + (j / CellSide);
            scoreMap[i * mapColumns + j] = std::exp(keypoints.values[channel * cells + q]) / denominators[q];
        }
    }

    const std::vector<float> maxima = windowMaximum(scoreMap, mapRows, mapColumns);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> candidates;
    for(std::uint64_t i = 0; i < mapRows; ++i) {
        for(std::uint64_t j = 0; j < mapColumns; ++j) {
            const float s = scoreMap[i * mapColumns + j];
            // A pixel qualifies when it equals its own window maximum, so on a plateau of equal
            // scores each pixel can qualify. A NaN in the window makes this comparison false and
            // rules the pixel out. Pairs are stored as (x, y), hence j before i.
            if(s == maxima[i * mapColumns + j] && s > CandidateFloor) candidates.emplace_back(j, i);
        }
    }
    if(candidates.empty()) return std::nullopt;

    const auto lastColumn = static_cast<std::uint32_t>(inputWidth - 1u);
    const auto lastRow = static_cast<std::uint32_t>(inputHeight - 1u);
    std::vector<float> scores(candidates.size());
    for(std::size_t n = 0; n < candidates.size(); ++n) {
        const auto [x, y] = candidates[n];
        // The candidate at the origin gets -1, which the positive score test in the output loop
        // rejects, so pixel (0, 0) is never returned.
        if(x == 0 && y == 0) {
            scores[n] = -1.0f;
            continue;
        }
        // Maps x = 0 to -1 and x = lastColumn to 1. The same (u, v) can then address both the
        // score map and the heatmap, whatever their sizes.
        const double u = static_cast<double>(x) / lastColumn * 2.0 - 1.0;
        const double v = static_cast<double>(y) / lastRow * 2.0 - 1.0;
        // The ranking score is the product of the two samples, so a keypoint needs a good value in
        // both maps. A NaN sample carries through and is filtered out in the output loop.
        const double score = sampleNormalised(scoreMap.data(), mapRows, mapColumns, u, v) * sampleNormalised(heatmaps.values.data(), h.height, h.width, u, v);
        scores[n] = static_cast<float>(score);
    }

    const std::vector<std::int64_t> order = MLSDUtils::argsortDescending(scores);
    const auto available = static_cast<std::int64_t>(candidates.size());
    // A negative limit works like a negative slice end and leaves out that many from the end of
    // the ranking: with 10 candidates, -3 takes 7 and -12 takes 0. A non-negative limit is a plain
    // cap.
    const std::int64_t taken = maxKeypoints >= 0 ? std::min<std::int64_t>(maxKeypoints, available) : std::max<std::int64_t>(0, available + maxKeypoints);

    XFeatResult result;
    result.descriptorSize = f.channels;
    result.positions.reserve(static_cast<std::size_t>(taken));
    result.scores.reserve(static_cast<std::size_t>(taken));
    result.descriptors.reserve(static_cast<std::size_t>(taken) * f.channels);
    std::vector<double> descriptor(f.channels);
    const auto lastColumnF = static_cast<float>(lastColumn);
    const auto lastRowF = static_cast<float>(lastRow);
    const auto featWidth = static_cast<float>(f.width);
    const auto featHeight = static_cast<float>(f.height);
    // The limit was applied before the score test below, so skipped entries are not replaced and
    // the result can hold fewer than taken keypoints.
    for(std::int64_t n = 0; n < taken; ++n) {
        const auto index = static_cast<std::size_t>(order[static_cast<std::size_t>(n)]);
        const float score = scores[index];
        // The negated form also skips a NaN score.
        if(!(score > 0.0f)) continue;
        const auto [x, y] = candidates[index];
        const float a = static_cast<float>(x) / lastColumnF;
        const float b = static_cast<float>(y) / lastRowF;
        // This is the mapping of sampleNormalised done in single precision, step by step.
        // Subtracting and adding 1 looks redundant, but each step rounds, so removing them can
        // change the low bits of the position. With a = 0.5 and 80 feature columns, px is 39.5.
        const float px = 0.5f * ((((a + a) - 1.0f) + 1.0f) * featWidth - 1.0f);
        const float py = 0.5f * ((((b + b) - 1.0f) + 1.0f) * featHeight - 1.0f);
        double sum = 0.0;
        for(std::uint64_t c = 0; c < f.channels; ++c) {
            // Each channel plane of the unit-length features is sampled at the same point.
            // Blending unit vectors shortens them: halfway between two perpendicular ones the
            // length is about 0.71. That is why the descriptor is normalised again below.
            descriptor[c] = sampleAt(normalised.data() + c * featCells, f.height, f.width, px, py);
            sum += descriptor[c] * descriptor[c];
        }
        const double norm = std::sqrt(sum);
        // There is no epsilon here either, so a descriptor of zeros turns into NaN entries.
        // FirstMaximum ranks the resulting NaN similarities above all numbers.
        for(double d : descriptor) result.descriptors.push_back(d / norm);
        // The scales convert input pixels to the caller's coordinates: x = 100 with a widthScale
        // of 1.5 is reported as 150.
        result.positions.emplace_back(static_cast<float>(static_cast<double>(static_cast<float>(x)) * widthScale),
                                      static_cast<float>(static_cast<double>(static_cast<float>(y)) * heightScale));
        // Positions, scores and descriptors are appended together after the skip, so keypoint i
        // owns the descriptorSize values starting at i * descriptorSize. matchResults reads them
        // by that rule.
        result.scores.push_back(score);
    }
    return result;
}

// Pairs keypoints that choose each other: reference i and target j match when j is the first best
// column of row i and i is the first best row of column j. The similarity is a dot product, which
// is the cosine for the unit-length descriptors made by detectAndCompute. Matches come out in
// reference order.
XFeatUtils::MatchedPoints XFeatUtils::matchResults(const XFeatResult& reference, const XFeatResult& target, double minSimilarity) {
    const std::size_t n = reference.positions.size();
    const std::size_t m = target.positions.size();
    if(n == 0 || m == 0) {
        throw std::runtime_error(
            fmt::format("XFeat: cannot match results with no keypoints, got {} reference keypoints and {} target keypoints.", n, m));
    }
    if(reference.descriptorSize != target.descriptorSize) {
        throw std::runtime_error(
            fmt::format("XFeat: cannot match results with different descriptor sizes, got {} and {}.", reference.descriptorSize, target.descriptorSize));
    }
    const std::uint64_t d = reference.descriptorSize;
    // The Eigen maps below view raw memory as n x d and m x d doubles, so a shorter vector would
    // be read past its end.
    if(reference.descriptors.size() != n * d || target.descriptors.size() != m * d) {
        throw std::runtime_error(fmt::format("XFeat: results hold {} and {} descriptor values, expected {} and {}.",
                                             reference.descriptors.size(),
                                             target.descriptors.size(),
                                             n * d,
                                             m * d));
    }

    // The similarities are formed a tile at a time (a band of reference rows by a block of target
    // columns) as one matrix product, so no more than a tile of them exists per worker. The bands
    // are split into a few runs of consecutive bands, one per part of OpenCV's worker loop; each
    // run keeps its rows' first maxima and its own first maximum per column. Tiles are visited in
    // row and column order within a run, and offering the runs' column maxima in run order gives
    // each column's first maximum over all rows, exactly as one pass in row order would. Memory
    // grows with N + M (at most MaxRuns column maxima and one tile per running part), never with
    // N x M.
    using Rows = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
    // These maps are views without a copy. Row-major order matches the storage, with one
    // descriptor per row.
    const Eigen::Map<const Rows> referenceRows(reference.descriptors.data(), static_cast<Eigen::Index>(n), static_cast<Eigen::Index>(d));
    const Eigen::Map<const Rows> targetRows(target.descriptors.data(), static_cast<Eigen::Index>(m), static_cast<Eigen::Index>(d));
    constexpr std::size_t BandRows = 64;
    constexpr std::size_t TileColumns = 512;
    constexpr std::size_t MaxRuns = 32;
    // Rounds up so that a partial last band is counted: 130 rows give 3 bands of 64, 64 and 2.
    const std::size_t bands = (n + BandRows - 1) / BandRows;
    // There are never more runs than bands, so each run has at least one band to work on.
    const std::size_t runs = std::min(bands, MaxRuns);
    // The workers write to these vectors without locks. That holds because a row belongs to
    // exactly one run, and each run has its own block of m column entries.
    std::vector<FirstMaximum> rowBest(n);
    std::vector<FirstMaximum> runColumnBest(runs * m);
    zel::utility::parallelFor(cv::Range(0, static_cast<int>(runs)), [&](const cv::Range& range) {
        Rows similarities;
        for(int run = range.start; run < range.end; ++run) {
            // One run's end is the next run's start, so the bands are divided without gaps or
            // repeats. With 40 bands and 32 runs, run 2 covers only band 2, while run 3 covers
            // bands 3 and 4.
            const std::size_t firstBand = bands * static_cast<std::size_t>(run) / runs;
            const std::size_t endBand = bands * (static_cast<std::size_t>(run) + 1) / runs;
            FirstMaximum* columnBest = runColumnBest.data() + static_cast<std::size_t>(run) * m;
            for(std::size_t band = firstBand; band < endBand; ++band) {
                const std::size_t first = band * BandRows;
                const std::size_t rows = std::min(BandRows, n - first);
                const auto bandRows = referenceRows.middleRows(static_cast<Eigen::Index>(first), static_cast<Eigen::Index>(rows));
                for(std::size_t firstColumn = 0; firstColumn < m; firstColumn += TileColumns) {
                    const std::size_t columns = std::min(TileColumns, m - firstColumn);
                    // The product goes straight into similarities, which is allowed because it
                    // shares no memory with either operand. The assignment resizes it to rows x
                    // columns, so the row stride below is columns, not TileColumns.
                    similarities.noalias() =
                        bandRows * targetRows.middleRows(static_cast<Eigen::Index>(firstColumn), static_cast<Eigen::Index>(columns)).transpose();
                    for(std::size_t r = 0; r < rows; ++r) {
                        const double* row = similarities.data() + r * columns;
                        FirstMaximum& best = rowBest[first + r];
                        for(std::size_t c = 0; c < columns; ++c) {
                            // Offers use indices of the whole matrix, not of the tile. Tiles
                            // advance left to right and bands top to bottom, which gives both
                            // trackers the ascending order they need to keep the first maximum.
                            best.offer(firstColumn + c, row[c]);
                            columnBest[firstColumn + c].offer(first + r, row[c]);
                        }
                    }
                }
            }
        }
    });
    std::vector<FirstMaximum> columnBest(m);
    // The runs have to be merged in ascending order, so that of equal values the one from the
    // lowest row stays. A NaN found by one run arrives as its value and blocks all later runs,
    // just as it would in a single pass.
    for(std::size_t run = 0; run < runs; ++run) {
        for(std::size_t j = 0; j < m; ++j) {
            const FirstMaximum& candidate = runColumnBest[run * m + j];
            if(candidate.seen) columnBest[j].offer(candidate.index, candidate.value);
        }
    }

    MatchedPoints matched;
    for(std::size_t i = 0; i < n; ++i) {
        const std::uint64_t j = rowBest[i].index;
        // If rows 0 and 1 both prefer column 2 with 0.90 and 0.95, the column names row 1, so row
        // 0 is left unmatched. As a column names a single row, a target keypoint is used at most
        // once.
        if(columnBest[j].index != i) continue;
        // The row's first maximum is its maximum, or a NaN when the row holds one.
        if(minSimilarity > 0.0 && (rowBest[i].isNaN || !(rowBest[i].value > minSimilarity))) continue;
        matched.referencePoints.push_back(reference.positions[i]);
        matched.targetPoints.push_back(target.positions[j]);
    }
    return matched;
}

// Writes two features per match, next to each other: the reference point with age 0, then the
// target point with age 1. They share the match index as id, so a consumer can pair them up. Ids
// start at 0 in each message and do not identify a keypoint across messages.
std::shared_ptr<TrackedFeatures> XFeatUtils::createTrackedFeaturesMessage(const MatchedPoints& matched) {
    if(matched.referencePoints.size() != matched.targetPoints.size()) {
        throw std::runtime_error("The number of reference points and target points should be the same.");
    }
    auto message = std::make_shared<TrackedFeatures>();
    message->trackedFeatures.reserve(2 * matched.referencePoints.size());
    for(std::size_t i = 0; i < matched.referencePoints.size(); ++i) {
        // Both ages are unsigned literals so that the two pairs have the same type, which the
        // braced list needs in order to be deduced.
        for(const auto& [point, age] : {std::make_pair(matched.referencePoints[i], 0u), std::make_pair(matched.targetPoints[i], 1u)}) {
            TrackedFeature feature;
            feature.position = Point2f(point.first, point.second);
            feature.id = static_cast<std::uint32_t>(i);
            feature.age = age;
            message->trackedFeatures.push_back(feature);
        }
    }
    return message;
}

}  // namespace utilities
}  // namespace beta
}  // namespace zel
