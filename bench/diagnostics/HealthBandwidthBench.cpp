// health.bandwidth.shm: the time per 1 MiB packet that the health check's bandwidth stage reports
// (its megabits per second turned back into seconds per 1048576 bytes) for the emulated device over
// the shared-memory socket, against the link's raw throughput for the same packets: the device
// re-sends one 1 MiB RAW8 frame as fast as it can (BenchmarkOut between the stream ends) and the
// bare stream is taken and parsed on the host, with no pipeline and no report in between. Both
// sides do the same work over the same window: the stage connects anew and its report spans the 128
// packets after the first one that arrives, so the baseline connects anew for each of its runs and
// times the same 128 packets after the first; and as the stage's host side takes each packet off the
// stream and parses it in place, so does the baseline (a read into a new vector and a parse that
// copies the payload once more were two copies of every packet that the stage never makes).
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>

#include "HostLink.hpp"
#include "support/Emulator.hpp"
#include "zelvio/device/Device.hpp"
#include "zelvio/device/DeviceHealthCheck.hpp"
#include "zelvio/pipeline/datatype/ImgFrame.hpp"
#include "zelvio/pipeline/datatype/StreamMessageParser.hpp"
#include "zelvio/properties/BenchmarkOutProperties.hpp"
#include "zelvio/properties/XLinkInProperties.hpp"
#include "zelvio/properties/XLinkOutProperties.hpp"
#include "zelvio/utility/Serialization.hpp"

namespace {

using json = nlohmann::json;
// The bandwidth stage's frame: 1024 by 1024 RAW8.
constexpr std::uint32_t Side = 1024;
constexpr double PacketBits = 1048576.0 * 8.0;

template <typename Properties>
json node(std::int64_t id, const std::string& name, const Properties& properties) {
    return json::array({id, {{"id", id}, {"name", name}, {"properties", zel::utility::serializeNop(properties)}, {"ioInfo", json::array()}}});
}

json link(std::int64_t from, const std::string& out, std::int64_t to, const std::string& in) {
    return {{"node1Id", from}, {"node1OutputGroup", ""}, {"node1Output", out}, {"node2Id", to}, {"node2InputGroup", ""}, {"node2Input", in}};
}

json replaySchema() {
    zel::internal::XLinkInProperties in;
    in.streamName = "input";
    zel::BenchmarkOutProperties repeat;
    repeat.numMessages = -1;
    repeat.fps = 0.0f;
    zel::internal::XLinkOutProperties out;
    out.streamName = "frames";
    return {{"nodes", json::array({node(0, "XLinkIn", in), node(1, "BenchmarkOut", repeat), node(2, "XLinkOut", out)})},
            {"connections", json::array({link(0, "out", 1, "input"), link(1, "out", 2, "in")})}};
}

zel::test::EmulatorOptions shmOnly() {
    zel::test::EmulatorOptions options;
    // The benchmark runner already gives the process a network namespace of its own.
    options.isolateNetwork = false;
    options.port = 11490;
    options.tcp = false;
    options.shm = true;
    options.discovery = false;
    return options;
}

// One bandwidth stage per iteration; its figure, not the connection or the stage's set-up, is the
// iteration's time.
void bandwidthStage(benchmark::State& state) {
    zel::test::Emulator emulator(shmOnly());
    const auto never = [] { return false; };
    for(auto _ : state) {
        // The stage's pipeline ends the device's session when it stops, so each run connects afresh,
        // as the health check does before this stage.
        auto device = std::make_shared<zel::Device>(emulator.deviceInfo());
        zel::HealthCheckMetrics metrics;
        zel::measureBandwidth(device, metrics, never);
        if(metrics.bandwidthMbps <= 0.0f || !metrics.issues.empty()) {
            const std::string why = "the bandwidth stage measured nothing: " + zel::serializeIssues(metrics.issues);
            state.SkipWithError(why.c_str());
            break;
        }
        state.SetIterationTime(PacketBits / (static_cast<double>(metrics.bandwidthMbps) * 1e6));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 1048576);
}

// Packets in the window the stage's report spans, after the first one.
constexpr int WindowPackets = 128;

// The link's raw throughput for the same packets, each taken and parsed off the bare stream: per
// iteration a new session, its first packet untimed, then the window's packets.
void rawStream(benchmark::State& state) {
    zel::test::Emulator emulator(shmOnly());
    zel::ImgFrame frame(static_cast<std::size_t>(Side) * Side);
    frame.setType(zel::ImgFrame::Type::RAW8).setSize(Side, Side);
    const auto metadata = zel::StreamMessageParser::serializeMetadata(frame);
    for(auto _ : state) {
        // The previous session's end reaches the device before it listens again.
        if(!emulator.waitListening()) {
            state.SkipWithError("the emulator does not listen again after a session");
            break;
        }
        emutest::HostLink host(emulator.deviceInfo(), X_LINK_ANY_STATE);
        host.checkedVoid("setPipelineSchema", replaySchema());
        const auto built = host.checked<std::tuple<bool, std::string>>("buildPipeline");
        if(!std::get<0>(built)) {
            state.SkipWithError(std::get<1>(built).c_str());
            break;
        }
        host.checkedVoid("startPipeline");
        zel::XLinkStream stream(host.connection, "frames", 0);
        zel::XLinkStream input(host.connection, "input", 2 * 1024 * 1024);
        input.write(frame.getData(), metadata);
        stream.readMove();
        const auto start = std::chrono::steady_clock::now();
        for(int i = 0; i < WindowPackets; ++i) {
            // Taken off the stream and parsed in place, as the stage's host side does: no copy.
            auto message = zel::StreamMessageParser::parseMessage(stream.readMove());
            benchmark::DoNotOptimize(message);
        }
        const std::chrono::duration<double> window = std::chrono::steady_clock::now() - start;
        state.SetIterationTime(window.count() / WindowPackets);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 1048576);
}

BENCHMARK(bandwidthStage)->Name("health.bandwidth.shm/ours")->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(rawStream)->Name("health.bandwidth.shm/baseline")->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
