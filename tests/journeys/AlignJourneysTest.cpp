// Depth from the emulated device's stereo pair brought into the colour camera's view by ImageAlign
// or Align, on the host or on the device, at colour sizes other than the depth's, from a pair at
// other sizes than the default, and through an output size of ImageAlign's own (of another aspect,
// or above the target's). The oracle is the scene's geometry: the distance the colour camera (its
// calibration scaled to the size asked, as an ideal pinhole) sees at each pixel at the depth's
// capture time, which the aligned depth must give over most of the picture, the card at 1 m and the
// wall at 3 m alike.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "scene/Scene.hpp"
#include "support/EmulatedDeviceTest.hpp"
#include "support/Emulator.hpp"
#include "support/ExpectMessage.hpp"
#include "support/Wait.hpp"
#include "zelvio/device/Device.hpp"
#include "zelvio/pipeline/InputQueue.hpp"
#include "zelvio/pipeline/Pipeline.hpp"
#include "zelvio/pipeline/datatype/AlignConfig.hpp"
#include "zelvio/pipeline/datatype/ImageAlignConfig.hpp"
#include "zelvio/pipeline/datatype/ImgFrame.hpp"
#include "zelvio/pipeline/node/Align.hpp"
#include "zelvio/pipeline/node/Camera.hpp"
#include "zelvio/pipeline/node/ImageAlign.hpp"
#include "zelvio/pipeline/node/StereoDepth.hpp"

