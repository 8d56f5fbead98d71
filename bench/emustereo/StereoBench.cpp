// emu.stereo.640x400: time per 640 x 400 grey pair through the matcher the emulated depth nodes run
// (96 disparities, left-right check, sub-pixel fit), against cv::StereoSGBM (96 disparities,
// window 5) on the same pairs of the emulator's scene. Test pipelines keep their rates while the
// ratio stays at most 2. emu.stereo.640x400.aggregated: the same with the semi-global aggregation and
// the penalties of the stereo configuration's defaults, as the emulated StereoDepth runs it.
// emu.stereo.1024x640: the same at the size and settings of the emulated ToF-stereo fusion (3
// fractional bits), whose rate the matcher bounds.
#include <benchmark/benchmark.h>

#include <vector>

#include <opencv2/calib3d.hpp>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>

#include "pipeline/node/host/stereo/BlockMatcher.hpp"
#include "scene/Scene.hpp"

namespace {

constexpr int Pairs = 8;

struct Pair {
    cv::Mat left;
    cv::Mat right;
};

std::vector<Pair> scenePairs(int width, int height) {
    std::vector<Pair> pairs;
    for(int i = 0; i < Pairs; ++i) {
        Pair pair;
        for(const double x : {-0.0375, 0.0375}) {
            zel::emulator::PinholeCamera camera;
            camera.width = width;
            camera.height = height;
            camera.fx = camera.fy = 450.0 * width / 640.0;
            camera.cx = width / 2.0;
            camera.cy = height / 2.0;
            camera.positionX = x;
            cv::Mat grey;
            cv::cvtColor(zel::emulator::Scene::render(camera, i / 10.0), grey, cv::COLOR_BGR2GRAY);
            (x < 0 ? pair.left : pair.right) = grey;
        }
        pairs.push_back(pair);
    }
    return pairs;
}

void emulatedMatcher(benchmark::State& state, int width, int height, int subpixelBits, bool aggregate) {
    const auto pairs = scenePairs(width, height);
    zel::engine::StereoSettings settings;
    settings.subpixelBits = subpixelBits;
    if(aggregate) {
        settings.aggregation.enable = true;
        settings.aggregation.small = {true, 11, 10, 22};
        settings.aggregation.large = {true, 33, 22, 63};
    }
    zel::engine::BlockMatcher matcher(settings);
    zel::engine::StereoResult result;
    std::size_t i = 0;
    for(auto _ : state) {
        const auto& pair = pairs[i++ % pairs.size()];
        matcher.compute(pair.left, pair.right, result);
        benchmark::DoNotOptimize(result.disparity.data);
    }
    state.SetItemsProcessed(state.iterations());
}

void opencvSgbm(benchmark::State& state, int width, int height) {
    const auto pairs = scenePairs(width, height);
    auto sgbm = cv::StereoSGBM::create(0, 96, 5);
    cv::Mat disparity;
    std::size_t i = 0;
    for(auto _ : state) {
        const auto& pair = pairs[i++ % pairs.size()];
        sgbm->compute(pair.left, pair.right, disparity);
        benchmark::DoNotOptimize(disparity.data);
    }
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK_CAPTURE(emulatedMatcher, depth, 640, 400, 5, false)->Name("emu.stereo.640x400/ours")->Iterations(40)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(opencvSgbm, depth, 640, 400)->Name("emu.stereo.640x400/baseline")->Iterations(40)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(emulatedMatcher, aggregated, 640, 400, 5, true)->Name("emu.stereo.640x400.aggregated/ours")->Iterations(40)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(opencvSgbm, aggregated, 640, 400)->Name("emu.stereo.640x400.aggregated/baseline")->Iterations(40)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(emulatedMatcher, fusion, 1024, 640, 3, false)->Name("emu.stereo.1024x640/ours")->Iterations(20)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(opencvSgbm, fusion, 1024, 640)->Name("emu.stereo.1024x640/baseline")->Iterations(20)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
