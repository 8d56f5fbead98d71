// Block matching in stripes of rows, row by row: each row's dissimilarities once, the window sums
// carried from row to row and from pixel to pixel, every pixel's disparities side by side in vectors.
// With semi-global aggregation the window costs are kept for the whole picture, the row paths run in
// the stripes, the column paths in bands of columns, and the disparities are chosen afterwards.
#include "BlockMatcher.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>

#include <opencv2/core.hpp>
#include <opencv2/core/hal/intrin.hpp>
#include <opencv2/imgproc.hpp>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "utility/ParallelFor.hpp"
#include "utility/WorkerPool.hpp"

namespace zel {
namespace engine {
namespace {

constexpr std::uint16_t WorstCost = std::numeric_limits<std::uint16_t>::max();

// The range of values the image's linear interpolant takes within half a pixel of each pixel, along
// the row and along the column: the pixel itself and its means with its four neighbours.
// `inRowBands(rows, body)` runs body over bands of rows that together cover [0, rows).
template <typename InRowBands>
void interpolantRange(const cv::Mat& image, cv::Mat& low, cv::Mat& high, const InRowBands& inRowBands) {
    low.create(image.size(), CV_8UC1);
    high.create(image.size(), CV_8UC1);
    const int width = image.cols;
    inRowBands(image.rows, [&](const cv::Range& rows) {
        for(int y = rows.start; y < rows.end; ++y) {
            const std::uint8_t* row = image.ptr<std::uint8_t>(y);
            const std::uint8_t* above = image.ptr<std::uint8_t>(std::max(0, y - 1));
            const std::uint8_t* below = image.ptr<std::uint8_t>(std::min(image.rows - 1, y + 1));
            auto* lowRow = low.ptr<std::uint8_t>(y);
            auto* highRow = high.ptr<std::uint8_t>(y);
            const auto range = [&](int x) {
                const int centre = row[x];
                const int left = (centre + row[std::max(0, x - 1)] + 1) / 2;
                const int right = (centre + row[std::min(width - 1, x + 1)] + 1) / 2;
                const int up = (centre + above[x] + 1) / 2;
                const int down = (centre + below[x] + 1) / 2;
                lowRow[x] = static_cast<std::uint8_t>(std::min({centre, left, right, up, down}));
                highRow[x] = static_cast<std::uint8_t>(std::max({centre, left, right, up, down}));
            };
            range(0);
            int x = 1;
#if CV_SIMD
            // (a + b + 1) / 2 on 16-bit lanes: v_rshr_pack adds the half before it shifts.
            const auto mean = [](const cv::v_uint8& a, const cv::v_uint8& b) {
                cv::v_uint16 aLow, aHigh, bLow, bHigh;
                cv::v_expand(a, aLow, aHigh);
                cv::v_expand(b, bLow, bHigh);
                return cv::v_rshr_pack<1>(aLow + bLow, aHigh + bHigh);
            };
            for(; x + cv::v_uint8::nlanes < width; x += cv::v_uint8::nlanes) {
                const cv::v_uint8 centre = cv::vx_load(row + x);
                const cv::v_uint8 left = mean(centre, cv::vx_load(row + x - 1));
                const cv::v_uint8 right = mean(centre, cv::vx_load(row + x + 1));
                const cv::v_uint8 up = mean(centre, cv::vx_load(above + x));
                const cv::v_uint8 down = mean(centre, cv::vx_load(below + x));
                cv::v_store(lowRow + x, cv::v_min(cv::v_min(cv::v_min(centre, left), cv::v_min(right, up)), down));
                cv::v_store(highRow + x, cv::v_max(cv::v_max(cv::v_max(centre, left), cv::v_max(right, up)), down));
            }
#endif
            for(; x < width; ++x) range(x);
        }
    });
}

// Disparities are kept per pixel side by side, so each step below works on whole vectors of them
// (OpenCV's vector types where the build has them): the range is padded to a whole number of byte
// vectors, the padding's lanes never chosen.
#if CV_SIMD
constexpr int ByteLanes = cv::v_uint8::nlanes;
#else
constexpr int ByteLanes = 16;
#endif

int paddedRangeOf(int range) {
    return (range + ByteLanes - 1) / ByteLanes * ByteLanes;
}

// sums + add - subtract on 16-bit lanes. The arithmetic wraps, so the result is exact whenever the
// true sum fits 16 bits, as every window sum does (see the constructor).
void addDifference(std::uint16_t* sums, const std::uint16_t* add, const std::uint16_t* subtract, int count) {
    int d = 0;
#if CV_SIMD
    for(; d + cv::v_uint16::nlanes <= count; d += cv::v_uint16::nlanes) {
        cv::v_store(sums + d, cv::v_sub_wrap(cv::v_add_wrap(cv::vx_load(sums + d), cv::vx_load(add + d)), cv::vx_load(subtract + d)));
    }
#endif
    for(; d < count; ++d) sums[d] = static_cast<std::uint16_t>(sums[d] + add[d] - subtract[d]);
}

// The lanes kept at the worst cost before and after a path's padded range of disparities, so that
// every disparity's neighbours can be read with plain vector loads.
#if CV_SIMD
constexpr int Guard = cv::v_uint16::nlanes;
#else
constexpr int Guard = 8;
#endif

// The vertex of the parabola through a winner's cost and its two neighbours', as an offset from the
// winner within half a disparity; 0 where the three do not curve upwards.
double parabolaOffset(double before, double best, double after) {
    const double curvature = before - 2.0 * best + after;
    return curvature > 0.0 ? std::clamp((before - after) / (2.0 * curvature), -0.5, 0.5) : 0.0;
}

// The confidence of a match, 0 for a unique one up to 255 for an ambiguous one: 255 times the best
// cost over the best away from the winner, both less the part of the best cost that noise may
// explain (`noise` at most), rounded; 255 where the two are equal.
int uniqueness(std::uint32_t best, std::uint32_t second, std::uint32_t noise) {
    const std::uint32_t explained = std::min(best, noise);
    const std::uint32_t above = best - explained;
    const std::uint32_t margin = second - explained;
    if(margin == 0) return 255;
    return static_cast<int>(std::min<std::uint32_t>(255, (above * 255 + margin / 2) / margin));
}

std::uint16_t saturated(int value) {
    return static_cast<std::uint16_t>(std::min<int>(value, WorstCost));
}

#if defined(__x86_64__)
// pathStep below on 256-bit vectors of 16 disparities, for the processors that have them: the
// library is built for the baseline, so the choice is made when it loads. The padded range is a
// whole number of 16 disparities.
static_assert(ByteLanes % 16 == 0, "padded ranges hold whole 256-bit vectors of disparities");
const bool HasWideVectors = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
}();

template <bool Accumulate>
__attribute__((target("avx2"))) std::uint16_t widePathStep(const std::uint16_t* cost,
                                                           const std::uint16_t* previous,
                                                           std::uint16_t least,
                                                           std::uint16_t small,
                                                           std::uint16_t large,
                                                           std::uint16_t* out,
                                                           std::uint16_t* sums,
                                                           int padded) {
    const __m256i vSmall = _mm256_set1_epi16(static_cast<short>(small));
    const __m256i vJump = _mm256_set1_epi16(static_cast<short>(std::min<int>(least + large, WorstCost)));
    const __m256i vLeast = _mm256_set1_epi16(static_cast<short>(least));
    __m256i minimum = _mm256_set1_epi16(-1);
    for(int d = 0; d < padded; d += 16) {
        const __m256i below = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(previous + d - 1));
        const __m256i above = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(previous + d + 1));
        const __m256i stay = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(previous + d));
        const __m256i step = _mm256_adds_epu16(_mm256_min_epu16(below, above), vSmall);
        const __m256i reached = _mm256_min_epu16(_mm256_min_epu16(stay, step), vJump);
        const __m256i value = _mm256_adds_epu16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(cost + d)), _mm256_subs_epu16(reached, vLeast));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + d), value);
        __m256i sum = value;
        if(Accumulate) sum = _mm256_adds_epu16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(sums + d)), value);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(sums + d), sum);
        minimum = _mm256_min_epu16(minimum, value);
    }
    const __m128i half = _mm_min_epu16(_mm256_castsi256_si128(minimum), _mm256_extracti128_si256(minimum, 1));
    return static_cast<std::uint16_t>(_mm_cvtsi128_si32(_mm_minpos_epu16(half)) & 0xFFFF);
}
#endif

