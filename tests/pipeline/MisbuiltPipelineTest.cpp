// Pipelines built wrongly in the ways a user does, on the emulated device (QEL2, whose platform rules
// refuse some nodes), through the public headers only: links between kinds of messages that do not
// meet, nodes placed where they cannot run, configuration a camera cannot deliver, queues read after
// their pipeline stopped, the same device opened twice. Each fails with its reason where the user
// made the mistake, or at start, and the device serves the next pipeline as before.
#include <chrono>
#include <cmath>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "support/Emulator.hpp"
#include "zelvio/device/Device.hpp"
#include "zelvio/pipeline/Pipeline.hpp"
#include "zelvio/pipeline/datatype/Buffer.hpp"
#include "zelvio/pipeline/node/Camera.hpp"
#include "zelvio/pipeline/node/ColorCamera.hpp"
#include "zelvio/pipeline/node/GPUStereo.hpp"
#include "zelvio/pipeline/node/Gate.hpp"
#include "zelvio/pipeline/node/IMU.hpp"
#include "zelvio/pipeline/node/ImageFilters.hpp"
#include "zelvio/pipeline/node/NeuralDepth.hpp"
#include "zelvio/pipeline/node/PointCloud.hpp"
#include "zelvio/pipeline/node/StereoDepth.hpp"
#include "zelvio/pipeline/node/Warp.hpp"

namespace {

using namespace std::chrono_literals;
using zel::CameraBoardSocket;

void quietDefaults() {
    setenv("ZELVIO_TELEMETRY", "0", 0);
    setenv("ZELVIO_DISABLE_STARTUP_NOTIFICATIONS", "1", 0);
    setenv("ZELVIO_SEARCH_TIMEOUT", zel::test::scaledMs(3000).c_str(), 0);
    setenv("ZELVIO_RPC_READ_TIMEOUT", zel::test::scaledMs(3000).c_str(), 0);
    setenv("ZELVIO_AUTOCALIBRATION", "OFF", 1);
}

// The text of what `step` threw, empty when it threw nothing.
std::string errorOf(const std::function<void()>& step) {
    try {
        step();
    } catch(const std::exception& e) {
        return e.what();
    }
    return {};
}

// A stereo pair's depth at an output size of the user's.
void stereoInto(zel::Pipeline& pipeline, int width, int height) {
    auto left = pipeline.create<zel::node::Camera>()->build(CameraBoardSocket::CAM_B);
    auto right = pipeline.create<zel::node::Camera>()->build(CameraBoardSocket::CAM_C);
    auto stereo = pipeline.create<zel::node::StereoDepth>();
    left->requestOutput({640, 400})->link(stereo->left);
    right->requestOutput({640, 400})->link(stereo->right);
    stereo->setOutputSize(width, height);
    auto queue = stereo->depth.createOutputQueue();
    pipeline.start();
}

std::shared_ptr<zel::MessageQueue> cameraQueue(zel::Pipeline& pipeline, std::pair<std::uint32_t, std::uint32_t> size,
                                               std::optional<zel::ImgFrame::Type> type = std::nullopt) {
    auto camera = pipeline.create<zel::node::Camera>()->build(CameraBoardSocket::CAM_B);
    return camera->requestOutput(size, type)->createOutputQueue();
}

// A Warp of a 2 x 2 mesh over a 64 x 48 picture, mapped into an output of `width` x `height`.
void warpInto(zel::Pipeline& pipeline, int width, int height) {
    auto warp = pipeline.create<zel::node::Warp>();
    warp->setWarpMesh(std::vector<zel::Point2f>{{0, 0}, {63, 0}, {0, 47}, {63, 47}}, 2, 2);
    warp->setOutputSize(width, height);
    auto in = warp->inputImage.createInputQueue();
    auto out = warp->out.createOutputQueue();
    pipeline.start();
}

}  // namespace

