// Bilinear resizing one output row at a time: each source row widened to the output's width, then two
// widened rows blended per output row, with the sample positions, weights, edge rules and rounding
// of cv::resize on floats.
#include "pipeline/node/host/detection/RowwiseLinearResize.hpp"

#include <algorithm>
#include <cmath>

#include <Eigen/Core>
#include <opencv2/imgproc.hpp>

namespace zel {

namespace {

// cv::resize derives its step from the inverse of the destination-to-source ratio, in double.
double sourceStep(int destination, int source) {
    return 1.0 / (static_cast<double>(destination) / source);
}

// Half-pixel centres: the source position of output index `index` in float, its floor, and the
// fraction past it.
struct Sample {
    int first;
    float fraction;
};

Sample sampleOf(int index, double step) {
    float position = static_cast<float>((index + 0.5) * step - 0.5);
    const int first = static_cast<int>(std::floor(position));
    position -= static_cast<float>(first);
    return {first, position};
}

}  // namespace

void RowwiseLinearResize::start(const cv::Mat& source, cv::Size size) {
    source_ = source;
    size_ = size;
    widenedRow_[0] = widenedRow_[1] = -1;
    asWhole_ = source.size() == size || (source.cols == 2 * size.width && source.rows == 2 * size.height);
    if(asWhole_) {
        // Both results are no larger than the source, which is small.
        if(source.size() == size) {
            whole_ = source;
        } else {
            cv::resize(source, whole_, size, 0, 0, cv::INTER_LINEAR);
        }
        return;
    }
    scaleY_ = sourceStep(size.height, source.rows);
    const double scaleX = sourceStep(size.width, source.cols);
    const auto width = static_cast<std::size_t>(size.width);
    sourceColumn_.resize(width);
    leftWeight_.resize(width);
    rightWeight_.resize(width);
    twoTaps_ = size.width;
    for(int x = 0; x < size.width; ++x) {
        auto [column, fraction] = sampleOf(x, scaleX);
        // Before the first column the first one is taken whole; from the first output column whose
        // right neighbour lies past the source on, the left column alone is taken (whole at the end).
        if(column < 0) {
            column = 0;
            fraction = 0.0f;
        }
        if(column + 1 >= source.cols) {
            twoTaps_ = std::min(twoTaps_, x);
            if(column >= source.cols - 1) {
                column = source.cols - 1;
                fraction = 0.0f;
            }
        }
        const auto at = static_cast<std::size_t>(x);
        sourceColumn_[at] = column;
        leftWeight_[at] = 1.0f - fraction;
        rightWeight_[at] = fraction;
    }
    for(auto& row : widenedRows_) row.resize(width);
    out_.resize(width);
}

const float* RowwiseLinearResize::widened(int sourceRow, int keep) {
    for(int slot = 0; slot < 2; ++slot) {
        if(widenedRow_[slot] == sourceRow) return widenedRows_[slot].data();
    }
    const int slot = widenedRow_[0] == keep ? 1 : 0;
    const float* in = source_.ptr<float>(sourceRow);
    float* out = widenedRows_[slot].data();
    int x = 0;
    for(; x < twoTaps_; ++x) {
        const auto at = static_cast<std::size_t>(x);
        const int column = sourceColumn_[at];
        out[x] = in[column] * leftWeight_[at] + in[column + 1] * rightWeight_[at];
    }
    // cv::resize multiplies these by one, which leaves them as they are.
    for(; x < size_.width; ++x) out[x] = in[sourceColumn_[static_cast<std::size_t>(x)]];
    widenedRow_[slot] = sourceRow;
    return out;
}

const float* RowwiseLinearResize::row(int y) {
    if(asWhole_) return whole_.ptr<float>(y);
    // Both taps are clamped to the source: at an edge both read the same row, still with both weights.
    const auto [upper, fraction] = sampleOf(y, scaleY_);
    const int last = source_.rows - 1;
    const int top = std::clamp(upper, 0, last);
    const int bottom = std::clamp(upper + 1, 0, last);
    const Eigen::Map<const Eigen::ArrayXf> above(widened(top, bottom), size_.width);
    const Eigen::Map<const Eigen::ArrayXf> below(widened(bottom, top), size_.width);
    Eigen::Map<Eigen::ArrayXf> out(out_.data(), size_.width);
    // Two products and one sum, each rounded, as cv::resize rounds them; the file is built without
    // contracting them into fused multiply-adds.
    out = above * (1.0f - fraction) + below * fraction;
    return out_.data();
}

}  // namespace zel
