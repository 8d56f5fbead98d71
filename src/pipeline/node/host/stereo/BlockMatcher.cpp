// Block matching in bands of rows, each band's cost volume kept in the cache while its disparities
// are chosen.
#include "BlockMatcher.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <stdexcept>

#include <opencv2/core.hpp>
#include <opencv2/core/hal/intrin.hpp>
#include <opencv2/imgproc.hpp>

#include "utility/ParallelFor.hpp"

namespace zel {
namespace engine {
namespace {

constexpr std::uint16_t WorstCost = std::numeric_limits<std::uint16_t>::max();

// The range of values the image's linear interpolant takes within half a pixel of each pixel, along
// the row and along the column: the pixel itself and its means with its four neighbours.
void interpolantRange(const cv::Mat& image, cv::Mat& low, cv::Mat& high) {
    low.create(image.size(), CV_8UC1);
    high.create(image.size(), CV_8UC1);
    const int width = image.cols;
    zel::utility::parallelFor(cv::Range(0, image.rows), [&](const cv::Range& rows) {
        for(int y = rows.start; y < rows.end; ++y) {
            const std::uint8_t* row = image.ptr<std::uint8_t>(y);
            const std::uint8_t* above = image.ptr<std::uint8_t>(std::max(0, y - 1));
            const std::uint8_t* below = image.ptr<std::uint8_t>(std::min(image.rows - 1, y + 1));
            auto* lowRow = low.ptr<std::uint8_t>(y);
            auto* highRow = high.ptr<std::uint8_t>(y);
            for(int x = 0; x < width; ++x) {
                const int centre = row[x];
                const int left = (centre + row[std::max(0, x - 1)] + 1) / 2;
                const int right = (centre + row[std::min(width - 1, x + 1)] + 1) / 2;
                const int up = (centre + above[x] + 1) / 2;
                const int down = (centre + below[x] + 1) / 2;
                lowRow[x] = static_cast<std::uint8_t>(std::min({centre, left, right, up, down}));
                highRow[x] = static_cast<std::uint8_t>(std::max({centre, left, right, up, down}));
            }
        }
    });
}

// Window sums along one row, `halo` pixels to either side, the row's ends repeated outward. The
// loops here and below run on OpenCV's vector types where the build has them.
void sumAlongRow(const std::uint16_t* values, int width, int halo, std::uint16_t* sums) {
    const auto at = [&](int x) { return values[std::clamp(x, 0, width - 1)]; };
    const int inner = std::max(halo, 0);
    const int innerEnd = std::max(inner, width - halo);
    for(int x = 0; x < std::min(inner, width); ++x) {
        int sum = 0;
        for(int k = -halo; k <= halo; ++k) sum += at(x + k);
        sums[x] = static_cast<std::uint16_t>(sum);
    }
    int x = inner;
#if CV_SIMD
    // Sums of at most 15 values of at most 255 do not saturate.
    for(; x + cv::v_uint16::nlanes <= innerEnd; x += cv::v_uint16::nlanes) {
        cv::v_uint16 sum = cv::vx_load(values + x - halo);
        for(int k = -halo + 1; k <= halo; ++k) sum = sum + cv::vx_load(values + x + k);
        cv::v_store(sums + x, sum);
    }
#endif
    for(; x < innerEnd; ++x) {
        int sum = 0;
        for(int k = -halo; k <= halo; ++k) sum += values[x + k];
        sums[x] = static_cast<std::uint16_t>(sum);
    }
    for(int x = std::max(innerEnd, inner); x < width; ++x) {
        int sum = 0;
        for(int k = -halo; k <= halo; ++k) sum += at(x + k);
        sums[x] = static_cast<std::uint16_t>(sum);
    }
}

// Rows per band: the costs of a band for every disparity stay in the cache while the band's
// disparities are chosen (16 rows of 640 pixels for 96 disparities are 2 MB), where one plane
// per disparity for the whole picture would stream tens of megabytes through memory per frame.
constexpr int BandRows = 16;
// The widest window the constructor lets through (15 rows) fits.
constexpr std::size_t MaxWindow = 16;

}  // namespace

// One band of rows in a stripe's scratch: the window-summed cost of every disparity at the band's
// reference pixels, and room for the dissimilarities and row sums of the band and the rows its
// windows reach above and below.
struct BlockMatcher::Band {
    int firstRow = 0;
    int rows = 0;
    int range = 0;
    int width = 0;
    std::uint16_t* costs = nullptr;
    std::uint16_t* difference = nullptr;
    std::uint16_t* rowSums = nullptr;