// Each wrong pipeline, on a device of its own, fails with the reason the user needs (the whole text
// where the library words it, the device's own words for what only the device can judge). After
// all of them a good pipeline on the same emulated device streams frames: none of the mistakes
// ended or wedged it.
TEST(MisbuiltPipeline, EachMistakeFailsWithItsReasonAndTheDeviceServesTheNextPipeline) {
    quietDefaults();
    zel::test::Emulator emulator;
    struct Case {
        const char* why;
        std::function<void(zel::Pipeline&)> mistake;
        std::string error;
    };
    const std::vector<Case> cases{
        {"IMU data cannot feed a stereo input, which takes frames",
         [](zel::Pipeline& p) { p.create<zel::node::IMU>()->out.link(p.create<zel::node::StereoDepth>()->left); },
         "Cannot link 'IMU.out' to 'StereoDepth.left'"},
        {"the same link made twice",
         [](zel::Pipeline& p) {
             auto from = p.create<zel::node::Gate>();
             auto to = p.create<zel::node::Gate>();
             from->output.link(to->input);
             from->output.link(to->input);
         },
         "'Gate.output' already linked to 'Gate.input'"},
        {"a point cloud placed on a QEL2 device",
         [](zel::Pipeline& p) {
             auto cloud = p.create<zel::node::PointCloud>();
             cloud->setRunOnHost(false);
             auto queue = cloud->outputPointCloud.createOutputQueue();
             p.start();
         },
         "PointCloud node is not supported on QEL2 devices. Use setRunOnHost(true) instead."},
        {"image filters placed on a QEL2 device",
         [](zel::Pipeline& p) { p.create<zel::node::ImageFilters>()->setRunOnHost(false); },
         "ImageFilters: Running on device is not supported on QEL2"},
        // Nodes that check their platform as they are made: a node the pipeline makes has no
        // device yet then, so before the build checked nothing and the device refused a model.
        {"neural depth on a QEL2 device",
         [](zel::Pipeline& p) {
             p.create<zel::node::NeuralDepth>();
             p.start();
         },
         "NeuralDepth node is not supported on QEL2 devices."},
        {"GPU stereo on a QEL2 device",
         [](zel::Pipeline& p) {
             p.create<zel::node::GPUStereo>();
             p.start();
         },
         "GPUStereo node is only supported on QEL4 devices."},
        {"a sensor resolution that is none of the sensor's modes",
         [](zel::Pipeline& p) { p.create<zel::node::Camera>()->build(CameraBoardSocket::CAM_B, std::make_pair(123u, 45u)); },
         "Invalid sensor resolution specified - check the supported resolutions for the connected device with device.getConnectedCameraFeatures()"},
        {"a socket without a camera",
         [](zel::Pipeline& p) { p.create<zel::node::Camera>()->build(CameraBoardSocket::CAM_H); },
         "Camera socket not found on the connected device"},
        {"an undistortion alpha above 1",
         [](zel::Pipeline& p) {
             p.create<zel::node::Camera>()->build(CameraBoardSocket::CAM_B)->requestOutput({640, 400}, std::nullopt, zel::ImgResizeMode::CROP, std::nullopt, true, 2.0f);
         },
         "alphaScaling must be between 0.0 and 1.0"},
        {"a requested output nothing reads",
         [](zel::Pipeline& p) {
             p.create<zel::node::Camera>()->build(CameraBoardSocket::CAM_B)->requestOutput({640, 400});
             p.start();
         },
         "Always call output->createOutputQueue() or output->link(*) after calling zel::node::Camera::requestOutput(). There is(are) 1 requested "
         "Camera output(s) with no connected inputs or created output queues."},
        // Sizes only the device can judge: before, the first started and sent nothing for ever, the
        // second ended the emulated device (it tried to render 30 GB).
        {"an output of no pixels",
         [](zel::Pipeline& p) {
             auto queue = cameraQueue(p, {0, 0});
             p.start();
         },
         "output 0 has no picture (0 x 0)"},
        {"an output larger than any camera makes",
         [](zel::Pipeline& p) {
             auto queue = cameraQueue(p, {100000, 100000});
             p.start();
         },
         "output 0 asks for 100000 x 100000, larger than the emulated camera gives (8192 x 8192)"},
        // Before, the emulated device's Warp made maps of the output's size (40 GB for the first)
        // and the device stopped answering.
        {"a Warp output larger than any picture", [](zel::Pipeline& p) { warpInto(p, 100000, 100000); },
         "node Warp (id 0) asks for an output of 100000 x 100000, larger than the device warps into (8192 x 8192)"},
        {"a Warp output one row too tall", [](zel::Pipeline& p) { warpInto(p, 64, 8193); }, "node Warp (id 0) asks for an output of 64 x 8193, larger"},
        // Before, the first ended the emulated device (it scaled depth to 20 GB frames) and the
        // second was taken for no output size at all.
        {"a stereo depth output size larger than any picture", [](zel::Pipeline& p) { stereoInto(p, 100000, 100000); },
         "output size 100000 x 100000 is larger than the device makes (8192 x 8192)"},
        {"a stereo depth output size of no pixels", [](zel::Pipeline& p) { stereoInto(p, 0, 400); }, "output size 0 x 400 has no picture"},
        // Before, these started and the camera stopped at its first picture: the host waited for
        // frames that never came, with the reason in the device's log alone.
        {"an NV12 output of an odd width, whose chroma pairs columns",
         [](zel::Pipeline& p) {
             auto queue = cameraQueue(p, {641, 400}, zel::ImgFrame::Type::NV12);
             p.start();
         },
         "output 0 asks for 641 x 400: width must be even for NV12"},
        {"a YUV420p output of an odd height, whose chroma pairs rows",
         [](zel::Pipeline& p) {
             auto queue = cameraQueue(p, {640, 401}, zel::ImgFrame::Type::YUV420p);
             p.start();
         },
         "output 0 asks for 640 x 401: height must be even for YUV420p"},
        // Frame rates no camera runs at: before, the device took them for its default of 30 and
        // streamed at a rate the user never asked for. -1 is the camera's "not given".
        {"a negative sensor frame rate",
         [](zel::Pipeline& p) {
             auto camera = p.create<zel::node::Camera>()->build(CameraBoardSocket::CAM_B, std::nullopt, -5.0f);
             auto queue = camera->requestOutput({640, 400})->createOutputQueue();
             p.start();
         },
         "sensor asks for -5 fps; a frame rate must be above 0"},
        {"a sensor frame rate of 0",
         [](zel::Pipeline& p) {
             auto camera = p.create<zel::node::Camera>()->build(CameraBoardSocket::CAM_B, std::nullopt, 0.0f);
             auto queue = camera->requestOutput({640, 400})->createOutputQueue();
             p.start();
         },
         "sensor asks for 0 fps; a frame rate must be above 0"},
        {"an output at a negative frame rate",
         [](zel::Pipeline& p) {
             auto camera = p.create<zel::node::Camera>()->build(CameraBoardSocket::CAM_B);
             auto queue = camera->requestOutput({640, 400}, std::nullopt, zel::ImgResizeMode::CROP, -5.0f)->createOutputQueue();
             p.start();
         },
         "output 0 asks for -5 fps; a frame rate must be above 0"},
        {"an output at a frame rate of 0",
         [](zel::Pipeline& p) {
             auto camera = p.create<zel::node::Camera>()->build(CameraBoardSocket::CAM_B);
             auto queue = camera->requestOutput({640, 400}, std::nullopt, zel::ImgResizeMode::CROP, 0.0f)->createOutputQueue();
             p.start();
         },
         "output 0 asks for 0 fps; a frame rate must be above 0"},
        {"an output at a frame rate that is not a number",
         [](zel::Pipeline& p) {
             auto camera = p.create<zel::node::Camera>()->build(CameraBoardSocket::CAM_B);
             auto queue = camera->requestOutput({640, 400}, std::nullopt, zel::ImgResizeMode::CROP, std::nanf(""))->createOutputQueue();
             p.start();
         },
         "output 0 asks for nan fps; a frame rate must be above 0"},
        {"a colour camera at a negative frame rate (0 and -1 are its default of 30)",
         [](zel::Pipeline& p) {
             auto camera = p.create<zel::node::ColorCamera>();
             camera->setFps(-5.0f);
             auto queue = camera->video.createOutputQueue();
             p.start();
         },
         "sensor asks for -5 fps; a frame rate must be above 0"},
    };
    for(const auto& c : cases) {
        auto device = std::make_shared<zel::Device>(emulator.deviceInfo());
        zel::Pipeline pipeline(device);
        const std::string error = errorOf([&] { c.mistake(pipeline); });
        EXPECT_NE(error.find(c.error), std::string::npos) << c.why << ": " << (error.empty() ? "no error" : error);
        EXPECT_FALSE(pipeline.isRunning()) << c.why;
    }

    auto device = std::make_shared<zel::Device>(emulator.deviceInfo());
    zel::Pipeline pipeline(device);
    auto frames = cameraQueue(pipeline, {640, 400});
    pipeline.start();
    bool timedOut = false;
    EXPECT_TRUE(frames->get<zel::ImgFrame>(zel::test::patience(), timedOut)) << "the device after the mistakes";
}

