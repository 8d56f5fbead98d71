// record.three_cameras.10s: the host's CPU time (this process: user plus system) over ten seconds
// of the main example's three streams (colour 1280x720 NV12, the stereo pair 640x400 GRAY8, 30 fps)
// from the emulated device while the whole pipeline records (H.264 on the device, MP4 and MCAP
// files written and packed into the archive at the stop; camera outputs not synchronised, so that
// every camera's frames reach its files), against the same pipeline without recording. A figure to watch: recording costs what the muxing, the metadata and the extra
// device outputs cost on the host. Counters: frames the application took, per second.
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <exception>
#include <filesystem>
#include <memory>
#include <vector>

#include "support/Emulator.hpp"
#include "zelvio/device/Device.hpp"
#include "zelvio/pipeline/Pipeline.hpp"
#include "zelvio/pipeline/datatype/ImgFrame.hpp"
#include "zelvio/pipeline/node/Camera.hpp"

namespace {

namespace fs = std::filesystem;

double processCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

zel::test::Emulator& emulator() {
    static const auto instance = [] {
        zel::test::EmulatorOptions options;
        // The benchmark runner gives the process a network namespace of its own.
        options.isolateNetwork = false;
        options.port = 11490;
        return std::make_unique<zel::test::Emulator>(options);
    }();
    return *instance;
}

void threeCameras(benchmark::State& state, bool record) {
    const fs::path out = fs::temp_directory_path() / ("zel_bench_record_" + std::to_string(::getpid()));
    for(auto _ : state) {
        fs::remove_all(out);
        fs::create_directories(out);
        double cpu = 0;
        std::uint64_t frames = 0;
        {
            auto device = std::make_shared<zel::Device>(emulator().deviceInfo());
            zel::Pipeline pipeline(device);
            auto colour = pipeline.create<zel::node::Camera>()->build(zel::CameraBoardSocket::CAM_A);
            auto left = pipeline.create<zel::node::Camera>()->build(zel::CameraBoardSocket::CAM_B);
            auto right = pipeline.create<zel::node::Camera>()->build(zel::CameraBoardSocket::CAM_C);
            std::vector<std::shared_ptr<zel::MessageQueue>> queues = {
                colour->requestOutput({1280, 720}, zel::ImgFrame::Type::NV12, zel::ImgResizeMode::CROP, 30.0f)->createOutputQueue(4, false),
                left->requestOutput({640, 400}, zel::ImgFrame::Type::GRAY8, zel::ImgResizeMode::CROP, 30.0f)->createOutputQueue(4, false),
                right->requestOutput({640, 400}, zel::ImgFrame::Type::GRAY8, zel::ImgResizeMode::CROP, 30.0f)->createOutputQueue(4, false),
            };
            if(record) {
                zel::RecordConfig config;
                config.outputDir = out;
                config.syncCameraOutputs = false;
                pipeline.enableHolisticRecord(config);
            }
            pipeline.start();
            queues.front()->get<zel::ImgFrame>();
            const double cpuStart = processCpuSeconds();
            const auto start = std::chrono::steady_clock::now();
            while(std::chrono::steady_clock::now() - start < std::chrono::seconds(10)) {
                for(auto& queue : queues) {
                    bool timedOut = false;
                    if(queue->get<zel::ImgFrame>(std::chrono::milliseconds(5), timedOut)) ++frames;
                }
            }
            try {
                pipeline.stop();
            } catch(const std::exception& e) {
                // A recording that could not be finished has no figure.
                state.SkipWithError(e.what());
                break;
            }
            cpu = processCpuSeconds() - cpuStart;
        }
        state.SetIterationTime(cpu);
        state.counters["frames_per_s"] = static_cast<double>(frames) / 10.0;
    }
    fs::remove_all(out);
}

}  // namespace

BENCHMARK_CAPTURE(threeCameras, recording, true)->Name("record.three_cameras.10s/ours")->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(threeCameras, live, false)->Name("record.three_cameras.10s/baseline")->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);
