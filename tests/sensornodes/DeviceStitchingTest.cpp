// Stitching placed on the emulated device runs the library's stitching engine: the panorama the
// device sends for a capture equals, byte for byte, the one a host Stitching with the same settings
// makes of the same two camera frames; for the planar projection onto the scene's wall, the view is
// of the size asked and shows the wall's texture wherever either camera sees it.
#include <stdlib.h>

#include <map>
#include <memory>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "support/Emulator.hpp"
#include "support/Wait.hpp"
#include "zelvio/device/Device.hpp"
#include "zelvio/pipeline/Pipeline.hpp"
#include "zelvio/pipeline/node/Camera.hpp"
#include "zelvio/pipeline/node/Stitching.hpp"

namespace zel {
namespace {

using node::Stitching;

void configure(Stitching& stitching, Stitching::Mode mode) {
    stitching.setMode(mode);
    if(mode == Stitching::Mode::PLANAR) {
        // The scene's wall, 3 m ahead of the rig, seen from 4 m in front of it.
        stitching.setPlane({0.0f, 0.0f, 300.0f}, {0.0f, 0.0f, -1.0f}, LengthUnit::CENTIMETER);
        stitching.setMaxViewSize(320, 240);
    } else {
        stitching.setUseInputCalibration(true);
        stitching.setCameraModel(CameraModel::PERSPECTIVE);
        stitching.setMaxPanoramaSize(2000, 2000);
    }
}

TEST(DeviceStitching, TheDeviceStitchesAsTheHostDoes) {
    setenv("ZELVIO_TELEMETRY", "0", 0);
    setenv("ZELVIO_DISABLE_STARTUP_NOTIFICATIONS", "1", 0);
    struct Case {
        const char* why;
        Stitching::Mode mode;
    };
    const Case cases[] = {
        {"planar projection of both cameras onto the wall", Stitching::Mode::PLANAR},
        {"a panorama from the cameras' calibration", Stitching::Mode::PANORAMA},
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(c.why);
        test::EmulatorOptions options;
        options.description = {{"platform", "QEL4"}};
        test::Emulator emulator(options);
        auto device = std::make_shared<Device>(emulator.deviceInfo());
        Pipeline pipeline(device);
        auto left = pipeline.create<node::Camera>()->build(CameraBoardSocket::CAM_B);
        auto right = pipeline.create<node::Camera>()->build(CameraBoardSocket::CAM_C);
        auto* leftOut = left->requestOutput({640, 400}, ImgFrame::Type::BGR888i, ImgResizeMode::CROP, 5.0f);
        auto* rightOut = right->requestOutput({640, 400}, ImgFrame::Type::BGR888i, ImgResizeMode::CROP, 5.0f);
        std::map<bool, std::shared_ptr<MessageQueue>> panoramas;
        for(const bool onHost : {false, true}) {
            auto stitching = pipeline.create<Stitching>();
            stitching->setRunOnHost(onHost);
            stitching->build({leftOut, rightOut});
            configure(*stitching, c.mode);
            panoramas[onHost] = stitching->out.createOutputQueue(16, false);
        }
        pipeline.start();
        bool timedOut = false;
        const auto fromDevice = panoramas[false]->get<ImgFrame>(2 * test::patience(), timedOut);
        ASSERT_TRUE(fromDevice) << "the device sent no panorama\n" << emulator.log();
        std::shared_ptr<ImgFrame> fromHost;
        while(auto next = panoramas[true]->get<ImgFrame>(2 * test::patience(), timedOut)) {
            if(next->getSequenceNum() >= fromDevice->getSequenceNum()) {
                fromHost = next;
                break;
            }
        }
        pipeline.stop();
        ASSERT_TRUE(fromHost) << "the host sent no panorama of capture " << fromDevice->getSequenceNum();
        ASSERT_EQ(fromHost->getSequenceNum(), fromDevice->getSequenceNum()) << "the host skipped the device's capture";
        EXPECT_EQ(fromDevice->getType(), ImgFrame::Type::BGR888i);
        EXPECT_EQ(fromDevice->getWidth(), fromHost->getWidth());
        EXPECT_EQ(fromDevice->getHeight(), fromHost->getHeight());
        const auto a = fromDevice->getData(), b = fromHost->getData();
        ASSERT_EQ(a.size(), b.size());
        EXPECT_TRUE(std::equal(a.begin(), a.end(), b.begin())) << "the device's panorama differs from the host's";
        EXPECT_EQ(fromDevice->transformation.getIntrinsicMatrix(), fromHost->transformation.getIntrinsicMatrix());

        // Not a blank picture: the wall's texture varies from cell to cell.
        cv::Scalar mean, spread;
        cv::meanStdDev(fromDevice->getCvFrame(), mean, spread);
        EXPECT_GT(spread[0], 10.0) << "the panorama shows the scene's texture";
        if(c.mode == Stitching::Mode::PLANAR) {
            EXPECT_LE(fromDevice->getWidth(), 320u);
            EXPECT_LE(fromDevice->getHeight(), 240u);
        } else {
            EXPECT_GE(fromDevice->getWidth(), 640u) << "the two views side by side";
        }
    }
}

}  // namespace
}  // namespace zel