#if defined(__x86_64__)
// What chooseRow finds at one pixel: the best cost, its disparity and the best away from it.
struct PixelChoice {
    std::uint16_t best;
    int winner;
    std::uint16_t second;
};

// chooseRow's steps at one pixel on 256-bit vectors of 16 disparities (see HasWideVectors): the
// candidates (the costs, those above disparity `last` at the worst cost unless `whole`), the reverse
// direction's winners of the matched pixels the candidates reach (`rightBest` and `rightD` from the
// pixel's partner at disparity 0), the best candidate (a tie keeps the smaller disparity) and the best
// away from it and its two neighbours. The baseline's vectors have no unsigned 16-bit minimum and
// half the lanes; this step was a quarter of the matcher's time.
__attribute__((target("avx2"))) PixelChoice widePixelChoice(const std::uint16_t* costs,
                                                            std::uint16_t* candidates,
                                                            std::uint16_t* rightBest,
                                                            std::uint16_t* rightD,
                                                            int last,
                                                            bool whole,
                                                            int padded) {
    const __m256i lanes = _mm256_setr_epi16(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    const __m256i worst = _mm256_set1_epi16(-1);
    // Disparities and `last` are below 257: the signed comparisons order them as unsigned ones would.
    const __m256i lastLane = _mm256_set1_epi16(static_cast<short>(last));
    const std::uint16_t* chosen = whole ? costs : candidates;
    __m256i minimum = worst;
    for(int d = 0; d < padded; d += 16) {
        const __m256i disparity = _mm256_add_epi16(lanes, _mm256_set1_epi16(static_cast<short>(d)));
        __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(costs + d));
        if(!whole) {
            c = _mm256_blendv_epi8(c, worst, _mm256_cmpgt_epi16(disparity, lastLane));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(candidates + d), c);
        }
        minimum = _mm256_min_epu16(minimum, c);
        const __m256i rb = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rightBest + d));
        // Not below the reverse best: max(c, rb) is c.
        const __m256i notBelow = _mm256_cmpeq_epi16(_mm256_max_epu16(c, rb), c);
        const __m256i rd = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rightD + d));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(rightD + d), _mm256_blendv_epi8(disparity, rd, notBelow));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(rightBest + d), _mm256_min_epu16(c, rb));
    }
    const __m128i half = _mm_min_epu16(_mm256_castsi256_si128(minimum), _mm256_extracti128_si256(minimum, 1));
    const auto best = static_cast<std::uint16_t>(_mm_cvtsi128_si32(_mm_minpos_epu16(half)) & 0xFFFF);
    const __m256i target = _mm256_set1_epi16(static_cast<short>(best));
    int winner = 0;
    for(int d = 0; d < padded; d += 16) {
        const auto tie = static_cast<unsigned>(_mm256_movemask_epi8(_mm256_cmpeq_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(chosen + d)), target)));
        if(tie != 0) {
            winner = d + __builtin_ctz(tie) / 2;
            break;
        }
    }
    const __m256i below = _mm256_set1_epi16(static_cast<short>(std::max(winner - 1, 0)));
    const __m256i above = _mm256_set1_epi16(static_cast<short>(winner + 1));
    __m256i away = worst;
    for(int d = 0; d < padded; d += 16) {
        const __m256i disparity = _mm256_add_epi16(lanes, _mm256_set1_epi16(static_cast<short>(d)));
        const __m256i far = _mm256_or_si256(_mm256_cmpgt_epi16(below, disparity), _mm256_cmpgt_epi16(disparity, above));
        away = _mm256_min_epu16(away, _mm256_blendv_epi8(worst, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(chosen + d)), far));
    }
    const __m128i awayHalf = _mm_min_epu16(_mm256_castsi256_si128(away), _mm256_extracti128_si256(away, 1));
    return {best, winner, static_cast<std::uint16_t>(_mm_cvtsi128_si32(_mm_minpos_epu16(awayHalf)) & 0xFFFF)};
}
#endif

