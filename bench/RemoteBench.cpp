// Remote visualizer costs, each against a baseline measured in the same run:
// depth.colorize.1280x800: a 16-bit depth image coloured with bounds taken from its percentiles
//   (one pass to collect the valid values and a sort), against the same image with fixed bounds.
#include <random>

#include <benchmark/benchmark.h>

#include "zelvio/remote_connection/DepthColorization.hpp"

namespace {

cv::Mat depthImage() {
    cv::Mat depth(800, 1280, CV_16U);
    std::mt19937 rng(11);
    std::uniform_int_distribution<int> value(0, 12000);
    for(int y = 0; y < depth.rows; ++y) {
        for(int x = 0; x < depth.cols; ++x) depth.at<std::uint16_t>(y, x) = static_cast<std::uint16_t>(value(rng) < 600 ? 0 : value(rng));
    }
    return depth;
}

void colorize(benchmark::State& state, bool automatic) {
    const cv::Mat depth = depthImage();
    for(auto _ : state) {
        cv::Mat out = zel::utility::colorizeDepthFrame(depth, automatic ? 0.0f : 500.0f, automatic ? 0.0f : 9000.0f, cv::COLORMAP_JET, false);
        benchmark::DoNotOptimize(out.data);
    }
}

void ours(benchmark::State& state) {
    colorize(state, true);
}
void baseline(benchmark::State& state) {
    colorize(state, false);
}

}  // namespace

BENCHMARK(ours)->Name("depth.colorize.1280x800/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(baseline)->Name("depth.colorize.1280x800/baseline")->Unit(benchmark::kMillisecond);
