// RGBD on the host from the emulated device's colour camera and its stereo depth aligned to that
// camera, at sizes other than the default and on one or several threads. Every point of the cloud
// must be numpy's back-projection (python3-numpy) of the depth the node paired it with, through the
// colour camera's intrinsics read from the device's calibration at the output's size (not the
// frames' own transformation), in metres; its colour the colour frame's pixel as OpenCV converts it;
// and the cloud's centre must lie on the scene's card, 1 m away. Also the node linked by hand to
// depth the stereo node aligned itself, and to depth it did not align.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "betautil/NumpyOracle.hpp"
#include "scene/Scene.hpp"
#include "support/EmulatedCamera.hpp"
#include "support/EmulatedDeviceTest.hpp"
#include "support/Emulator.hpp"
#include "support/ExpectMessage.hpp"
#include "support/NodeWords.hpp"
#include "support/Wait.hpp"
#include "zelvio/device/Device.hpp"
#include "zelvio/pipeline/Pipeline.hpp"
#include "zelvio/pipeline/datatype/PointCloudData.hpp"
#include "zelvio/pipeline/datatype/RGBDData.hpp"
#include "zelvio/pipeline/node/Camera.hpp"
#include "zelvio/pipeline/node/RGBD.hpp"
#include "zelvio/pipeline/node/StereoDepth.hpp"
#include "zelvio/pipeline/node/ToF.hpp"