// A running pipeline started again refuses and runs on. A queue read after its pipeline stopped, or
// while it stops, throws the closed-queue exception at once, however it is read; nothing waits for a
// message that cannot come. A pipeline that stopped does not start again on its closed device.
TEST(MisbuiltPipeline, QueuesOfAStoppedPipelineThrowInsteadOfWaiting) {
    quietDefaults();
    zel::test::Emulator emulator;
    auto device = std::make_shared<zel::Device>(emulator.deviceInfo());
    zel::Pipeline pipeline(device);
    auto frames = cameraQueue(pipeline, {640, 400});
    auto gate = pipeline.create<zel::node::Gate>();
    auto silent = gate->output.createOutputQueue();
    pipeline.start();
    bool timedOut = false;
    ASSERT_TRUE(frames->get<zel::ImgFrame>(zel::test::patience(), timedOut));
    // Started again while it runs: refused, and the frames go on.
    const std::string again = errorOf([&] { pipeline.start(); });
    EXPECT_NE(again.find("already running"), std::string::npos) << (again.empty() ? "no error" : again);
    EXPECT_TRUE(pipeline.isRunning());
    frames->tryGetAll<zel::ImgFrame>();
    ASSERT_TRUE(frames->get<zel::ImgFrame>(zel::test::patience(), timedOut)) << "frames after the second start";

    // A reader blocked on a queue nothing feeds is released by the stop.
    auto blocked = std::async(std::launch::async, [&] { return errorOf([&] { silent->get<zel::Buffer>(); }); });
    pipeline.stop();
    ASSERT_EQ(blocked.wait_for(zel::test::patience()), std::future_status::ready) << "a blocked read outlived the stop";
    EXPECT_EQ(blocked.get(), "MessageQueue was closed");

    const std::vector<std::pair<const char*, std::function<void()>>> reads{
        {"get", [&] { frames->get<zel::ImgFrame>(); }},
        {"get with a timeout", [&] { frames->get<zel::ImgFrame>(std::chrono::hours(1), timedOut); }},
        {"tryGet", [&] { frames->tryGet<zel::ImgFrame>(); }},
        {"tryGetAll", [&] { frames->tryGetAll<zel::ImgFrame>(); }},
    };
    for(const auto& [name, read] : reads) EXPECT_EQ(errorOf(read), "MessageQueue was closed") << name;
    EXPECT_FALSE(errorOf([&] { pipeline.start(); }).empty()) << "a stopped pipeline started again";
    EXPECT_FALSE(pipeline.isRunning());
}

