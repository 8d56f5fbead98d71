// serializeProto of a 1080p NV12 frame against a memcpy of the same 3.1 MB into a new buffer (the
// frame's encoder writes its metadata and copies the payload once, straight into the output), and
// the metadata-only encoding of that frame against the same encoding of a 2 x 2 frame: without the
// payload the cost must not depend on the frame's size.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "zelvio/pipeline/datatype/ImgFrame.hpp"

namespace {

zel::ImgFrame makeFrame(std::uint32_t width, std::uint32_t height) {
    zel::ImgFrame f;
    f.setType(zel::ImgFrame::Type::NV12).setSize(width, height).setSourceSize(width, height);
    f.fb.p2Offset = width * height;
    f.transformation.addCrop(0, 0, static_cast<int>(width), static_cast<int>(height));
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(width) * height * 3 / 2);
    for(std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 131);
    f.setData(std::move(bytes));
    return f;
}

const zel::ImgFrame& fullHd() {
    static const zel::ImgFrame frame = makeFrame(1920, 1080);
    return frame;
}

const zel::ImgFrame& tiny() {
    static const zel::ImgFrame frame = makeFrame(2, 2);
    return frame;
}

void encodeOurs(benchmark::State& state) {
    const auto& frame = fullHd();
    for(auto _ : state) {
        auto bytes = frame.serializeProto(false);
        benchmark::DoNotOptimize(bytes.data());
    }
}

void encodeBaseline(benchmark::State& state) {
    const auto payload = fullHd().getData();
    for(auto _ : state) {
        std::vector<std::uint8_t> bytes(payload.size());
        std::memcpy(bytes.data(), payload.data(), payload.size());
        benchmark::DoNotOptimize(bytes.data());
    }
}

void metadataOurs(benchmark::State& state) {
    const auto& frame = fullHd();
    for(auto _ : state) {
        auto bytes = frame.serializeProto(true);
        benchmark::DoNotOptimize(bytes.data());
    }
}

void metadataBaseline(benchmark::State& state) {
    const auto& frame = tiny();
    for(auto _ : state) {
        auto bytes = frame.serializeProto(true);
        benchmark::DoNotOptimize(bytes.data());
    }
}

}  // namespace

BENCHMARK(encodeOurs)->Name("proto.imgframe.1080p/ours")->Unit(benchmark::kMicrosecond);
BENCHMARK(encodeBaseline)->Name("proto.imgframe.1080p/baseline")->Unit(benchmark::kMicrosecond);
BENCHMARK(metadataOurs)->Name("proto.imgframe.meta/ours")->Unit(benchmark::kMicrosecond);
BENCHMARK(metadataBaseline)->Name("proto.imgframe.meta/baseline")->Unit(benchmark::kMicrosecond);
