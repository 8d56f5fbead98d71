// emu.encode.1080p.<profile>: absolute, the time per encoded frame a host pipeline receives from the
// emulated colour camera at 1920 x 1080 asked for 30 frames per second (at best 33.3 ms: a camera's
// encoder keeps its sensor's rate). The figure is the whole device's (render, encode, link) paced by
// its camera, which no one call in this process does.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "support/Emulator.hpp"
#include "zelvio/device/Device.hpp"
#include "zelvio/pipeline/MessageQueue.hpp"
#include "zelvio/pipeline/Pipeline.hpp"
#include "zelvio/pipeline/datatype/EncodedFrame.hpp"
#include "zelvio/pipeline/node/Camera.hpp"
#include "zelvio/pipeline/node/VideoEncoder.hpp"

namespace {

constexpr float Fps = 30.0f;

void emulatedEncoding(benchmark::State& state, zel::VideoEncoderProperties::Profile profile) {
    zel::test::EmulatorOptions options;
    // The benchmark runner already gives the process a network namespace of its own.
    options.isolateNetwork = false;
    options.port = 11490;
    zel::test::Emulator emulator(options);
    zel::Pipeline pipeline(std::make_shared<zel::Device>(emulator.deviceInfo()));
    auto camera = pipeline.create<zel::node::Camera>()->build(zel::CameraBoardSocket::CAM_A);
    auto* output = camera->requestOutput({1920, 1080}, zel::ImgFrame::Type::NV12, zel::ImgResizeMode::CROP, Fps);
    auto encoder = pipeline.create<zel::node::VideoEncoder>()->build(*output);
    encoder->setDefaultProfilePreset(Fps, profile);
    auto queue = encoder->out.createOutputQueue(4, false);
    pipeline.start();
    // A path that delivers nothing is reported, not waited for.
    const auto next = [&] {
        bool timedOut = false;
        return queue->get<zel::EncodedFrame>(std::chrono::seconds(10), timedOut);
    };
    // Past the start.
    for(int i = 0; i < 5 && next(); ++i) {
    }
    for(auto _ : state) {
        auto frame = next();
        if(!frame) {
            state.SkipWithError("no encoded frame within 10 s");
            break;
        }
        benchmark::DoNotOptimize(frame->getData().data());
    }
    pipeline.stop();
    state.SetItemsProcessed(state.iterations());
}

bool registerAll() {
    using Profile = zel::VideoEncoderProperties::Profile;
    struct Case {
        const char* name;
        Profile profile;
    };
    for(const Case& c : {Case{"h264", Profile::H264_MAIN}, Case{"h265", Profile::H265_MAIN}, Case{"mjpeg", Profile::MJPEG}}) {
        const std::string name = std::string("emu.encode.1080p.") + c.name + "/absolute";
        benchmark::RegisterBenchmark(name.c_str(), [c](benchmark::State& st) { emulatedEncoding(st, c.profile); })
            ->Iterations(60)
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond);
    }
    return true;
}

const bool registered = registerAll();

}  // namespace
