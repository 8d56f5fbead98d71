// Edge magnitude from two correlation kernels.
#include "pipeline/node/host/edge/SobelEdges.hpp"

#include <stdexcept>

#include <opencv2/core.hpp>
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
    cv::Mat h = kernelMatrix(horizontal.empty() ? defaultHorizontalKernel() : horizontal);
    cv::Mat v = kernelMatrix(vertical.empty() ? defaultVerticalKernel() : vertical);
    horizontal_ = std::move(h);
    vertical_ = std::move(v);
}

void SobelEdges::apply(const cv::Mat& grey, cv::Mat& edges) {
    CV_Assert(grey.type() == CV_8UC1);
    cv::filter2D(grey, gx_, CV_32F, horizontal_, cv::Point(-1, -1), 0.0, cv::BORDER_REFLECT_101);
    cv::filter2D(grey, gy_, CV_32F, vertical_, cv::Point(-1, -1), 0.0, cv::BORDER_REFLECT_101);
    cv::magnitude(gx_, gy_, magnitude_);
    magnitude_.convertTo(edges, CV_8U);
}

}  // namespace engine
}  // namespace zel