// One pixel of a path: out(d) = cost(d) + min(previous(d), previous(d - 1) + small,
// previous(d + 1) + small, least + large) - least, where `least` is the smallest of `previous`
// (the path's costs at the pixel before, its Guard lanes on either side at the worst cost; all 0 at
// a path's first pixel). Each out(d) is stored in `sums` (Accumulate: added to it), saturating; the
// worst cost stays the worst. Returns the smallest out(d).
template <bool Accumulate>
std::uint16_t pathStep(const std::uint16_t* cost,
                       const std::uint16_t* previous,
                       std::uint16_t least,
                       std::uint16_t small,
                       std::uint16_t large,
                       std::uint16_t* out,
                       std::uint16_t* sums,
                       int padded) {
#if defined(__x86_64__)
    if(HasWideVectors) return widePathStep<Accumulate>(cost, previous, least, small, large, out, sums, padded);
#endif
    const std::uint16_t jump = saturated(least + large);
    int d = 0;
#if CV_SIMD
    constexpr int Lanes = cv::v_uint16::nlanes;
    // 16-bit vector additions and subtractions saturate.
    const cv::v_uint16 vSmall = cv::vx_setall_u16(small);
    const cv::v_uint16 vJump = cv::vx_setall_u16(jump);
    const cv::v_uint16 vLeast = cv::vx_setall_u16(least);
    cv::v_uint16 minimum = cv::vx_setall_u16(WorstCost);
    for(; d < padded; d += Lanes) {
        const cv::v_uint16 stay = cv::vx_load(previous + d);
        const cv::v_uint16 step = cv::v_min(cv::vx_load(previous + d - 1), cv::vx_load(previous + d + 1)) + vSmall;
        const cv::v_uint16 value = cv::vx_load(cost + d) + (cv::v_min(cv::v_min(stay, step), vJump) - vLeast);
        cv::v_store(out + d, value);
        cv::v_store(sums + d, Accumulate ? cv::vx_load(sums + d) + value : value);
        minimum = cv::v_min(minimum, value);
    }
    return cv::v_reduce_min(minimum);
#else
    std::uint16_t smallest = WorstCost;
    for(; d < padded; ++d) {
        const int reached = std::min({static_cast<int>(previous[d]), std::min(previous[d - 1], previous[d + 1]) + small, static_cast<int>(jump)});
        const std::uint16_t value = saturated(cost[d] + reached - least);
        out[d] = value;
        sums[d] = Accumulate ? saturated(sums[d] + value) : value;
        smallest = std::min(smallest, value);
    }
    return smallest;
#endif
}

// A path's costs at one pixel between their guards: `count` pixels' worth of padded + 2 Guard
// lanes, the guards at the worst cost, the costs 0 (a path's start).
void startPaths(std::uint16_t* paths, int count, int padded) {
    const std::size_t stride = static_cast<std::size_t>(padded + 2 * Guard);
    for(int i = 0; i < count; ++i) {
        std::uint16_t* lanes = paths + static_cast<std::size_t>(i) * stride;
        std::fill(lanes, lanes + Guard, WorstCost);
        std::fill(lanes + Guard, lanes + Guard + padded, static_cast<std::uint16_t>(0));
        std::fill(lanes + Guard + padded, lanes + stride, WorstCost);
    }
}

}  // namespace

// One stripe of rows, matched on its own. Per row of the picture: the dissimilarity of every
// reference pixel at every disparity (bytes), kept for the rows the window reaches; their sums over
// the window's rows per pixel and disparity; and, pixel by pixel along the row, the sums over the
// window's columns too, from which the pixel's disparity is chosen.
struct BlockMatcher::Stripe {
    /// The dissimilarities of window + 1 rows, row r in slot r modulo window + 1: width x padded range each.
    std::vector<std::uint8_t> ring;
    /// Per pixel of the row, per disparity, the sum of the dissimilarities over the window's rows.
    std::vector<std::uint16_t> columns;
    /// The window's cost at the pixel being chosen (or reached along the row), per disparity, and
    /// the same with the disparities that are no candidates there at the worst cost.
    std::vector<std::uint16_t> costs;
    std::vector<std::uint16_t> candidates;
    /// The matched row and its interpolant's range, last column first (see dissimilarityRow).
    std::vector<std::uint8_t> reversed;
    /// The reverse direction's best cost and its disparity per matched pixel, last column first.
    std::vector<std::uint16_t> rightBest;
    std::vector<std::uint16_t> rightD;
    /// Per reference pixel of the row: the best cost and its disparity, the best cost away from it
    /// and the costs of its two neighbouring disparities.
    std::vector<std::uint16_t> best;
    std::vector<std::uint16_t> bestD;
    std::vector<std::uint16_t> second;
    std::vector<std::uint16_t> before;
    std::vector<std::uint16_t> after;
    /// With aggregation, per pixel of the row the small penalties of the paths into it, summed.
    std::vector<std::uint16_t> pathPenalties;
    /// With aggregation, a row path's costs at the pixel before and at this one, between guards.
    std::vector<std::uint16_t> paths;
};

