// Camera nodes against the emulated device: the connected sensors the Camera binds to, the
// full-resolution mode among the device's modes, the replay frame type of the device's platform,
// the settings bytes in the pipeline schema and JSON export, and the frames of a requested output
// with the settings a control message sets.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "pipeline/node/CameraImpl.hpp"
#include "rpc/PythonOracle.hpp"
#include "support/Emulator.hpp"
#include "zelvio/device/Device.hpp"
#include "zelvio/pipeline/InputQueue.hpp"
#include "zelvio/pipeline/Pipeline.hpp"
#include "zelvio/pipeline/node/Camera.hpp"
#include "zelvio/pipeline/node/ColorCamera.hpp"
#include "zelvio/pipeline/node/MonoCamera.hpp"
#include "zelvio/pipeline/node/ReplayVideo.hpp"

namespace zel {
namespace node {
namespace {

using Bytes = std::vector<std::uint8_t>;

std::string errorOf(const std::function<void()>& action) {
    try {
        action();
    } catch(const std::exception& e) {
        return e.what();
    }
    return "no error";
}

bool contains(const Bytes& haystack, const Bytes& needle) {
    return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) != haystack.end();
}

// The emulator's standard device: a 1920 x 1080 colour sensor on CAM_A (its 1920 x 1080 mode at up
// to 60 fps covers the sensor; its 3840 x 2160 and 1280 x 720 modes do not), mono sensors on CAM_B
// and CAM_C, platform QEL2.
class CameraOnDevice : public ::testing::Test {
   protected:
    void SetUp() override {
        setenv("ZELVIO_TELEMETRY", "0", 0);
        setenv("ZELVIO_DISABLE_STARTUP_NOTIFICATIONS", "1", 0);
        setenv("ZELVIO_SEARCH_TIMEOUT", zel::test::scaledMs(3000).c_str(), 0);
        setenv("ZELVIO_RPC_READ_TIMEOUT", zel::test::scaledMs(3000).c_str(), 0);
        emulator = std::make_unique<test::Emulator>();
        device = std::make_shared<Device>(emulator->deviceInfo());
    }
    void TearDown() override {
        device.reset();
        emulator.reset();
    }