// The same device opened twice: the second open fails with the reason (the device serves one host
// at a time) after its search, and the first goes on streaming.
TEST(MisbuiltPipeline, TheSameDeviceOpenedTwiceRefusesTheSecondAndKeepsTheFirst) {
    quietDefaults();
    zel::test::Emulator emulator;
    auto device = std::make_shared<zel::Device>(emulator.deviceInfo());
    zel::Pipeline pipeline(device);
    auto frames = cameraQueue(pipeline, {640, 400});
    pipeline.start();
    bool timedOut = false;
    ASSERT_TRUE(frames->get<zel::ImgFrame>(zel::test::patience(), timedOut));

    const std::string error = errorOf([&] { zel::Device second(emulator.deviceInfo()); });
    EXPECT_NE(error.find("it is used by another process"), std::string::npos) << error;
    EXPECT_NE(error.find("it serves one host at a time"), std::string::npos) << error;
    for(int i = 0; i < 3; ++i) EXPECT_TRUE(frames->get<zel::ImgFrame>(zel::test::patience(), timedOut)) << "frame " << i << " after the second open";
}

// A second pipeline on a device whose first pipeline runs is refused when it starts, in the device's
// words, and the first one streams on. A device that was closed refuses the next use where the
// user makes it: the camera's build asks the device for its cameras.
TEST(MisbuiltPipeline, ASecondPipelineOnOneDeviceAndADeviceUsedAfterClose) {
    quietDefaults();
    zel::test::Emulator emulator;
    auto device = std::make_shared<zel::Device>(emulator.deviceInfo());
    zel::Pipeline first(device);
    auto frames = cameraQueue(first, {640, 400});
    first.start();
    bool timedOut = false;
    ASSERT_TRUE(frames->get<zel::ImgFrame>(zel::test::patience(), timedOut));

    {
        zel::Pipeline second(device);
        auto others = cameraQueue(second, {320, 200});
        EXPECT_EQ(errorOf([&] { second.start(); }), "Pipeline is already running");
        EXPECT_FALSE(second.isRunning());
    }
    EXPECT_TRUE(first.isRunning());
    EXPECT_FALSE(device->isClosed()) << "the refused pipeline closed the device of the running one";
    frames->tryGetAll<zel::ImgFrame>();
    for(int i = 0; i < 3; ++i) EXPECT_TRUE(frames->get<zel::ImgFrame>(zel::test::patience(), timedOut)) << "frame " << i << " after the refusal";

    first.stop();
    EXPECT_TRUE(device->isClosed());
    // The system error's text: the device's words, then the system's for its code (107).
    const std::string closed = "Device already closed or disconnected: " + std::generic_category().message(107);
    EXPECT_EQ(errorOf([&] { device->getConnectedCameras(); }), closed);
    zel::Pipeline afterClose(device);
    EXPECT_EQ(errorOf([&] { afterClose.create<zel::node::Camera>()->build(CameraBoardSocket::CAM_B); }), closed);
    EXPECT_FALSE(errorOf([&] { afterClose.start(); }).empty()) << "a pipeline started on a closed device";
    EXPECT_FALSE(afterClose.isRunning());
}