BlockMatcher::BlockMatcher(const StereoSettings& settings) : settings_(settings) {
    if(settings.blockSize < 3 || settings.blockSize % 2 == 0) throw std::invalid_argument("stereo window must be odd and at least 3");
    // 255 per pixel over the window must fit the 16-bit costs.
    if(settings.blockSize * settings.blockSize * 255 >= WorstCost) throw std::invalid_argument("stereo window too large");
    if(settings.maxDisparity < 2 || settings.maxDisparity > 256) throw std::invalid_argument("disparity range must lie in 2 to 256");
    if(settings.subpixelBits < 0 || settings.subpixelBits > 5) throw std::invalid_argument("sub-pixel bits must lie in 0 to 5");
    const Aggregation& aggregation = settings.aggregation;
    if(!aggregation.enable) return;
    // Each of the four paths adds at most a window cost and a large penalty, in units of a window:
    // their sum must fit the 16-bit costs.
    const int area = settings.blockSize * settings.blockSize;
    if(4 * (area * 255 + 255) >= WorstCost) throw std::invalid_argument("stereo window too large for aggregation");
    const auto byte = [](int value) { return value >= 0 && value <= 255; };
    for(const PathPenalty* penalty : {&aggregation.small, &aggregation.large}) {
        if(!byte(penalty->normal) || !byte(penalty->edge) || !byte(penalty->smooth)) throw std::invalid_argument("aggregation penalties must lie in 0 to 255");
    }
    if(!byte(aggregation.edgeThreshold) || !byte(aggregation.smoothThreshold)) throw std::invalid_argument("aggregation thresholds must lie in 0 to 255");
    const auto penalty = [&](const PathPenalty& p, int change) {
        if(!p.adaptive) return p.normal;
        if(change >= aggregation.edgeThreshold) return p.edge;
        return change <= aggregation.smoothThreshold ? p.smooth : p.normal;
    };
    for(int change = 0; change < 256; ++change) {
        const int small = penalty(aggregation.small, change);
        smallPenalty_[static_cast<std::size_t>(change)] = static_cast<std::uint16_t>(small);
        largePenalty_[static_cast<std::size_t>(change)] = static_cast<std::uint16_t>(std::max(small, penalty(aggregation.large, change)));
    }
}

BlockMatcher::~BlockMatcher() = default;

void BlockMatcher::useWorkers(std::shared_ptr<utility::WorkerPool> workers) {
    workers_ = std::move(workers);
}

int BlockMatcher::workerCount() const {
    return workers_ ? workers_->size() : cv::getNumThreads();
}

void BlockMatcher::inParts(int count, const std::function<void(int)>& part) {
    if(workers_) {
        workers_->run(count, part);
        return;
    }
    zel::utility::parallelFor(cv::Range(0, count), [&](const cv::Range& parts) {
        for(int i = parts.start; i < parts.end; ++i) part(i);
    });
}

// OpenCV's pool splits the rows as it likes; the matcher's own workers take a few bands each, so
// that a worker the system holds up leaves its share to the others.
void BlockMatcher::inRowBands(int rows, const std::function<void(const cv::Range&)>& body) {
    if(!workers_) {
        zel::utility::parallelFor(cv::Range(0, rows), body);
        return;
    }
    const int bands = std::clamp(4 * workers_->size(), 1, std::max(rows, 1));
    workers_->run(bands, [&](int b) { body(cv::Range(b * rows / bands, (b + 1) * rows / bands)); });
}

void BlockMatcher::compute(const cv::Mat& left, const cv::Mat& right, StereoResult& result) {
    if(left.type() != CV_8UC1 || right.type() != CV_8UC1 || left.size() != right.size() || left.empty()) {
        throw std::invalid_argument("stereo pair must be two grey images of one size");
    }
    width_ = left.cols;
    height_ = left.rows;
    if(settings_.rightReference) {
        // Matching the mirrored pair left-referenced gives the right-referenced result mirrored.
        cv::Mat mirroredLeft, mirroredRight;
        cv::flip(left, mirroredLeft, 1);
        cv::flip(right, mirroredRight, 1);
        match(mirroredRight, mirroredLeft, result);
        cv::flip(result.disparity, result.disparity, 1);
        cv::flip(result.confidence, result.confidence, 1);
        return;
    }
    match(left, right, result);
}

// The picture is cut into stripes of consecutive rows, matched in parallel, each in scratch of its
// own. A stripe starts its window sums afresh, which costs it the rows its first window reaches
// above it: stripes are no more than the workers and at least a few windows high.
void BlockMatcher::match(const cv::Mat& reference, const cv::Mat& matched, StereoResult& result) {
    const auto inRowBands = [this](int rows, const std::function<void(const cv::Range&)>& body) { this->inRowBands(rows, body); };
    interpolantRange(reference, referenceLow_, referenceHigh_, inRowBands);
    interpolantRange(matched, matchedLow_, matchedHigh_, inRowBands);
    estimateCostNoise(reference);
    result.disparity.create(height_, width_, CV_16UC1);
    result.confidence.create(height_, width_, CV_8UC1);
    range_ = std::min(settings_.maxDisparity, width_);
    paddedRange_ = paddedRangeOf(range_);
    const int window = settings_.blockSize;
    const int stripes = std::clamp(std::min(workerCount(), height_ / (4 * window)), 1, height_);
    const std::size_t width = static_cast<std::size_t>(width_);
    const std::size_t padded = static_cast<std::size_t>(paddedRange_);
    const bool aggregate = settings_.aggregation.enable;
    if(aggregate) {
        const std::size_t cells = static_cast<std::size_t>(height_) * width * padded;
        windowCosts_.resize(cells);
        aggregated_.resize(cells);
    }
    stripes_.resize(static_cast<std::size_t>(stripes));
    for(auto& stripe : stripes_) {
        stripe.ring.resize(static_cast<std::size_t>(window + 1) * width * padded);
        stripe.columns.resize(width * padded);
        stripe.costs.resize(padded);
        stripe.candidates.resize(padded);
        stripe.reversed.resize(3 * (width + padded));
        stripe.rightBest.resize(width + padded);
        stripe.rightD.resize(width + padded);
        for(auto* row : {&stripe.best, &stripe.bestD, &stripe.second, &stripe.before, &stripe.after, &stripe.pathPenalties}) row->resize(width);
        if(aggregate) stripe.paths.resize(2 * (padded + 2 * Guard));
    }
    const auto stripeRows = [&](int s) { return cv::Range(s * height_ / stripes, (s + 1) * height_ / stripes); };
    inParts(stripes, [&](int s) {
        const cv::Range rows = stripeRows(s);
        matchStripe(reference, matched, rows.start, rows.end, stripes_[static_cast<std::size_t>(s)], result);
    });
    if(!aggregate) return;
    // The column paths in bands of columns, a few per worker so that they share out evenly, each at
    // least a vector of pixels wide.
    const int bands = std::clamp(2 * workerCount(), 1, std::max(1, width_ / 16));
    columnScratch_.resize(static_cast<std::size_t>(bands));
    inParts(bands, [&](int b) { aggregateColumns(reference, b * width_ / bands, (b + 1) * width_ / bands, columnScratch_[static_cast<std::size_t>(b)]); });
    inParts(stripes, [&](int s) {
        const cv::Range rows = stripeRows(s);
        Stripe& stripe = stripes_[static_cast<std::size_t>(s)];
        for(int y = rows.start; y < rows.end; ++y) {
            pathPenalties(reference, y, stripe.pathPenalties);
            const std::uint16_t* sums = volumeRow(aggregated_, y);
            chooseRow(y, [&](int x) { return sums + static_cast<std::size_t>(x) * padded; }, stripe, result);
        }
    });
}

