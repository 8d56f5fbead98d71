// A camera asked for more frames than its link to the host carries drops the rest at its frame pool
// on the device: the application's non-blocking queue gets fresh frames instead of frames that
// waited upstream. Oracle: each frame's capture time (device timestamp) against the moments the
// frames before it reached the application, on the steady clock the emulator and this process share.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/CpuContention.hpp"
#include "support/Emulator.hpp"
#include "support/Wait.hpp"
#include "zelvio/device/Device.hpp"
#include "zelvio/pipeline/Pipeline.hpp"
#include "zelvio/pipeline/node/Camera.hpp"
#include "zelvio/pipeline/datatype/ImgFrame.hpp"

namespace zel {
namespace {

using Clock = std::chrono::steady_clock;
using json = nlohmann::json;

struct Arrival {
    std::int64_t sequence;
    Clock::time_point captured;
    Clock::time_point handed;
};

// How many of the frames received before `k` reached the application only after frame `k` was
// captured: the frames that were on their way (queued or being carried) when it was taken.
std::size_t framesAhead(const std::vector<Arrival>& arrivals, std::size_t k) {
    return static_cast<std::size_t>(std::count_if(arrivals.begin(), arrivals.begin() + static_cast<std::ptrdiff_t>(k),
                                                  [&](const Arrival& a) { return a.handed > arrivals[k].captured; }));
}

struct PoolCase {
    const char* reason;
    std::optional<int> poolFrames;  // the node's setting for its outputs; none: the device's default
    std::size_t expectedSize;
};

class CameraOutrunsLink : public ::testing::TestWithParam<PoolCase> {};

// 1080p NV12 at a thousand frames per second from the camera's ring of pictures rendered ahead
// (about 3 GB/s, more than the link carries in any build): the camera is faster than the link.
TEST_P(CameraOutrunsLink, DropsAtItsFramePoolAndTheApplicationSeesFreshFrames) {
    const PoolCase& c = GetParam();
    setenv("ZELVIO_TELEMETRY", "0", 0);
    setenv("ZELVIO_DISABLE_STARTUP_NOTIFICATIONS", "1", 0);
    test::EmulatorOptions options;
    options.description = {{"frameRing", true}};
    test::Emulator emulator(options);
    auto device = std::make_shared<Device>(emulator.deviceInfo());
    Pipeline pipeline(device);
    auto camera = pipeline.create<node::Camera>()->build(CameraBoardSocket::CAM_A);
    if(c.poolFrames) camera->setOutputsNumFramesPool(*c.poolFrames);
    auto* output = camera->requestOutput({1920, 1080}, ImgFrame::Type::NV12, ImgResizeMode::CROP, 1000.0f);
    auto queue = output->createOutputQueue(4, false);
    // A frame has reached the application when the host hands it to the queue: its callbacks run
    // then, on the host's reading thread, so how fast this test takes frames does not count.
    constexpr std::size_t WarmUp = 5;
    constexpr std::size_t Frames = 40;
    std::mutex lock;
    std::vector<Arrival> arrivals;
    bool allFullSize = true;
    queue->addCallback([&](std::shared_ptr<ADatatype> message) {
        const auto frame = std::dynamic_pointer_cast<ImgFrame>(message);
        const auto handed = Clock::now();
        std::lock_guard<std::mutex> guard(lock);
        if(arrivals.size() >= WarmUp + Frames) return;
        allFullSize = allFullSize && frame && frame->getWidth() == 1920u;
        if(frame) arrivals.push_back({frame->getSequenceNum(), frame->getTimestampDevice(), handed});
    });
    pipeline.start();
    const test::CpuContention contention;
    const bool enough = test::waitUntil([&] {
        std::lock_guard<std::mutex> guard(lock);
        return arrivals.size() >= WarmUp + Frames;
    });
    const bool contended = contention.contended();
    const double waitedForCore = contention.share();
    const json status = emulator.control().status().value("nodes", json::object());
    pipeline.stop();
    std::lock_guard<std::mutex> guard(lock);
    ASSERT_TRUE(enough) << "only " << arrivals.size() << " frames\n" << emulator.log();
    EXPECT_TRUE(allFullSize);

    // Fresh frames: each one newer than the one before; the link carries fewer than the camera
    // takes, so numbers are skipped.
    std::vector<std::size_t> ahead;
    bool skipped = false;
    for(std::size_t k = WarmUp; k < arrivals.size(); ++k) {
        EXPECT_GT(arrivals[k].sequence, arrivals[k - 1].sequence);
        skipped = skipped || arrivals[k].sequence > arrivals[k - 1].sequence + 1;
        ahead.push_back(framesAhead(arrivals, k));
    }
    EXPECT_TRUE(skipped) << "the camera should have taken more frames than the link carried";
    // Bounded latency: when a frame was taken, the frames still on their way were the pool's others
    // and at most one that the host was handing on. Frames that waited in an upstream queue instead
    // (the stream node's input holds three, and one is being written) showed four or five ahead.
    // The median keeps one stalled moment of a busy machine from deciding. On a machine whose
    // tasks wait for a core much of the time the host's reading thread falls behind the link's
    // receiving one, and frames the link already carried wait in the stream's credit (the device
    // may have up to its write size unreleased at the host) for that thread: the count then
    // measures the scheduler, so it is checked only where the threads could run.
    std::sort(ahead.begin(), ahead.end());
    if(!contended) {
        EXPECT_LE(ahead[ahead.size() / 2], c.expectedSize + 1) << c.reason << " " << ::testing::PrintToString(ahead);
    } else {
        RecordProperty("latencyUnchecked", "tasks waited for a core " + std::to_string(waitedForCore) + " of the time");
    }

    // Where: the camera's pool for the output, which dropped what it could not hand on.
    const json pool = status.value("framePools", json::object()).value(std::to_string(camera->id), json::object()).value("dynamicOutputs.0", json::object());
    ASSERT_FALSE(pool.empty()) << status.dump();
    EXPECT_EQ(pool.at("size").get<std::size_t>(), c.expectedSize) << c.reason;
    EXPECT_GT(pool.at("dropped").get<std::uint64_t>(), 0u) << pool.dump();
    EXPECT_GE(pool.at("sent").get<std::uint64_t>(), arrivals.size()) << pool.dump();
}

INSTANTIATE_TEST_SUITE_P(Pools, CameraOutrunsLink,
                         ::testing::Values(PoolCase{"the device's default: one frame carried while one waits", std::nullopt, 2},
                                           PoolCase{"a pool of one: the frame carried is the only one", 1, 1}),
                         [](const ::testing::TestParamInfo<PoolCase>& info) { return info.param.poolFrames ? "PoolOfOne" : "DefaultPool"; });

}  // namespace
}  // namespace zel
