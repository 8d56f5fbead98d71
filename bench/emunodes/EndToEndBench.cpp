// e2e.tcp.1080p and e2e.shm.1080p: time per 1080p NV12 frame from the emulated camera to the
// application's queue of a host pipeline (Device, Camera node, stream bridge, stream reader node),
// over TCP loopback and the shared-memory socket alone. The camera runs in benchmark mode (a ring
// of pictures rendered ahead), so the figure measures transport and the host pipeline, not the
// renderer. The baseline is the link's raw throughput for the same bytes: the device re-sends one
// frame of that size as fast as it can (BenchmarkOut between the stream ends) and the bare stream is
// read and parsed, so no pipeline runs on the host. Over the shared-memory socket the camera's
// frames travel as descriptors while the baseline's bytes go through the socket.
//
// e2e.latency.tcp.1080p and e2e.latency.shm.1080p: from the device timestamp of a frame's capture
// to the moment the application's queue hands it over, at 60 frames per second, against the link's
// round trip plus one frame's transfer on the same link (a small message and a 1080p frame echoed by
// the device, half their sum). Each side reports its mean as the time and the median and 99th
// percentile as the counters p50 and p99 (milliseconds); scripts/bench.sh compares the medians.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

#include "HostLink.hpp"
#include "support/Emulator.hpp"
#include "zelvio/device/Device.hpp"
#include "zelvio/pipeline/Pipeline.hpp"
#include "zelvio/pipeline/node/Camera.hpp"
#include "zelvio/pipeline/datatype/ImgFrame.hpp"
#include "zelvio/pipeline/datatype/StreamMessageParser.hpp"
#include "zelvio/properties/BenchmarkOutProperties.hpp"
#include "zelvio/properties/XLinkInProperties.hpp"
#include "zelvio/properties/XLinkOutProperties.hpp"
#include "zelvio/utility/Serialization.hpp"

