// emu.depth.640x400.<algorithm>: absolute, the time per depth frame a host pipeline receives from the
// emulated device, two mono cameras at 640 x 400 asked for 30 frames per second (the depth at most as
// fast as its cameras: 33.3 ms per frame), and for the fusion a ToF sensor beside the pair on a QEL4
// device (matched in the 1024 x 640 rectified view whatever the size asked, with the ToF depth added).
// The figure is the whole device's (render, link, matching) paced by its cameras, which no one call
// in this process does; the matcher's own cost against cv::StereoSGBM is emu.stereo.*.
//
// emu.render.640x400: time to render one grey 640 x 400 picture of the scene from a calibrated
// camera (each pixel the mean of the texture over its footprint), against OpenCV rendering the same
// scene from the same textures: warped into a view supersampled 4 x 4, averaged down with
// INTER_AREA and converted to grey.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "scene/CameraFrames.hpp"
#include "scene/Scene.hpp"
#include "support/EmulatedCamera.hpp"
#include "support/Emulator.hpp"
#include "support/SupersampledScene.hpp"
#include "zelvio/beta/node/ToFStereoFusion.hpp"
#include "zelvio/device/CameraFeatures.hpp"
#include "zelvio/device/Device.hpp"
#include "zelvio/pipeline/MessageQueue.hpp"
#include "zelvio/pipeline/Pipeline.hpp"
#include "zelvio/pipeline/datatype/ImgFrame.hpp"
#include "zelvio/pipeline/node/Camera.hpp"
#include "zelvio/pipeline/node/Depth.hpp"
#include "zelvio/pipeline/node/ToF.hpp"

namespace {

constexpr unsigned Width = 640, Height = 400;
constexpr float Fps = 30.0f;

zel::test::EmulatorOptions emulatorOptions(const char* platform, bool withToF) {
    zel::test::EmulatorOptions options;
    options.description = {{"platform", platform}};
    if(std::string(platform) == "QEL4") {
        // A QEL4 device with its neural depth models, so AUTO picks what it would pick there.
        options.description.update({{"neuralDepth", true}, {"gpu", true}, {"supportedModels", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}}});
    }
    if(withToF) {
        // A ToF sensor (its raw frames are 1344 x 7244) beside the stereo pair.
        using zel::CameraBoardSocket;
        using zel::CameraSensorType;
        options.description["cameras"] = {zel::test::describeCamera(CameraBoardSocket::CAM_A, "tof", CameraSensorType::TOF, 1344, 7244),
                                          zel::test::describeCamera(CameraBoardSocket::CAM_B, "left", CameraSensorType::MONO, 1280, 800),
                                          zel::test::describeCamera(CameraBoardSocket::CAM_C, "right", CameraSensorType::MONO, 1280, 800)};
    }
    // The benchmark runner already gives the process a network namespace of its own.
    options.isolateNetwork = false;
    options.port = 11490;
    return options;
}

// Depth frames of one algorithm of the Depth group from the emulated device into a queue that
// keeps the newest frames.
void emulatedDepth(benchmark::State& state, zel::node::Depth::Algorithm algorithm, const char* platform) {
    zel::test::Emulator emulator(emulatorOptions(platform, algorithm == zel::node::Depth::Algorithm::TOF_STEREO_FUSION));
    auto device = std::make_shared<zel::Device>(emulator.deviceInfo());
    zel::Pipeline pipeline(device);
    auto depth = pipeline.create<zel::node::Depth>();
    depth->build(algorithm, Fps, zel::node::Depth::Size{Width, Height});
    auto queue = depth->depth().createOutputQueue(4, false);
    // The fused path's source: the rate of the ToF depth the group fuses, over the same frames,
    // as the counter "tofFps" (the fusion keeps up when its own rate is near it).
    std::atomic<long> tofFrames{0};
    std::shared_ptr<zel::MessageQueue> tofQueue;
    if(depth->tofStereoFusion) {
        tofQueue = depth->tofStereoFusion->tof->depth.createOutputQueue(1, false);
        tofQueue->addCallback([&tofFrames] { ++tofFrames; });
    }
    pipeline.start();
    // A path that delivers nothing is reported, not waited for.
    const auto next = [&] {
        bool timedOut = false;
        return queue->get<zel::ImgFrame>(std::chrono::seconds(10), timedOut);
    };
    // Past the start.
    for(int i = 0; i < 5 && next(); ++i) {
    }
    const long tofBefore = tofFrames.load();
    const auto started = std::chrono::steady_clock::now();
    for(auto _ : state) {
        auto frame = next();
        if(!frame) {
            state.SkipWithError("no depth frame within 10 s");
            break;
        }
        benchmark::DoNotOptimize(frame->getData().data());
    }
    if(tofQueue) {
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        state.counters["tofFps"] = static_cast<double>(tofFrames.load() - tofBefore) / seconds;
    }
    pipeline.stop();
    state.SetItemsProcessed(state.iterations());
}

