// The application's view of the main road: a host pipeline with a colour camera output and a stereo
// pair on the emulated device, frames in the application's queues over TCP loopback and over the
// shared-memory socket alone, and the loss of the device while frames flow, with and without
// reconnection.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <thread>

#include "core/Description.hpp"
#include "scene/CameraFrames.hpp"
#include "support/Emulator.hpp"
#include "zelvio/device/Device.hpp"
#include "zelvio/pipeline/InputQueue.hpp"
#include "zelvio/pipeline/Pipeline.hpp"
#include "zelvio/pipeline/node/Camera.hpp"
#include "zelvio/pipeline/node/ColorCamera.hpp"
#include "zelvio/utility/SharedMemory.hpp"

namespace {

using namespace std::chrono;
using zel::ImgFrame;

struct Streams {
    std::shared_ptr<zel::MessageQueue> colour;
    std::shared_ptr<zel::MessageQueue> left;
    std::shared_ptr<zel::MessageQueue> right;
};

Streams build(zel::Pipeline& pipeline, float colourFps = 15.0f) {
    Streams s;
    auto colour = pipeline.create<zel::node::Camera>()->build(zel::CameraBoardSocket::CAM_A);
    auto left = pipeline.create<zel::node::Camera>()->build(zel::CameraBoardSocket::CAM_B);
    auto right = pipeline.create<zel::node::Camera>()->build(zel::CameraBoardSocket::CAM_C);
    s.colour = colour->requestOutput({640, 360}, ImgFrame::Type::NV12, zel::ImgResizeMode::CROP, colourFps)->createOutputQueue(8, false);
    s.left = left->requestOutput({640, 400}, ImgFrame::Type::GRAY8, zel::ImgResizeMode::CROP, 15.0f)->createOutputQueue(8, false);
    s.right = right->requestOutput({640, 400}, ImgFrame::Type::GRAY8, zel::ImgResizeMode::CROP, 15.0f)->createOutputQueue(8, false);
    return s;
}

std::shared_ptr<ImgFrame> next(const std::shared_ptr<zel::MessageQueue>& queue, milliseconds timeout = zel::test::patience()) {
    bool timedOut = false;
    return queue->get<ImgFrame>(timeout, timedOut);
}

int socketSize(const zel::emulator::Description& description, zel::CameraBoardSocket socket, bool height) {
    for(const auto& camera : description.cameras) {
        if(camera.socket == socket) return height ? camera.height : camera.width;
    }
    return 0;
}

// The scene as `socket`'s sensor sees it at the frame's sequence number, in the frame's size and type.
// The scene as `frame` shows it, at the moment of frame `moment` (the frame's own when none is given).
std::shared_ptr<ImgFrame> sceneFrame(const ImgFrame& frame, zel::CameraBoardSocket socket, bool grey, std::optional<std::int64_t> moment = std::nullopt) {
    const auto description = zel::emulator::loadDescription(nlohmann::json::object());
    if(!description.runningCalibration) throw std::runtime_error("the built-in device has no calibration");
    zel::emulator::CameraOutput output;
    output.socket = socket;
    output.sensorWidth = socketSize(description, socket, false);
    output.sensorHeight = socketSize(description, socket, true);
    output.width = static_cast<int>(frame.getWidth());
    output.height = static_cast<int>(frame.getHeight());
    output.type = frame.getType();
    return zel::emulator::makeFrame(zel::CalibrationHandler(*description.runningCalibration), output, moment.value_or(frame.getSequenceNum()), {}, frame.cam, grey);
}

bool samePixels(const ImgFrame& frame, const ImgFrame& expected) {
    const auto got = frame.getData();
    const auto want = expected.getData();
    return got.size() == want.size() && std::equal(got.begin(), got.end(), want.begin());
}

// Descriptors of frame buffers from the device that this process still holds open.
int openFrameDescriptors() {
    int count = 0;
    for(const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        const auto target = std::filesystem::read_symlink(entry.path(), error);
        if(!error && target.string().find("memfd:") != std::string::npos) ++count;
    }
    return count;
}

struct Transport {
    const char* name;
    bool shm;
};

// Names the case in test listings instead of a dump of the struct's bytes.
std::ostream& operator<<(std::ostream& out, const Transport& transport) {
    return out << transport.name;
}

// One emulator per test, serving TCP (found by discovery) or the shared-memory socket alone.
class PipelineEndToEnd : public ::testing::TestWithParam<Transport> {
   protected:
    std::unique_ptr<zel::test::Emulator> startEmulator(const nlohmann::json& description = nlohmann::json::object()) const {
        zel::test::EmulatorOptions o;
        o.description = description;
        if(GetParam().shm) {
            o.tcp = false;
            o.shm = true;
            o.discovery = false;
        }
        auto emulator = std::make_unique<zel::test::Emulator>(o);
        // The application points the process-wide shared-memory socket at its device, so that a
        // search (the wait for a device that dropped its link) finds it there.
        if(GetParam().shm) setenv("XLINK_SHDMEM_SOCKET", emulator->shmPath().c_str(), 1);
        return emulator;
    }
};

TEST_P(PipelineEndToEnd, ColourAndStereoFramesReachTheApplication) {
    const auto emulatorProcess = startEmulator();
    zel::test::Emulator& emulator = *emulatorProcess;
    const int descriptorsBefore = openFrameDescriptors();
    {
        auto device = std::make_shared<zel::Device>(emulator.deviceInfo());
        EXPECT_EQ(device->getDeviceInfo().protocol, GetParam().shm ? X_LINK_LOCAL_SHDMEM : X_LINK_TCP_IP);
        zel::Pipeline pipeline(device);
        const Streams streams = build(pipeline, 20.0f);
        pipeline.start();

        std::vector<std::shared_ptr<ImgFrame>> colour;
        while(colour.size() < 30) {
            auto frame = next(streams.colour);
            ASSERT_TRUE(frame);
            colour.push_back(frame);
        }
        // The rate shows in the device's time stamps: each frame is stamped on the 50 ms grid of its
        // sequence number. A loaded machine may drop frames (the numbers skip), never stamp off the grid.
        const auto stamped = duration<double>(colour.back()->getTimestampDevice() - colour.front()->getTimestampDevice()).count();
        const auto periods = colour.back()->getSequenceNum() - colour.front()->getSequenceNum();
        EXPECT_NEAR(stamped, periods * 0.05, 1e-4) << periods << " periods between the first and the last frame";
        for(std::size_t i = 0; i < colour.size(); ++i) {
            const auto& frame = *colour[i];
            if(i > 0) {
                EXPECT_GT(frame.getSequenceNum(), colour[i - 1]->getSequenceNum());
                EXPECT_GT(frame.getTimestampDevice(), colour[i - 1]->getTimestampDevice());
            }
            EXPECT_EQ(frame.getWidth(), 640u);
            EXPECT_EQ(frame.getHeight(), 360u);
            EXPECT_EQ(frame.getType(), ImgFrame::Type::NV12);
            ASSERT_EQ(frame.getData().size(), 640u * 360u * 3u / 2u);
            // Over the shared-memory socket the application's frame maps the device's frame buffer.
            EXPECT_EQ(dynamic_cast<const zel::SharedMemory*>(frame.data.get()) != nullptr, GetParam().shm);
        }
        // Each frame held maps a buffer of its own (the device never hands one out twice), which is
        // also what the descriptor count at the end can see.
        if(GetParam().shm) {
            EXPECT_GE(openFrameDescriptors(), descriptorsBefore + static_cast<int>(colour.size()));
        }
        for(const auto& frame : {colour.front(), colour.back()}) {
            EXPECT_TRUE(samePixels(*frame, *sceneFrame(*frame, zel::CameraBoardSocket::CAM_A, false))) << "frame " << frame->getSequenceNum();
        }

        const auto left = next(streams.left);
        const auto right = next(streams.right);
        ASSERT_TRUE(left && right);
        EXPECT_EQ(left->getInstanceNum(), 1u);
        EXPECT_EQ(right->getInstanceNum(), 2u);
        EXPECT_EQ(left->getType(), ImgFrame::Type::GRAY8);
        EXPECT_EQ(right->getHeight(), 400u);
        EXPECT_TRUE(samePixels(*left, *sceneFrame(*left, zel::CameraBoardSocket::CAM_B, true)));
        EXPECT_TRUE(samePixels(*right, *sceneFrame(*right, zel::CameraBoardSocket::CAM_C, true)));
        pipeline.stop();
        EXPECT_FALSE(pipeline.isRunning());
    }
    // Frames, queues, pipeline and device are gone: so is every frame buffer the device passed.
    EXPECT_EQ(openFrameDescriptors(), descriptorsBefore);
}

// Benchmark mode: the camera renders a ring of 8 pictures, picture k the scene at the moment of
// frame k, and then cycles through it, so frame n shows picture n mod 8 while its sequence number
// and device timestamp go on advancing. The pictures are the renderer's at those moments, whichever
// frames the camera happened to send first.
TEST_P(PipelineEndToEnd, BenchmarkModeCyclesThroughARingOfPictures) {
    const auto emulatorProcess = startEmulator({{"frameRing", true}});
    auto device = std::make_shared<zel::Device>(emulatorProcess->deviceInfo());
    zel::Pipeline pipeline(device);
    constexpr float Fps = 60.0f;
    auto camera = pipeline.create<zel::node::Camera>()->build(zel::CameraBoardSocket::CAM_A);
    // Blocking, so that the application sees every frame the camera sends.
    auto queue = camera->requestOutput({640, 360}, ImgFrame::Type::NV12, zel::ImgResizeMode::CROP, Fps)->createOutputQueue(8, true);
    pipeline.start();
    std::vector<std::shared_ptr<ImgFrame>> frames;
    while(frames.size() < 24) {
        auto frame = next(queue);
        ASSERT_TRUE(frame);
        frames.push_back(frame);
    }
    pipeline.stop();
    // The renderer's pictures of the ring's moments, independently of the emulator's ring.
    std::vector<std::shared_ptr<ImgFrame>> pictures;
    for(std::int64_t place = 0; place < 8; ++place) pictures.push_back(sceneFrame(*frames.front(), zel::CameraBoardSocket::CAM_A, false, place));
    for(std::size_t i = 0; i < frames.size(); ++i) {
        const auto& frame = *frames[i];
        EXPECT_TRUE(samePixels(frame, *pictures[static_cast<std::size_t>(frame.getSequenceNum() % 8)])) << "frame " << frame.getSequenceNum();
        if(i == 0) continue;
        const auto periods = frame.getSequenceNum() - frames[i - 1]->getSequenceNum();
        ASSERT_GT(periods, 0);
        EXPECT_NEAR(duration<double>(frame.getTimestampDevice() - frames[i - 1]->getTimestampDevice()).count(), periods / Fps, 1e-3);
    }
}

// The application asks the colour camera for a still through its control input: exactly one still
// arrives per capture command, at the size the node reports, with the scene's pixels at its
// sequence number, while the video stream flows on.
TEST_P(PipelineEndToEnd, ColorCameraStillOnCaptureCommand) {
    const auto emulatorProcess = startEmulator();
    zel::test::Emulator& emulator = *emulatorProcess;
    auto device = std::make_shared<zel::Device>(emulator.deviceInfo());
    zel::Pipeline pipeline(device);
    auto camera = pipeline.create<zel::node::ColorCamera>();
    camera->setBoardSocket(zel::CameraBoardSocket::CAM_A);
    camera->setResolution(zel::ColorCameraProperties::SensorResolution::RES_1920X1080);
    camera->setIspScale(1, 3);
    camera->setVideoSize(320, 180);
    camera->setFps(15.0f);
    auto stills = camera->still.createOutputQueue(4, false);
    auto video = camera->video.createOutputQueue(4, false);
    auto controls = camera->inputControl.createInputQueue();
    pipeline.start();

    for(int i = 0; i < 5; ++i) ASSERT_TRUE(next(video));
    EXPECT_FALSE(stills->tryGet<ImgFrame>()) << "a still without a capture command";
    auto capture = std::make_shared<zel::CameraControl>();
    capture->setCaptureStill(true);
    controls->send(capture);
    const auto still = next(stills);
    ASSERT_TRUE(still);
    EXPECT_FALSE(next(stills, milliseconds(700))) << "one capture command, a second still";
    EXPECT_TRUE(next(video));
    pipeline.stop();

    const auto [width, height] = camera->getStillSize();
    EXPECT_EQ(width, 640);
    EXPECT_EQ(height, 360);
    EXPECT_EQ(still->getWidth(), static_cast<std::uint32_t>(width));
    EXPECT_EQ(still->getHeight(), static_cast<std::uint32_t>(height));
    EXPECT_EQ(still->getType(), ImgFrame::Type::NV12);
    EXPECT_EQ(dynamic_cast<const zel::SharedMemory*>(still->data.get()) != nullptr, GetParam().shm);
    // The colour camera's sensor is the one of its resolution setting, not the socket's.
    const auto description = zel::emulator::loadDescription(nlohmann::json::object());
    ASSERT_TRUE(description.runningCalibration);
    zel::emulator::CameraOutput output;
    std::tie(output.sensorWidth, output.sensorHeight) = camera->getResolutionSize();
    output.width = width;
    output.height = height;
    const auto expected = zel::emulator::makeFrame(zel::CalibrationHandler(*description.runningCalibration), output, still->getSequenceNum(), {}, still->cam, false);
    EXPECT_TRUE(samePixels(*still, *expected));
}

// Without reconnection the loss of the only device stops the pipeline and closes its queues.
TEST_P(PipelineEndToEnd, DeviceLossWithoutReconnectionStopsThePipeline) {
    setenv("ZELVIO_RECONNECT_TIMEOUT", "0", 1);
    const auto emulatorProcess = startEmulator();
    zel::test::Emulator& emulator = *emulatorProcess;
    const int descriptorsBefore = openFrameDescriptors();
    {
        auto device = std::make_shared<zel::Device>(emulator.deviceInfo());
        zel::Pipeline pipeline(device);
        const Streams streams = build(pipeline);
        pipeline.start();
        ASSERT_TRUE(next(streams.colour));
        emulator.control().dropLink();
        EXPECT_TRUE(zel::test::waitUntil([&] { return !pipeline.isRunning(); }, 2 * zel::test::patience())) << "the pipeline still runs";
        EXPECT_THROW(
            {
                for(int i = 0; i < 100; ++i) next(streams.colour, milliseconds(100));
            },
            zel::MessageQueue::QueueException);
    }
    // Frames that were on their way when the link dropped hold no descriptor either.
    EXPECT_EQ(openFrameDescriptors(), descriptorsBefore);
}

// With reconnection the device comes back and frames flow into the same queues again.
TEST_P(PipelineEndToEnd, DeviceLossWithReconnectionResumesTheFrames) {
    const auto emulatorProcess = startEmulator();
    zel::test::Emulator& emulator = *emulatorProcess;
    const int descriptorsBefore = openFrameDescriptors();
    {
        auto device = std::make_shared<zel::Device>(emulator.deviceInfo());
        zel::Pipeline pipeline(device);
        const Streams streams = build(pipeline);
        pipeline.start();
        ASSERT_TRUE(next(streams.colour));
        emulator.control().dropLink();
        // The host reconnects by itself, soon enough that the emulator may be serving it again
        // before it is seen listening: count the links it has served instead.
        ASSERT_TRUE(zel::test::waitUntil([&] { return emulator.control().status().value("links", 0) >= 2; }));
        // Frames from before the loss may still be queued; a frame younger than the loss shows the
        // device's part of the pipeline running again.
        const auto dropped = steady_clock::now();
        std::shared_ptr<ImgFrame> resumed;
        const auto deadline = steady_clock::now() + 3 * zel::test::patience();
        while(!resumed && steady_clock::now() < deadline && pipeline.isRunning()) {
            auto frame = next(streams.colour, milliseconds(500));
            if(frame && frame->getTimestamp() > dropped) resumed = frame;
        }
        ASSERT_TRUE(resumed);
        EXPECT_EQ(resumed->getWidth(), 640u);
        EXPECT_EQ(dynamic_cast<const zel::SharedMemory*>(resumed->data.get()) != nullptr, GetParam().shm);
        EXPECT_TRUE(samePixels(*resumed, *sceneFrame(*resumed, zel::CameraBoardSocket::CAM_A, false)));
        pipeline.stop();
    }
    EXPECT_EQ(openFrameDescriptors(), descriptorsBefore);
}

INSTANTIATE_TEST_SUITE_P(Links, PipelineEndToEnd, ::testing::Values(Transport{"tcp", false}, Transport{"shm", true}),
                         [](const ::testing::TestParamInfo<Transport>& info) { return std::string(info.param.name); });

}  // namespace
