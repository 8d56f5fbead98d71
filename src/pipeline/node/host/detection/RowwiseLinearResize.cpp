// Bilinear resizing one output row at a time: source rows widened by cv::resize in bands, then the
// vertical blend of two widened rows with the weights and rounding cv::resize gives them.
#include "pipeline/node/host/detection/RowwiseLinearResize.hpp"

#include <algorithm>
#include <cmath>

#include <Eigen/Core>
#include <opencv2/imgproc.hpp>

namespace zel {

namespace {

// Widened source rows held at once: 1 MiB of floats, and never fewer than the two rows one output
// row blends.
constexpr int BandFloats = 1 << 18;

}  // namespace

void RowwiseLinearResize::start(const cv::Mat& source, cv::Size size) {
    source_ = source;
    size_ = size;
    banded_ = false;
    // cv::resize works from the inverse of the destination-to-source ratio, in double: the same
    // steps here give the same sample positions.
    scaleY_ = 1.0 / (static_cast<double>(size.height) / source.rows);
    // Halving both sides exactly, cv::resize averages blocks of four instead of blending; the result
    // is smaller than the (small) source, so it is made whole.
    whole_ = source.cols == 2 * size.width && source.rows == 2 * size.height;
    rowsPerBand_ = std::clamp(BandFloats / size.width, 2, std::max(2, source.rows));
    out_.resize(static_cast<std::size_t>(size.width));
}

void RowwiseLinearResize::widen(int firstRow) {
    // Resizing rows to the same number of rows blends each with weight 1 and its neighbour with
    // weight 0, which leaves the widened row as it is (finite values; a zero may turn positive).
    const int rows = std::min(rowsPerBand_, source_.rows - firstRow);
    cv::resize(source_.rowRange(firstRow, firstRow + rows), band_, cv::Size(size_.width, rows), 0, 0, cv::INTER_LINEAR);
    bandFirst_ = firstRow;
    banded_ = true;
}

const float* RowwiseLinearResize::row(int y) {
    if(whole_) {
        if(!banded_) cv::resize(source_, band_, size_, 0, 0, cv::INTER_LINEAR);
        banded_ = true;
        return band_.ptr<float>(y);
    }
    // Half-pixel centres: the sample position in float, its floor the upper tap, both taps clamped to
    // the source (at an edge both read the same row, still with both weights).
    float fraction = static_cast<float>((y + 0.5) * scaleY_ - 0.5);
    const int upper = static_cast<int>(std::floor(fraction));
    fraction -= static_cast<float>(upper);
    const int last = source_.rows - 1;
    const int top = std::clamp(upper, 0, last);
    const int bottom = std::clamp(upper + 1, 0, last);
    if(!banded_ || top < bandFirst_ || bottom >= bandFirst_ + band_.rows) widen(top);
    const Eigen::Map<const Eigen::ArrayXf> above(band_.ptr<float>(top - bandFirst_), size_.width);
    const Eigen::Map<const Eigen::ArrayXf> below(band_.ptr<float>(bottom - bandFirst_), size_.width);
    Eigen::Map<Eigen::ArrayXf> out(out_.data(), size_.width);
    // Two products and one sum, each rounded, as cv::resize rounds them; the file is built without
    // contracting them into fused multiply-adds.
    out = above * (1.0f - fraction) + below * fraction;
    return out_.data();
}

}  // namespace zel