namespace zel {
namespace {

constexpr float Fps = 10.0f;

enum class Aligner { ImageAlign, Align };

struct Case {
    const char* why;
    Aligner aligner;
    bool onHost;
    std::uint32_t width;  // the colour camera's output, the frames aligned to
    std::uint32_t height;
    std::uint32_t alignWidth = 0;  // ImageAlign's own output size; 0: the colour camera's
    std::uint32_t alignHeight = 0;
    std::uint32_t stereoWidth = 640;  // the stereo pair's, and so the depth's, size
    std::uint32_t stereoHeight = 400;
};

std::ostream& operator<<(std::ostream& out, const Case& c) {
    return out << c.why;
}

class AlignJourneys : public test::OnEmulatedDevice<::testing::TestWithParam<Case>> {};

TEST_P(AlignJourneys, DepthSeenFromTheColourCameraAtItsSize) {
    const auto& c = GetParam();
    const auto calibration = device->readCalibration();
    Pipeline pipeline(device);
    auto colour = pipeline.create<node::Camera>()->build(CameraBoardSocket::CAM_A);
    auto left = pipeline.create<node::Camera>()->build(CameraBoardSocket::CAM_B);
    auto right = pipeline.create<node::Camera>()->build(CameraBoardSocket::CAM_C);
    auto stereo = pipeline.create<node::StereoDepth>();
    left->requestOutput({c.stereoWidth, c.stereoHeight}, ImgFrame::Type::GRAY8, ImgResizeMode::CROP, Fps)->link(stereo->left);
    right->requestOutput({c.stereoWidth, c.stereoHeight}, ImgFrame::Type::GRAY8, ImgResizeMode::CROP, Fps)->link(stereo->right);
    auto* target = colour->requestOutput({c.width, c.height}, ImgFrame::Type::NV12, ImgResizeMode::CROP, Fps, true);
    Node::Output* aligned = nullptr;
    if(c.aligner == Aligner::ImageAlign) {
        auto align = pipeline.create<node::ImageAlign>();
        align->setRunOnHost(c.onHost);
        if(c.alignWidth != 0) align->setOutputSize(static_cast<int>(c.alignWidth), static_cast<int>(c.alignHeight));
        stereo->depth.link(align->input);
        target->link(align->inputAlignTo);
        aligned = &align->outputAligned;
    } else {
        auto align = pipeline.create<node::Align>();
        align->setRunOnHost(c.onHost);
        stereo->depth.link(align->input);
        target->link(align->inputAlignTo);
        aligned = &align->outputAligned;
    }
    auto out = aligned->createOutputQueue(4, false);
    pipeline.start();

    // An output size of ImageAlign's own scales the colour camera's view to it, each axis by itself.
    const std::uint32_t width = c.alignWidth != 0 ? c.alignWidth : c.width;
    const std::uint32_t height = c.alignHeight != 0 ? c.alignHeight : c.height;
    auto camera = emulator::cameraFromCalibration(calibration, CameraBoardSocket::CAM_A, static_cast<int>(c.width), static_cast<int>(c.height));
    const double sx = static_cast<double>(width) / c.width, sy = static_cast<double>(height) / c.height;
    camera.width = static_cast<int>(width);
    camera.height = static_cast<int>(height);
    camera.fx *= sx;
    camera.cx *= sx;
    camera.fy *= sy;
    camera.cy *= sy;
    for(int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const auto depth = test::expectMessage<ImgFrame>(*out, "aligned depth");
        ASSERT_EQ(depth->getType(), ImgFrame::Type::RAW16);
        ASSERT_EQ(depth->getWidth(), width);
        ASSERT_EQ(depth->getHeight(), height);
        const double t = emulator::Scene::frameTime(depth->getSequenceNum(), Fps);
        std::size_t valid = 0, agree = 0;
        // A margin for the view the stereo pair does not share with the colour camera.
        for(std::uint32_t v = height / 8; v < height * 7 / 8; ++v) {
            for(std::uint32_t u = width / 8; u < width * 7 / 8; ++u) {
                std::uint16_t mm = 0;
                std::memcpy(&mm, depth->getData().data() + static_cast<std::size_t>(v) * depth->getStride() + u * 2, 2);
                if(mm == 0) continue;
                ++valid;
                const double truth = emulator::Scene::depthAt(camera, t, static_cast<int>(u), static_cast<int>(v)) * 1000.0;
                agree += std::abs(mm - truth) < 0.04 * truth;
            }
        }
        const std::size_t inner = static_cast<std::size_t>(width * 3 / 4) * (height * 3 / 4);
        EXPECT_GT(valid, inner / 2) << "pixels with depth in the middle of the view";
        EXPECT_GT(agree, valid * 85 / 100) << "pixels within 4 % of the scene's distance, of " << valid;
    }
    pipeline.stop();
}

const Case Cases[] = {
    {"ImageAlign on the host to 512 x 288", Aligner::ImageAlign, true, 512, 288},
    {"ImageAlign on the device to 320 x 180", Aligner::ImageAlign, false, 320, 180},
    {"Align on the host to 800 x 450", Aligner::Align, true, 800, 450},
    {"Align on the device to 384 x 216", Aligner::Align, false, 384, 216},
    {"ImageAlign on the host to 640 x 360 out at 320 x 240, another aspect", Aligner::ImageAlign, true, 640, 360, 320, 240},
    {"ImageAlign on the device to 512 x 288 out at 1024 x 576, above the target's size", Aligner::ImageAlign, false, 512, 288, 1024, 576},
    {"ImageAlign on the host to 640 x 360, depth of the pair at 1280 x 800", Aligner::ImageAlign, true, 640, 360, 0, 0, 1280, 800},
    {"Align on the device to 640 x 360, depth of the pair at 320 x 200", Aligner::Align, false, 640, 360, 0, 0, 320, 200},
};

std::string caseName(const ::testing::TestParamInfo<Case>& info) {
    const char* names[] = {"ImageAlignHost512x288",
                           "ImageAlignDevice320x180",
                           "AlignHost800x450",
                           "AlignDevice384x216",
                           "ImageAlignHostOut320x240",
                           "ImageAlignDeviceOut1024x576",
                           "ImageAlignHostDepth1280x800",
                           "AlignDeviceDepth320x200"};
    return names[info.index];
}

INSTANTIATE_TEST_SUITE_P(Cases, AlignJourneys, ::testing::ValuesIn(Cases), caseName);

// An aligner whose application makes one input wait aligns one frame for every message sent there:
// one sent, one frame aligned, and none more while the cameras go on. A QEL4 device, as a QEL2 moves
// Align to the host. The colour camera's frames reach the application all along, however long the
// aligner waits: its frames on the device come from a pool of two, which what the aligner keeps and
// what waits in its queues must not take up.
enum class Waiting { Config, AlignTo };

struct WaitCase {
    const char* name;
    Aligner aligner;
    bool onHost;
    Waiting waiting;
};

std::ostream& operator<<(std::ostream& out, const WaitCase& c) {
    return out << c.name;
}

// The ports the journey uses, the same on both aligners.
struct AlignerPorts {
    Node::Input* input;
    Node::Input* alignTo;
    Node::Input* config;
    Node::Output* aligned;
    std::shared_ptr<ADatatype> configMessage;
    std::function<bool()> runsOnHost;
    // A configuration message with this static depth plane (mm), and the same for the initial one.
    std::function<std::shared_ptr<ADatatype>(std::uint16_t)> configWithPlane;
    std::function<void(std::uint16_t)> setInitialPlane;
};

template <typename AlignNode, typename Config>
AlignerPorts makeAligner(Pipeline& pipeline, bool onHost) {
    auto align = pipeline.create<AlignNode>();
    align->setRunOnHost(onHost);
    // Inputs that drop frames rather than hold the cameras back.
    align->input.setBlocking(false);
    align->inputAlignTo.setBlocking(false);
    auto withPlane = [](std::uint16_t plane) {
        auto config = std::make_shared<Config>();
        config->staticDepthPlane = plane;
        return std::shared_ptr<ADatatype>(config);
    };
    return {&align->input,
            &align->inputAlignTo,
            &align->inputConfig,
            &align->outputAligned,
            std::make_shared<Config>(),
            [align] { return align->runOnHost(); },
            withPlane,
            [align](std::uint16_t plane) { align->initialConfig->staticDepthPlane = plane; }};
}

// A QEL4 device's mono camera aligned to its colour camera by the aligner of a case (a QEL2
// moves Align to the host).
struct AlignRig {
    AlignRig(Aligner aligner, bool onHost)
        : emulator(qel4()),
          device(std::make_shared<Device>(emulator.deviceInfo())),
          pipeline(device),
          source(pipeline.create<node::Camera>()->build(CameraBoardSocket::CAM_B)->requestOutput({640, 400}, ImgFrame::Type::GRAY8, ImgResizeMode::CROP, Fps)),
          target(pipeline.create<node::Camera>()->build(CameraBoardSocket::CAM_A)->requestOutput({320, 200}, ImgFrame::Type::GRAY8, ImgResizeMode::CROP, Fps)),
          align(aligner == Aligner::ImageAlign ? makeAligner<node::ImageAlign, ImageAlignConfig>(pipeline, onHost)
                                               : makeAligner<node::Align, AlignConfig>(pipeline, onHost)) {}

