// e2e.tcp.<size> and e2e.shm.<size> (1080p, 4k): time per NV12 frame from the emulated camera to
// the application's queue of a host pipeline (Device, Camera node, stream bridge, stream reader
// node), over TCP loopback and the shared-memory socket alone, the application touching every page
// of each frame. The camera runs in benchmark mode (a ring of pictures rendered ahead, sent as fast
// as the link takes them) and the timing starts once the ring is rendered, so the figure measures
// transport and the host pipeline, not the renderer. The baselines move the same frames between
// two processes with nothing of the library in between: over TCP a child writes frames of that size
// back to back on a loopback socket and this process reads each one whole; over shared memory a
// child passes descriptors of frames in shared memory over a bare Unix socket and this process maps
// each one and touches its pages.
//
// e2e.latency.tcp.1080p, e2e.latency.tcp.4k60 and e2e.latency.shm.1080p: from the device timestamp
// of a frame's capture to the moment the application's queue hands it over, the camera asked for 60
// frames per second, against two transfers of one frame between two processes on the same kind of
// plain socket (a frame, or its descriptor, sent to a child that sends it back). A camera that
// outruns its link shows here: the figure may not grow beyond those two transfers. Each side
// reports its mean as the time and the median and 99th percentile as the counters p50 and p99
// (milliseconds); scripts/bench.sh compares the medians.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "RawFramePeer.hpp"
#include "support/Emulator.hpp"
#include "zelvio/device/Device.hpp"
#include "zelvio/pipeline/Pipeline.hpp"
#include "zelvio/pipeline/node/Camera.hpp"
#include "zelvio/pipeline/datatype/ImgFrame.hpp"

