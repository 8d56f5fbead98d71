// Remote visualizer costs, each against a baseline measured in the same run:
// viz.publish.1080p: one publish step of a topic for a 1920 x 1080 NV12 frame, as the publish thread
//   does it (the frame's protobuf form encoded into a buffer that the broadcast to a subscribed
//   local reader then shares), against broadcasting the same bytes already serialised;
// depth.colorize.1280x800: a 16-bit depth image coloured with bounds taken from its percentiles,
//   against the same steps in plain OpenCV (cv::calcHist, convertTo, cv::applyColorMap, setTo).
#include <cmath>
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

void colorizeOurs(benchmark::State& state) {
    const cv::Mat depth = depthImage();
    for(auto _ : state) {
        cv::Mat out = zel::utility::colorizeDepthFrame(depth, 0.0f, 0.0f, cv::COLORMAP_JET, false);
        benchmark::DoNotOptimize(out.data);
    }
}

// The same work in plain OpenCV: the mask of valid (non-zero) pixels, their histogram over every
// 16-bit value, the 3rd and 95th percentiles from its running count, the values scaled to bytes
// between them, the colour map, and the invalid pixels painted black.
void colorizeBaseline(benchmark::State& state) {
    const cv::Mat depth = depthImage();
    const int channels[] = {0};
    const int bins[] = {65536};
    const float range[] = {0.0f, 65536.0f};
    const float* ranges[] = {range};
    cv::Mat histogram, bytes, colour;
    for(auto _ : state) {
        const cv::Mat valid = depth > 0;
        cv::calcHist(&depth, 1, channels, valid, histogram, 1, bins, ranges);
        const auto n = static_cast<double>(cv::countNonZero(valid));
        const double wanted[] = {std::floor((n - 1) * 0.03 + 0.5), std::floor((n - 1) * 0.95 + 0.5)};
        double bounds[2] = {0, 0};
        double seen = 0;
        int next = 0;
        for(int value = 1; value < 65536 && next < 2; ++value) {
            seen += histogram.at<float>(value);
            while(next < 2 && seen > wanted[next]) bounds[next++] = value;
        }
        const double scale = 255.0 / (bounds[1] - bounds[0]);
        depth.convertTo(bytes, CV_8U, scale, -bounds[0] * scale);
        cv::applyColorMap(bytes, colour, cv::COLORMAP_JET);
        colour.setTo(cv::Scalar(0, 0, 0), ~valid);
        benchmark::DoNotOptimize(colour.data);
    }
}

}  // namespace

BENCHMARK(publishOurs)->Name("viz.publish.1080p/ours")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(publishBaseline)->Name("viz.publish.1080p/baseline")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(colorizeOurs)->Name("depth.colorize.1280x800/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(colorizeBaseline)->Name("depth.colorize.1280x800/baseline")->Unit(benchmark::kMillisecond);