// Per reference pixel, what noise alone may add to the true match's cost there: two pixels of one
// point, each off by the noise the settings state for the window's brightness, differ by up to
// twice that, over the pixels of a window and the paths the costs are summed over.
void BlockMatcher::estimateCostNoise(const cv::Mat& reference) {
    const PictureNoise& noise = settings_.noise;
    if(!(noise.limit > 0.0) || (!(noise.offset > 0.0) && !(noise.scale > 0.0))) {
        costNoise_.release();
        return;
    }
    const int window = settings_.blockSize;
    cv::boxFilter(reference, windowMeans_, CV_32F, cv::Size(window, window), cv::Point(-1, -1), true, cv::BORDER_REPLICATE);
    const double perLevel = 2.0 * static_cast<double>(window * window) * (settings_.aggregation.enable ? 4.0 : 1.0);
    costNoise_.create(reference.size(), CV_16UC1);
    inRowBands(reference.rows, [&](const cv::Range& rows) {
        for(int y = rows.start; y < rows.end; ++y) {
            const float* mean = windowMeans_.ptr<float>(y);
            auto* out = costNoise_.ptr<std::uint16_t>(y);
            for(int x = 0; x < reference.cols; ++x) {
                const double levels = std::clamp(noise.offset + noise.scale * mean[x] / 256.0, 0.0, noise.limit);
                out[x] = static_cast<std::uint16_t>(std::min<double>(WorstCost, std::lround(levels * perLevel)));
            }
        }
    });
}

// The cost at disparity d and reference pixel (x, y): the window sum of the dissimilarity of
// reference(x) and matched(x - d); columns without a partner (x < d) cost the most. The window
// repeats the picture's border outward. Sums over the window's rows are carried from row to row
// (the row entering the window added, the one leaving it taken off), and along the row from pixel
// to pixel alike.
void BlockMatcher::matchStripe(const cv::Mat& reference, const cv::Mat& matched, int firstRow, int endRow, Stripe& stripe, StereoResult& result) {
    const int halo = settings_.blockSize / 2;
    const int slots = settings_.blockSize + 1;
    const std::size_t rowSize = static_cast<std::size_t>(width_) * static_cast<std::size_t>(paddedRange_);
    const auto slot = [&](int row) { return stripe.ring.data() + static_cast<std::size_t>(std::clamp(row, 0, height_ - 1) % slots) * rowSize; };
    for(int row = std::max(0, firstRow - halo); row <= std::min(height_ - 1, firstRow + halo); ++row) dissimilarityRow(reference, matched, row, stripe, slot(row));
    std::uint16_t* columns = stripe.columns.data();
    std::fill(stripe.columns.begin(), stripe.columns.end(), 0);
    for(int k = -halo; k <= halo; ++k) {
        const std::uint8_t* row = slot(firstRow + k);
        std::size_t i = 0;
#if CV_SIMD
        for(; i + ByteLanes <= rowSize; i += ByteLanes) {
            cv::v_uint16 low, high;
            cv::v_expand(cv::vx_load(row + i), low, high);
            cv::v_store(columns + i, cv::v_add_wrap(cv::vx_load(columns + i), low));
            cv::v_store(columns + i + ByteLanes / 2, cv::v_add_wrap(cv::vx_load(columns + i + ByteLanes / 2), high));
        }
#endif
        for(; i < rowSize; ++i) columns[i] = static_cast<std::uint16_t>(columns[i] + row[i]);
    }
    for(int y = firstRow; y < endRow; ++y) {
        if(y > firstRow) {
            // Row y + halo enters the window (the last row stands in for those below the picture),
            // row y - halo - 1 leaves it; both lie in the ring, in different slots.
            if(y + halo < height_) dissimilarityRow(reference, matched, y + halo, stripe, slot(y + halo));
            const std::uint8_t* entering = slot(y + halo);
            const std::uint8_t* leaving = slot(y - halo - 1);
            std::size_t i = 0;
#if CV_SIMD
            for(; i + ByteLanes <= rowSize; i += ByteLanes) {
                cv::v_uint16 inLow, inHigh, outLow, outHigh;
                cv::v_expand(cv::vx_load(entering + i), inLow, inHigh);
                cv::v_expand(cv::vx_load(leaving + i), outLow, outHigh);
                cv::v_store(columns + i, cv::v_sub_wrap(cv::v_add_wrap(cv::vx_load(columns + i), inLow), outLow));
                cv::v_store(columns + i + ByteLanes / 2, cv::v_sub_wrap(cv::v_add_wrap(cv::vx_load(columns + i + ByteLanes / 2), inHigh), outHigh));
            }
#endif
            for(; i < rowSize; ++i) columns[i] = static_cast<std::uint16_t>(columns[i] + entering[i] - leaving[i]);
        }
        startWindowCosts(stripe);
        if(settings_.aggregation.enable) {
            // Every pixel's window costs into the picture's, the disparities past the range at the
            // worst cost so the paths never step onto them; then the row's two paths.
            std::uint16_t* costs = volumeRow(windowCosts_, y);
            const std::size_t padded = static_cast<std::size_t>(paddedRange_);
            for(int x = 0; x < width_; ++x) {
                std::uint16_t* pixel = costs + static_cast<std::size_t>(x) * padded;
                std::copy_n(nextWindowCosts(stripe, x), padded, pixel);
                std::fill(pixel + range_, pixel + padded, WorstCost);
            }
            aggregateRow(reference, y, stripe);
        } else {
            chooseRow(y, [&](int x) { return nextWindowCosts(stripe, x); }, stripe, result);
        }
    }
}

