// A stereo matcher for rectified grey pairs: a dissimilarity that ignores sub-pixel sampling, summed
// over a square window for every disparity, winner-takes-all with a parabola sub-pixel fit, a
// left-right consistency check and a confidence from how unique the best match is.
#pragma once

#include <cstdint>
#include <vector>

#include <opencv2/core/mat.hpp>

namespace zel {
namespace engine {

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
    /// above 256, or sub-pixel bits outside 0 to 5.
    explicit BlockMatcher(const StereoSettings& settings);
    ~BlockMatcher();
    BlockMatcher(const BlockMatcher&) = delete;
    BlockMatcher& operator=(const BlockMatcher&) = delete;

    /// Both images CV_8UC1 of one size; throws std::invalid_argument otherwise.
    void compute(const cv::Mat& left, const cv::Mat& right, StereoResult& result);

    const StereoSettings& settings() const {
        return settings_;
    }

   private:
    struct Stripe;
    void match(const cv::Mat& reference, const cv::Mat& matched, StereoResult& result);
    void matchStripe(const cv::Mat& reference, const cv::Mat& matched, int firstRow, int endRow, Stripe& stripe, StereoResult& result) const;
    void dissimilarityRow(const cv::Mat& reference, const cv::Mat& matched, int y, Stripe& stripe, std::uint8_t* out) const;
    void chooseRow(int y, Stripe& stripe, StereoResult& result) const;

    StereoSettings settings_;
    int width_ = 0;
    int height_ = 0;
    /// Disparities searched in this pair, and that count rounded up to whole vectors.
    int range_ = 0;
    int paddedRange_ = 0;
    /// Per pixel, the range of each image's interpolant within half a pixel.
    cv::Mat referenceLow_, referenceHigh_, matchedLow_, matchedHigh_;
    /// Scratch of each stripe of rows, kept between frames so a stream of one size allocates once.
    std::vector<Stripe> stripes_;
};

/// Depth along the optical axis from a disparity map of `fractionalBits`: focal length in pixels times
/// baseline over disparity, in the baseline's unit, saturated to 16 bits; invalid pixels stay 0.
void disparityToDepth(const cv::Mat& disparity, int fractionalBits, double focalPixels, double baseline, cv::Mat& depth);

}  // namespace engine
}  // namespace zel