namespace {

using json = nlohmann::json;
constexpr std::uint32_t Width = 1920, Height = 1080;

template <typename Properties>
json node(std::int64_t id, const std::string& name, const Properties& properties) {
    return json::array({id, {{"id", id}, {"name", name}, {"properties", zel::utility::serializeNop(properties)}, {"ioInfo", json::array()}}});
}

json link(std::int64_t from, const std::string& outGroup, const std::string& out, std::int64_t to, const std::string& in) {
    return {{"node1Id", from}, {"node1OutputGroup", outGroup}, {"node1Output", out}, {"node2Id", to}, {"node2InputGroup", ""}, {"node2Input", in}};
}

zel::internal::XLinkOutProperties outStream() {
    zel::internal::XLinkOutProperties out;
    out.streamName = "frames";
    return out;
}

json replaySchema() {
    zel::internal::XLinkInProperties in;
    in.streamName = "input";
    zel::BenchmarkOutProperties repeat;
    repeat.numMessages = -1;
    repeat.fps = 0.0f;
    return {{"nodes", json::array({node(0, "XLinkIn", in), node(1, "BenchmarkOut", repeat), node(2, "XLinkOut", outStream())})},
            {"connections", json::array({link(0, "", "out", 1, "input"), link(1, "", "out", 2, "in")})}};
}

// A small message and a frame go in at "input" and come back at "echo" as they are.
json echoSchema() {
    zel::internal::XLinkInProperties in;
    in.streamName = "input";
    zel::internal::XLinkOutProperties out;
    out.streamName = "echo";
    return {{"nodes", json::array({node(0, "XLinkIn", in), node(1, "XLinkOut", out)})}, {"connections", json::array({link(0, "", "out", 1, "in")})}};
}

zel::test::EmulatorOptions emulatorOptions(bool shm) {
    zel::test::EmulatorOptions options;
    // Benchmark mode: cameras cycle through pictures rendered ahead.
    options.description = {{"frameRing", true}};
    // The benchmark runner already gives the process a network namespace of its own, where the
    // standard link and discovery ports are free.
    options.isolateNetwork = false;
    options.port = 11490;
    if(shm) {
        options.tcp = false;
        options.shm = true;
        options.discovery = false;
    }
    return options;
}

// The application's side: a pipeline with the colour camera's 1080p NV12 output at full speed (the
// emulated sensor renders as many frames as it can) and a blocking queue, so no frame is dropped
// on the host.
void pipelineFrames(benchmark::State& state, bool shm) {
    zel::test::Emulator emulator(emulatorOptions(shm));
    auto device = std::make_shared<zel::Device>(emulator.deviceInfo());
    zel::Pipeline pipeline(device);
    auto camera = pipeline.create<zel::node::Camera>()->build(zel::CameraBoardSocket::CAM_A);
    auto output = camera->requestOutput({Width, Height}, zel::ImgFrame::Type::NV12, zel::ImgResizeMode::CROP, 1000.0f);
    auto queue = output->createOutputQueue(4, true);
    pipeline.start();
    // Let the stream reach its steady state before timing.
    for(int i = 0; i < 5; ++i) queue->get<zel::ImgFrame>();
    std::size_t bytes = 0;
    for(auto _ : state) {
        auto frame = queue->get<zel::ImgFrame>();
        if(!frame || frame->getWidth() != Width) {
            state.SkipWithError("no 1080p frame in the application's queue");
            break;
        }
        bytes += frame->getData().size();
        benchmark::DoNotOptimize(frame);
    }
    pipeline.stop();
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
    state.SetItemsProcessed(state.iterations());
}

// The link's raw throughput for the same bytes, read off the bare stream.
void linkFrames(benchmark::State& state, bool shm) {
    zel::test::Emulator emulator(emulatorOptions(shm));
    emutest::HostLink host(emulator.deviceInfo(), shm ? X_LINK_ANY_STATE : X_LINK_BOOTED);
    host.checkedVoid("setPipelineSchema", replaySchema());
    const auto built = host.checked<std::tuple<bool, std::string>>("buildPipeline");
    if(!std::get<0>(built)) {
        state.SkipWithError(std::get<1>(built).c_str());
        return;
    }
    host.checkedVoid("startPipeline");
    zel::XLinkStream stream(host.connection, "frames", 0);
    zel::ImgFrame frame(static_cast<std::size_t>(Width) * Height * 3 / 2);
    frame.setType(zel::ImgFrame::Type::NV12).setSize(Width, Height);
    zel::XLinkStream input(host.connection, "input", 8 * 1024 * 1024);
    input.write(frame.getData(), zel::StreamMessageParser::serializeMetadata(frame));
    for(int i = 0; i < 5; ++i) stream.read();
    std::size_t bytes = 0;
    for(auto _ : state) {
        auto packet = stream.read();
        bytes += packet.size();
        auto message = zel::StreamMessageParser::parseMessage(packet.data(), packet.size());
        benchmark::DoNotOptimize(message);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
    state.SetItemsProcessed(state.iterations());
}

using Clock = std::chrono::steady_clock;

double milliseconds(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

// Reports the samples' median and 99th percentile as counters (milliseconds).
void reportPercentiles(benchmark::State& state, std::vector<double> samples) {
    if(samples.empty()) return;
    std::sort(samples.begin(), samples.end());
    const auto at = [&](double q) { return samples[std::min(samples.size() - 1, static_cast<std::size_t>(q * static_cast<double>(samples.size())))]; };
    state.counters["p50"] = at(0.5);
    state.counters["p99"] = at(0.99);
}

// Capture to application: the camera's device timestamp against the steady clock the emulator
// shares with this process, read as the application's queue hands the frame over.
void pipelineLatency(benchmark::State& state, bool shm) {
    zel::test::Emulator emulator(emulatorOptions(shm));
    auto device = std::make_shared<zel::Device>(emulator.deviceInfo());
    zel::Pipeline pipeline(device);
    auto camera = pipeline.create<zel::node::Camera>()->build(zel::CameraBoardSocket::CAM_A);
    auto output = camera->requestOutput({Width, Height}, zel::ImgFrame::Type::NV12, zel::ImgResizeMode::CROP, 60.0f);
    auto queue = output->createOutputQueue(4, false);
    pipeline.start();
    for(int i = 0; i < 10; ++i) queue->get<zel::ImgFrame>();
    std::vector<double> samples;
    for(auto _ : state) {
        auto frame = queue->get<zel::ImgFrame>();
        const auto handed = Clock::now();
        if(!frame || frame->getWidth() != Width) {
            state.SkipWithError("no 1080p frame in the application's queue");
            break;
        }
        const auto latency = handed - frame->getTimestampDevice();
        state.SetIterationTime(std::chrono::duration<double>(latency).count());
        samples.push_back(milliseconds(latency));
    }
    pipeline.stop();
    reportPercentiles(state, samples);
}

// The link's round trip plus one frame's transfer: a small message and a 1080p frame echoed by the
// device take 2 hops and 2 hops plus 2 transfers; half their sum is one round trip and a transfer.
void linkLatency(benchmark::State& state, bool shm) {
    zel::test::Emulator emulator(emulatorOptions(shm));
    emutest::HostLink host(emulator.deviceInfo(), shm ? X_LINK_ANY_STATE : X_LINK_BOOTED);
    host.checkedVoid("setPipelineSchema", echoSchema());
    const auto built = host.checked<std::tuple<bool, std::string>>("buildPipeline");
    if(!std::get<0>(built)) {
        state.SkipWithError(std::get<1>(built).c_str());
        return;
    }
    host.checkedVoid("startPipeline");
    zel::XLinkStream echo(host.connection, "echo", 0);
    zel::XLinkStream input(host.connection, "input", 8 * 1024 * 1024);
    zel::Buffer small(std::size_t{64});
    zel::ImgFrame frame(static_cast<std::size_t>(Width) * Height * 3 / 2);
    frame.setType(zel::ImgFrame::Type::NV12).setSize(Width, Height);
    const auto smallMetadata = zel::StreamMessageParser::serializeMetadata(small);
    const auto frameMetadata = zel::StreamMessageParser::serializeMetadata(frame);
    auto roundTrip = [&](const zel::Buffer& message, const std::vector<std::uint8_t>& metadata) {
        const auto start = Clock::now();
        input.write(message.getData(), metadata);
        auto packet = echo.read();
        auto parsed = zel::StreamMessageParser::parseMessage(packet.data(), packet.size());
        benchmark::DoNotOptimize(parsed);
        return Clock::now() - start;
    };
    for(int i = 0; i < 5; ++i) {
        roundTrip(small, smallMetadata);
        roundTrip(frame, frameMetadata);
    }
    std::vector<double> samples;
    for(auto _ : state) {
        const auto both = roundTrip(small, smallMetadata) + roundTrip(frame, frameMetadata);
        state.SetIterationTime(std::chrono::duration<double>(both).count() / 2.0);
        samples.push_back(milliseconds(both) / 2.0);
    }
    reportPercentiles(state, samples);
}

void tcpOurs(benchmark::State& state) {
    pipelineFrames(state, false);
}
void tcpBaseline(benchmark::State& state) {
    linkFrames(state, false);
}
void shmOurs(benchmark::State& state) {
    pipelineFrames(state, true);
}
void shmBaseline(benchmark::State& state) {
    linkFrames(state, true);
}

void tcpLatencyOurs(benchmark::State& state) {
    pipelineLatency(state, false);
}
void tcpLatencyBaseline(benchmark::State& state) {
    linkLatency(state, false);
}
void shmLatencyOurs(benchmark::State& state) {
    pipelineLatency(state, true);
}
void shmLatencyBaseline(benchmark::State& state) {
    linkLatency(state, true);
}

BENCHMARK(tcpOurs)->Name("e2e.tcp.1080p/ours")->Iterations(120)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(tcpBaseline)->Name("e2e.tcp.1080p/baseline")->Iterations(120)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(shmOurs)->Name("e2e.shm.1080p/ours")->Iterations(120)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(shmBaseline)->Name("e2e.shm.1080p/baseline")->Iterations(120)->UseRealTime()->Unit(benchmark::kMillisecond);

BENCHMARK(tcpLatencyOurs)->Name("e2e.latency.tcp.1080p/ours")->Iterations(120)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(tcpLatencyBaseline)->Name("e2e.latency.tcp.1080p/baseline")->Iterations(120)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(shmLatencyOurs)->Name("e2e.latency.shm.1080p/ours")->Iterations(120)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(shmLatencyBaseline)->Name("e2e.latency.shm.1080p/baseline")->Iterations(120)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
