// parseMessage of an NV12 image-frame packet against a bare memcpy of the same payload: the decoder
// should cost one copy of the payload plus a small constant.
#include <vector>

#include <benchmark/benchmark.h>

#include "zelvio/pipeline/datatype/ImgFrame.hpp"
#include "zelvio/pipeline/datatype/StreamMessageParser.hpp"

namespace {

std::vector<std::uint8_t> nv12Packet(int width, int height) {
    zel::ImgFrame frame;
    frame.fb.width = static_cast<unsigned>(width);
    frame.fb.height = static_cast<unsigned>(height);
    std::vector<std::uint8_t> packet(static_cast<std::size_t>(width) * height * 3 / 2, 0x80);
    const auto trailer = zel::StreamMessageParser::serializeMetadata(frame);
    packet.insert(packet.end(), trailer.begin(), trailer.end());
    return packet;
}

void parseOurs(benchmark::State& state) {
    const auto packet = nv12Packet(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    for(auto _ : state) {
        auto message = zel::StreamMessageParser::parseMessage(packet.data(), packet.size());
        benchmark::DoNotOptimize(message);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * packet.size()));
}

void parseBaseline(benchmark::State& state) {
    const auto packet = nv12Packet(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    const std::size_t payload = static_cast<std::size_t>(state.range(0)) * state.range(1) * 3 / 2;
    for(auto _ : state) {
        // One copy of the payload into fresh memory, as the decoder must make.
        std::vector<std::uint8_t> copy(packet.data(), packet.data() + payload);
        benchmark::DoNotOptimize(copy.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * packet.size()));
}

}  // namespace

BENCHMARK(parseOurs)->Name("parse.imgframe.640x480/ours")->Args({640, 480});
BENCHMARK(parseBaseline)->Name("parse.imgframe.640x480/baseline")->Args({640, 480});
BENCHMARK(parseOurs)->Name("parse.imgframe.1080p/ours")->Args({1920, 1080});
BENCHMARK(parseBaseline)->Name("parse.imgframe.1080p/baseline")->Args({1920, 1080});
BENCHMARK(parseOurs)->Name("parse.imgframe.4K/ours")->Args({3840, 2160});
BENCHMARK(parseBaseline)->Name("parse.imgframe.4K/baseline")->Args({3840, 2160});
