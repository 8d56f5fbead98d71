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
    /// gx and gy are `grey` (CV_8UC1) correlated with the two kernels, borders reflected (101).
    void apply(const cv::Mat& grey, cv::Mat& edges);

   private:
    cv::Mat horizontal_;
    cv::Mat vertical_;
    // Kept between frames so a stream of equal-sized frames allocates nothing.
    cv::Mat gx_;
    cv::Mat gy_;
    cv::Mat magnitude_;
};

}  // namespace engine
}  // namespace zel
