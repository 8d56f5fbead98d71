// A stereo matcher for rectified grey pairs: a dissimilarity that ignores sub-pixel sampling, summed
// over a square window for every disparity, optionally aggregated semi-globally along the rows and
// columns, winner-takes-all with a parabola sub-pixel fit, a left-right consistency check and a
// confidence from how unique the best match is.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include <opencv2/core/mat.hpp>

namespace zel {
namespace utility {
class WorkerPool;
}
namespace engine {

/// The penalty a path of the semi-global aggregation pays at a pixel for a change of disparity, in
/// the units of the window costs (grey levels summed over the window).
struct PathPenalty {
    /// With `adaptive` the penalty follows how much the reference picture changes along the path into
    /// the pixel: `edge` where by at least the aggregation's edge threshold, else `smooth` where by
    /// at most its smooth threshold, else `normal`; without it, `normal` everywhere.
    bool adaptive = false;
    int normal = 8;
    int edge = 8;
    int smooth = 8;
};

/// Semi-global aggregation: every window cost becomes the sum, over four paths (along the row from
/// either side, along the column from above and from below), of the cheapest way to reach the pixel
/// at that disparity, paying `small` for each change of one disparity step from one pixel of the
/// path to the next and `large` (at least `small`) for a greater one; each path's costs at a pixel
/// are its window costs plus the cheapest reach from the pixel before less that pixel's cheapest
/// cost, and the sums saturate at 65535. Disparity, left-right check, confidence and the sub-pixel
/// fit then come from the aggregated costs, the fit's two neighbours of the winner each less the
/// small penalties of the paths into the pixel (the penalty every path that keeps its winner adds to
/// both), at least the winner's cost.
struct Aggregation {
    bool enable = false;
    PathPenalty small;
    PathPenalty large{false, 32, 32, 32};
    /// Grey-level changes along a path that make an edge, and that are still smooth.
    int edgeThreshold = 15;
    int smoothThreshold = 5;
};

/// The noise a camera's pictures carry, in grey levels per pixel: `offset` plus `scale` times the
/// pixel's brightness (its window's mean grey level over 256), at most `limit` and at least 0. Two
/// pixels of one point then differ by up to twice that, which lifts the true match's cost above 0
/// by up to as much per pixel of the window (and per path of the aggregation), and every other
/// candidate's cost alike: the confidence compares the best cost and the best away from it each
/// less the part of the best cost that noise may explain, so a match stays as unique as the pictures
/// without noise would make it.
struct PictureNoise {
    double offset = 0.0;
    double scale = 0.0;
    double limit = 0.0;
};

struct StereoSettings {
    /// Disparities searched: 0 to maxDisparity - 1 pixels.
    int maxDisparity = 96;
    /// Side of the square matching window; odd.
    int blockSize = 7;
    /// The matched image is the right one, and disparity is given at the left pixel; with
    /// `rightReference` the roles swap (disparity at the right pixel).
    bool rightReference = false;
    bool leftRightCheck = true;
    /// Largest difference of the two directions' disparities, in pixels, that still agrees.
    int leftRightThreshold = 1;
    /// Fractional bits of the disparity output; 0 gives whole pixels.
    int subpixelBits = 0;
    /// Pixels whose confidence value is above this are invalid (0 is the most confident).
    int confidenceThreshold = 255;
    PictureNoise noise;
    Aggregation aggregation;
};

struct StereoResult {
    /// CV_16UC1, disparity times 2^subpixelBits; 0 marks an invalid pixel.
    cv::Mat disparity;
    /// CV_8UC1, 0 for a unique match up to 255 for an ambiguous one.
    cv::Mat confidence;
};

class BlockMatcher {
   public:
    /// Throws std::invalid_argument for a window that is even or smaller than 3, a range below 2 or
    /// above 256, sub-pixel bits outside 0 to 5, and with aggregation a window above 5 or a penalty
    /// or threshold outside 0 to 255.
    explicit BlockMatcher(const StereoSettings& settings);
    ~BlockMatcher();
    BlockMatcher(const BlockMatcher&) = delete;
    BlockMatcher& operator=(const BlockMatcher&) = delete;

