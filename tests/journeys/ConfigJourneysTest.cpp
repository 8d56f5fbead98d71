// Configuration sent while frames flow, as an application sends it through the public headers to
// the emulated device: camera controls (focus, white balance, manual exposure and back to the
// automatic one) and image-manipulation settings for the node on the device and on the host. Each
// change must show in the frames that follow it, in their own settings, size and type; the
// frames before the first change are the oracle for the automatic exposure.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <memory>
#include <string>

#include "support/EmulatedDeviceTest.hpp"
#include "support/Emulator.hpp"
#include "support/Wait.hpp"
#include "zelvio/device/Device.hpp"
#include "zelvio/pipeline/InputQueue.hpp"
#include "zelvio/pipeline/Pipeline.hpp"
#include "zelvio/pipeline/datatype/CameraControl.hpp"
#include "zelvio/pipeline/datatype/ImageManipConfig.hpp"
#include "zelvio/pipeline/datatype/ImgFrame.hpp"
#include "zelvio/pipeline/node/Camera.hpp"
#include "zelvio/pipeline/node/ImageManip.hpp"

namespace zel {
namespace {

const auto Deadline = 2 * test::patience();
// A change takes effect within a few frames of its arrival; this many frames without it is a fault.
constexpr int FramesToShowAChange = 30;

std::shared_ptr<ImgFrame> nextFrame(MessageQueue& queue) {
    auto frame = test::nextMessage<ImgFrame>(queue, Deadline);
    if(!frame) throw std::runtime_error("no frame before the deadline");
    return frame;
}

// Whether one of the next frames satisfies `shows`, and then every frame after it up to `after`.
bool changeShowsAndHolds(MessageQueue& queue, const std::function<bool(const ImgFrame&)>& shows, int after = 3) {
    for(int i = 0; i < FramesToShowAChange; ++i) {
        if(!shows(*nextFrame(queue))) continue;
        for(int j = 0; j < after; ++j) {
            if(!shows(*nextFrame(queue))) return false;
        }
        return true;
    }
    return false;
}

class ConfigJourneys : public test::OnEmulatedDevice<> {};

TEST_F(ConfigJourneys, CameraControlsShowInTheFramesThatFollow) {
    Pipeline pipeline(device);
    auto camera = pipeline.create<node::Camera>()->build(CameraBoardSocket::CAM_A);
    auto frames = camera->requestOutput({320, 180}, ImgFrame::Type::NV12, ImgResizeMode::CROP, 20.0f)->createOutputQueue(2, false);
    auto controls = camera->inputControl.createInputQueue();
    pipeline.start();
    const auto automatic = nextFrame(*frames)->cam;

    const struct {
        const char* why;
        std::function<void(CameraControl&)> set;
        std::function<bool(const ImgFrame::CameraSettings&)> shows;
    } rows[] = {
        {"manual focus moves the lens", [](CameraControl& c) { c.setManualFocus(200); }, [](const auto& s) { return s.lensPosition == 200; }},
        {"manual white balance", [](CameraControl& c) { c.setManualWhiteBalance(3500); }, [](const auto& s) { return s.wbColorTemp == 3500; }},
        {"manual exposure and sensitivity", [](CameraControl& c) { c.setManualExposure(4321, 640); },
         [](const auto& s) { return s.exposureTimeUs == 4321 && s.sensitivityIso == 640; }},
        {"automatic exposure again: the settings of the frames before any change",
         [](CameraControl& c) { c.setAutoExposureEnable(); },
         [&](const auto& s) { return s.exposureTimeUs == automatic.exposureTimeUs && s.sensitivityIso == automatic.sensitivityIso; }},
        {"focus and white balance in one message", [](CameraControl& c) { c.setManualFocus(17).setManualWhiteBalance(6500); },
         [](const auto& s) { return s.lensPosition == 17 && s.wbColorTemp == 6500; }},
    };
    for(const auto& row : rows) {
        SCOPED_TRACE(row.why);
        auto control = std::make_shared<CameraControl>();
        row.set(*control);
        controls->send(control);
        EXPECT_TRUE(changeShowsAndHolds(*frames, [&](const ImgFrame& f) { return row.shows(f.cam); })) << emulator->log();
    }
    // A control changes only what it commands: the exposure row left focus and white balance be.
    const auto last = nextFrame(*frames)->cam;
    EXPECT_EQ(last.exposureTimeUs, automatic.exposureTimeUs);
    EXPECT_EQ(last.fps, 20.0f);
    pipeline.stop();
}

struct Placement {
    const char* name;
    const char* why;
    bool onHost;
};

class ManipConfigJourneys : public test::OnEmulatedDevice<::testing::TestWithParam<Placement>> {};

TEST_P(ManipConfigJourneys, EachConfigurationShapesTheFramesThatFollow) {
    Pipeline pipeline(device);
    auto camera = pipeline.create<node::Camera>()->build(CameraBoardSocket::CAM_A);
    auto manip = pipeline.create<node::ImageManip>();
    manip->setRunOnHost(GetParam().onHost);
    manip->initialConfig->setOutputSize(160, 120, ImageManipConfig::ResizeMode::STRETCH);
    camera->requestOutput({320, 240}, ImgFrame::Type::NV12, ImgResizeMode::CROP, 15.0f)->link(manip->inputImage);
    auto configs = manip->inputConfig.createInputQueue();
    auto frames = manip->out.createOutputQueue(2, false);
    pipeline.start();
    const auto first = nextFrame(*frames);
    EXPECT_EQ(first->getWidth(), 160u);
    EXPECT_EQ(first->getHeight(), 120u);

    const struct {
        const char* why;
        std::uint32_t width, height;
        std::optional<ImgFrame::Type> type;
    } rows[] = {
        {"a larger output", 256, 192, std::nullopt},
        {"a smaller output of another type", 96, 64, ImgFrame::Type::BGR888i},
        {"grey at the first size", 160, 120, ImgFrame::Type::GRAY8},
    };
    for(const auto& row : rows) {
        SCOPED_TRACE(row.why);
        auto config = std::make_shared<ImageManipConfig>();
        config->setOutputSize(row.width, row.height, ImageManipConfig::ResizeMode::STRETCH);
        if(row.type) config->setFrameType(*row.type);
        configs->send(config);
        EXPECT_TRUE(changeShowsAndHolds(*frames, [&](const ImgFrame& f) {
            return f.getWidth() == row.width && f.getHeight() == row.height && (!row.type || f.getType() == *row.type);
        })) << emulator->log();
    }
    pipeline.stop();
}

const Placement Placements[] = {
    {"OnDevice", "the node runs on the device", false},
    {"OnHost", "the node runs on the host", true},
};

INSTANTIATE_TEST_SUITE_P(Placements, ManipConfigJourneys, ::testing::ValuesIn(Placements), [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zel