    static test::EmulatorOptions qel4() {
        test::quietDevice();
        test::EmulatorOptions options;
        options.description = {{"platform", "QEL4"}};
        return options;
    }

    test::Emulator emulator;
    std::shared_ptr<Device> device;
    Pipeline pipeline;
    Node::Output* source;
    Node::Output* target;
    AlignerPorts align;
};

class AlignWaitJourney : public ::testing::TestWithParam<WaitCase> {};

TEST_P(AlignWaitJourney, OneAlignedFramePerMessageOnTheWaitingInput) {
    const auto& c = GetParam();
    AlignRig rig(c.aligner, c.onHost);
    Pipeline& pipeline = rig.pipeline;
    Node::Output* source = rig.source;
    Node::Output* target = rig.target;
    const AlignerPorts& align = rig.align;
    source->link(*align.input);
    std::shared_ptr<InputQueue> waiting;
    if(c.waiting == Waiting::Config) {
        target->link(*align.alignTo);
        align.config->setWaitForMessage(true);
        waiting = align.config->createInputQueue();
    } else {
        // The application hands the aligner the colour frames to align to, one at a time.
        align.alignTo->setWaitForMessage(true);
        waiting = align.alignTo->createInputQueue();
    }
    auto out = align.aligned->createOutputQueue(8, false);
    auto colours = target->createOutputQueue(8, false);
    pipeline.start();
    ASSERT_EQ(align.runsOnHost(), c.onHost);

    for(int round = 0; round < 2; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        if(c.waiting == Waiting::Config) {
            waiting->send(align.configMessage);
        } else {
            waiting->send(test::expectMessage<ImgFrame>(*colours, "colour frame to align to"));
        }
        test::expectMessage<ImgFrame>(*out, "aligned frame");
        // Time passes by the colour camera's own frames, not by a clock.
        while(colours->tryGet<ImgFrame>()) {
        }
        for(int i = 0; i < 4; ++i) test::expectMessage<ImgFrame>(*colours, "colour frame while the aligner waits");
        ASSERT_FALSE(out->tryGet<ImgFrame>()) << "a frame aligned without a message on the waiting input";
    }
    pipeline.stop();
}

const WaitCase WaitCases[] = {
    {"ImageAlignConfigOnDevice", Aligner::ImageAlign, false, Waiting::Config},
    {"ImageAlignConfigOnHost", Aligner::ImageAlign, true, Waiting::Config},
    {"AlignConfigOnDevice", Aligner::Align, false, Waiting::Config},
    {"AlignConfigOnHost", Aligner::Align, true, Waiting::Config},
    {"AlignAlignToOnDevice", Aligner::Align, false, Waiting::AlignTo},
    {"AlignAlignToOnHost", Aligner::Align, true, Waiting::AlignTo},
};

INSTANTIATE_TEST_SUITE_P(Cases, AlignWaitJourney, ::testing::ValuesIn(WaitCases), [](const ::testing::TestParamInfo<WaitCase>& info) {
    return std::string(info.param.name);
});

// Configurations sent together to an aligner whose configuration input does not wait take effect
// one per aligned frame, in the order sent, on the host and on the device alike. The plane a frame
// was aligned with shows in the picture: the mono camera's view brought to the colour camera's
// through a plane 6 cm away is shifted by the cameras' parallax, which leaves a band of about a third
// of the picture with nothing of the mono view in it; through a plane 60 m away the shift is next to none.
class AlignConfigOrderJourney : public ::testing::TestWithParam<WaitCase> {};

constexpr std::uint16_t NearPlane = 60;
constexpr std::uint16_t FarPlane = 60000;

std::size_t emptyPixels(const ImgFrame& frame) {
    std::size_t empty = 0;
    for(std::uint32_t v = 0; v < frame.getHeight(); ++v) {
        const auto* row = frame.getData().data() + static_cast<std::size_t>(v) * frame.getStride();
        for(std::uint32_t u = 0; u < frame.getWidth(); ++u) empty += row[u] == 0;
    }
    return empty;
}

TEST_P(AlignConfigOrderJourney, ConfigurationsSentTogetherApplyToConsecutiveFrames) {
    const auto& c = GetParam();
    AlignRig rig(c.aligner, c.onHost);
    Pipeline& pipeline = rig.pipeline;
    Node::Output* source = rig.source;
    Node::Output* target = rig.target;
    const AlignerPorts& align = rig.align;
    align.setInitialPlane(FarPlane);
    source->link(*align.input);
    target->link(*align.alignTo);
    auto configs = align.config->createInputQueue();
    // Room for every frame the journey reads, so none is lost between two reads.
    auto out = align.aligned->createOutputQueue(32, false);
    pipeline.start();
    ASSERT_EQ(align.runsOnHost(), c.onHost);

    const auto far = emptyPixels(*test::expectMessage<ImgFrame>(*out, "frame aligned through the initial plane"));
    const auto pixels = std::size_t{320} * 200;
    auto isNear = [&](const ImgFrame& frame) { return emptyPixels(frame) > far + pixels / 10; };

    const std::uint16_t sent[] = {NearPlane, FarPlane, NearPlane};
    for(const auto plane : sent) configs->send(align.configWithPlane(plane));
    // The first frame aligned through the near plane is the first of the three; the two after it
    // show the other two.
    std::shared_ptr<ImgFrame> frame;
    for(int i = 0; i < 20; ++i) {
        frame = test::expectMessage<ImgFrame>(*out, "aligned frame");
        if(isNear(*frame)) break;
        frame = nullptr;
    }
    ASSERT_TRUE(frame) << "no frame aligned through the near plane";
    std::string seen = "near";
    for(int i = 1; i < 3; ++i) seen += isNear(*test::expectMessage<ImgFrame>(*out, "aligned frame")) ? " near" : " far";
    EXPECT_EQ(seen, "near far near") << "empty pixels through the far plane: " << far;
    pipeline.stop();
}

const WaitCase OrderCases[] = {
    {"ImageAlignOnDevice", Aligner::ImageAlign, false, Waiting::Config},
    {"ImageAlignOnHost", Aligner::ImageAlign, true, Waiting::Config},
    {"AlignOnDevice", Aligner::Align, false, Waiting::Config},
    {"AlignOnHost", Aligner::Align, true, Waiting::Config},
};

INSTANTIATE_TEST_SUITE_P(Cases, AlignConfigOrderJourney, ::testing::ValuesIn(OrderCases), [](const ::testing::TestParamInfo<WaitCase>& info) {
    return std::string(info.param.name);
});

}  // namespace
}  // namespace zel
