// A camera asked for more frames than its link to the host carries drops the rest at its frame pool
// on the device: the application's non-blocking queue gets fresh frames instead of frames that
// waited upstream, over TCP and over the shared-memory socket, where frames travel as descriptors.
// Oracle: each frame's capture time (device timestamp) against the moments the frames before it
// reached the application, on the steady clock the emulator and this process share; the kernel's
// lists of each process's descriptors and mappings for what the shared-memory frames leave behind.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/CpuContention.hpp"
#include "support/Emulator.hpp"
#include "support/FramesAhead.hpp"
#include "support/PeakMemory.hpp"
#include "support/Wait.hpp"
#include "zelvio/device/Device.hpp"
#include "zelvio/pipeline/Pipeline.hpp"
#include "zelvio/pipeline/node/Camera.hpp"
#include "zelvio/pipeline/datatype/ImgFrame.hpp"
#include "zelvio/utility/SharedMemory.hpp"

namespace zel {
namespace {

using Clock = std::chrono::steady_clock;
using json = nlohmann::json;

using test::Arrival;

// Shared-memory files a process holds: as open descriptors, and as mappings.
struct SharedFiles {
    std::size_t descriptors = 0;
    std::size_t mappings = 0;
    bool operator==(const SharedFiles& other) const {
        return descriptors == other.descriptors && mappings == other.mappings;
    }
};

std::ostream& operator<<(std::ostream& out, const SharedFiles& files) {
    return out << files.descriptors << " descriptors, " << files.mappings << " mappings";
}

SharedFiles sharedFiles(const std::filesystem::path& process) {
    SharedFiles files;
    std::error_code error;
    for(const auto& entry : std::filesystem::directory_iterator(process / "fd", error)) {
        std::error_code gone;
        if(std::filesystem::read_symlink(entry.path(), gone).string().find("memfd:") != std::string::npos) ++files.descriptors;
    }
    std::ifstream maps(process / "maps");
    std::string line;
    while(std::getline(maps, line)) {
        if(line.find("/memfd:") != std::string::npos) ++files.mappings;
    }
    return files;
}

struct PoolCase {
    const char* name;
    const char* reason;
    std::optional<int> poolFrames;  // the node's setting for its outputs; none: the device's default
    std::size_t expectedSize;
    bool sharedMemory;  // the emulator serves the shared-memory socket alone: frames come as descriptors
    float fps;
};

// Names the case in test listings instead of a dump of the struct's bytes.
std::ostream& operator<<(std::ostream& out, const PoolCase& c) {
    return out << c.name;
}

class CameraOutrunsLink : public ::testing::TestWithParam<PoolCase> {};

// 1080p NV12 at a thousand frames per second from the camera's ring of pictures rendered ahead
// (about 3 GB/s, more than TCP carries in any build): the camera is faster than the link. Over
// shared memory a frame is a descriptor and the host maps it, which keeps up with a thousand a
// second; twenty thousand outrun it.
TEST_P(CameraOutrunsLink, DropsAtItsFramePoolAndTheApplicationSeesFreshFrames) {
    const PoolCase& c = GetParam();
    setenv("ZELVIO_TELEMETRY", "0", 0);
    setenv("ZELVIO_DISABLE_STARTUP_NOTIFICATIONS", "1", 0);
    test::EmulatorOptions options;
    options.description = {{"frameRing", true}};
    if(c.sharedMemory) {
        options.tcp = false;
        options.shm = true;
        options.discovery = false;
    }
    test::Emulator emulator(options);
    const auto emulatorProcess = test::processNaming(emulator.directory() + "/control.sock");
    ASSERT_FALSE(emulatorProcess.empty()) << "the emulator process is not found";
    const SharedFiles hostBefore = sharedFiles("/proc/self");
    const SharedFiles deviceBefore = sharedFiles(emulatorProcess);
    auto device = std::make_shared<Device>(emulator.deviceInfo());
    auto pipeline = std::make_unique<Pipeline>(device);
    auto camera = pipeline->create<node::Camera>()->build(CameraBoardSocket::CAM_A);
    if(c.poolFrames) camera->setOutputsNumFramesPool(*c.poolFrames);
    auto* output = camera->requestOutput({1920, 1080}, ImgFrame::Type::NV12, ImgResizeMode::CROP, c.fps);
    auto queue = output->createOutputQueue(4, false);
    // A frame has reached the application when the host hands it to the queue: its callbacks run
    // then, on the host's reading thread, so how fast this test takes frames does not count.
    constexpr std::size_t WarmUp = 5;
    constexpr std::size_t Frames = 40;
    std::mutex lock;
    std::vector<Arrival> arrivals;
    bool allFullSize = true;
    bool allShared = true;
    queue->addCallback([&](std::shared_ptr<ADatatype> message) {
        const auto frame = std::dynamic_pointer_cast<ImgFrame>(message);
        const auto handed = Clock::now();
        std::lock_guard<std::mutex> guard(lock);
        if(arrivals.size() >= WarmUp + Frames) return;
        allFullSize = allFullSize && frame && frame->getWidth() == 1920u;
        allShared = allShared && frame && dynamic_cast<const SharedMemory*>(frame->data.get()) != nullptr;
        if(frame) arrivals.push_back({frame->getSequenceNum(), frame->getTimestampDevice(), handed});
    });
    pipeline->start();
    const test::CpuContention contention;
    const bool enough = test::waitUntil([&] {
        std::lock_guard<std::mutex> guard(lock);
        return arrivals.size() >= WarmUp + Frames;
    });
    const bool contended = contention.contended();
    const double waitedForCore = contention.share();
    const json status = emulator.control().status().value("nodes", json::object());
    pipeline->stop();
    std::lock_guard<std::mutex> guard(lock);
    ASSERT_TRUE(enough) << "only " << arrivals.size() << " frames\n" << emulator.log();
    EXPECT_TRUE(allFullSize);
    EXPECT_TRUE(allShared || !c.sharedMemory) << "frames should have come as shared-memory files";

    // Fresh frames: each one newer than the one before; the link carries fewer than the camera
    // takes, so numbers are skipped.
    bool skipped = false;
    for(std::size_t k = WarmUp; k < arrivals.size(); ++k) {
        EXPECT_GT(arrivals[k].sequence, arrivals[k - 1].sequence);
        skipped = skipped || arrivals[k].sequence > arrivals[k - 1].sequence + 1;
    }
    EXPECT_TRUE(skipped) << "the camera should have taken more frames than the link carried";
    // Bounded latency: when a frame was taken, the frames still on their way were the pool's others
    // and at most one that the host was handing on. Frames that waited in an upstream queue instead
    // (the stream node's input holds three, and one is being written) showed four or five ahead.
    // So did frames the host had received but not yet read, before the device's stream was held to
    // one packet unread at the host (over shared memory, where the host's mapping is the slow part,
    // five to seven). The median keeps one stalled moment of a busy machine from deciding. On a
    // machine whose tasks wait for a core much of the time the threads that hand a frame on run
    // late, each at its own moment: the count then measures the scheduler, so it is checked only
    // where the threads could run.
    const auto ahead = test::framesAhead(arrivals, WarmUp);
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

    // Every frame the link carried as a descriptor, dropped or read, leaves nothing behind once
    // the application let go of its frames and the device's pipeline ended: neither process keeps
    // a descriptor or a mapping of a frame's file.
    if(!c.sharedMemory) return;
    // The frames still in the queue are held by it, and it by the camera's output.
    queue.reset();
    camera.reset();
    pipeline.reset();
    device.reset();
    ASSERT_TRUE(emulator.waitListening()) << emulator.log();
    EXPECT_EQ(sharedFiles("/proc/self"), hostBefore) << "the application's process";
    SharedFiles deviceAfter;
    test::waitUntil([&] { return (deviceAfter = sharedFiles(emulatorProcess)) == deviceBefore; });
    EXPECT_EQ(deviceAfter, deviceBefore) << "the emulator's process";
}

INSTANTIATE_TEST_SUITE_P(Pools, CameraOutrunsLink,
                         ::testing::Values(PoolCase{"DefaultPool", "the device's default: one frame carried while one waits", std::nullopt, 2, false, 1000.0f},
                                           PoolCase{"PoolOfOne", "a pool of one: the frame carried is the only one", 1, 1, false, 1000.0f},
                                           PoolCase{"DefaultPoolSharedMemory", "the device's default over shared memory, frames as descriptors", std::nullopt, 2, true,
                                                    20000.0f},
                                           PoolCase{"PoolOfOneSharedMemory", "a pool of one over shared memory", 1, 1, true, 20000.0f}),
                         [](const ::testing::TestParamInfo<PoolCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zel
