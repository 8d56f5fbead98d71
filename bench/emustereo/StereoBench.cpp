// emu.stereo.640x400: time per 640 x 400 grey pair through the matcher the emulated depth nodes run
// (96 disparities, left-right check, sub-pixel fit), against cv::StereoSGBM (96 disparities,
// window 5) on the same pairs of the emulator's scene. Test pipelines keep their rates while the
// ratio stays at most 2.
#include <benchmark/benchmark.h>

#include <vector>

#include <opencv2/calib3d.hpp>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>

#include "pipeline/node/host/stereo/BlockMatcher.hpp"
#include "scene/Scene.hpp"

namespace {

constexpr int Width = 640, Height = 400;
constexpr int Pairs = 8;

struct Pair {
    cv::Mat left;
    cv::Mat right;
};

std::vector<Pair> scenePairs() {
    std::vector<Pair> pairs;
    for(int i = 0; i < Pairs; ++i) {
        Pair pair;
        for(const double x : {-0.0375, 0.0375}) {
            zel::emulator::PinholeCamera camera;
            camera.width = Width;
            camera.height = Height;
            camera.fx = camera.fy = 450.0;
            camera.cx = Width / 2.0;
            camera.cy = Height / 2.0;
            camera.positionX = x;
            cv::Mat grey;
            cv::cvtColor(zel::emulator::Scene::render(camera, i / 10.0), grey, cv::COLOR_BGR2GRAY);
            (x < 0 ? pair.left : pair.right) = grey;
        }
        pairs.push_back(pair);
    }
    return pairs;
}

void emulatedMatcher(benchmark::State& state) {
    const auto pairs = scenePairs();
    zel::engine::StereoSettings settings;
    settings.subpixelBits = 5;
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

void opencvSgbm(benchmark::State& state) {
    const auto pairs = scenePairs();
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

BENCHMARK(emulatedMatcher)->Name("emu.stereo.640x400/ours")->Iterations(40)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(opencvSgbm)->Name("emu.stereo.640x400/baseline")->Iterations(40)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