// The row's two paths, from the left and from the right, summed into the row's aggregated costs.
void BlockMatcher::aggregateRow(const cv::Mat& reference, int y, Stripe& stripe) {
    const int padded = paddedRange_;
    const std::size_t stride = static_cast<std::size_t>(padded + 2 * Guard);
    const std::uint8_t* picture = reference.ptr<std::uint8_t>(y);
    const std::uint16_t* costs = volumeRow(windowCosts_, y);
    std::uint16_t* sums = volumeRow(aggregated_, y);
    const auto at = [&](auto* volume, int x) { return volume + static_cast<std::size_t>(x) * static_cast<std::size_t>(padded); };
    std::uint16_t* previous = stripe.paths.data() + Guard;
    std::uint16_t* current = previous + stride;
    for(const bool fromLeft : {true, false}) {
        startPaths(stripe.paths.data(), 2, padded);
        std::uint16_t least = 0;
        for(int i = 0; i < width_; ++i) {
            const int x = fromLeft ? i : width_ - 1 - i;
            const int change = i == 0 ? 0 : std::abs(picture[x] - picture[fromLeft ? x - 1 : x + 1]);
            const std::uint16_t small = smallPenalty_[static_cast<std::size_t>(change)];
            const std::uint16_t large = largePenalty_[static_cast<std::size_t>(change)];
            least = fromLeft ? pathStep<false>(at(costs, x), previous, least, small, large, current, at(sums, x), padded)
                             : pathStep<true>(at(costs, x), previous, least, small, large, current, at(sums, x), padded);
            std::swap(previous, current);
        }
    }
}

// Per pixel of row y, the sum of the small penalties of the paths that reach it from a pixel before
// (none at the picture's border, where a path starts).
void BlockMatcher::pathPenalties(const cv::Mat& reference, int y, std::vector<std::uint16_t>& sums) const {
    const std::uint8_t* row = reference.ptr<std::uint8_t>(y);
    const std::uint8_t* above = y > 0 ? reference.ptr<std::uint8_t>(y - 1) : nullptr;
    const std::uint8_t* below = y + 1 < height_ ? reference.ptr<std::uint8_t>(y + 1) : nullptr;
    for(int x = 0; x < width_; ++x) {
        const auto penalty = [&](int before) { return smallPenalty_[static_cast<std::size_t>(std::abs(row[x] - before))]; };
        int sum = 0;
        if(x > 0) sum += penalty(row[x - 1]);
        if(x + 1 < width_) sum += penalty(row[x + 1]);
        if(above) sum += penalty(above[x]);
        if(below) sum += penalty(below[x]);
        sums[static_cast<std::size_t>(x)] = static_cast<std::uint16_t>(sum);
    }
}

// The column paths of columns [firstColumn, endColumn), from above and from below, added to the
// aggregated costs: the band's pixels of a row side by side, each with its path's costs at the row
// before.
void BlockMatcher::aggregateColumns(const cv::Mat& reference, int firstColumn, int endColumn, std::vector<std::uint16_t>& scratch) {
    const int padded = paddedRange_;
    const int count = endColumn - firstColumn;
    const std::size_t stride = static_cast<std::size_t>(padded + 2 * Guard);
    scratch.resize(2 * static_cast<std::size_t>(count) * stride + static_cast<std::size_t>(count));
    std::uint16_t* previous = scratch.data();
    std::uint16_t* current = previous + static_cast<std::size_t>(count) * stride;
    std::uint16_t* least = current + static_cast<std::size_t>(count) * stride;
    const auto at = [&](std::vector<std::uint16_t>& volume, int y, int x) { return volumeRow(volume, y) + static_cast<std::size_t>(x) * static_cast<std::size_t>(padded); };
    for(const bool fromAbove : {true, false}) {
        startPaths(scratch.data(), 2 * count, padded);
        std::fill(least, least + count, static_cast<std::uint16_t>(0));
        for(int i = 0; i < height_; ++i) {
            const int y = fromAbove ? i : height_ - 1 - i;
            const std::uint8_t* row = reference.ptr<std::uint8_t>(y);
            const std::uint8_t* before = reference.ptr<std::uint8_t>(i == 0 ? y : fromAbove ? y - 1 : y + 1);
            for(int k = 0; k < count; ++k) {
                const int x = firstColumn + k;
                const std::size_t change = static_cast<std::size_t>(std::abs(row[x] - before[x]));
                const std::size_t lanes = static_cast<std::size_t>(k) * stride + Guard;
                least[k] = pathStep<true>(at(windowCosts_, y, x), previous + lanes, least[k], smallPenalty_[change], largePenalty_[change], current + lanes,
                                          at(aggregated_, y, x), padded);
            }
            std::swap(previous, current);
        }
    }
}

