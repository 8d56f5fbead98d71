// e2e.tcp.1080p and e2e.shm.1080p: time per 1080p NV12 frame from the emulated camera to the host
// reader (read off the stream and parsed into a frame), over TCP loopback and the shared-memory
// socket. The baseline is the link's raw throughput for the same bytes: the device re-sends one
// frame of that size as fast as it can (BenchmarkOut between the stream ends), so nothing is
// rendered and the difference is what the emulated camera costs on top of the transport.
#include <benchmark/benchmark.h>

#include <memory>

#include "HostLink.hpp"
#include "support/Emulator.hpp"
#include "zelvio/pipeline/datatype/ImgFrame.hpp"
#include "zelvio/pipeline/datatype/StreamMessageParser.hpp"
#include "zelvio/properties/BenchmarkOutProperties.hpp"
#include "zelvio/properties/CameraProperties.hpp"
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

// The emulated camera at full speed: it renders as many 1080p frames as it can.
json cameraSchema() {
    zel::CameraProperties camera;
    camera.boardSocket = zel::CameraBoardSocket::CAM_A;
    zel::ImgFrameCapability request;
    request.size.value = std::pair<std::uint32_t, std::uint32_t>(Width, Height);
    request.type = zel::ImgFrame::Type::NV12;
    request.fps.value = 1000.0f;
    camera.outputRequests.push_back(request);
    return {{"nodes", json::array({node(0, "Camera", camera), node(1, "XLinkOut", outStream())})},
            {"connections", json::array({link(0, "dynamicOutputs", "0", 1, "in")})}};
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

void frames(benchmark::State& state, bool shm, bool rendered) {
    zel::test::EmulatorOptions options;
    // The benchmark runner already gives the process a network namespace of its own, where the
    // standard link and discovery ports are free.
    options.isolateNetwork = false;
    options.port = 11490;
    if(shm) {
        options.tcp = false;
        options.shm = true;
    }
    zel::test::Emulator emulator(options);
    emutest::HostLink host(emulator.deviceInfo(), shm ? X_LINK_ANY_STATE : X_LINK_BOOTED);
    host.checkedVoid("setPipelineSchema", rendered ? cameraSchema() : replaySchema());
    const auto built = host.checked<std::tuple<bool, std::string>>("buildPipeline");
    if(!std::get<0>(built)) {
        state.SkipWithError(std::get<1>(built).c_str());
        return;
    }
    host.checkedVoid("startPipeline");
    zel::XLinkStream stream(host.connection, "frames", 0);
    if(!rendered) {
        zel::ImgFrame frame(static_cast<std::size_t>(Width) * Height * 3 / 2);
        frame.setType(zel::ImgFrame::Type::NV12).setSize(Width, Height);
        zel::XLinkStream input(host.connection, "input", 8 * 1024 * 1024);
        input.write(frame.getData(), zel::StreamMessageParser::serializeMetadata(frame));
    }
    // Let the stream reach its steady state before timing.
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
    frames(state, false, true);
}
void tcpBaseline(benchmark::State& state) {
    frames(state, false, false);
}
void shmOurs(benchmark::State& state) {
    frames(state, true, true);
}
void shmBaseline(benchmark::State& state) {
    frames(state, true, false);
}

BENCHMARK(tcpOurs)->Name("e2e.tcp.1080p/ours")->Iterations(120)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(tcpBaseline)->Name("e2e.tcp.1080p/baseline")->Iterations(120)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(shmOurs)->Name("e2e.shm.1080p/ours")->Iterations(120)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(shmBaseline)->Name("e2e.shm.1080p/baseline")->Iterations(120)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
