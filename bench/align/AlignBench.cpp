// ImageAlign's per-frame work on a 1280 x 800 depth frame across a 75 mm horizontal baseline (two
// nearest-neighbour remaps and the depth re-projection between them, with the shift table kept across
// frames, into a new frame), against the same three steps written with plain OpenCV: cv::remap with
// the same maps in fixed point, a per-row loop over cv::parallel_for_ that moves each depth by its
// table entry (and one column further, against the gaps), and cv::remap into a new cv::Mat.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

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

// The re-projection from its description: a depth v moves round(tx * fx / v) columns; rows scanned
// against the move so that a nearer point (moved farther) lands last.
void shiftBaseline(const cv::Mat& in, cv::Mat& out, const std::vector<int>& table, bool rightToLeft) {
    cv::parallel_for_(cv::Range(0, in.rows), [&](const cv::Range& rows) {
        for(int y = rows.start; y < rows.end; ++y) {
            const auto* source = in.ptr<std::uint16_t>(y);
            auto* target = out.ptr<std::uint16_t>(y);
            std::fill(target, target + in.cols, 0);
            for(int i = 0; i < in.cols; ++i) {
                const int x = rightToLeft ? in.cols - 1 - i : i;
                const std::uint16_t v = source[x];
                if(v == 0) continue;
                const int s = table[v];
                if(s == 0) {
                    target[x] = v;
                    continue;
                }
                const int x2 = x + s;
                const int x3 = x2 + (rightToLeft ? 1 : -1);
                if(x2 >= 0 && x2 < in.cols) target[x2] = v;
                if(x3 >= 0 && x3 < in.cols) target[x3] = v;
            }
        }
    });
}

void depthBaseline(benchmark::State& state) {
    auto s = scene();
    zel::align::ImageAlignSession session;
    session.process(*s.depth, *s.target, 0, 0, 0, quiet());
    const auto& maps = session.maps();
    cv::Mat fixed1, fixed2, unused;
    cv::convertMaps(maps.stage1MapX(), maps.stage1MapY(), fixed1, unused, CV_16SC2, true);
    cv::convertMaps(maps.stage2MapX(), maps.stage2MapY(), fixed2, unused, CV_16SC2, true);
    std::vector<int> table(65536, 0);
    const float product = maps.tx() * maps.fx();
    for(int v = 1; v < 65536; ++v) table[v] = static_cast<int>(std::round(product / static_cast<float>(v)));
    const cv::Mat in(Height, Width, CV_16UC1, s.depth->getData().data());
    cv::Mat canvas;
    cv::Mat shifted(fixed1.size(), CV_16UC1);
    // Both sides must make the same frame, or the pair compares different work.
    const auto reference = session.process(*s.depth, *s.target, 0, 0, 0, quiet());
    cv::Mat check;
    cv::remap(in, canvas, fixed1, cv::noArray(), cv::INTER_NEAREST, cv::BORDER_CONSTANT, 0);
    shiftBaseline(canvas, shifted, table, maps.tx() > 0.0f);
    cv::remap(shifted, check, fixed2, cv::noArray(), cv::INTER_NEAREST, cv::BORDER_CONSTANT, 0);
    if(check.total() * check.elemSize() != reference->getData().size() || std::memcmp(check.data, reference->getData().data(), reference->getData().size()) != 0) {
        state.SkipWithError("the baseline's frame differs from ImageAlign's");
        return;
    }
    for(auto _ : state) {
        cv::remap(in, canvas, fixed1, cv::noArray(), cv::INTER_NEAREST, cv::BORDER_CONSTANT, 0);
        shiftBaseline(canvas, shifted, table, maps.tx() > 0.0f);
        cv::Mat out(fixed2.size(), CV_16UC1);
        cv::remap(shifted, out, fixed2, cv::noArray(), cv::INTER_NEAREST, cv::BORDER_CONSTANT, 0);
        benchmark::DoNotOptimize(out.data);
    }
}

}  // namespace

BENCHMARK(depthOurs)->Name("imagealign.depth.1280x800/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(depthBaseline)->Name("imagealign.depth.1280x800/baseline")->Unit(benchmark::kMillisecond);