// Row y's dissimilarities, pixel by pixel, each pixel's disparities side by side. The
// dissimilarity of two pixels is how far either lies outside the range the other image's
// interpolant takes within half a pixel of it (the smaller of the two), so a picture shifted or
// re-sampled by a fraction of a pixel, as rectification does in both directions, still matches at
// the nearest whole disparity at almost no cost, while an absolute difference there would cost
// about half of every edge it crosses. The matched row is read last column first, so the partners
// of one reference pixel at growing disparities lie at growing addresses.
void BlockMatcher::dissimilarityRow(const cv::Mat& reference, const cv::Mat& matched, int y, Stripe& stripe, std::uint8_t* out) const {
    const int width = width_;
    const int padded = paddedRange_;
    const std::uint8_t* ref = reference.ptr<std::uint8_t>(y);
    const std::uint8_t* refLow = referenceLow_.ptr<std::uint8_t>(y);
    const std::uint8_t* refHigh = referenceHigh_.ptr<std::uint8_t>(y);
    const std::size_t stride = static_cast<std::size_t>(width + padded);
    std::uint8_t* partner = stripe.reversed.data();
    std::uint8_t* partnerLow = partner + stride;
    std::uint8_t* partnerHigh = partnerLow + stride;
    const std::uint8_t* sources[3] = {matched.ptr<std::uint8_t>(y), matchedLow_.ptr<std::uint8_t>(y), matchedHigh_.ptr<std::uint8_t>(y)};
    std::uint8_t* targets[3] = {partner, partnerLow, partnerHigh};
    for(int k = 0; k < 3; ++k) {
        std::reverse_copy(sources[k], sources[k] + width, targets[k]);
        // Beyond the first column: no partner, the lanes are overwritten below.
        std::fill(targets[k] + width, targets[k] + stride, static_cast<std::uint8_t>(0));
    }
    for(int x = 0; x < width; ++x) {
        std::uint8_t* row = out + static_cast<std::size_t>(x) * static_cast<std::size_t>(padded);
        // Index of matched(x - d) at d = 0.
        const int first = width - 1 - x;
        int d = 0;
#if CV_SIMD
        // 8-bit subtraction saturates at 0: a - b is how far a lies above b.
        const cv::v_uint8 r = cv::vx_setall_u8(ref[x]);
        const cv::v_uint8 rLow = cv::vx_setall_u8(refLow[x]);
        const cv::v_uint8 rHigh = cv::vx_setall_u8(refHigh[x]);
        for(; d < padded; d += ByteLanes) {
            const cv::v_uint8 m = cv::vx_load(partner + first + d);
            const cv::v_uint8 forward = cv::v_max(r - cv::vx_load(partnerHigh + first + d), cv::vx_load(partnerLow + first + d) - r);
            const cv::v_uint8 backward = cv::v_max(m - rHigh, rLow - m);
            cv::v_store(row + d, cv::v_min(forward, backward));
        }
#endif
        for(; d < padded; ++d) {
            const int r = ref[x];
            const int m = partner[first + d];
            const int forward = std::max({0, r - partnerHigh[first + d], partnerLow[first + d] - r});
            const int backward = std::max({0, m - refHigh[x], refLow[x] - m});
            row[d] = static_cast<std::uint8_t>(std::min(forward, backward));
        }
        if(x + 1 < padded) std::fill(row + x + 1, row + padded, static_cast<std::uint8_t>(255));
    }
}

// The window costs of a row from its sums over the window's rows, pixel after pixel, carried from
// the pixel before: this sets the costs of a pixel left of the first, so that the step to each
// pixel is the same: the first pixel's window less its last column plus its first (the arithmetic
// wraps, the sums come out exact).
void BlockMatcher::startWindowCosts(Stripe& stripe) const {
    const int padded = paddedRange_;
    const int halo = settings_.blockSize / 2;
    const auto columnAt = [&](int x) { return stripe.columns.data() + static_cast<std::size_t>(std::clamp(x, 0, width_ - 1)) * static_cast<std::size_t>(padded); };
    std::uint16_t* costs = stripe.costs.data();
    std::fill(costs, costs + padded, 0);
    for(int k = -halo; k <= halo; ++k) {
        const std::uint16_t* column = columnAt(k);
        for(int d = 0; d < padded; ++d) costs[d] = static_cast<std::uint16_t>(costs[d] + column[d]);
    }
    addDifference(costs, columnAt(0), columnAt(halo), padded);
}

// Pixel x's window costs; pixels come in order from the first.
const std::uint16_t* BlockMatcher::nextWindowCosts(Stripe& stripe, int x) const {
    const int padded = paddedRange_;
    const int halo = settings_.blockSize / 2;
    const auto columnAt = [&](int column) { return stripe.columns.data() + static_cast<std::size_t>(std::clamp(column, 0, width_ - 1)) * static_cast<std::size_t>(padded); };
    addDifference(stripe.costs.data(), columnAt(x + halo), columnAt(x - halo - 1), padded);
    return stripe.costs.data();
}

