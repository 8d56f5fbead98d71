// The rows of a bilinear resize of a float rectangle, worked out one at a time with the rounding of
// cv::resize, so that resizing to a box of any size holds a few rows instead of the whole result.
#pragma once

#include <vector>

#include <opencv2/core.hpp>

namespace zel {

class RowwiseLinearResize {
   public:
    /// Starts resizing `source` (CV_32FC1, not empty; the header is kept, sharing its data, which must
    /// not change until the last row is read) to `size` (both sides at least 1) as
    /// cv::resize(source, out, size, 0, 0, cv::INTER_LINEAR) does. The buffers of the previous resize
    /// are reused.
    void start(const cv::Mat& source, cv::Size size);

    /// Row `y` (0 <= y < size.height) of `size.width` floats, bit for bit the row of the whole
    /// cv::resize for finite inputs (a zero may differ in sign only); valid until the next call. Rows in order reuse the source rows
    /// already widened, so a pass from top to bottom widens each source row about once.
    const float* row(int y);

   private:
    void widen(int firstRow);

    cv::Mat source_;
    cv::Size size_;
    double scaleY_ = 1.0;
    int rowsPerBand_ = 1;
    bool whole_ = false;
    // Widened source rows bandFirst_ .. bandFirst_ + band_.rows - 1 (the whole result when whole_),
    // once banded_.
    cv::Mat band_;
    bool banded_ = false;
    int bandFirst_ = 0;
    std::vector<float> out_;
};

}  // namespace zel
