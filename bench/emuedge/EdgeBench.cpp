// emu.edge.720p: time per 720p grey frame through the emulated device's EdgeDetector, from the
// application's input queue to the edge image in its output queue (three frames in flight), against
// OpenCV's cv::Sobel in both directions and cv::magnitude on the same frames in this process.
#include <benchmark/benchmark.h>

#include <deque>
#include <memory>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "scene/Scene.hpp"
#include "support/Emulator.hpp"
#include "zelvio/device/Device.hpp"
#include "zelvio/pipeline/InputQueue.hpp"
#include "zelvio/pipeline/Pipeline.hpp"
#include "zelvio/pipeline/node/EdgeDetector.hpp"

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

void emulatedEdges(benchmark::State& state) {
    zel::test::EmulatorOptions options;
    // The benchmark runner already gives the process a network namespace of its own.
    options.isolateNetwork = false;
    options.port = 11490;
    zel::test::Emulator emulator(options);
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

void opencvEdges(benchmark::State& state) {
    const auto frames = sceneFrames();
    cv::Mat gx, gy, magnitude, edges;
    std::size_t i = 0;
    for(auto _ : state) {
        const cv::Mat& grey = frames[i++ % frames.size()];
        cv::Sobel(grey, gx, CV_32F, 1, 0, 3);
        cv::Sobel(grey, gy, CV_32F, 0, 1, 3);
        cv::magnitude(gx, gy, magnitude);
        magnitude.convertTo(edges, CV_8U);
        benchmark::DoNotOptimize(edges.data);
    }
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(emulatedEdges)->Name("emu.edge.720p/ours")->Iterations(200)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(opencvEdges)->Name("emu.edge.720p/baseline")->Iterations(200)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
