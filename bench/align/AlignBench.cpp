// ImageAlign's per-frame work on a 1280 x 800 depth frame across a 75 mm horizontal baseline (two
// nearest-neighbour remaps and the depth re-projection between them, with the shift table kept across
// frames), against the two bare cv::remap calls with the same maps.
#include <cstring>

#include <benchmark/benchmark.h>
#include <opencv2/imgproc.hpp>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include "pipeline/node/host/align/AlignSessions.hpp"

namespace {

constexpr int Width = 1280;
constexpr int Height = 800;

zel::ImgTransformation camera(float offsetCm) {
    zel::ImgTransformation t;
    t.setSourceSize(Width, Height).setSize(Width, Height);
    t.setIntrinsicMatrix({{{800.0f, 0.0f, Width / 2.0f}, {0.0f, 800.0f, Height / 2.0f}, {0.0f, 0.0f, 1.0f}}});
    t.setExtrinsics(zel::Extrinsics({{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, zel::Point3f(offsetCm, 0, 0), zel::CameraBoardSocket::CAM_A, zel::LengthUnit::CENTIMETER));
    return t;
}

struct Scene {
    std::shared_ptr<zel::ImgFrame> depth;
    std::shared_ptr<zel::ImgFrame> target;
};

Scene scene() {
    cv::Mat depth(Height, Width, CV_16UC1);
    for(int y = 0; y < Height; ++y)
        for(int x = 0; x < Width; ++x) depth.at<std::uint16_t>(y, x) = static_cast<std::uint16_t>(800 + (x * 3 + y) % 2000);
    Scene s;
    s.depth = std::make_shared<zel::ImgFrame>();
    std::vector<std::uint8_t> bytes(depth.total() * 2);
    std::memcpy(bytes.data(), depth.data, bytes.size());
    s.depth->setData(std::move(bytes));
    s.depth->setType(zel::ImgFrame::Type::RAW16).setSize(Width, Height).setStride(Width * 2);
    s.depth->transformation = camera(7.5f);
    s.depth->setInstanceNum(2);
    s.target = std::make_shared<zel::ImgFrame>();
    s.target->setData(std::vector<std::uint8_t>(static_cast<std::size_t>(Width) * Height, 0));
    s.target->setType(zel::ImgFrame::Type::GRAY8).setSize(Width, Height).setStride(Width);
    s.target->transformation = camera(0.0f);
    return s;
}

spdlog::logger& quiet() {
    static spdlog::logger logger("bench", std::make_shared<spdlog::sinks::null_sink_mt>());
    return logger;
}

void depthOurs(benchmark::State& state) {
    auto s = scene();
    zel::align::ImageAlignSession session;
    for(auto _ : state) benchmark::DoNotOptimize(session.process(*s.depth, *s.target, 0, 0, 0, quiet()));
}

void depthBaseline(benchmark::State& state) {
    auto s = scene();
    zel::align::ImageAlignSession session;
    session.process(*s.depth, *s.target, 0, 0, 0, quiet());
    const auto& maps = session.maps();
    const cv::Mat in(Height, Width, CV_16UC1, s.depth->getData().data());
    cv::Mat canvas;
    cv::Mat out;
    for(auto _ : state) {
        cv::remap(in, canvas, maps.stage1MapX(), maps.stage1MapY(), cv::INTER_NEAREST, cv::BORDER_CONSTANT, 0);
        cv::remap(canvas, out, maps.stage2MapX(), maps.stage2MapY(), cv::INTER_NEAREST, cv::BORDER_CONSTANT, 0);
        benchmark::DoNotOptimize(out.data);
    }
}

}  // namespace

BENCHMARK(depthOurs)->Name("imagealign.depth.1280x800/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(depthBaseline)->Name("imagealign.depth.1280x800/baseline")->Unit(benchmark::kMillisecond);
