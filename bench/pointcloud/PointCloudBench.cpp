// The point-cloud engine's hot paths on a 1280x800 millimetre depth frame: the dense back-projection
// on one thread against cv::rgbd::depthTo3d (targets: ratio <= 1.2, with a memcpy of the output bytes
// beside it for scale), four row-chunk tasks against four plain tasks running depthTo3d on the same
// row bands (both start their tasks per frame; reported beside it are the cost of starting and
// joining four empty tasks, and of four such tasks only storing their share of the output bytes,
// which bounds what any split can reach where the cores share one memory bus), and the RGBD
// computation against depthTo3d plus the colour copy (<= 1.5).
#include <emmintrin.h>

#include <cstring>
#include <future>
#include <vector>

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>
#include <opencv2/rgbd.hpp>

#include "pipeline/node/host/pointcloud/PointCloudEngine.hpp"
#include "pipeline/node/host/pointcloud/RgbdPoints.hpp"

namespace {

constexpr int Width = 1280, Height = 800;
constexpr float Fx = 800.0f, Fy = 798.0f, Cx = 639.5f, Cy = 399.5f;

const cv::Mat& depthMat() {
    static const cv::Mat depth = [] {
        cv::Mat d(Height, Width, CV_16UC1);
        cv::RNG(3).fill(d, cv::RNG::UNIFORM, 300, 8000);
        return d;
    }();
    return depth;
}

const std::vector<std::uint8_t>& depthBytes() {
    static const std::vector<std::uint8_t> bytes = [] {
        const cv::Mat& d = depthMat();
        std::vector<std::uint8_t> b(d.total() * 2);
        std::memcpy(b.data(), d.data, b.size());  // little-endian host, as the payload
        return b;
    }();
    return bytes;
}

const std::vector<std::uint8_t>& colourBytes() {
    static const std::vector<std::uint8_t> bytes(static_cast<std::size_t>(Width) * Height * 3, 77);
    return bytes;
}

zel::engine::PointCloudEngine engine(unsigned threads) {
    zel::engine::PointCloudEngine e;
    e.setLengthUnit(zel::LengthUnit::METER);
    e.setIntrinsics(Fx, Fy, Cx, Cy, Width, Height);
    if(threads > 1) e.useCPUMT(threads);
    return e;
}

void denseOurs(benchmark::State& state) {
    auto e = engine(1);
    std::vector<zel::Point3f> points;
    const auto& bytes = depthBytes();
    for(auto _ : state) {
        e.computePointCloudDense({bytes.data(), bytes.size()}, points);
        benchmark::DoNotOptimize(points.data());
    }
}

void denseBaseline(benchmark::State& state) {
    const cv::Mat k(cv::Matx33d(Fx, 0, Cx, 0, Fy, Cy, 0, 0, 1));
    cv::Mat points;
    for(auto _ : state) {
        cv::rgbd::depthTo3d(depthMat(), k, points);
        benchmark::DoNotOptimize(points.data);
    }
}

// Not a comparison: the cost of merely writing the output bytes once, for scale.
void denseMemcpy(benchmark::State& state) {
    std::vector<zel::Point3f> source(static_cast<std::size_t>(Width) * Height), target(source.size());
    for(auto _ : state) {
        std::memcpy(target.data(), source.data(), source.size() * sizeof(zel::Point3f));
        benchmark::DoNotOptimize(target.data());
    }
}

void mt4Ours(benchmark::State& state) {
    auto e = engine(4);
    std::vector<zel::Point3f> points;
    const auto& bytes = depthBytes();
    for(auto _ : state) {
        e.computePointCloudDense({bytes.data(), bytes.size()}, points);
        benchmark::DoNotOptimize(points.data());
    }
}

// The same split done plainly: four tasks, started per frame as ours are, each running
// cv::rgbd::depthTo3d on its band of rows (the principal point moved up by the band's first row)
// into its band of one output. Both sides wait for the same four threads, so a busy machine slows
// both alike.
void mt4Baseline(benchmark::State& state) {
    const cv::Mat& depth = depthMat();
    cv::Mat points(depth.size(), CV_32FC3);
    constexpr int Tasks = 4;
    for(auto _ : state) {
        std::future<void> tasks[Tasks];
        for(int t = 0; t < Tasks; ++t) {
            const int first = t * (Height / Tasks);
            const int end = t + 1 == Tasks ? Height : first + Height / Tasks;
            tasks[t] = std::async(std::launch::async, [&depth, &points, first, end] {
                const cv::Mat k(cv::Matx33d(Fx, 0, Cx, 0, Fy, Cy - first, 0, 0, 1));
                cv::Mat band = points.rowRange(first, end);
                cv::rgbd::depthTo3d(depth.rowRange(first, end), k, band);
            });
        }
        for(auto& task : tasks) task.get();
        benchmark::DoNotOptimize(points.data);
    }
}

// Not a comparison: what starting four tasks on threads of their own and joining them costs, the
// part of pcl.mt4 that no split of the rows can win back.
void mt4Threads(benchmark::State& state) {
    for(auto _ : state) {
        std::future<void> tasks[4];
        for(auto& task : tasks) task = std::async(std::launch::async, [] {});
        for(auto& task : tasks) task.get();
    }
}

// Not a comparison: four tasks, started as in pcl.mt4, that only store their rows' share of the
// output bytes with the streaming stores the engine uses. No split of the back-projection writes its
// output faster than this.
void mt4Stores(benchmark::State& state) {
    std::vector<zel::Point3f> points(static_cast<std::size_t>(Width) * Height);
    const std::size_t share = points.size() * sizeof(zel::Point3f) / 4;
    for(auto _ : state) {
        std::future<void> tasks[4];
        for(std::size_t t = 0; t < 4; ++t) {
            tasks[t] = std::async(std::launch::async, [&points, share, t] {
                auto* out = reinterpret_cast<float*>(reinterpret_cast<char*>(points.data()) + t * share);
                const __m128 value = _mm_set1_ps(1.0f);
                for(std::size_t i = 0; i < share / sizeof(float); i += 4) _mm_stream_ps(out + i, value);
                _mm_sfence();
            });
        }
        for(auto& task : tasks) task.get();
        benchmark::DoNotOptimize(points.data());
    }
}

void rgbdOurs(benchmark::State& state) {
    zel::engine::RgbdGeometry g;
    g.fx = Fx, g.fy = Fy, g.cx = Cx, g.cy = Cy, g.width = Width, g.height = Height;
    g.depthUnitFactor = zel::engine::rgbdDepthUnitFactor(zel::LengthUnit::MILLIMETER);
    std::vector<zel::Point3fRGBA> points;
    const auto& depth = depthBytes();
    const auto& colour = colourBytes();
    for(auto _ : state) {
        zel::engine::computeRgbdPoints(g, {depth.data(), depth.size()}, {colour.data(), colour.size()}, points);
        benchmark::DoNotOptimize(points.data());
    }
}

void rgbdBaseline(benchmark::State& state) {
    const cv::Mat k(cv::Matx33d(Fx, 0, Cx, 0, Fy, Cy, 0, 0, 1));
    cv::Mat points;
    std::vector<std::uint8_t> colourCopy(colourBytes().size());
    for(auto _ : state) {
        cv::rgbd::depthTo3d(depthMat(), k, points);
        std::memcpy(colourCopy.data(), colourBytes().data(), colourCopy.size());
        benchmark::DoNotOptimize(points.data);
        benchmark::DoNotOptimize(colourCopy.data());
    }
}

}  // namespace

BENCHMARK(denseOurs)->Name("pcl.dense.1280x800/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(denseBaseline)->Name("pcl.dense.1280x800/baseline")->Unit(benchmark::kMillisecond);
BENCHMARK(denseMemcpy)->Name("pcl.dense.1280x800.memcpy")->Unit(benchmark::kMillisecond);
BENCHMARK(mt4Ours)->Name("pcl.mt4.1280x800/ours")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(mt4Baseline)->Name("pcl.mt4.1280x800/baseline")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(mt4Threads)->Name("pcl.mt4.threads")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(mt4Stores)->Name("pcl.mt4.stores")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(rgbdOurs)->Name("rgbd.1280x800/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(rgbdBaseline)->Name("rgbd.1280x800/baseline")->Unit(benchmark::kMillisecond);
