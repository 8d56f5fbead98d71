// Block matching over a cost volume kept between frames, so a stream of one size allocates once.
#include "BlockMatcher.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include <opencv2/core.hpp>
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

// How far `value` lies outside [low, high], per pixel; 8-bit subtraction saturates at 0.
void outside(const cv::Mat& value, const cv::Mat& low, const cv::Mat& high, cv::Mat& scratch, cv::Mat& out) {
    // `out` and `scratch` are views of value's size: OpenCV writes into them without re-allocating.
    cv::subtract(value, high, out);
    cv::subtract(low, value, scratch);
    cv::max(out, scratch, out);
}

}  // namespace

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
        computeCosts(mirroredRight, mirroredLeft);
        selectDisparities(result);
        cv::flip(result.disparity, result.disparity, 1);
        cv::flip(result.confidence, result.confidence, 1);
        return;
    }
    computeCosts(left, right);
    selectDisparities(result);
}

// costs_[d](y, x): the window sum of the dissimilarity of reference(x) and matched(x - d); columns
// without a partner (x < d) cost the most. The dissimilarity of two pixels is how far either lies
// outside the range the other image's interpolant takes within half a pixel of it (the smaller of
// the two), so a picture shifted or re-sampled by a fraction of a pixel, as rectification does in
// both directions, still matches at the nearest whole disparity at almost no cost, while an
// absolute difference there would cost about half of every edge it crosses.
void BlockMatcher::computeCosts(const cv::Mat& reference, const cv::Mat& matched) {
    const int range = std::min(settings_.maxDisparity, width_);
    costs_.resize(static_cast<std::size_t>(range));
    interpolantRange(reference, referenceLow_, referenceHigh_);
    interpolantRange(matched, matchedLow_, matchedHigh_);
    difference_.create(height_, width_, CV_8UC1);
    scratch_.create(height_, width_, CV_8UC1);
    reverse_.create(height_, width_, CV_8UC1);
    for(int d = 0; d < range; ++d) {
        difference_.colRange(0, d).setTo(255);
        const cv::Range referenceColumns(d, width_);
        const cv::Range matchedColumns(0, width_ - d);
        // Views of the planes kept between frames, so no column range allocates.
        cv::Mat out = difference_.colRange(referenceColumns);
        cv::Mat reverse = reverse_.colRange(matchedColumns);
        cv::Mat scratch = scratch_.colRange(matchedColumns);
        outside(reference.colRange(referenceColumns), matchedLow_.colRange(matchedColumns), matchedHigh_.colRange(matchedColumns), scratch, out);
        outside(matched.colRange(matchedColumns), referenceLow_.colRange(referenceColumns), referenceHigh_.colRange(referenceColumns), scratch, reverse);
        cv::min(out, reverse, out);
        cv::boxFilter(difference_, costs_[static_cast<std::size_t>(d)], CV_16U, cv::Size(settings_.blockSize, settings_.blockSize), cv::Point(-1, -1), false, cv::BORDER_REPLICATE);
    }
}

void BlockMatcher::selectDisparities(StereoResult& result) {
    const int range = static_cast<int>(costs_.size());
    const int scale = 1 << settings_.subpixelBits;
    result.disparity.create(height_, width_, CV_16UC1);
    result.confidence.create(height_, width_, CV_8UC1);
    zel::utility::parallelFor(cv::Range(0, height_), [&](const cv::Range& rows) {
        std::vector<std::uint16_t> best(static_cast<std::size_t>(width_));
        std::vector<std::uint16_t> bestD(static_cast<std::size_t>(width_));
        std::vector<std::uint16_t> rightBest(static_cast<std::size_t>(width_));
        std::vector<std::uint16_t> rightD(static_cast<std::size_t>(width_));
        std::vector<const std::uint16_t*> planes(static_cast<std::size_t>(range));
        for(int y = rows.start; y < rows.end; ++y) {
            for(int d = 0; d < range; ++d) planes[static_cast<std::size_t>(d)] = costs_[static_cast<std::size_t>(d)].ptr<std::uint16_t>(y);
            std::fill(best.begin(), best.end(), WorstCost);
            std::fill(bestD.begin(), bestD.end(), 0);
            std::fill(rightBest.begin(), rightBest.end(), WorstCost);
            std::fill(rightD.begin(), rightD.end(), 0);
            // Winner per reference pixel, and per matched pixel (x - d) for the reverse direction.
            for(int d = 0; d < range; ++d) {
                const std::uint16_t* cost = planes[static_cast<std::size_t>(d)];
                for(int x = d; x < width_; ++x) {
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
            auto* disparity = result.disparity.ptr<std::uint16_t>(y);
            auto* confidence = result.confidence.ptr<std::uint8_t>(y);
            for(int x = 0; x < width_; ++x) {
                const int d = bestD[x];
                // Uniqueness: the best cost against the best one away from the winner's neighbours.
                std::uint32_t second = WorstCost;
                for(int other = 0; other < range && other <= x; ++other) {
                    if(other >= d - 1 && other <= d + 1) continue;
                    second = std::min<std::uint32_t>(second, planes[static_cast<std::size_t>(other)][x]);
                }
                const std::uint32_t bestCost = best[x];
                const int conf = second == 0 ? 255 : static_cast<int>(std::min<std::uint32_t>(255, (bestCost * 255 + second / 2) / second));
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
    });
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
