// Remote visualizer costs, each against a baseline measured in the same run:
// viz.publish.1080p: one publish step of a topic for a 1920 x 1080 NV12 frame, as the publish thread
//   does it (the frame's protobuf form encoded into a buffer that the broadcast to a subscribed
//   local reader then shares), against broadcasting the same bytes already serialised;
// depth.colorize.1280x800: a 16-bit depth image coloured with bounds taken from its percentiles,
//   against the same image with fixed bounds: the difference is what finding the bounds costs.
#include <random>

#include <benchmark/benchmark.h>

#include "WsReader.hpp"
#include "pipeline/datatype/ProtoSerialize.hpp"
#include "visualizer/SharedBroadcast.hpp"
#include "zelvio/pipeline/datatype/ImgFrame.hpp"
#include "zelvio/remote_connection/DepthColorization.hpp"

namespace {

using namespace zel::bench;

constexpr std::size_t kMessageHeader = 13;

// The server options of the remote connection: 3 queued frames for priority 0, 5 for priority 1.
ServerOptions remoteOptions() {
    ServerOptions options;
    options.capabilities = {CAPABILITY_SERVICES};
    options.queuedMessagesLimitByPriority = {{0, 3}, {1, 5}};
    options.messageDroppingPolicy = MessageDroppingPolicy::ByQueuedMessages;
    return options;
}

zel::ImgFrame nv12Frame() {
    cv::Mat bgr(1080, 1920, CV_8UC3);
    cv::randu(bgr, cv::Scalar::all(0), cv::Scalar::all(255));
    zel::ImgFrame frame;
    frame.setCvFrame(bgr, zel::ImgFrame::Type::NV12);
    frame.setSequenceNum(7);
    return frame;
}

// Each iteration ends when the reader has the whole frame, so the queue never reaches its limit.
template <typename Publish>
void publishTo(benchmark::State& state, std::size_t payloadSize, Publish publish) {
    ServerWithReaders setup(1, remoteOptions());
    const std::uint64_t perMessage = frameHeaderSize(kMessageHeader + payloadSize) + kMessageHeader + payloadSize;
    std::uint64_t expected = setup.readers.front()->received();
    for(auto _ : state) {
        publish(*setup.server);
        expected += perMessage;
        setup.readers.front()->waitFor(expected);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(payloadSize));
}

void publishOurs(benchmark::State& state) {
    const auto frame = nv12Frame();
    const auto size = frame.serializeProto(false).size();
    SharedPayloads buffers;
    publishTo(state, size, [&](ServerInterface<ConnHandle>& server) {
        auto payload = buffers.take();
        zel::utility::detail::serializeProtoInto(frame, *payload);
        broadcastShared(server, 1, 1, std::move(payload), 0);
    });
}

void publishBaseline(benchmark::State& state) {
    const auto payload = nv12Frame().serializeProto(false);
    publishTo(state, payload.size(), [&](ServerInterface<ConnHandle>& server) { server.broadcastMessage(1, 1, payload.data(), payload.size(), 0); });
}

cv::Mat depthImage() {
    cv::Mat depth(800, 1280, CV_16U);
    std::mt19937 rng(11);
    std::uniform_int_distribution<int> value(0, 12000);
    for(int y = 0; y < depth.rows; ++y) {
        for(int x = 0; x < depth.cols; ++x) depth.at<std::uint16_t>(y, x) = static_cast<std::uint16_t>(value(rng) < 600 ? 0 : value(rng));
    }
    return depth;
}

void colorize(benchmark::State& state, bool automatic) {
    const cv::Mat depth = depthImage();
    for(auto _ : state) {
        cv::Mat out = zel::utility::colorizeDepthFrame(depth, automatic ? 0.0f : 500.0f, automatic ? 0.0f : 9000.0f, cv::COLORMAP_JET, false);
        benchmark::DoNotOptimize(out.data);
    }
}

void colorizeOurs(benchmark::State& state) {
    colorize(state, true);
}
void colorizeBaseline(benchmark::State& state) {
    colorize(state, false);
}

}  // namespace

BENCHMARK(publishOurs)->Name("viz.publish.1080p/ours")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(publishBaseline)->Name("viz.publish.1080p/baseline")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(colorizeOurs)->Name("depth.colorize.1280x800/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(colorizeBaseline)->Name("depth.colorize.1280x800/baseline")->Unit(benchmark::kMillisecond);