    /// Both images CV_8UC1 of one size; throws std::invalid_argument otherwise.
    void compute(const cv::Mat& left, const cv::Mat& right, StereoResult& result);

    const StereoSettings& settings() const {
        return settings_;
    }

    /// Runs the parallel steps of compute() on `workers` instead of OpenCV's pool, which runs one
    /// parallel loop at a time in the whole process (a loop that starts while another runs, such as
    /// a camera's rendering, runs on its caller alone). Null goes back to OpenCV's pool.
    void useWorkers(std::shared_ptr<utility::WorkerPool> workers);

   private:
    struct Stripe;
    int workerCount() const;
    void inParts(int count, const std::function<void(int)>& part);
    void inRowBands(int rows, const std::function<void(const cv::Range&)>& body);
    void match(const cv::Mat& reference, const cv::Mat& matched, StereoResult& result);
    void estimateCostNoise(const cv::Mat& reference);
    void matchStripe(const cv::Mat& reference, const cv::Mat& matched, int firstRow, int endRow, Stripe& stripe, StereoResult& result);
    void dissimilarityRow(const cv::Mat& reference, const cv::Mat& matched, int y, Stripe& stripe, std::uint8_t* out) const;
    void startWindowCosts(Stripe& stripe) const;
    const std::uint16_t* nextWindowCosts(Stripe& stripe, int x) const;
    void aggregateRow(const cv::Mat& reference, int y, Stripe& stripe);
    void aggregateColumns(const cv::Mat& reference, int firstColumn, int endColumn, std::vector<std::uint16_t>& scratch);
    void pathPenalties(const cv::Mat& reference, int y, std::vector<std::uint16_t>& sums) const;
    template <typename CostsOf>
    void chooseRow(int y, const CostsOf& costsOf, Stripe& stripe, StereoResult& result) const;
    std::uint16_t* volumeRow(std::vector<std::uint16_t>& volume, int y) const {
        return volume.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(width_) * static_cast<std::size_t>(paddedRange_);
    }

    StereoSettings settings_;
    /// With aggregation, a path's two penalties in window costs for each grey-level change into a pixel.
    std::array<std::uint16_t, 256> smallPenalty_{};
    std::array<std::uint16_t, 256> largePenalty_{};
    int width_ = 0;
    int height_ = 0;
    /// Disparities searched in this pair, and that count rounded up to whole vectors.
    int range_ = 0;
    int paddedRange_ = 0;
    /// Per pixel, the range of each image's interpolant within half a pixel.
    cv::Mat referenceLow_, referenceHigh_, matchedLow_, matchedHigh_;
    /// Per reference pixel, the cost the pictures' noise may give its true match (CV_16UC1); empty
    /// when the settings state no noise.
    cv::Mat costNoise_;
    cv::Mat windowMeans_;
    /// Scratch of each stripe of rows, kept between frames so a stream of one size allocates once.
    std::vector<Stripe> stripes_;
    /// With aggregation: every pixel's window costs and their aggregated sums, row after row, each
    /// pixel's padded range of disparities side by side.
    std::vector<std::uint16_t> windowCosts_;
    std::vector<std::uint16_t> aggregated_;
    /// Scratch of each band of columns the column paths run in.
    std::vector<std::vector<std::uint16_t>> columnScratch_;
    std::shared_ptr<utility::WorkerPool> workers_;
};

/// Depth along the optical axis from a disparity map of `fractionalBits`: focal length in pixels times
/// baseline over disparity, in the baseline's unit, saturated to 16 bits; invalid pixels stay 0.
void disparityToDepth(const cv::Mat& disparity, int fractionalBits, double focalPixels, double baseline, cv::Mat& depth);

}  // namespace engine
}  // namespace zel
