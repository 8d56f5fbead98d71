// Edge magnitude from two correlation kernels.
#include "pipeline/node/host/edge/SobelEdges.hpp"

#include <cmath>
#include <cstdlib>
#include <limits>
#include <stdexcept>

#include <opencv2/core.hpp>
#include <opencv2/core/hal/intrin.hpp>
#include <opencv2/imgproc.hpp>

namespace zel {
namespace engine {
namespace {

cv::Mat kernelMatrix(const SobelEdges::Kernel& rows) {
    const int height = static_cast<int>(rows.size());
    const int width = static_cast<int>(rows.front().size());
    if(width == 0) throw std::invalid_argument("edge kernel has an empty row");
    cv::Mat kernel(height, width, CV_32F);
    for(int r = 0; r < height; ++r) {
        if(static_cast<int>(rows[static_cast<std::size_t>(r)].size()) != width) throw std::invalid_argument("edge kernel rows differ in length");
        for(int c = 0; c < width; ++c) kernel.at<float>(r, c) = static_cast<float>(rows[static_cast<std::size_t>(r)][static_cast<std::size_t>(c)]);
    }
    return kernel;
}

// The largest sum a kernel can make from 8-bit pixels, in 64 bits so no kernel overflows it.
std::int64_t largestSum(const SobelEdges::Kernel& rows) {
    std::int64_t sum = 0;
    for(const auto& row : rows) {
        for(const std::int32_t k : row) sum += std::llabs(static_cast<long long>(k)) * 255;
    }
    return sum;
}

// out = round(sqrt(gx^2 + gy^2)) saturated to 8 bits, in one pass over two 16-bit gradients. The
// sums are formed in float as cv::magnitude forms them; below 256 every term is exact, so the
// rounding agrees with cv::magnitude followed by a conversion to 8 bits.
void magnitudeOf16(const cv::Mat& gx, const cv::Mat& gy, cv::Mat& out) {
    const int width = gx.cols;
    for(int y = 0; y < gx.rows; ++y) {
        const auto* px = gx.ptr<std::int16_t>(y);
        const auto* py = gy.ptr<std::int16_t>(y);
        auto* o = out.ptr<std::uint8_t>(y);
        int x = 0;
#if CV_SIMD
        constexpr int Lanes = cv::v_uint8::nlanes;
        constexpr int Half = cv::v_int16::nlanes;
        const auto magnitude = [](const cv::v_int16& a, const cv::v_int16& b) {
            cv::v_int32 a0, a1, b0, b1;
            cv::v_expand(a, a0, a1);
            cv::v_expand(b, b0, b1);
            const cv::v_float32 fa0 = cv::v_cvt_f32(a0), fa1 = cv::v_cvt_f32(a1);
            const cv::v_float32 fb0 = cv::v_cvt_f32(b0), fb1 = cv::v_cvt_f32(b1);
            const cv::v_int32 m0 = cv::v_round(cv::v_sqrt(fa0 * fa0 + fb0 * fb0));
            const cv::v_int32 m1 = cv::v_round(cv::v_sqrt(fa1 * fa1 + fb1 * fb1));
            return cv::v_pack(m0, m1);
        };
        for(; x <= width - Lanes; x += Lanes) {
            const cv::v_int16 low = magnitude(cv::vx_load(px + x), cv::vx_load(py + x));
            const cv::v_int16 high = magnitude(cv::vx_load(px + x + Half), cv::vx_load(py + x + Half));
            cv::v_store(o + x, cv::v_pack_u(low, high));
        }
#endif
        for(; x < width; ++x) {
            const float fx = px[x];
            const float fy = py[x];
            o[x] = cv::saturate_cast<std::uint8_t>(std::sqrt(fx * fx + fy * fy));
        }
    }
}

}  // namespace

SobelEdges::SobelEdges() {
    setKernels({}, {});
}

SobelEdges::Kernel SobelEdges::defaultHorizontalKernel() {
    return {{-1, 0, 1}, {-2, 0, 2}, {-1, 0, 1}};
}

SobelEdges::Kernel SobelEdges::defaultVerticalKernel() {
    return {{-1, -2, -1}, {0, 0, 0}, {1, 2, 1}};
}

void SobelEdges::setKernels(const Kernel& horizontal, const Kernel& vertical) {
    // Both are checked before either is taken, so a bad pair leaves the old kernels in place.
    const Kernel& hRows = horizontal.empty() ? defaultHorizontalKernel() : horizontal;
    const Kernel& vRows = vertical.empty() ? defaultVerticalKernel() : vertical;
    Direction h{kernelMatrix(hRows), hRows == defaultHorizontalKernel(), 1, 0};
    Direction v{kernelMatrix(vRows), vRows == defaultVerticalKernel(), 0, 1};
    const bool narrow = std::max(largestSum(hRows), largestSum(vRows)) <= std::numeric_limits<std::int16_t>::max();
    horizontal_ = std::move(h);
    vertical_ = std::move(v);
    depth_ = narrow ? CV_16S : CV_32F;
}

void SobelEdges::correlate(const cv::Mat& grey, const Direction& direction, int depth, cv::Mat& gradient) const {
    if(direction.sobel) {
        cv::Sobel(grey, gradient, depth, direction.dx, direction.dy, 3, 1.0, 0.0, cv::BORDER_REFLECT_101);
    } else {
        cv::filter2D(grey, gradient, depth, direction.kernel, cv::Point(-1, -1), 0.0, cv::BORDER_REFLECT_101);
    }
}

void SobelEdges::apply(const cv::Mat& grey, cv::Mat& edges) {
    CV_Assert(grey.type() == CV_8UC1 || grey.type() == CV_16UC1);
    // The sums of 16-bit pixels fit no 16-bit gradient, whatever the kernels.
    const int depth = grey.depth() == CV_8U ? depth_ : CV_32F;
    correlate(grey, horizontal_, depth, gx_);
    correlate(grey, vertical_, depth, gy_);
    edges.create(grey.size(), CV_8UC1);
    if(depth == CV_16S) {
        magnitudeOf16(gx_, gy_, edges);
        return;
    }
    cv::magnitude(gx_, gy_, magnitude_);
    magnitude_.convertTo(edges, CV_8U);
}

}  // namespace engine
}  // namespace zel
