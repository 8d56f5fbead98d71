// e2e.tcp.1080p and e2e.shm.1080p: time per 1080p NV12 frame from the emulated camera to the
// application's queue of a host pipeline (Device, Camera node, stream bridge, stream reader node),
// over TCP loopback and the shared-memory socket alone. The baseline is the link's raw throughput
// for the same bytes: the device re-sends one frame of that size as fast as it can (BenchmarkOut
// between the stream ends) and the bare stream is read and parsed, so nothing is rendered and no
// pipeline runs on the host. Over the shared-memory socket the camera's frames travel as
// descriptors while the baseline's bytes go through the socket.
#include <benchmark/benchmark.h>

#include <memory>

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

zel::test::EmulatorOptions emulatorOptions(bool shm) {
    zel::test::EmulatorOptions options;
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

BENCHMARK(tcpOurs)->Name("e2e.tcp.1080p/ours")->Iterations(120)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(tcpBaseline)->Name("e2e.tcp.1080p/baseline")->Iterations(120)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(shmOurs)->Name("e2e.shm.1080p/ours")->Iterations(120)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(shmBaseline)->Name("e2e.shm.1080p/baseline")->Iterations(120)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