namespace {

using zel::bench::RawFramePeer;
using zel::bench::RawPeerMode;

struct FrameSize {
    std::uint32_t width;
    std::uint32_t height;
    std::size_t bytes() const {
        return static_cast<std::size_t>(width) * height * 3 / 2;
    }
};

constexpr FrameSize FullHd{1920, 1080};
constexpr FrameSize Uhd{3840, 2160};

zel::test::EmulatorOptions emulatorOptions(bool shm) {
    zel::test::EmulatorOptions options;
    // Benchmark mode: cameras cycle through pictures rendered ahead.
    options.description = {{"frameRing", true}};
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

// The colour camera's NV12 output of `size` at `fps` into an application queue of 4 frames.
struct CameraPipeline {
    CameraPipeline(bool shm, FrameSize size, float fps, bool blocking)
        : emulator(emulatorOptions(shm)), device(std::make_shared<zel::Device>(emulator.deviceInfo())), pipeline(device) {
        auto camera = pipeline.create<zel::node::Camera>()->build(zel::CameraBoardSocket::CAM_A);
        auto* output = camera->requestOutput({size.width, size.height}, zel::ImgFrame::Type::NV12, zel::ImgResizeMode::CROP, fps);
        queue = output->createOutputQueue(4, blocking);
        pipeline.start();
    }
    ~CameraPipeline() {
        pipeline.stop();
    }
    // The camera renders the 8 pictures of its ring before its first frame goes out, at the
    // renderer's pace (tens of milliseconds a picture), and falls behind its rate while it does;
    // frames from the ring come as fast as the link takes them. Skips 8 frames, and those of the
    // device's pool and of the queue that may have waited behind them, so that the timing starts on
    // frames the link carried at its own speed.
    void skipRingRendering() {
        constexpr int RingPictures = 8;
        constexpr int DevicePool = 2;
        constexpr int QueueFrames = 4;
        for(int i = 0; i < RingPictures + DevicePool + QueueFrames + 2; ++i) queue->get<zel::ImgFrame>();
    }
    zel::test::Emulator emulator;
    std::shared_ptr<zel::Device> device;
    zel::Pipeline pipeline;
    std::shared_ptr<zel::MessageQueue> queue;
};

// The application's side: the camera at full speed into a blocking queue, so no frame is dropped on
// the host. The sensor takes a frame per period of the rate asked and sends it when its pool has
// room: at 1,000 frames per second its period, not the link, set the pace over shared memory (a
// 1080p frame takes well under a millisecond there), so the rate asked is beyond any link's.
void pipelineFrames(benchmark::State& state, bool shm, FrameSize size) {
    CameraPipeline setup(shm, size, 10000.0f, true);
    setup.skipRingRendering();
    std::size_t bytes = 0;
    for(auto _ : state) {
        auto frame = setup.queue->get<zel::ImgFrame>();
        if(!frame || frame->getWidth() != size.width) {
            state.SkipWithError("no frame of the asked size in the application's queue");
            break;
        }
        const auto data = frame->getData();
        benchmark::DoNotOptimize(zel::bench::touchPages(data.data(), data.size()));
        bytes += data.size();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
    state.SetItemsProcessed(state.iterations());
}

// The same frames between two processes on a plain socket of the same kind.
void rawFrames(benchmark::State& state, bool shm, FrameSize size) {
    RawFramePeer peer(!shm, RawPeerMode::SendForever, size.bytes());
    std::vector<std::uint8_t> frame(shm ? 0 : size.bytes());
    const auto next = [&] { return shm ? peer.takeDescriptor() : peer.readFrame(frame.data()); };
    for(int i = 0; i < 5; ++i) next();
    for(auto _ : state) {
        if(!next()) {
            state.SkipWithError("the plain peer stopped");
            break;
        }
        if(!shm) benchmark::DoNotOptimize(zel::bench::touchPages(frame.data(), frame.size()));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size.bytes()));
    state.SetItemsProcessed(state.iterations());
}

using Clock = std::chrono::steady_clock;

double milliseconds(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

// Reports the samples' median and 99th percentile as counters (milliseconds).
void reportPercentiles(benchmark::State& state, std::vector<double> samples) {
    if(samples.empty()) return;
    std::sort(samples.begin(), samples.end());
    const auto at = [&](double q) { return samples[std::min(samples.size() - 1, static_cast<std::size_t>(q * static_cast<double>(samples.size())))]; };
    state.counters["p50"] = at(0.5);
    state.counters["p99"] = at(0.99);
}

// Capture to application: the camera's device timestamp against the steady clock the emulator
// shares with this process, read as the application's non-blocking queue hands the frame over.
void pipelineLatency(benchmark::State& state, bool shm, FrameSize size) {
    CameraPipeline setup(shm, size, 60.0f, false);
    setup.skipRingRendering();
    std::vector<double> samples;
    for(auto _ : state) {
        auto frame = setup.queue->get<zel::ImgFrame>();
        const auto handed = Clock::now();
        if(!frame || frame->getWidth() != size.width) {
            state.SkipWithError("no frame of the asked size in the application's queue");
            break;
        }
        const auto latency = handed - frame->getTimestampDevice();
        state.SetIterationTime(std::chrono::duration<double>(latency).count());
        samples.push_back(milliseconds(latency));
    }
    reportPercentiles(state, samples);
}

// Two transfers of one frame on a plain socket: sent to the child, which sends it back.
void rawLatency(benchmark::State& state, bool shm, FrameSize size) {
    RawFramePeer peer(!shm, RawPeerMode::Echo, size.bytes());
    std::vector<std::uint8_t> frame(shm ? 0 : size.bytes(), 0x33);
    int memfd = -1;
    if(shm) {
        memfd = memfd_create("bench-frame", MFD_CLOEXEC);
        if(memfd < 0 || ftruncate(memfd, static_cast<off_t>(size.bytes())) != 0) {
            state.SkipWithError("no shared memory");
            return;
        }
    }
    const auto echo = [&] {
        if(!shm) return zel::bench::writeAll(peer.socket(), frame.data(), frame.size()) && peer.readFrame(frame.data());
        return zel::bench::sendDescriptor(peer.socket(), memfd, 0) && peer.takeDescriptor();
    };
    for(int i = 0; i < 5; ++i) echo();
    std::vector<double> samples;
    for(auto _ : state) {
        const auto start = Clock::now();
        if(!echo()) {
            state.SkipWithError("the plain peer stopped");
            break;
        }
        const auto took = Clock::now() - start;
        state.SetIterationTime(std::chrono::duration<double>(took).count());
        samples.push_back(milliseconds(took));
    }
    if(memfd >= 0) close(memfd);
    reportPercentiles(state, samples);
}

bool registerAll() {
    struct Case {
        const char* name;
        FrameSize size;
    };
    for(const bool shm : {false, true}) {
        for(const Case& c : {Case{"1080p", FullHd}, Case{"4k", Uhd}}) {
            const std::string name = std::string("e2e.") + (shm ? "shm." : "tcp.") + c.name;
            const FrameSize size = c.size;
            benchmark::RegisterBenchmark((name + "/ours").c_str(), [shm, size](benchmark::State& st) { pipelineFrames(st, shm, size); })
                ->Iterations(size.width > FullHd.width ? 200 : 600)
                ->UseRealTime()
                ->Unit(benchmark::kMillisecond);
            benchmark::RegisterBenchmark((name + "/baseline").c_str(), [shm, size](benchmark::State& st) { rawFrames(st, shm, size); })
                ->Iterations(size.width > FullHd.width ? 200 : 600)
                ->UseRealTime()
                ->Unit(benchmark::kMillisecond);
        }
    }
    struct LatencyCase {
        const char* name;
        bool shm;
        FrameSize size;
    };
    for(const LatencyCase& c : {LatencyCase{"tcp.1080p", false, FullHd}, LatencyCase{"tcp.4k60", false, Uhd}, LatencyCase{"shm.1080p", true, FullHd}}) {
        const std::string name = std::string("e2e.latency.") + c.name;
        const bool shm = c.shm;
        const FrameSize size = c.size;
        benchmark::RegisterBenchmark((name + "/ours").c_str(), [shm, size](benchmark::State& st) { pipelineLatency(st, shm, size); })
            ->Iterations(120)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark((name + "/baseline").c_str(), [shm, size](benchmark::State& st) { rawLatency(st, shm, size); })
            ->Iterations(120)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
    }
    return true;
}

const bool registered = registerAll();

}  // namespace