namespace zel {
namespace {


struct Setting {
    const char* why;
    int width;
    int height;
    int threads;  // 0: useCPU()
};

std::ostream& operator<<(std::ostream& out, const Setting& s) {
    return out << s.why;
}

class RgbdJourneys : public test::OnEmulatedDevice<::testing::TestWithParam<Setting>> {};

// numpy's back-projection of `depth` (millimetres) through `k`, against the cloud's points: the
// largest distance between the two, in metres, and the number of points with no depth that are not
// at the origin.
std::vector<double> compareWithNumpy(const ImgFrame& depth, const std::vector<Point3fRGBA>& points, const std::vector<std::vector<float>>& k) {
    const auto w = depth.getWidth(), h = depth.getHeight();
    std::vector<std::uint8_t> input(static_cast<std::size_t>(w) * h * 2 + points.size() * 12);
    for(std::uint32_t row = 0; row < h; ++row) std::memcpy(input.data() + static_cast<std::size_t>(row) * w * 2, depth.getData().data() + static_cast<std::size_t>(row) * depth.getStride(), w * 2);
    auto* xyz = input.data() + static_cast<std::size_t>(w) * h * 2;
    for(std::size_t i = 0; i < points.size(); ++i) {
        const float p[3] = {points[i].x, points[i].y, points[i].z};
        std::memcpy(xyz + i * 12, p, 12);
    }
    std::ostringstream script;
    script.precision(12);
    script << "import sys\nimport numpy as np\nW, H = " << w << ", " << h << "\nfx, fy, cx, cy = " << k[0][0] << ", " << k[1][1] << ", " << k[0][2] << ", "
           << k[1][2] << R"(
raw = open(sys.argv[1], 'rb').read()
d = np.frombuffer(raw, dtype='<u2', count=W * H).reshape(H, W).astype(np.float64) / 1000.0
got = np.frombuffer(raw, dtype='<f4', offset=W * H * 2).reshape(H, W, 3).astype(np.float64)
u, v = np.meshgrid(np.arange(W), np.arange(H))
want = np.dstack(((u - cx) / fx * d, (v - cy) / fy * d, d))
print(np.abs(got - want).max(), int(np.count_nonzero(np.abs(got[d == 0]).sum(axis=1))))
)";
    std::istringstream answer(test::runPython(script.str(), input));
    double worst = 0.0, strays = 0.0;
    answer >> worst >> strays;
    return {worst, strays};
}

// The pair `cloud` was made of: pairs come in order, so those before it are passed over.
std::shared_ptr<RGBDData> pairOf(const PointCloudData& cloud, MessageQueue& pairs) {
    std::shared_ptr<RGBDData> pair;
    do {
        pair = test::expectMessage<RGBDData>(pairs, "RGBD pair");
    } while(pair->getSequenceNum() < cloud.getSequenceNum());
    return pair;
}

// A cloud against the pair it was made of, both at width x height in the colour camera's view:
// numpy's back-projection of the pair's depth through `k`, every point the colour of its pixel, and
// the centre on the card where the card fills it.
void expectCloudOfPair(const PointCloudData& cloud, const RGBDData& pair, const std::vector<std::vector<float>>& k, int width, int height) {
    const auto depth = std::get<std::shared_ptr<ImgFrame>>(*pair.getDepthFrame());
    const auto image = std::get<std::shared_ptr<ImgFrame>>(*pair.getRGBFrame());
    ASSERT_EQ(depth->getWidth(), static_cast<unsigned>(width));
    ASSERT_EQ(depth->getHeight(), static_cast<unsigned>(height));
    ASSERT_EQ(image->getWidth(), static_cast<unsigned>(width));
    ASSERT_EQ(image->getHeight(), static_cast<unsigned>(height));
    ASSERT_EQ(depth->getType(), ImgFrame::Type::RAW16);
    ASSERT_EQ(cloud.getWidth(), static_cast<unsigned>(width));
    ASSERT_EQ(cloud.getHeight(), static_cast<unsigned>(height));
    ASSERT_TRUE(cloud.isColor());
    const auto points = cloud.getPointsRGB();
    ASSERT_EQ(points.size(), static_cast<std::size_t>(width) * height);

    const auto verdict = compareWithNumpy(*depth, points, k);
    EXPECT_LT(verdict[0], 1e-4) << "metres between the cloud and numpy's back-projection";
    EXPECT_EQ(verdict[1], 0.0) << "points without depth away from the origin";

    const cv::Mat bgr = image->getCvFrame();
    int off = 0;
    for(int v = 0; v < height; ++v) {
        for(int u = 0; u < width; ++u) {
            const auto& p = points[static_cast<std::size_t>(v) * width + u];
            const auto& c = bgr.at<cv::Vec3b>(v, u);
            if(std::abs(p.b - c[0]) > 2 || std::abs(p.g - c[1]) > 2 || std::abs(p.r - c[2]) > 2) ++off;
        }
    }
    EXPECT_EQ(off, 0) << "points whose colour is not their pixel's";

    // The card fills the middle of the view at some moment; where it does, the centre is 1 m away.
    const auto& centre = points[static_cast<std::size_t>(height / 2) * width + width / 2];
    if(centre.z > 0.0f && centre.z < 2.0f) {
        EXPECT_NEAR(centre.z, emulator::Scene::CardDepth, 0.05) << "metres to the card";
    }
}

TEST_P(RgbdJourneys, CloudIsTheBackProjectionOfItsDepthWithTheColoursOfItsFrame) {
    const auto& setting = GetParam();
    const auto calibration = device->readCalibration();
    Pipeline pipeline(device);
    auto colour = pipeline.create<node::Camera>()->build(CameraBoardSocket::CAM_A);
    auto stereo = pipeline.create<node::StereoDepth>()->build(true, node::StereoDepth::PresetMode::DEFAULT, {640, 400}, 10.0f);
    auto rgbd = pipeline.create<node::RGBD>()->build(colour, stereo, {setting.width, setting.height}, 10.0f);
    rgbd->setDepthUnit(LengthUnit::MILLIMETER);
    if(setting.threads == 0) {
        rgbd->useCPU();
    } else {
        rgbd->useCPUMT(static_cast<std::uint32_t>(setting.threads));
    }
    auto clouds = rgbd->pcl.createOutputQueue(4, false);
    auto pairs = rgbd->rgbd.createOutputQueue(4, false);
    pipeline.start();

    const auto k = calibration.getCameraIntrinsics(CameraBoardSocket::CAM_A, setting.width, setting.height);
    for(int round = 0; round < 2; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const auto cloud = test::expectMessage<PointCloudData>(*clouds, "point cloud");
        const auto pair = pairOf(*cloud, *pairs);
        ASSERT_EQ(pair->getSequenceNum(), cloud->getSequenceNum()) << "the cloud's own pair never came";
        expectCloudOfPair(*cloud, *pair, k, setting.width, setting.height);
    }
    pipeline.stop();
}

// A device of a ToF sensor and a colour camera: the ToF depth, re-projected into the colour view by
// the ImageAlign the node places on the host, is back-projected the same way; whether the user
// builds the ToF group and the camera, or the node makes them itself (build(true)).
TEST(RgbdJourneysToF, CloudOfToFDepthInTheColourView) {
    test::quietDevice();
    test::EmulatorOptions options;
    options.description = {{"cameras",
                            {test::describeCamera({CameraBoardSocket::CAM_A, "tof", CameraSensorType::TOF, 640, 480, 30.0f, "ZT-1"}),
                             test::describeCamera({CameraBoardSocket::CAM_C, "color", CameraSensorType::COLOR, 1280, 800, 30.0f, "ZS-C8"})}}};
    test::Emulator emulator(options);
    for(const bool autocreate : {false, true}) {
        SCOPED_TRACE(autocreate ? "made by the node" : "built by the user");
        // A pipeline's stop closes its device: each pipeline opens it anew.
        ASSERT_TRUE(emulator.waitListening()) << emulator.log();
        auto device = std::make_shared<Device>(emulator.deviceInfo());
        const auto calibration = device->readCalibration();
        constexpr int W = 640, H = 400;
        Pipeline pipeline(device);
        auto rgbd = pipeline.create<node::RGBD>();
        if(autocreate) {
            rgbd->build(true, node::StereoDepth::PresetMode::DEFAULT, {W, H}, 10.0f);
        } else {
            auto colour = pipeline.create<node::Camera>()->build(CameraBoardSocket::CAM_C);
            auto tof = pipeline.create<node::ToF>(device)->build(CameraBoardSocket::CAM_A, ToFConfig::Profile::PROFILE_1, 10.0f);
            rgbd->build(colour, tof, {W, H}, 10.0f);
        }
        rgbd->setDepthUnit(LengthUnit::MILLIMETER);
        rgbd->useCPUMT(2);
        auto clouds = rgbd->pcl.createOutputQueue(4, false);
        auto pairs = rgbd->rgbd.createOutputQueue(4, false);
        pipeline.start();

        const auto k = calibration.getCameraIntrinsics(CameraBoardSocket::CAM_C, W, H);
        for(int round = 0; round < 2; ++round) {
            SCOPED_TRACE("round " + std::to_string(round));
            const auto cloud = test::expectMessage<PointCloudData>(*clouds, "point cloud");
            const auto pair = pairOf(*cloud, *pairs);
            ASSERT_EQ(pair->getSequenceNum(), cloud->getSequenceNum()) << "the cloud's own pair never came";
            const auto depth = std::get<std::shared_ptr<ImgFrame>>(*pair->getDepthFrame());
            ASSERT_EQ(depth->getType(), ImgFrame::Type::RAW16);
            ASSERT_EQ(depth->getWidth(), static_cast<unsigned>(W));
            ASSERT_EQ(depth->getHeight(), static_cast<unsigned>(H));
            const auto points = cloud->getPointsRGB();
            ASSERT_EQ(points.size(), static_cast<std::size_t>(W) * H);
            const auto verdict = compareWithNumpy(*depth, points, k);
            EXPECT_LT(verdict[0], 1e-4) << "metres between the cloud and numpy's back-projection";
            EXPECT_EQ(verdict[1], 0.0) << "points without depth away from the origin";
            // The ToF sees the card or the wall ahead: the middle of the colour view has depth there.
            int near = 0, seen = 0;
            for(int v = H / 4; v < H * 3 / 4; ++v) {
                for(int u = W / 4; u < W * 3 / 4; ++u) {
                    const float z = points[static_cast<std::size_t>(v) * W + u].z;
                    if(z <= 0.0f) continue;
                    ++seen;
                    near += std::abs(z - emulator::Scene::CardDepth) < 0.05 || std::abs(z - 3.0) < 0.15;
                }
            }
            EXPECT_GT(seen, W * H / 8) << "points with depth in the middle of the view";
            EXPECT_GT(near, seen * 9 / 10) << "points on the card or the wall, of " << seen;
        }
        pipeline.stop();
    }
}

const Setting Settings[] = {
    {"640 x 360 on one thread", 640, 360, 0},
    {"384 x 216 on three threads", 384, 216, 3},
    {"800 x 450 on two threads", 800, 450, 2},
};

std::string settingName(const ::testing::TestParamInfo<Setting>& info) {
    const char* names[] = {"Size640x360OneThread", "Size384x216ThreeThreads", "Size800x450TwoThreads"};
    return names[info.index];
}

INSTANTIATE_TEST_SUITE_P(Sizes, RgbdJourneys, ::testing::ValuesIn(Settings), settingName);

// The node built without a camera or depth source, its inputs linked by the application: colour of
// its own size and type, and the stereo node's depth aligned by the stereo node itself to the
// colour camera's socket at that size, which gives the colour view (the colour output is the whole
// sensor scaled). The cloud is numpy's back-projection as above. Depth the application left in the
// stereo view, or aligned to another camera, is refused in the node's own words on the first pair,
// also when the stereo node scaled it to the colour's size, and the node's failure stops the
// pipeline.
struct ByHand {
    const char* why;
    int width, height;  // the colour output
    ImgFrame::Type colourType;
    std::optional<CameraBoardSocket> alignTo;  // the camera the stereo node aligns depth to
    bool atColourSize;  // the stereo node's output size is the colour's
    const char* refusal;  // nullptr: a cloud is made
};

std::ostream& operator<<(std::ostream& out, const ByHand& b) {
    return out << b.why;
}

class RgbdByHandJourneys : public test::OnEmulatedDevice<::testing::TestWithParam<ByHand>> {};

TEST_P(RgbdByHandJourneys, LinkedByTheApplication) {
    const auto& c = GetParam();
    const auto calibration = device->readCalibration();
    Pipeline pipeline(device);
    auto colour = pipeline.create<node::Camera>()->build(CameraBoardSocket::CAM_A);
    auto stereo = pipeline.create<node::StereoDepth>()->build(true, node::StereoDepth::PresetMode::DEFAULT, {640, 400}, 10.0f);
    if(c.alignTo) stereo->setDepthAlign(*c.alignTo);
    if(c.atColourSize) stereo->setOutputSize(c.width, c.height);
    auto rgbd = pipeline.create<node::RGBD>()->build();
    rgbd->setDepthUnit(LengthUnit::MILLIMETER);
    rgbd->useCPUMT(2);
    colour->requestOutput({c.width, c.height}, c.colourType, ImgResizeMode::CROP, 10.0f)->link(rgbd->inColor);
    stereo->depth.link(rgbd->inDepth);
    test::NodeWords words(*device, *rgbd, "RGBD");
    auto clouds = rgbd->pcl.createOutputQueue(4, false);
    auto pairs = rgbd->rgbd.createOutputQueue(4, false);
    pipeline.start();

    if(c.refusal != nullptr) {
        // The first pair is refused in the node's words, and the node's failure stops the pipeline.
        EXPECT_TRUE(words.said(c.refusal)) << words.all();
        EXPECT_TRUE(test::waitUntil([&] { return !pipeline.isRunning(); }, 2 * test::patience())) << "the pipeline runs on without its RGBD node";
        pipeline.stop();
        return;
    }
    const auto k = calibration.getCameraIntrinsics(CameraBoardSocket::CAM_A, c.width, c.height);
    for(int round = 0; round < 2; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const auto cloud = test::expectMessage<PointCloudData>(*clouds, "point cloud");
        const auto pair = pairOf(*cloud, *pairs);
        ASSERT_EQ(pair->getSequenceNum(), cloud->getSequenceNum()) << "the cloud's own pair never came";
        expectCloudOfPair(*cloud, *pair, k, c.width, c.height);
    }
    pipeline.stop();
}

const ByHand ByHandCases[] = {
    {"NV12 colour at 640 x 360, the stereo node aligning to its socket", 640, 360, ImgFrame::Type::NV12, CameraBoardSocket::CAM_A, true, nullptr},
    {"BGR colour at 480 x 270, the stereo node aligning to its socket", 480, 270, ImgFrame::Type::BGR888i, CameraBoardSocket::CAM_A, true, nullptr},
    {"depth left in the stereo view, of another size", 640, 360, ImgFrame::Type::RGB888i, std::nullopt, false, "Color and depth frame sizes do not match"},
    // The sizes agree, the views do not: a cloud of these pairs would put every colour on the
    // surface another camera saw there.
    {"depth left in the stereo view, scaled to the colour's size", 640, 360, ImgFrame::Type::RGB888i, std::nullopt, true, "Depth is not aligned to color"},
    {"depth aligned to the right camera at the colour's size", 640, 360, ImgFrame::Type::NV12, CameraBoardSocket::CAM_C, true, "Depth is not aligned to color"},
};

std::string byHandName(const ::testing::TestParamInfo<ByHand>& info) {
    const char* names[] = {"Nv12AlignedByStereo", "BgrSmallerAlignedByStereo", "StereoViewRefused", "StereoViewAtColourSizeRefused", "AlignedToRightCameraRefused"};
    return names[info.index];
}

INSTANTIATE_TEST_SUITE_P(ByHand, RgbdByHandJourneys, ::testing::ValuesIn(ByHandCases), byHandName);

}  // namespace
}  // namespace zel