void sceneRender(benchmark::State& state) {
    const zel::CalibrationHandler calibration;
    const auto camera = zel::emulator::cameraFromCalibration(calibration, zel::CameraBoardSocket::CAM_B, Width, Height);
    cv::Mat bgr;
    int frame = 0;
    for(auto _ : state) {
        zel::emulator::Scene::render(camera, frame++ / static_cast<double>(Fps), bgr);
        benchmark::DoNotOptimize(zel::emulator::greyPicture(bgr).data);
    }
    state.SetItemsProcessed(state.iterations());
}

// The same scene the way a renderer built on OpenCV makes it: the textures warped with nearest
// sampling into a view four times finer along each axis, averaged down with INTER_AREA (each pixel
// the mean of 16 samples of its footprint) and converted to grey. Its picture is checked against
// ours first; "meanAbsDiff" reports their mean difference in grey levels.
constexpr int Supersampling = 4;

void supersampledRender(benchmark::State& state) {
    const zel::CalibrationHandler calibration;
    const auto camera = zel::emulator::cameraFromCalibration(calibration, zel::CameraBoardSocket::CAM_B, Width, Height);
    zel::test::SupersampledScene scene(camera, Supersampling);
    cv::Mat bgr, grey;
    {
        scene.render(0.5, bgr);
        cv::cvtColor(bgr, grey, cv::COLOR_BGR2GRAY);
        const double meanAbsDiff = cv::norm(grey, zel::emulator::greyPicture(zel::emulator::Scene::render(camera, 0.5)), cv::NORM_L1) / grey.total();
        state.counters["meanAbsDiff"] = meanAbsDiff;
        if(meanAbsDiff > 2.0) {
            state.SkipWithError("the supersampled picture does not agree with the emulator's");
            return;
        }
    }
    int frame = 0;
    for(auto _ : state) {
        scene.render(frame++ / static_cast<double>(Fps), bgr);
        cv::cvtColor(bgr, grey, cv::COLOR_BGR2GRAY);
        benchmark::DoNotOptimize(grey.data);
    }
    state.SetItemsProcessed(state.iterations());
}

bool registerAll() {
    using Algorithm = zel::node::Depth::Algorithm;
    struct Case {
        const char* name;
        Algorithm algorithm;
        const char* platform;
    };
    for(const Case& c : {Case{"stereo", Algorithm::STEREO, "QEL2"}, Case{"auto.qel4", Algorithm::AUTO, "QEL4"},
                         Case{"tof_stereo_fusion", Algorithm::TOF_STEREO_FUSION, "QEL4"}}) {
        const std::string name = std::string("emu.depth.640x400.") + c.name + "/absolute";
        benchmark::RegisterBenchmark(name.c_str(), [c](benchmark::State& st) { emulatedDepth(st, c.algorithm, c.platform); })
            ->Iterations(60)
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond);
    }
    benchmark::RegisterBenchmark("emu.render.640x400/ours", sceneRender)->Iterations(100)->UseRealTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("emu.render.640x400/baseline", supersampledRender)->Iterations(100)->UseRealTime()->Unit(benchmark::kMillisecond);
    return true;
}

const bool registered = registerAll();

}  // namespace