    std::unique_ptr<test::Emulator> emulator;
    std::shared_ptr<Device> device;
};

TEST_F(CameraOnDevice, BuildChoosesAmongTheConnectedSensors) {
    auto automatic = std::make_shared<Camera>(device);
    EXPECT_EQ(automatic->build(), automatic);
    EXPECT_EQ(automatic->getBoardSocket(), CameraBoardSocket::CAM_A);
    EXPECT_EQ(automatic->getMaxWidth(), 1920);
    EXPECT_EQ(automatic->getMaxHeight(), 1080);
    EXPECT_EQ(errorOf([&] { automatic->build(); }), "Camera node is already built");

    auto right = std::make_shared<Camera>(device);
    right->build(CameraBoardSocket::CAM_C, std::make_pair(640u, 400u), 90.0f);
    EXPECT_EQ(right->getMaxWidth(), 640);
    EXPECT_EQ(right->properties.fps, 90.0f);

    auto missing = std::make_shared<Camera>(device);
    EXPECT_EQ(errorOf([&] { missing->build(CameraBoardSocket::CAM_G); }), "Camera socket not found on the connected device");
    EXPECT_EQ(errorOf([&] { missing->build(CameraBoardSocket::CAM_A, std::make_pair(3840u, 2160u)); }),
              "Invalid sensor resolution specified, maximum supported resolution is 1920x1080");
    EXPECT_EQ(errorOf([&] { missing->build(CameraBoardSocket::CAM_A, std::make_pair(1920u, 1080u), 61.0f); }),
              "Invalid sensor FPS specified, supported range is 1.000000 - 60.000000");

    auto unbound = std::make_shared<Camera>();
    EXPECT_EQ(errorOf([&] { unbound->build(); }), "Device pointer is not valid");
}

TEST_F(CameraOnDevice, FullResolutionRequestAndReplayFrameType) {
    Pipeline pipeline(device);
    auto camera = pipeline.create<Camera>()->build(CameraBoardSocket::CAM_A);
    camera->requestFullResolutionOutput(ImgFrame::Type::NV12, 30.0f);
    const auto& request = camera->properties.outputRequests.at(0);
    EXPECT_EQ(request.size.value, (CapabilityRange<std::pair<std::uint32_t, std::uint32_t>>::Value{std::make_pair(1920u, 1080u)}));
    EXPECT_EQ(request.resizeMode, ImgResizeMode::CROP);

    // The standard emulated device is of the oldest platform, whose ISP takes planar YUV.
    auto replay = pipeline.create<ReplayVideo>();
    replay->setReplayVideoFile("/unused.avi").setSize({640, 480}).setOutFrameType(ImgFrame::Type::BGR888i);
    camera->setMockIsp(*replay);
    EXPECT_EQ(replay->getOutFrameType(), ImgFrame::Type::YUV420p);
    EXPECT_EQ(camera->properties.mockIspWidth, 640);

    // A node without a device of its own asks its pipeline for the default device.
    auto other = std::make_shared<Camera>(std::make_unique<CameraProperties>());
    pipeline.add(other);
    other->setDevice(nullptr);
    replay->setOutFrameType(ImgFrame::Type::BGR888i);
    other->setMockIsp(*replay);
    EXPECT_EQ(replay->getOutFrameType(), ImgFrame::Type::YUV420p);
}

TEST_F(CameraOnDevice, SchemaAndJsonExportCarryTheSettings) {
    Pipeline pipeline(device);
    auto camera = pipeline.create<Camera>()->build();
    auto color = pipeline.create<ColorCamera>();
    auto mono = pipeline.create<MonoCamera>();
    camera->requestOutput({640, 480});
    camera->initialControl.setBrightness(3);
    color->initialControl.setContrast(-2);
    mono->setCamId(1);

    const auto schema = pipeline.getPipelineSchema(SerializationType::LIBNOP);
    const auto& cameraInfo = schema.nodes.at(camera->id);
    EXPECT_EQ(cameraInfo.name, "Camera");
    EXPECT_EQ(Bytes(cameraInfo.properties.begin(), cameraInfo.properties.begin() + 2), (Bytes{0xB9, 0x16}));
    EXPECT_TRUE(contains(cameraInfo.properties, test::fromHex("B9 01 B8 00 BA 02 81 80 02 81 E0 01")));
    CameraProperties decoded;
    utility::deserializeNop(cameraInfo.properties, decoded);
    EXPECT_EQ(decoded.initialControl.brightness, 3);
    EXPECT_EQ(decoded.boardSocket, CameraBoardSocket::CAM_A);
    EXPECT_EQ(decoded.outputRequests, camera->properties.outputRequests);

    const auto& colorInfo = schema.nodes.at(color->id);
    EXPECT_EQ(colorInfo.name, "ColorCamera");
    EXPECT_EQ(Bytes(colorInfo.properties.begin(), colorInfo.properties.begin() + 2), (Bytes{0xB9, 0x22}));
    ColorCameraProperties colorDecoded;
    utility::deserializeNop(colorInfo.properties, colorDecoded);
    EXPECT_EQ(colorDecoded.initialControl.contrast, -2);
    const auto& monoInfo = schema.nodes.at(mono->id);
    EXPECT_EQ(Bytes(monoInfo.properties.begin(), monoInfo.properties.begin() + 2), (Bytes{0xB9, 0x0C}));

    const auto document = pipeline.serializeToJson(false);
    bool seen = false;
    for(const auto& entry : document.at("pipeline").at("nodes")) {
        if(entry.at(0) != camera->id) continue;
        seen = true;
        const auto& properties = entry.at(1).at("properties");
        EXPECT_EQ(properties.at("initialControl").at("brightness"), 3);
        EXPECT_EQ(properties.at("outputRequests").at(0).at("size").dump(), R"({"value":{"index":0,"value":[640,480]}})");
    }
    EXPECT_TRUE(seen);
}

TEST_F(CameraOnDevice, RequestedOutputDeliversFramesOfItsSizeTypeAndRateAndFollowsControls) {
    Pipeline pipeline(device);
    auto camera = pipeline.create<Camera>()->build(CameraBoardSocket::CAM_A);
    auto frames = camera->requestOutput({640, 480}, ImgFrame::Type::NV12, ImgResizeMode::CROP, 15.0f)->createOutputQueue(4, false);
    auto controls = camera->inputControl.createInputQueue();
    pipeline.start();

    auto next = [&] {
        bool timedOut = false;
        auto frame = frames->get<ImgFrame>(zel::test::patience(), timedOut);
        if(timedOut || !frame) throw std::runtime_error("no frame within 10 s");
        return frame;
    };
    // Frames are stamped on the sensor's schedule, so consecutive stamps lie whole periods apart
    // (a frame the host was too slow for is dropped, never sent late).
    const auto period = std::chrono::duration<double>(1.0 / 15.0);
    auto previous = next();
    for(int i = 0; i < 4; ++i) {
        const auto frame = next();
        EXPECT_EQ(frame->getWidth(), 640u);
        EXPECT_EQ(frame->getHeight(), 480u);
        EXPECT_EQ(frame->getType(), ImgFrame::Type::NV12);
        EXPECT_EQ(frame->cam.fps, 15.0f);
        const double periods = std::chrono::duration<double>(frame->getTimestampDevice() - previous->getTimestampDevice()) / period;
        EXPECT_GE(periods, 0.99);
        EXPECT_NEAR(periods, std::round(periods), 0.01);
        previous = frame;
    }

    // A control message changes the settings the following frames report.
    auto control = std::make_shared<CameraControl>();
    control->setManualExposure(12345, 800);
    controls->send(control);
    bool applied = false;
    for(int i = 0; i < 30 && !applied; ++i) {
        const auto frame = next();
        applied = frame->cam.exposureTimeUs == 12345 && frame->cam.sensitivityIso == 800;
    }
    EXPECT_TRUE(applied);

    // Values past what a frame reports (signed 32 bits) are held at the largest: before, they wrapped
    // round and frames reported a negative exposure and sensitivity. No exposure outlasts a frame,
    // so the exposure is held at the frame period of 15 fps (1e6 / 15 us, rounded down).
    const std::int32_t framePeriodUs = 1000000 / 15;
    const struct {
        std::uint32_t exposureUs;
        std::uint32_t iso;
    } beyond[] = {{3000000000u, 2147483648u}, {0xFFFFFFFFu, 0xFFFFFFFFu}};
    for(const auto& b : beyond) {
        auto large = std::make_shared<CameraControl>();
        large->setManualExposure(b.exposureUs, b.iso);
        controls->send(large);
        bool held = false;
        for(int i = 0; i < 30 && !held; ++i) {
            const auto frame = next();
            EXPECT_GE(frame->cam.exposureTimeUs, 0) << b.exposureUs;
            EXPECT_GE(frame->cam.sensitivityIso, 0) << b.iso;
            held = frame->cam.exposureTimeUs == framePeriodUs && frame->cam.sensitivityIso == std::numeric_limits<std::int32_t>::max();
        }
        EXPECT_TRUE(held) << b.exposureUs << " us, ISO " << b.iso;
        // Back to a small exposure, so the next row's frames show its change.
        controls->send(control);
        for(int i = 0; i < 30 && next()->cam.exposureTimeUs != 12345; ++i) {
        }
    }
    pipeline.stop();
}

}  // namespace
}  // namespace node
}  // namespace zel