// Row y's disparities from each pixel's costs per disparity (`costsOf(x)`, asked pixel after pixel
// from the first): the winner among the disparities that have a partner (a tie keeps the smaller),
// the best cost away from the winner and its two neighbours (uniqueness), and per matched pixel
// (x - d) the winner of the reverse direction. The reverse winners are complete at the row's end,
// where the left-right check and the sub-pixel fit follow.
template <typename CostsOf>
void BlockMatcher::chooseRow(int y, const CostsOf& costsOf, Stripe& stripe, StereoResult& result) const {
    const int width = width_;
    const int padded = paddedRange_;
    std::uint16_t* candidates = stripe.candidates.data();
    std::uint16_t* rightBest = stripe.rightBest.data();
    std::uint16_t* rightD = stripe.rightD.data();
    std::fill(stripe.rightBest.begin(), stripe.rightBest.end(), WorstCost);
    std::fill(stripe.rightD.begin(), stripe.rightD.end(), 0);
#if CV_SIMD
    constexpr int Lanes = cv::v_uint16::nlanes;
    std::uint16_t laneIndex[Lanes];
    for(int i = 0; i < Lanes; ++i) laneIndex[i] = static_cast<std::uint16_t>(i);
    const cv::v_uint16 lanes = cv::vx_load(laneIndex);
    const cv::v_uint16 worst = cv::vx_setall_u16(WorstCost);
#endif
    for(int x = 0; x < width; ++x) {
        const std::uint16_t* costs = costsOf(x);
        // Disparities up to x have a partner; index width - 1 - (x - d) of the reverse arrays is
        // matched pixel x - d.
        const int last = std::min(range_ - 1, x);
        const int first = width - 1 - x;
        std::uint16_t bestCost = WorstCost;
        int winner = 0;
        std::uint16_t secondCost = WorstCost;
        // Where every lane is a candidate (the range fills its vectors and every disparity has a
        // partner), the costs are the candidates.
        const bool whole = last + 1 == padded;
#if defined(__x86_64__)
        if(HasWideVectors) {
            const PixelChoice choice = widePixelChoice(costs, candidates, rightBest + first, rightD + first, last, whole, padded);
            bestCost = choice.best;
            winner = choice.winner;
            secondCost = choice.second;
        } else
#endif
        {
            int d = 0;
            const std::uint16_t* chosen = whole ? costs : candidates;
#if CV_SIMD
            const cv::v_uint16 lastLane = cv::vx_setall_u16(static_cast<std::uint16_t>(last));
            cv::v_uint16 minimum = worst;
            for(; d < padded; d += Lanes) {
                const cv::v_uint16 cost = cv::vx_load(costs + d);
                const cv::v_uint16 disparity = lanes + cv::vx_setall_u16(static_cast<std::uint16_t>(d));
                cv::v_uint16 c = cost;
                if(!whole) {
                    c = cv::v_select(disparity > lastLane, worst, cost);
                    cv::v_store(candidates + d, c);
                }
                minimum = cv::v_min(minimum, c);
                const cv::v_uint16 rb = cv::vx_load(rightBest + first + d);
                cv::v_store(rightD + first + d, cv::v_select(c < rb, disparity, cv::vx_load(rightD + first + d)));
                cv::v_store(rightBest + first + d, cv::v_min(c, rb));
            }
            bestCost = cv::v_reduce_min(minimum);
            const cv::v_uint16 target = cv::vx_setall_u16(bestCost);
            for(d = 0; d < padded; d += Lanes) {
                const cv::v_uint16 tie = cv::vx_load(chosen + d) == target;
                if(cv::v_check_any(tie)) {
                    winner = d + cv::v_scan_forward(tie);
                    break;
                }
            }
#else
            for(; d < padded; ++d) {
                const std::uint16_t c = d <= last ? costs[d] : WorstCost;
                candidates[d] = c;
                if(c < bestCost) {
                    bestCost = c;
                    winner = d;
                }
                if(c < rightBest[first + d]) {
                    rightBest[first + d] = c;
                    rightD[first + d] = static_cast<std::uint16_t>(d);
                }
            }
#endif
            d = 0;
#if CV_SIMD
            const cv::v_uint16 below = cv::vx_setall_u16(static_cast<std::uint16_t>(std::max(winner - 1, 0)));
            const cv::v_uint16 above = cv::vx_setall_u16(static_cast<std::uint16_t>(winner + 1));
            cv::v_uint16 away = worst;
            for(; d < padded; d += Lanes) {
                const cv::v_uint16 disparity = lanes + cv::vx_setall_u16(static_cast<std::uint16_t>(d));
                const cv::v_uint16 near = (disparity >= below) & (disparity <= above);
                away = cv::v_min(away, cv::v_select(near, worst, cv::vx_load(chosen + d)));
            }
            secondCost = cv::v_reduce_min(away);
#else
            for(; d < padded; ++d) {
                if(winner + 1 < d || winner > d + 1) secondCost = std::min(secondCost, chosen[d]);
            }
#endif
        }
        const std::size_t i = static_cast<std::size_t>(x);
        stripe.best[i] = bestCost;
        stripe.bestD[i] = static_cast<std::uint16_t>(winner);
        stripe.second[i] = secondCost;
        stripe.before[i] = winner > 0 ? costs[winner - 1] : WorstCost;
        stripe.after[i] = winner + 1 < padded ? costs[winner + 1] : WorstCost;
    }
    const int scale = 1 << settings_.subpixelBits;
    const std::uint16_t* noise = costNoise_.empty() ? nullptr : costNoise_.ptr<std::uint16_t>(y);
    auto* disparity = result.disparity.ptr<std::uint16_t>(y);
    auto* confidence = result.confidence.ptr<std::uint8_t>(y);
    for(int x = 0; x < width; ++x) {
        const std::size_t i = static_cast<std::size_t>(x);
        const int d = stripe.bestD[i];
        const std::uint32_t bestCost = stripe.best[i];
        const int conf = uniqueness(bestCost, stripe.second[i], noise ? noise[x] : 0);
        confidence[x] = static_cast<std::uint8_t>(conf);
        bool valid = d > 0 && bestCost != WorstCost && conf <= settings_.confidenceThreshold;
        if(valid && settings_.leftRightCheck) valid = std::abs(static_cast<int>(rightD[width - 1 - (x - d)]) - d) <= settings_.leftRightThreshold;
        if(!valid) {
            disparity[x] = 0;
            continue;
        }
        double value = d;
        if(d > 0 && d + 1 < range_ && d + 1 <= x) {
            double before = stripe.before[i];
            double after = stripe.after[i];
            if(settings_.aggregation.enable) {
                // Each path that keeps its winner from the pixel before adds its small penalty to
                // both neighbours of the winner, which would pull every fit to a whole disparity:
                // the neighbours are taken without them.
                const double penalties = stripe.pathPenalties[i];
                before = std::max<double>(bestCost, before - penalties);
                after = std::max<double>(bestCost, after - penalties);
            }
            value += parabolaOffset(before, bestCost, after);
        }
        disparity[x] = static_cast<std::uint16_t>(std::lround(value * scale));
    }
}

void disparityToDepth(const cv::Mat& disparity, int fractionalBits, double focalPixels, double baseline, cv::Mat& depth) {
    depth.create(disparity.size(), CV_16UC1);
    const double numerator = focalPixels * baseline * static_cast<double>(1 << fractionalBits);
    for(int y = 0; y < disparity.rows; ++y) {
        const auto* in = disparity.ptr<std::uint16_t>(y);
        auto* out = depth.ptr<std::uint16_t>(y);
        for(int x = 0; x < disparity.cols; ++x) {
            out[x] = in[x] == 0 ? 0 : static_cast<std::uint16_t>(std::min(65535.0, std::round(numerator / in[x])));
        }
    }
}

}  // namespace engine
}  // namespace zel
