// The application's view of the main road: a host pipeline with a colour camera output and a stereo
// pair on the emulated device, frames in the application's queues, and the loss of the device while
// frames flow, with and without reconnection.
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "core/Description.hpp"
#include "scene/CameraFrames.hpp"
#include "support/Emulator.hpp"
#include "zelvio/device/Device.hpp"
#include "zelvio/pipeline/InputQueue.hpp"
#include "zelvio/pipeline/Pipeline.hpp"
#include "zelvio/pipeline/node/Camera.hpp"
#include "zelvio/pipeline/node/ColorCamera.hpp"

namespace {

using namespace std::chrono;
using zel::ImgFrame;

struct Streams {
    std::shared_ptr<zel::MessageQueue> colour;
    std::shared_ptr<zel::MessageQueue> left;
    std::shared_ptr<zel::MessageQueue> right;
};

Streams build(zel::Pipeline& pipeline) {
    Streams s;
    auto colour = pipeline.create<zel::node::Camera>()->build(zel::CameraBoardSocket::CAM_A);
    auto left = pipeline.create<zel::node::Camera>()->build(zel::CameraBoardSocket::CAM_B);
    auto right = pipeline.create<zel::node::Camera>()->build(zel::CameraBoardSocket::CAM_C);
    s.colour = colour->requestOutput({640, 360}, ImgFrame::Type::NV12, zel::ImgResizeMode::CROP, 15.0f)->createOutputQueue(8, false);
    s.left = left->requestOutput({640, 400}, ImgFrame::Type::GRAY8, zel::ImgResizeMode::CROP, 15.0f)->createOutputQueue(8, false);
    s.right = right->requestOutput({640, 400}, ImgFrame::Type::GRAY8, zel::ImgResizeMode::CROP, 15.0f)->createOutputQueue(8, false);
    return s;
}

std::shared_ptr<ImgFrame> next(const std::shared_ptr<zel::MessageQueue>& queue, milliseconds timeout = milliseconds(5000)) {
    bool timedOut = false;
    return queue->get<ImgFrame>(timeout, timedOut);
}

int socketSize(const zel::emulator::Description& description, zel::CameraBoardSocket socket, bool height) {
    for(const auto& camera : description.cameras) {
        if(camera.socket == socket) return height ? camera.height : camera.width;
    }
    return 0;
}

TEST(PipelineEndToEnd, ColourAndStereoFramesReachTheApplication) {
    zel::test::Emulator emulator;
    auto device = std::make_shared<zel::Device>(emulator.deviceInfo());
    zel::Pipeline pipeline(device);
    const Streams streams = build(pipeline);
    pipeline.start();

    const auto description = zel::emulator::loadDescription(nlohmann::json::object());
    ASSERT_TRUE(description.runningCalibration);
    const zel::CalibrationHandler calibration(*description.runningCalibration);
    std::shared_ptr<ImgFrame> colour;
    for(int i = 0; i < 5; ++i) {
        auto frame = next(streams.colour);
        ASSERT_TRUE(frame);
        if(colour) EXPECT_GT(frame->getSequenceNum(), colour->getSequenceNum());
        colour = frame;
    }
    EXPECT_EQ(colour->getWidth(), 640u);
    EXPECT_EQ(colour->getType(), ImgFrame::Type::NV12);
    zel::emulator::CameraOutput output;
    output.sensorWidth = socketSize(description, zel::CameraBoardSocket::CAM_A, false);
    output.sensorHeight = socketSize(description, zel::CameraBoardSocket::CAM_A, true);
    output.width = 640;
    output.height = 360;
    const auto expected = zel::emulator::makeFrame(calibration, output, colour->getSequenceNum(), {}, colour->cam, false);
    ASSERT_EQ(colour->getData().size(), expected->getData().size());
    EXPECT_TRUE(std::equal(colour->getData().begin(), colour->getData().end(), expected->getData().begin()));

    const auto left = next(streams.left);
    const auto right = next(streams.right);
    ASSERT_TRUE(left && right);
    EXPECT_EQ(left->getInstanceNum(), 1u);
    EXPECT_EQ(right->getInstanceNum(), 2u);
    EXPECT_EQ(left->getType(), ImgFrame::Type::GRAY8);
    pipeline.stop();
    EXPECT_FALSE(pipeline.isRunning());
}

// The application asks the colour camera for a still through its control input: exactly one still
// arrives per capture command, at the size the node reports, with the scene's pixels at its
// sequence number, while the video stream flows on.
TEST(PipelineEndToEnd, ColorCameraStillOnCaptureCommand) {
    zel::test::Emulator emulator;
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
    const auto description = zel::emulator::loadDescription(nlohmann::json::object());
    ASSERT_TRUE(description.runningCalibration);
    zel::emulator::CameraOutput output;
    std::tie(output.sensorWidth, output.sensorHeight) = camera->getResolutionSize();
    output.width = width;
    output.height = height;
    const auto expected = zel::emulator::makeFrame(zel::CalibrationHandler(*description.runningCalibration), output, still->getSequenceNum(), {}, still->cam, false);
    ASSERT_EQ(still->getData().size(), expected->getData().size());
    EXPECT_TRUE(std::equal(still->getData().begin(), still->getData().end(), expected->getData().begin()));
}

// Without reconnection the loss of the only device stops the pipeline and closes its queues.
TEST(PipelineEndToEnd, DeviceLossWithoutReconnectionStopsThePipeline) {
    setenv("ZELVIO_RECONNECT_TIMEOUT", "0", 1);
    zel::test::Emulator emulator;
    auto device = std::make_shared<zel::Device>(emulator.deviceInfo());
    zel::Pipeline pipeline(device);
    const Streams streams = build(pipeline);
    pipeline.start();
    ASSERT_TRUE(next(streams.colour));
    emulator.control().dropLink();
    const auto deadline = steady_clock::now() + seconds(20);
    while(pipeline.isRunning() && steady_clock::now() < deadline) std::this_thread::sleep_for(milliseconds(20));
    EXPECT_FALSE(pipeline.isRunning());
    EXPECT_THROW(
        {
            for(int i = 0; i < 100; ++i) next(streams.colour, milliseconds(100));
        },
        zel::MessageQueue::QueueException);
}

// With reconnection the device comes back and frames flow into the same queues again.
TEST(PipelineEndToEnd, DeviceLossWithReconnectionResumesTheFrames) {
    zel::test::Emulator emulator;
    auto device = std::make_shared<zel::Device>(emulator.deviceInfo());
    zel::Pipeline pipeline(device);
    const Streams streams = build(pipeline);
    pipeline.start();
    ASSERT_TRUE(next(streams.colour));
    emulator.control().dropLink();
    ASSERT_TRUE(emulator.waitListening());
    // Frames from before the loss may still be queued; a frame younger than the loss shows the
    // device's part of the pipeline running again.
    const auto dropped = steady_clock::now();
    bool resumed = false;
    const auto deadline = steady_clock::now() + seconds(30);
    while(!resumed && steady_clock::now() < deadline && pipeline.isRunning()) {
        auto frame = next(streams.colour, milliseconds(500));
        resumed = frame && frame->getTimestamp() > dropped;
    }
    EXPECT_TRUE(resumed);
    pipeline.stop();
}

}  // namespace
