// Edge magnitude of a grey image from a horizontal and a vertical kernel: the edge detector's engine,
// shared by the device emulator and any host that filters frames itself.
#pragma once

#include <cstdint>
#include <vector>

#include <opencv2/core/mat.hpp>

namespace zel {
namespace engine {

class SobelEdges {
   public:
    using Kernel = std::vector<std::vector<std::int32_t>>;

    /// Starts with the 3x3 Sobel kernels.
    SobelEdges();

    /// Replaces the kernels; an empty kernel keeps the 3x3 Sobel one of its direction. Throws
    /// std::invalid_argument for a kernel whose rows differ in length.
    void setKernels(const Kernel& horizontal, const Kernel& vertical);

    /// The 3x3 Sobel kernels as rows: horizontal derivative first, then vertical.
    static Kernel defaultHorizontalKernel();
    static Kernel defaultVerticalKernel();

    /// `edges` (CV_8UC1, the size of `grey`) becomes sqrt(gx^2 + gy^2) rounded and saturated, where
    /// gx and gy are `grey` correlated with the two kernels, borders reflected (101). `grey` is
    /// CV_8UC1, or CV_16UC1 for a 16-bit picture such as depth, whose own values are correlated.
    /// An `edges` of the right size and type is written in place, so it may be a view of a
    /// message's payload.
    void apply(const cv::Mat& grey, cv::Mat& edges);

   private:
    // One direction's kernel and how it is applied.
    struct Direction {
        cv::Mat kernel;  // CV_32F, for cv::filter2D
        // The 3x3 Sobel kernel of this direction: cv::Sobel's separable filter gives the same sums
        // at a fraction of the cost of the general correlation.
        bool sobel = false;
        int dx = 0;
        int dy = 0;
    };

    void correlate(const cv::Mat& grey, const Direction& direction, int depth, cv::Mat& gradient) const;

    Direction horizontal_;
    Direction vertical_;
    // The gradients of 8-bit pictures: CV_16S when every sum of 8-bit pixels times the kernels fits
    // in 16 bits, CV_32F otherwise.
    int depth_ = -1;
    // Kept between frames so a stream of equal-sized frames allocates nothing.
    cv::Mat gx_;
    cv::Mat gy_;
    cv::Mat magnitude_;
};

}  // namespace engine
}  // namespace zel
