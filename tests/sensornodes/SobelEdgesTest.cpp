// The edge detector's engine against OpenCV: cv::Sobel / cv::filter2D in float, cv::magnitude and a
// conversion to 8 bits on the same input, which the engine must match pixel for pixel.
#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "pipeline/node/host/edge/SobelEdges.hpp"

namespace {

using zel::engine::SobelEdges;

cv::Mat floatKernel(const SobelEdges::Kernel& rows) {
    cv::Mat kernel(static_cast<int>(rows.size()), static_cast<int>(rows.front().size()), CV_32F);
    for(int r = 0; r < kernel.rows; ++r) {
        for(int c = 0; c < kernel.cols; ++c) kernel.at<float>(r, c) = static_cast<float>(rows[r][c]);
    }
    return kernel;
}

// The oracle: OpenCV's float correlation with the same kernels, its magnitude, rounded to 8 bits.
cv::Mat reference(const cv::Mat& grey, const SobelEdges::Kernel& horizontal, const SobelEdges::Kernel& vertical) {
    cv::Mat gx, gy, magnitude, edges;
    cv::filter2D(grey, gx, CV_32F, floatKernel(horizontal), cv::Point(-1, -1), 0.0, cv::BORDER_REFLECT_101);
    cv::filter2D(grey, gy, CV_32F, floatKernel(vertical), cv::Point(-1, -1), 0.0, cv::BORDER_REFLECT_101);
    cv::magnitude(gx, gy, magnitude);
    magnitude.convertTo(edges, CV_8U);
    return edges;
}

// Noise with hard steps, so that small, middling and saturated magnitudes all occur.
cv::Mat testImage(int width, int height) {
    cv::Mat grey(height, width, CV_8UC1);
    cv::RNG rng(0x5eed);
    rng.fill(grey, cv::RNG::UNIFORM, 0, 256);
    cv::rectangle(grey, cv::Rect(width / 4, height / 4, width / 2, height / 2), cv::Scalar(255), cv::FILLED);
    cv::GaussianBlur(grey(cv::Rect(0, 0, width / 2, height)), grey(cv::Rect(0, 0, width / 2, height)), cv::Size(5, 5), 1.5);
    return grey;
}

struct KernelCase {
    const char* why;
    SobelEdges::Kernel horizontal;
    SobelEdges::Kernel vertical;
};

TEST(SobelEdges, MatchesOpenCVForEveryKernelKind) {
    const KernelCase cases[] = {
        {"default 3x3 Sobel (the separable fast path)", SobelEdges::defaultHorizontalKernel(), SobelEdges::defaultVerticalKernel()},
        {"Scharr kernels (general correlation, 16-bit sums)", {{-3, 0, 3}, {-10, 0, 10}, {-3, 0, 3}}, {{-3, -10, -3}, {0, 0, 0}, {3, 10, 3}}},
        {"Sobel with the directions swapped (not the fast path)", SobelEdges::defaultVerticalKernel(), SobelEdges::defaultHorizontalKernel()},
        {"5x5 kernel whose sums overflow 16 bits (float sums)", {{-40, -20, 0, 20, 40}, {-80, -40, 0, 40, 80}, {-90, -50, 0, 50, 90}, {-80, -40, 0, 40, 80}, {-40, -20, 0, 20, 40}},
         {{1, 1, 1}, {0, 0, 0}, {-1, -1, -1}}},
        {"even-sized, non-square kernels", {{-1, 1}}, {{-1}, {1}}},
    };
    // Widths that are and are not multiples of a vector register, and a view with a stride.
    const cv::Mat wide = testImage(1283, 97);
    const cv::Mat inputs[] = {testImage(64, 48), testImage(37, 5), wide(cv::Rect(3, 2, 1001, 90))};
    for(const auto& c : cases) {
        SobelEdges engine;
        engine.setKernels(c.horizontal, c.vertical);
        for(const auto& grey : inputs) {
            cv::Mat edges;
            engine.apply(grey, edges);
            ASSERT_EQ(edges.type(), CV_8UC1) << c.why;
            ASSERT_EQ(edges.size(), grey.size()) << c.why;
            const cv::Mat expected = reference(grey, c.horizontal, c.vertical);
            EXPECT_EQ(cv::countNonZero(edges != expected), 0) << c.why << " on " << grey.cols << "x" << grey.rows;
        }
    }
}

TEST(SobelEdges, WritesIntoAGivenBufferAndKeepsKernelsOnABadPair) {
    const cv::Mat grey = testImage(320, 200);
    std::vector<std::uint8_t> payload(320 * 200, 0xAA);
    cv::Mat edges(200, 320, CV_8UC1, payload.data());
    SobelEdges engine;
    engine.apply(grey, edges);
    // The caller's buffer is the output: no new allocation replaces it.
    EXPECT_EQ(edges.data, payload.data());
    const cv::Mat expected = reference(grey, SobelEdges::defaultHorizontalKernel(), SobelEdges::defaultVerticalKernel());
    EXPECT_EQ(cv::countNonZero(cv::Mat(200, 320, CV_8UC1, payload.data()) != expected), 0);

    // Rows of different lengths are refused and the Sobel kernels stay.
    EXPECT_THROW(engine.setKernels({{1, 2}, {3}}, {}), std::invalid_argument);
    cv::Mat again;
    engine.apply(grey, again);
    EXPECT_EQ(cv::countNonZero(again != expected), 0);
}

}  // namespace
