// getCvFrame of a 1080p NV12 frame against a bare two-plane conversion of the same buffer, and the
// frame type of a 1 MB I-frame against a plain loop that finds the first slice unit's start code and
// reads its two leading Exp-Golomb codes (the payload is read in place, never copied; neither side
// looks further than the slice header).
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
        const auto type = frame.getFrameType();
        if(type != zel::EncodedFrame::FrameType::I) state.SkipWithError("no I frame found");
        benchmark::DoNotOptimize(type);
    }
}

// The least a frame-type read needs: the first start code before a slice unit (type 1 or 5), then
// first_mb_in_slice and slice_type as Exp-Golomb codes from the bytes after the unit header.
int plainSliceType(const std::uint8_t* data, std::size_t size) {
    for(std::size_t i = 0; i + 3 < size; ++i) {
        if(data[i] != 0 || data[i + 1] != 0 || data[i + 2] != 1) continue;
        const int unit = data[i + 3] & 0x1F;
        if(unit != 1 && unit != 5) continue;
        const std::uint8_t* bits = data + i + 4;
        const std::size_t bitCount = (size - i - 4) * 8;
        std::size_t bit = 0;
        // Past the end every bit reads as 1, which ends a code.
        auto next = [&]() -> std::uint32_t {
            const std::uint32_t b = bit < bitCount ? (bits[bit / 8] >> (7 - bit % 8)) & 1u : 1u;
            ++bit;
            return b;
        };
        auto golomb = [&] {
            int zeros = 0;
            while(next() == 0 && zeros < 32) ++zeros;
            std::uint32_t value = 1;
            for(int z = 0; z < zeros; ++z) value = value << 1 | next();
            return value - 1;
        };
        golomb();
        return static_cast<int>(golomb() % 5);
    }
    return -1;
}

void frameTypeBaseline(benchmark::State& state) {
    auto& frame = encodedFrame();
    const auto payload = frame.getData();
    for(auto _ : state) {
        const int type = plainSliceType(payload.data(), payload.size());
        if(type != 2) state.SkipWithError("the plain read found no I slice");
        benchmark::DoNotOptimize(type);
    }
}

}  // namespace

BENCHMARK(nv12ToBgrOurs)->Name("frame.nv12_to_bgr/ours")->Unit(benchmark::kMicrosecond);
BENCHMARK(nv12ToBgrBaseline)->Name("frame.nv12_to_bgr/baseline")->Unit(benchmark::kMicrosecond);
BENCHMARK(frameTypeOurs)->Name("encoded.frame_type/ours");
BENCHMARK(frameTypeBaseline)->Name("encoded.frame_type/baseline");