    // The costs of disparity d along image row y of the band.
    std::uint16_t* plane(int d, int y) const {
        return costs + (static_cast<std::size_t>(d) * static_cast<std::size_t>(rows) + static_cast<std::size_t>(y - firstRow)) * static_cast<std::size_t>(width);
    }
};

BlockMatcher::BlockMatcher(const StereoSettings& settings) : settings_(settings) {
    if(settings.blockSize < 3 || settings.blockSize % 2 == 0) throw std::invalid_argument("stereo window must be odd and at least 3");
    // 255 per pixel over the window must fit the 16-bit cost planes.
    if(settings.blockSize * settings.blockSize * 255 >= WorstCost) throw std::invalid_argument("stereo window too large");
    if(settings.maxDisparity < 2 || settings.maxDisparity > 256) throw std::invalid_argument("disparity range must lie in 2 to 256");
    if(settings.subpixelBits < 0 || settings.subpixelBits > 5) throw std::invalid_argument("sub-pixel bits must lie in 0 to 5");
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

// The picture is cut into bands of rows, each matched on its own: its costs for every disparity,
// then its disparities from them. Stripes of consecutive bands run in parallel, each in scratch of
// its own.
void BlockMatcher::match(const cv::Mat& reference, const cv::Mat& matched, StereoResult& result) {
    interpolantRange(reference, referenceLow_, referenceHigh_);
    interpolantRange(matched, matchedLow_, matchedHigh_);
    result.disparity.create(height_, width_, CV_16UC1);
    result.confidence.create(height_, width_, CV_8UC1);
    const int range = std::min(settings_.maxDisparity, width_);
    const int bands = (height_ + BandRows - 1) / BandRows;
    const int stripes = std::clamp(2 * cv::getNumThreads(), 1, bands);
    const int halo = settings_.blockSize / 2;
    const std::size_t width = static_cast<std::size_t>(width_);
    const std::size_t costSize = static_cast<std::size_t>(range) * BandRows * width;
    const std::size_t rowsWithHalo = static_cast<std::size_t>(BandRows + 2 * halo);
    stripeScratch_.resize(static_cast<std::size_t>(stripes));
    for(auto& scratch : stripeScratch_) scratch.resize(costSize + 2 * rowsWithHalo * width);
    zel::utility::parallelFor(cv::Range(0, stripes), [&](const cv::Range& part) {
        for(int stripe = part.start; stripe < part.end; ++stripe) {
            auto& scratch = stripeScratch_[static_cast<std::size_t>(stripe)];
            Band band;
            band.range = range;
            band.width = width_;
            band.costs = scratch.data();
            band.difference = band.costs + costSize;
            band.rowSums = band.difference + rowsWithHalo * width;
            for(int b = stripe * bands / stripes; b < (stripe + 1) * bands / stripes; ++b) {
                band.firstRow = b * BandRows;
                band.rows = std::min(BandRows, height_ - band.firstRow);
                computeCosts(reference, matched, band);
                selectDisparities(band, result);
            }
        }
    });
}

// The band's cost at disparity d and reference pixel (x, y): the window sum of the dissimilarity of
// reference(x) and matched(x - d); columns without a partner (x < d) cost the most. The
// dissimilarity of two pixels is how far either lies outside the range the other image's
// interpolant takes within half a pixel of it (the smaller of the two), so a picture shifted or
// re-sampled by a fraction of a pixel, as rectification does in both directions, still matches at
// the nearest whole disparity at almost no cost, while an absolute difference there would cost
// about half of every edge it crosses. The window is summed along rows, then along columns, the
// picture's border repeated outward.
void BlockMatcher::computeCosts(const cv::Mat& reference, const cv::Mat& matched, Band& band) const {
    const int halo = settings_.blockSize / 2;
    const int top = std::max(0, band.firstRow - halo);
    const int bottom = std::min(height_, band.firstRow + band.rows + halo);
    const int width = width_;
    for(int d = 0; d < band.range; ++d) {
        for(int y = top; y < bottom; ++y) {
            const std::size_t offset = static_cast<std::size_t>(y - top) * static_cast<std::size_t>(width);
            dissimilarityRow(reference, matched, y, d, band.difference + offset);
            sumAlongRow(band.difference + offset, width, halo, band.rowSums + offset);
        }
        for(int y = band.firstRow; y < band.firstRow + band.rows; ++y) {
            // The window's rows, the picture's first and last repeated beyond its border.
            std::array<const std::uint16_t*, MaxWindow> window{};
            for(int k = -halo; k <= halo; ++k) {
                window[static_cast<std::size_t>(k + halo)] = band.rowSums + static_cast<std::size_t>(std::clamp(y + k, 0, height_ - 1) - top) * static_cast<std::size_t>(width);
            }
            const int windowRows = 2 * halo + 1;
            std::uint16_t* cost = band.plane(d, y);
            int x = 0;
#if CV_SIMD
            // A window's sum is below WorstCost (the constructor checks), so nothing saturates.
            for(; x + cv::v_uint16::nlanes <= width; x += cv::v_uint16::nlanes) {
                cv::v_uint16 sum = cv::vx_load(window[0] + x);
                for(int k = 1; k < windowRows; ++k) sum = sum + cv::vx_load(window[static_cast<std::size_t>(k)] + x);
                cv::v_store(cost + x, sum);
            }
#endif
            for(; x < width; ++x) {
                int sum = 0;
                for(int k = 0; k < windowRows; ++k) sum += window[static_cast<std::size_t>(k)][x];
                cost[x] = static_cast<std::uint16_t>(sum);
            }
        }
    }
}

// Row y's dissimilarities at disparity d (see computeCosts).
void BlockMatcher::dissimilarityRow(const cv::Mat& reference, const cv::Mat& matched, int y, int d, std::uint16_t* out) const {
    const int width = width_;
    const std::uint8_t* ref = reference.ptr<std::uint8_t>(y);
    const std::uint8_t* refLow = referenceLow_.ptr<std::uint8_t>(y);
    const std::uint8_t* refHigh = referenceHigh_.ptr<std::uint8_t>(y);
    // Index x - d of the matched row holds the partner of reference column x.
    const std::uint8_t* partner = matched.ptr<std::uint8_t>(y);
    const std::uint8_t* partnerLow = matchedLow_.ptr<std::uint8_t>(y);
    const std::uint8_t* partnerHigh = matchedHigh_.ptr<std::uint8_t>(y);
    int x = std::min(d, width);
    std::fill(out, out + x, static_cast<std::uint16_t>(255));
#if CV_SIMD
    // 8-bit subtraction saturates at 0: a - b is how far a lies above b.
    constexpr int Lanes = cv::v_uint8::nlanes;
    for(; x + Lanes <= width; x += Lanes) {
        const cv::v_uint8 r = cv::vx_load(ref + x);
        const cv::v_uint8 m = cv::vx_load(partner + x - d);
        const cv::v_uint8 forward = cv::v_max(r - cv::vx_load(partnerHigh + x - d), cv::vx_load(partnerLow + x - d) - r);
        const cv::v_uint8 backward = cv::v_max(m - cv::vx_load(refHigh + x), cv::vx_load(refLow + x) - m);
        cv::v_uint16 low, high;
        cv::v_expand(cv::v_min(forward, backward), low, high);
        cv::v_store(out + x, low);
        cv::v_store(out + x + Lanes / 2, high);
    }
#endif
    for(; x < width; ++x) {
        const int r = ref[x];
        const int m = partner[x - d];
        const int forward = std::max({0, r - partnerHigh[x - d], partnerLow[x - d] - r});
        const int backward = std::max({0, m - refHigh[x], refLow[x] - m});
        out[x] = static_cast<std::uint16_t>(std::min(forward, backward));
    }
}

void BlockMatcher::selectDisparities(const Band& band, StereoResult& result) const {
    const int range = band.range;
    const int scale = 1 << settings_.subpixelBits;
    std::vector<std::uint16_t> best(static_cast<std::size_t>(width_));
    std::vector<std::uint16_t> bestD(static_cast<std::size_t>(width_));
    std::vector<std::uint16_t> rightBest(static_cast<std::size_t>(width_));
    std::vector<std::uint16_t> rightD(static_cast<std::size_t>(width_));
    std::vector<std::uint16_t> second(static_cast<std::size_t>(width_));
    std::vector<const std::uint16_t*> planes(static_cast<std::size_t>(range));
    for(int y = band.firstRow; y < band.firstRow + band.rows; ++y) {
        for(int d = 0; d < range; ++d) planes[static_cast<std::size_t>(d)] = band.plane(d, y);
        std::fill(best.begin(), best.end(), WorstCost);
        std::fill(bestD.begin(), bestD.end(), 0);
        std::fill(rightBest.begin(), rightBest.end(), WorstCost);
        std::fill(rightD.begin(), rightD.end(), 0);
        // Winner per reference pixel, and per matched pixel (x - d) for the reverse direction; a
        // tie keeps the smaller disparity.
        for(int d = 0; d < range; ++d) {
            const std::uint16_t* cost = planes[static_cast<std::size_t>(d)];
            int x = d;
#if CV_SIMD
            const cv::v_uint16 disparityLanes = cv::vx_setall_u16(static_cast<std::uint16_t>(d));
            for(; x + cv::v_uint16::nlanes <= width_; x += cv::v_uint16::nlanes) {
                const cv::v_uint16 c = cv::vx_load(cost + x);
                const cv::v_uint16 b = cv::vx_load(best.data() + x);
                cv::v_store(bestD.data() + x, cv::v_select(c < b, disparityLanes, cv::vx_load(bestD.data() + x)));
                cv::v_store(best.data() + x, cv::v_min(c, b));
                const cv::v_uint16 rb = cv::vx_load(rightBest.data() + x - d);
                cv::v_store(rightD.data() + x - d, cv::v_select(c < rb, disparityLanes, cv::vx_load(rightD.data() + x - d)));
                cv::v_store(rightBest.data() + x - d, cv::v_min(c, rb));
            }
#endif
            for(; x < width_; ++x) {
                const std::uint16_t c = cost[x];
                if(c < best[x]) {
                    best[x] = c;
                    bestD[x] = static_cast<std::uint16_t>(d);
                }
                if(c < rightBest[x - d]) {
                    rightBest[x - d] = c;
                    rightD[x - d] = static_cast<std::uint16_t>(d);
                }
            }
        }
        // Uniqueness: the best cost away from the winner and its two neighbours.
        std::fill(second.begin(), second.end(), WorstCost);
        for(int d = 0; d < range; ++d) {
            const std::uint16_t* cost = planes[static_cast<std::size_t>(d)];
            int x = d;
#if CV_SIMD
            const cv::v_uint16 below = cv::vx_setall_u16(static_cast<std::uint16_t>(d));
            const cv::v_uint16 above = cv::vx_setall_u16(static_cast<std::uint16_t>(d + 1));
            const cv::v_uint16 one = cv::vx_setall_u16(1);
            for(; x + cv::v_uint16::nlanes <= width_; x += cv::v_uint16::nlanes) {
                const cv::v_uint16 winner = cv::vx_load(bestD.data() + x);
                const cv::v_uint16 away = ((winner + one) < below) | (winner > above);
                const cv::v_uint16 s = cv::vx_load(second.data() + x);
                cv::v_store(second.data() + x, cv::v_select(away, cv::v_min(s, cv::vx_load(cost + x)), s));
            }
#endif
            for(; x < width_; ++x) {
                if(bestD[x] + 1 < d || bestD[x] > d + 1) second[x] = std::min(second[x], cost[x]);
            }
        }
        auto* disparity = result.disparity.ptr<std::uint16_t>(y);
        auto* confidence = result.confidence.ptr<std::uint8_t>(y);
        for(int x = 0; x < width_; ++x) {
            const int d = bestD[x];
            const std::uint32_t bestCost = best[x];
            const std::uint32_t secondCost = second[x];
            const int conf = secondCost == 0 ? 255 : static_cast<int>(std::min<std::uint32_t>(255, (bestCost * 255 + secondCost / 2) / secondCost));
            confidence[x] = static_cast<std::uint8_t>(conf);
            bool valid = d > 0 && best[x] != WorstCost && conf <= settings_.confidenceThreshold;
            if(valid && settings_.leftRightCheck) valid = std::abs(static_cast<int>(rightD[x - d]) - d) <= settings_.leftRightThreshold;
            if(!valid) {
                disparity[x] = 0;
                continue;
            }
            double value = d;
            if(d > 0 && d + 1 < range && d + 1 <= x) {
                const double before = planes[static_cast<std::size_t>(d - 1)][x];
                const double after = planes[static_cast<std::size_t>(d + 1)][x];
                const double curvature = before - 2.0 * bestCost + after;
                if(curvature > 0.0) value += std::clamp((before - after) / (2.0 * curvature), -0.5, 0.5);
            }
            disparity[x] = static_cast<std::uint16_t>(std::lround(value * scale));
        }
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
