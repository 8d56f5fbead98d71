// The rows of a bilinear resize of a float rectangle, worked out one at a time with the arithmetic of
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
    /// cv::resize (NaNs may differ in their bits only); valid until the next call. Rows in order widen
    /// each source row once.
    const float* row(int y);

   private:
    const float* widened(int sourceRow, int keep);

    cv::Mat source_;
    cv::Size size_;
    double scaleY_ = 1.0;
    // Same size (cv::resize copies) or both sides halved (it averages blocks of four): source_ or the
    // whole result, read as it is.
    cv::Mat whole_;
    bool asWhole_ = false;
    // Per output column: the left source column and the weights of it and of its right neighbour;
    // columns from twoTaps_ on take the left source column alone.
    std::vector<int> sourceColumn_;
    std::vector<float> leftWeight_;
    std::vector<float> rightWeight_;
    int twoTaps_ = 0;
    // Two source rows widened to the output's width, and which rows they are (-1 for none).
    std::vector<float> widenedRows_[2];
    int widenedRow_[2] = {-1, -1};
    std::vector<float> out_;
};

}  // namespace zel
