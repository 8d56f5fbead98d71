// The spatial engine's region path on a 640 x 400 depth frame, ROI (0.25, 0.25, 0.5, 0.5) with the
// median's automatic step of 2, against the least any implementation does: copying the same strided
// samples and selecting their median with std::nth_element.
#include <algorithm>
#include <cstring>
#include <random>

#include <benchmark/benchmark.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include "pipeline/node/host/spatial/SpatialUtils.hpp"

namespace {

// Times the median depth of one region in two ways over a single random image. depthValues builds
// that image once; depthFrame wraps a copy of it in an ImgFrame for roiOurs, while roiBaseline
// reads the vector directly. Both get their input ready before the timed loop, so neither timing
// includes generating or copying the frame.
constexpr int Width = 640;
constexpr int Height = 400;

// The fixed seed makes the image repeatable, and values stay within 300 to 6000, so the baseline's
// range test drops no sample.
const std::vector<std::uint16_t>& depthValues() {
    static const std::vector<std::uint16_t> depth = [] {
        std::mt19937 random(3);
        std::uniform_int_distribution<int> value(300, 6000);
        std::vector<std::uint16_t> d(Width * Height);
        for(auto& v : d) v = static_cast<std::uint16_t>(value(random));
        return d;
    }();
    return depth;
}

std::shared_ptr<const zel::ImgFrame> depthFrame() {
    auto frame = std::make_shared<zel::ImgFrame>();
    frame->setType(zel::ImgFrame::Type::RAW16).setSize(Width, Height).setStride(Width * 2);
    const auto& depth = depthValues();
    std::vector<std::uint8_t> bytes(depth.size() * 2);
    std::memcpy(bytes.data(), depth.data(), bytes.size());
    frame->setData(std::move(bytes));
    frame->transformation.setSourceSize(Width, Height).setSize(Width, Height);
    frame->transformation.setIntrinsicMatrix({{{400.0f, 0.0f, 320.0f}, {0.0f, 400.0f, 200.0f}, {0.0f, 0.0f, 1.0f}}});
    return frame;
}

void roiOurs(benchmark::State& state) {
    const auto frame = depthFrame();
    zel::SpatialLocationCalculatorConfigData entry;
    entry.roi = zel::Rect(0.25f, 0.25f, 0.5f, 0.5f);
    // The null sink discards log lines, so no console or file output is timed.
    spdlog::logger logger("bench", std::make_shared<spdlog::sinks::null_sink_mt>());
    std::vector<zel::SpatialLocations> results;
    for(auto _ : state) {
        zel::utilities::SpatialUtils::computeSpatialData(frame, {entry}, results, logger);
        benchmark::DoNotOptimize(results.data());
    }
}

void roiBaseline(benchmark::State& state) {
    const auto& depth = depthValues();
    std::vector<std::uint16_t> samples;
    for(auto _ : state) {
        // nth_element reorders the samples, so each iteration refills them; clear keeps the
        // capacity, so only the first iteration allocates.
        samples.clear();
        samples.reserve(160 * 100);
        // The region in pixels: x from 0.25 * 640 = 160 up to 480, y from 0.25 * 400 = 100 up to
        // 300. A step of 2 gives 160 columns by 100 rows, the 16000 reserved.
        for(int y = 100; y < 300; y += 2) {
            for(int x = 160; x < 480; x += 2) {
                const auto v = depth[static_cast<std::size_t>(y) * Width + static_cast<std::size_t>(x)];
                if(v > 100 && v < 65535) samples.push_back(v);
            }
        }
        std::nth_element(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(samples.size() / 2), samples.end());
        benchmark::DoNotOptimize(samples[samples.size() / 2]);
    }
}

}  // namespace

BENCHMARK(roiOurs)->Name("spatial.roi.640x400/ours");
BENCHMARK(roiBaseline)->Name("spatial.roi.640x400/baseline");
