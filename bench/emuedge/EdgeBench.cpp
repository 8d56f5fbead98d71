// emu.edge.720p: time per 720p grey frame through the emulated device's EdgeDetector, from the
// application's input queue to the edge image in its output queue (three frames in flight), against
// the same trip without the detector: the same frames sent to the emulated device, which sends them
// back as they came (its link input straight to its link output, three in flight), and OpenCV's
// cv::Sobel in both directions and cv::magnitude on each returned frame in this process.
#include <benchmark/benchmark.h>

#include <deque>
#include <memory>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "HostLink.hpp"
#include "scene/Scene.hpp"
#include "support/Emulator.hpp"
#include "zelvio/device/Device.hpp"
#include "zelvio/pipeline/InputQueue.hpp"
#include "zelvio/pipeline/Pipeline.hpp"
#include "zelvio/pipeline/datatype/StreamMessageParser.hpp"
#include "zelvio/pipeline/node/EdgeDetector.hpp"
#include "zelvio/properties/XLinkInProperties.hpp"
#include "zelvio/properties/XLinkOutProperties.hpp"
#include "zelvio/utility/Serialization.hpp"

namespace {

constexpr int Width = 1280, Height = 720;
constexpr int Frames = 16;
constexpr int InFlight = 3;

// Grey views of the emulator's scene, the same for both sides.
std::vector<cv::Mat> sceneFrames() {
    zel::emulator::PinholeCamera camera;
    camera.width = Width;
    camera.height = Height;
    camera.fx = camera.fy = 900.0;
    camera.cx = Width / 2.0;
    camera.cy = Height / 2.0;
    std::vector<cv::Mat> frames;
    for(int i = 0; i < Frames; ++i) {
        cv::Mat grey;
        cv::cvtColor(zel::emulator::Scene::render(camera, i / 30.0), grey, cv::COLOR_BGR2GRAY);
        frames.push_back(grey);
    }
    return frames;
}

zel::test::EmulatorOptions emulatorOptions() {
    zel::test::EmulatorOptions options;
    // The benchmark runner already gives the process a network namespace of its own.
    options.isolateNetwork = false;
    options.port = 11490;
    return options;
}

void emulatedEdges(benchmark::State& state) {
    zel::test::Emulator emulator(emulatorOptions());
    auto device = std::make_shared<zel::Device>(emulator.deviceInfo());
    zel::Pipeline pipeline(device);
    auto edges = pipeline.create<zel::node::EdgeDetector>();
    // Blocking queues both ways, so no frame is dropped and the device sets the pace.
    edges->inputImage.setBlocking(true);
    auto in = edges->inputImage.createInputQueue(InFlight, true);
    auto out = edges->outputImage.createOutputQueue(InFlight, true);
    pipeline.start();
    std::vector<std::shared_ptr<zel::ImgFrame>> frames;
    for(const auto& grey : sceneFrames()) {
        auto frame = std::make_shared<zel::ImgFrame>();
        frame->setCvFrame(grey, zel::ImgFrame::Type::GRAY8);
        frames.push_back(frame);
    }
    std::size_t sent = 0;
    auto sendNext = [&] { in->send(frames[sent++ % frames.size()]); };
    for(int i = 0; i < InFlight; ++i) sendNext();
    for(int i = 0; i < 5; ++i) {
        out->get<zel::ImgFrame>();
        sendNext();
    }
    for(auto _ : state) {
        auto edge = out->get<zel::ImgFrame>();
        if(!edge || edge->getWidth() != static_cast<std::uint32_t>(Width)) {
            state.SkipWithError("no 720p edge image in the application's queue");
            break;
        }
        sendNext();
        benchmark::DoNotOptimize(edge);
    }
    pipeline.stop();
    state.SetItemsProcessed(state.iterations());
}

using json = nlohmann::json;

// The device's link input "input" straight to its link output "echo".
json echoSchema() {
    zel::internal::XLinkInProperties in;
    in.streamName = "input";
    zel::internal::XLinkOutProperties out;
    out.streamName = "echo";
    const auto node = [](std::int64_t id, const std::string& name, const json& properties) {
        return json::array({id, {{"id", id}, {"name", name}, {"properties", properties}, {"ioInfo", json::array()}}});
    };
    const json link = {{"node1Id", 0}, {"node1OutputGroup", ""}, {"node1Output", "out"}, {"node2Id", 1}, {"node2InputGroup", ""}, {"node2Input", "in"}};
    return {{"nodes", json::array({node(0, "XLinkIn", zel::utility::serializeNop(in)), node(1, "XLinkOut", zel::utility::serializeNop(out))})},
            {"connections", json::array({link})}};
}

void echoedEdges(benchmark::State& state) {
    zel::test::Emulator emulator(emulatorOptions());
    emutest::HostLink host(emulator.deviceInfo());
    host.checkedVoid("setPipelineSchema", echoSchema());
    const auto built = host.checked<std::tuple<bool, std::string>>("buildPipeline");
    if(!std::get<0>(built)) {
        state.SkipWithError(std::get<1>(built).c_str());
        return;
    }
    host.checkedVoid("startPipeline");
    zel::XLinkStream input(host.connection, "input", 4 * 1024 * 1024);
    zel::XLinkStream echo(host.connection, "echo", 0);
    std::vector<zel::ImgFrame> frames;
    std::vector<std::vector<std::uint8_t>> metadata;
    for(const auto& grey : sceneFrames()) {
        zel::ImgFrame frame;
        frame.setCvFrame(grey, zel::ImgFrame::Type::GRAY8);
        metadata.push_back(zel::StreamMessageParser::serializeMetadata(frame));
        frames.push_back(std::move(frame));
    }
    std::size_t sent = 0;
    auto sendNext = [&] {
        const std::size_t k = sent++ % frames.size();
        input.write(frames[k].getData(), metadata[k]);
    };
    cv::Mat gx, gy, magnitude, edges;
    auto receiveEdges = [&] {
        auto packet = echo.read();
        auto message = zel::StreamMessageParser::parseMessage(packet.data(), packet.size());
        auto frame = std::dynamic_pointer_cast<zel::ImgFrame>(message);
        if(!frame || frame->getWidth() != static_cast<std::uint32_t>(Width)) return false;
        const cv::Mat grey = frame->getCvFrame();
        cv::Sobel(grey, gx, CV_32F, 1, 0, 3);
        cv::Sobel(grey, gy, CV_32F, 0, 1, 3);
        cv::magnitude(gx, gy, magnitude);
        magnitude.convertTo(edges, CV_8U);
        benchmark::DoNotOptimize(edges.data);
        return true;
    };
    for(int i = 0; i < InFlight; ++i) sendNext();
    for(int i = 0; i < 5; ++i) {
        receiveEdges();
        sendNext();
    }
    for(auto _ : state) {
        if(!receiveEdges()) {
            state.SkipWithError("no 720p frame back from the device");
            break;
        }
        sendNext();
    }
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(emulatedEdges)->Name("emu.edge.720p/ours")->Iterations(200)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(echoedEdges)->Name("emu.edge.720p/baseline")->Iterations(200)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
