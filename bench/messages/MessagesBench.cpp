// getCvFrame of a 1080p NV12 frame against a bare two-plane conversion of the same buffer, and the
// frame type of a 1 MB I-frame against a scan of only its first 512 bytes (the payload is read in
// place, never copied).
#include <benchmark/benchmark.h>

#include <random>

#include <opencv2/imgproc.hpp>

#include "zelvio/pipeline/datatype/EncodedFrame.hpp"
#include "zelvio/pipeline/datatype/H26xParsers.hpp"
#include "zelvio/pipeline/datatype/ImgFrame.hpp"

namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;

zel::ImgFrame& nv12Frame() {
    static zel::ImgFrame frame = [] {
        zel::ImgFrame f;
        cv::Mat bgr(kHeight, kWidth, CV_8UC3);
        cv::randu(bgr, 0, 255);
        f.setCvFrame(bgr, zel::ImgFrame::Type::NV12);
        return f;
    }();
    return frame;
}

void nv12ToBgrOurs(benchmark::State& state) {
    auto& frame = nv12Frame();
    for(auto _ : state) {
        cv::Mat bgr = frame.getCvFrame();
        benchmark::DoNotOptimize(bgr.data);
    }
}

void nv12ToBgrBaseline(benchmark::State& state) {
    auto& frame = nv12Frame();
    auto payload = frame.getData();
    for(auto _ : state) {
        const cv::Mat y(kHeight, kWidth, CV_8UC1, payload.data(), kWidth);
        const cv::Mat uv(kHeight / 2, kWidth / 2, CV_8UC2, payload.data() + kWidth * kHeight, kWidth);
        cv::Mat bgr;
        cv::cvtColorTwoPlane(y, uv, bgr, cv::COLOR_YUV2BGR_NV12);
        benchmark::DoNotOptimize(bgr.data);
    }
}

// Parameter sets, an IDR slice header and 1 MB of slice data without start codes.
std::vector<std::uint8_t> iFrame() {
    std::vector<std::uint8_t> unit = {0, 0, 0, 1, 0x09, 0x10, 0, 0, 0, 1, 0x67, 0x42, 0x00, 0x0A, 0xF8,
                                      0, 0, 1,    0x68, 0xCE, 0x38, 0x80, 0, 0, 1, 0x65, 0x88, 0x84};
    std::mt19937 rng(3);
    std::uniform_int_distribution<int> byte(1, 255);
    unit.reserve(unit.size() + (1u << 20));
    while(unit.size() < (1u << 20)) unit.push_back(static_cast<std::uint8_t>(byte(rng)));
    return unit;
}

zel::EncodedFrame& encodedFrame() {
    static zel::EncodedFrame frame = [] {
        zel::EncodedFrame f;
        f.setProfile(zel::EncodedFrame::Profile::AVC);
        f.setData(iFrame());
        return f;
    }();
    return frame;
}

void frameTypeOurs(benchmark::State& state) {
    auto& frame = encodedFrame();
    for(auto _ : state) {
        frame.setFrameType(zel::EncodedFrame::FrameType::UNKNOWN);
        benchmark::DoNotOptimize(frame.getFrameType());
    }
}

void frameTypeBaseline(benchmark::State& state) {
    auto& frame = encodedFrame();
    const zel::utility::ByteView head(frame.getData().data(), 512);
    for(auto _ : state) {
        auto types = zel::utility::getTypesH264(head, true);
        benchmark::DoNotOptimize(types.data());
    }
}

}  // namespace

BENCHMARK(nv12ToBgrOurs)->Name("frame.nv12_to_bgr/ours")->Unit(benchmark::kMicrosecond);
BENCHMARK(nv12ToBgrBaseline)->Name("frame.nv12_to_bgr/baseline")->Unit(benchmark::kMicrosecond);
BENCHMARK(frameTypeOurs)->Name("encoded.frame_type/ours");
BENCHMARK(frameTypeBaseline)->Name("encoded.frame_type/baseline");
