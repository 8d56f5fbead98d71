// The SpatialLocationCalculator node on the emulated device and on the host: region statistics of
// the depth frames sent to it against numpy (python3-numpy), its outputs and their metadata, frames
// it must skip and configurations it must refuse; and regions of the emulated device's own stereo
// depth against the planes of its scene (a card 1 m and a wall 3 m away).
#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <random>
#include <set>

#include "spatial/SpatialOracle.hpp"
#include "scene/Scene.hpp"
#include "support/Emulator.hpp"
#include "zelvio/device/Device.hpp"
#include "zelvio/pipeline/InputQueue.hpp"
#include "zelvio/pipeline/Pipeline.hpp"
#include "zelvio/pipeline/datatype/ImgDetections.hpp"
#include "zelvio/pipeline/datatype/ImgFrame.hpp"
#include "zelvio/pipeline/datatype/SpatialImgDetections.hpp"
#include "zelvio/pipeline/datatype/SpatialLocationCalculatorData.hpp"
#include "zelvio/pipeline/node/Camera.hpp"
#include "zelvio/pipeline/node/SpatialLocationCalculator.hpp"
#include "zelvio/pipeline/node/StereoDepth.hpp"

namespace {

using Algorithm = zel::SpatialLocationCalculatorAlgorithm;
using zel::test::fromBits;

constexpr int Width = 320;
constexpr int Height = 200;

template <typename T>
std::shared_ptr<T> next(const std::shared_ptr<zel::MessageQueue>& queue) {
    bool timedOut = false;
    auto message = queue->get<T>(zel::test::patience(), timedOut);
    if(!message) throw std::runtime_error(timedOut ? "nothing arrived before the deadline" : "a message of another type arrived");
    return message;
}

std::vector<std::uint16_t> noisyDepth(unsigned seed) {
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> value(0, 5000);
    std::vector<std::uint16_t> depth(Width * Height);
    for(auto& d : depth) d = static_cast<std::uint16_t>(value(random) / 3 * 3);
    return depth;
}

std::shared_ptr<zel::ImgFrame> frame(const std::vector<std::uint16_t>& depth, std::int64_t sequence, zel::ImgFrame::Type type = zel::ImgFrame::Type::RAW16) {
    auto f = std::make_shared<zel::ImgFrame>();
    f->setType(type).setSize(Width, Height).setStride(Width * 2);
    std::vector<std::uint8_t> bytes(depth.size() * 2);
    std::memcpy(bytes.data(), depth.data(), bytes.size());
    f->setData(std::move(bytes));
    f->setSequenceNum(sequence);
    zel::ImgTransformation t;
    t.setSourceSize(Width, Height).setSize(Width, Height);
    t.setIntrinsicMatrix({{{400.0f, 0.0f, Width / 2.0f}, {0.0f, 400.0f, Height / 2.0f}, {0.0f, 0.0f, 1.0f}}});
    f->transformation = t;
    return f;
}

zel::SpatialLocationCalculatorConfigData roiEntry(zel::Rect roi, Algorithm algorithm, std::int32_t step, std::uint32_t lower = 100) {
    zel::SpatialLocationCalculatorConfigData entry;
    entry.roi = roi;
    entry.calculationAlgorithm = algorithm;
    entry.stepSize = step;
    entry.depthThresholds.lowerThreshold = lower;
    return entry;
}

void expectRegions(const zel::SpatialLocationCalculatorData& data, const std::vector<std::uint32_t>& words) {
    ASSERT_EQ(data.spatialLocations.size() * 7, words.size());
    for(std::size_t i = 0; i < data.spatialLocations.size(); ++i) {
        SCOPED_TRACE("region " + std::to_string(i));
        const auto& r = data.spatialLocations[i];
        const auto* w = &words[i * 7];
        EXPECT_EQ(r.depthAverage, fromBits(w[0]));
        EXPECT_EQ(static_cast<float>(r.depthMin), fromBits(w[1]));
        EXPECT_EQ(static_cast<float>(r.depthMax), fromBits(w[2]));
        EXPECT_EQ(static_cast<float>(r.depthAveragePixelCount), fromBits(w[3]));
        EXPECT_FLOAT_EQ(r.spatialCoordinates.x, fromBits(w[4]));
        EXPECT_FLOAT_EQ(r.spatialCoordinates.y, fromBits(w[5]));
        EXPECT_EQ(r.spatialCoordinates.z, fromBits(w[6]));
    }
}

class SpatialNode : public ::testing::TestWithParam<bool> {};

TEST_P(SpatialNode, RegionsOfEveryDepthFrame) {
    const bool onHost = GetParam();
    std::unique_ptr<zel::test::Emulator> emulator;
    std::shared_ptr<zel::Pipeline> pipeline;
    if(onHost) {
        pipeline = std::make_shared<zel::Pipeline>(false);
    } else {
        emulator = std::make_unique<zel::test::Emulator>();
        pipeline = std::make_shared<zel::Pipeline>(std::make_shared<zel::Device>(emulator->deviceInfo()));
    }
    auto calculator = pipeline->create<zel::node::SpatialLocationCalculator>();
    calculator->setRunOnHost(onHost);
    const std::vector<zel::SpatialLocationCalculatorConfigData> initial = {
        roiEntry({0.25f, 0.25f, 0.5f, 0.5f}, Algorithm::MEDIAN, -1),
        roiEntry({10, 20, 100, 50}, Algorithm::MODE, 3),
        roiEntry({-10, 130, 60, 60}, Algorithm::AVERAGE, 1, 1000),
        roiEntry({300, 0, 40, 10}, Algorithm::AVERAGE, 1),  // beyond the right edge: a default record
    };
    calculator->initialConfig->setROIs(initial);
    auto depthIn = calculator->inputDepth.createInputQueue();
    auto configIn = calculator->inputConfig.createInputQueue();
    auto out = calculator->out.createOutputQueue(16, false);
    auto detectionsOut = calculator->outputDetections.createOutputQueue(16, false);
    auto passthrough = calculator->passthroughDepth.createOutputQueue(16, false);
    pipeline->start();

    const auto depth = noisyDepth(5);
    const auto expected = zel::test::numpyRegions(depth, Width, Height, initial);
    ASSERT_EQ(expected.size(), initial.size() * 7);

    depthIn->send(frame(depth, 1));
    auto data = next<zel::SpatialLocationCalculatorData>(out);
    EXPECT_EQ(data->getSequenceNum(), 1);
    expectRegions(*data, expected);
    EXPECT_EQ(next<zel::ImgFrame>(passthrough)->getSequenceNum(), 1);
    EXPECT_TRUE(next<zel::SpatialImgDetections>(detectionsOut)->detections.empty()) << "no detections connected";

    // A frame that is not RAW16 is skipped; a configuration with a step of 0 is refused and the regions
    // in force stay. The loop takes a configuration before its depth read, so two frames after it the
    // refusal has certainly happened.
    depthIn->send(frame(depth, 2, zel::ImgFrame::Type::RAW8));
    auto broken = std::make_shared<zel::SpatialLocationCalculatorConfig>();
    broken->config = {roiEntry({0, 0, 10, 10}, Algorithm::AVERAGE, 0)};
    configIn->send(broken);
    depthIn->send(frame(depth, 3));
    depthIn->send(frame(depth, 4));
    for(const std::int64_t sequence : {3, 4}) {
        data = next<zel::SpatialLocationCalculatorData>(out);
        EXPECT_EQ(data->getSequenceNum(), sequence);
        expectRegions(*data, expected);
        EXPECT_EQ(next<zel::ImgFrame>(passthrough)->getSequenceNum(), sequence);
    }

    // A usable configuration applies from the iteration that takes it.
    const std::vector<zel::SpatialLocationCalculatorConfigData> replaced = {roiEntry({0.5f, 0.5f, 0.25f, 0.25f}, Algorithm::MAX, -1)};
    auto config = std::make_shared<zel::SpatialLocationCalculatorConfig>();
    config->setROIs(replaced);
    configIn->send(config);
    const auto other = noisyDepth(6);
    const auto expectedReplaced = zel::test::numpyRegions(other, Width, Height, replaced);
    std::int64_t sequence = 5;
    do {
        ASSERT_LT(sequence, 10) << "the new regions never took effect";
        depthIn->send(frame(other, sequence++));
        data = next<zel::SpatialLocationCalculatorData>(out);
    } while(data->spatialLocations.size() != replaced.size());
    expectRegions(*data, expectedReplaced);
    pipeline->stop();
}

INSTANTIATE_TEST_SUITE_P(Placement, SpatialNode, ::testing::Values(false, true), [](const ::testing::TestParamInfo<bool>& info) {
    return info.param ? "Host" : "Device";
});

// On the device and on the host the detections read the depth of their own capture (the device
// time they share): a depth input that ran ahead keeps newer frames than the detections waiting, and
// one that fell behind holds an older one; either way the older of the two heads is let go.
class SpatialNodePairing : public ::testing::TestWithParam<bool> {};

TEST_P(SpatialNodePairing, DetectionsReadTheDepthOfTheirCapture) {
    const bool onHost = GetParam();
    std::unique_ptr<zel::test::Emulator> emulator;
    std::unique_ptr<zel::Pipeline> owned;
    if(onHost) {
        owned = std::make_unique<zel::Pipeline>(false);
    } else {
        emulator = std::make_unique<zel::test::Emulator>();
        owned = std::make_unique<zel::Pipeline>(std::make_shared<zel::Device>(emulator->deviceInfo()));
    }
    auto& pipeline = *owned;
    auto calculator = pipeline.create<zel::node::SpatialLocationCalculator>();
    calculator->setRunOnHost(onHost);
    auto depthIn = calculator->inputDepth.createInputQueue();
    auto detectionsIn = calculator->inputDetections.createInputQueue();
    auto detectionsOut = calculator->outputDetections.createOutputQueue(16, false);
    auto passthrough = calculator->passthroughDepth.createOutputQueue(16, false);
    pipeline.start();

    const auto at = [](int ms) { return zel::Buffer::SteadyTimePoint(std::chrono::milliseconds(ms)); };
    const auto flat = [&](std::uint16_t mm, std::int64_t sequence, int ms) {
        auto f = frame(std::vector<std::uint16_t>(Width * Height, mm), sequence);
        f->setTimestampDevice(at(ms));
        return f;
    };
    const auto boxAt = [&](std::int64_t sequence, int ms) {
        auto message = std::make_shared<zel::ImgDetections>();
        message->detections.push_back(zel::ImgDetection(zel::RotatedRect(zel::Point2f(0.5f, 0.5f, true), zel::Size2f(0.2f, 0.2f, true), 0.0f), 0.9f, 1));
        message->setSequenceNum(sequence);
        message->setTimestampDevice(at(ms));
        message->transformation = flat(0, 0, 0)->transformation;
        return message;
    };
    // Depth ran ahead: the frames of 1000 and 1100 ms wait when the detections of 1100 ms come.
    depthIn->send(flat(1000, 1, 1000));
    depthIn->send(flat(2000, 2, 1100));
    detectionsIn->send(boxAt(2, 1100));
    auto spatial = next<zel::SpatialImgDetections>(detectionsOut);
    EXPECT_EQ(spatial->getSequenceNum(), 2);
    ASSERT_EQ(spatial->detections.size(), 1u);
    EXPECT_FLOAT_EQ(spatial->detections[0].spatialCoordinates.z, 2000.0f) << "the depth of the detections' capture";
    EXPECT_EQ(next<zel::ImgFrame>(passthrough)->getSequenceNum(), 2);
    // Depth fell behind: the detections of 1900 ms find only the frame of 2000 ms, and those of
    // 2000 ms follow.
    depthIn->send(flat(3000, 4, 2000));
    detectionsIn->send(boxAt(3, 1900));
    detectionsIn->send(boxAt(4, 2000));
    spatial = next<zel::SpatialImgDetections>(detectionsOut);
    EXPECT_EQ(spatial->getSequenceNum(), 4) << "the detections of the depth's capture";
    ASSERT_EQ(spatial->detections.size(), 1u);
    EXPECT_FLOAT_EQ(spatial->detections[0].spatialCoordinates.z, 3000.0f);
    EXPECT_EQ(next<zel::ImgFrame>(passthrough)->getSequenceNum(), 4);
    // Detections the application made without a capture time read the next depth there is.
    auto unstamped = boxAt(5, 0);
    unstamped->setTimestampDevice(zel::Buffer::SteadyTimePoint());
    detectionsIn->send(unstamped);
    depthIn->send(flat(4000, 5, 3000));
    spatial = next<zel::SpatialImgDetections>(detectionsOut);
    EXPECT_EQ(spatial->getSequenceNum(), 5);
    ASSERT_EQ(spatial->detections.size(), 1u);
    EXPECT_FLOAT_EQ(spatial->detections[0].spatialCoordinates.z, 4000.0f);
    EXPECT_EQ(next<zel::ImgFrame>(passthrough)->getSequenceNum(), 5);
    pipeline.stop();
}

INSTANTIATE_TEST_SUITE_P(Placement, SpatialNodePairing, ::testing::Values(false, true), [](const ::testing::TestParamInfo<bool>& info) {
    return info.param ? "Host" : "Device";
});

// Stereo depth of the emulated device's moving scene, from the left and right cameras at 640 x 400,
// into the calculator on the device or on the host. Each region that the scene fills with one plane
// (the card or the wall, with a margin wide enough for the occlusion beside the card) must report
// that plane's distance, and its X and Y must be the region's centre seen at that distance through
// the scene's pinhole of the left camera.
class SpatialNodeOnStereo : public ::testing::TestWithParam<bool> {};

// The disparity between the raw pictures of `view` and `partner` of the point of a plane `planeDepth`
// metres from the rig that `view` sees at pixel (u, v): the cameras' turns and places as rendered.
double rawDisparity(const zel::emulator::PinholeCamera& view, const zel::emulator::PinholeCamera& partner, double u, double v, double planeDepth) {
    const cv::Vec3d ray = view.rotation * cv::Vec3d((u - view.cx) / view.fx, (v - view.cy) / view.fy, 1.0);
    const cv::Vec3d point = cv::Vec3d(view.positionX, view.positionY, 0.0) + ray * (planeDepth / ray[2]);
    const cv::Vec3d seen = partner.rotation.t() * (point - cv::Vec3d(partner.positionX, partner.positionY, 0.0));
    return u - (partner.cx + partner.fx * seen[0] / seen[2]);
}

TEST_P(SpatialNodeOnStereo, RegionsLieOnTheScenesPlanes) {
    const bool onHost = GetParam();
    constexpr int StereoWidth = 640;
    constexpr int StereoHeight = 400;
    constexpr float Fps = 10.0f;
    setenv("ZELVIO_AUTOCALIBRATION", "OFF", 1);
    zel::test::Emulator emulator;
    auto device = std::make_shared<zel::Device>(emulator.deviceInfo());
    zel::Pipeline pipeline(device);
    auto left = pipeline.create<zel::node::Camera>()->build(zel::CameraBoardSocket::CAM_B);
    auto right = pipeline.create<zel::node::Camera>()->build(zel::CameraBoardSocket::CAM_C);
    auto stereo = pipeline.create<zel::node::StereoDepth>();
    left->requestOutput({StereoWidth, StereoHeight}, zel::ImgFrame::Type::GRAY8, zel::ImgResizeMode::CROP, Fps)->link(stereo->left);
    right->requestOutput({StereoWidth, StereoHeight}, zel::ImgFrame::Type::GRAY8, zel::ImgResizeMode::CROP, Fps)->link(stereo->right);
    stereo->setDepthAlign(zel::StereoDepthConfig::AlgorithmControl::DepthAlign::RECTIFIED_LEFT);
    auto calculator = pipeline.create<zel::node::SpatialLocationCalculator>();
    calculator->setRunOnHost(onHost);
    stereo->depth.link(calculator->inputDepth);
    // Two rows of 40 x 40 regions: one through the card's height, one above it where only the wall
    // is. The left 120 columns have no partner within the matcher's search range.
    std::vector<zel::SpatialLocationCalculatorConfigData> regions;
    for(const int top : {180, 20}) {
        for(int x = 120; x + 40 <= StereoWidth - 20; x += 40) regions.push_back(roiEntry(zel::Rect(x, top, 40, 40), Algorithm::MEDIAN, -1));
    }
    calculator->initialConfig->setROIs(regions);
    auto out = calculator->out.createOutputQueue(4, false);
    auto depths = calculator->passthroughDepth.createOutputQueue(4, false);
    pipeline.start();
    const auto calibration = device->readCalibration();
    const auto view = zel::emulator::cameraFromCalibration(calibration, zel::CameraBoardSocket::CAM_B, StereoWidth, StereoHeight);
    const auto partner = zel::emulator::cameraFromCalibration(calibration, zel::CameraBoardSocket::CAM_C, StereoWidth, StereoHeight);
    const double fxB = view.fx * (partner.positionX - view.positionX) * 1000.0;
    ASSERT_GT(fxB, 0.0);

    int onCard = 0;
    int onWall = 0;
    for(int frames = 0; frames < 4; ++frames) {
        auto data = next<zel::SpatialLocationCalculatorData>(out);
        auto depth = next<zel::ImgFrame>(depths);
        while(depth->getSequenceNum() < data->getSequenceNum()) depth = next<zel::ImgFrame>(depths);
        while(data->getSequenceNum() < depth->getSequenceNum()) data = next<zel::SpatialLocationCalculatorData>(out);
        ASSERT_EQ(data->getSequenceNum(), depth->getSequenceNum());
        ASSERT_EQ(depth->getInstanceNum(), static_cast<std::uint32_t>(zel::CameraBoardSocket::CAM_B)) << "depth seen from the left camera";
        ASSERT_EQ(data->spatialLocations.size(), regions.size());
        const double t = zel::emulator::Scene::frameTime(depth->getSequenceNum(), depth->cam.fps > 0.0f ? depth->cam.fps : Fps);
        for(std::size_t i = 0; i < regions.size(); ++i) {
            const auto& roi = regions[i].roi;
            std::set<double> planes;
            const int x0 = static_cast<int>(roi.x);
            const int y0 = static_cast<int>(roi.y);
            for(int v = y0 - 4; v < y0 + static_cast<int>(roi.height) + 4; ++v) {
                // The plane seen there: the camera's small tilt changes a plane's depth along its
                // axis by far less than the gap between the card and the wall.
                for(int u = x0 - 24; u < x0 + static_cast<int>(roi.width) + 24; ++u) {
                    const double depth = zel::emulator::Scene::depthAt(view, t, u, v);
                    planes.insert(depth < (zel::emulator::Scene::CardDepth + zel::emulator::Scene::WallDepth) / 2 ? zel::emulator::Scene::CardDepth
                                                                                                            : zel::emulator::Scene::WallDepth);
                }
            }
            if(planes.size() != 1) continue;
            const bool card = *planes.begin() == zel::emulator::Scene::CardDepth;
            (card ? onCard : onWall)++;
            SCOPED_TRACE("frame " + std::to_string(depth->getSequenceNum()) + ", region " + std::to_string(i) + (card ? " on the card" : " on the wall"));
            const auto& r = data->spatialLocations[i];
            const double plane = *planes.begin() * 1000.0;
            // Compared as disparities: the scene is point-sampled, so a texture the two raw cameras
            // see shifted by 9.5 pixels (the wall) shows as shifted by 9 or 10, and the median of a
            // region is one of the two. Rectification then adds what it turns the two views by there
            // (the rectified disparity less the raw one), as a smooth sub-pixel shift, and its
            // bilinear re-sampling leaves the matcher's sub-pixel fit a tenth of a pixel or so off.
            const double raw = rawDisparity(view, partner, roi.x + roi.width / 2, roi.y + roi.height / 2, *planes.begin());
            const double turned = fxB / plane - raw;
            const double z = r.spatialCoordinates.z;
            ASSERT_GT(z, 0.0);
            const double disparity = fxB / z;
            EXPECT_GE(disparity, std::floor(raw) + turned - 0.15) << z << " mm against " << plane << " mm, raw disparity " << raw;
            EXPECT_LE(disparity, std::ceil(raw) + turned + 0.15) << z << " mm against " << plane << " mm, raw disparity " << raw;
            EXPECT_NEAR(r.spatialCoordinates.x, (roi.x + roi.width / 2 - view.cx) / view.fx * z, 1.0 + 1e-3 * z);
            EXPECT_NEAR(r.spatialCoordinates.y, (roi.y + roi.height / 2 - view.cy) / view.fy * z, 1.0 + 1e-3 * z);
            EXPECT_GT(r.depthAveragePixelCount, 40u * 40u / 4 / 2) << "at least half of the sampled pixels have a depth";
        }
    }
    pipeline.stop();
    EXPECT_GT(onCard, 0) << "no region lay wholly on the card";
    EXPECT_GE(onWall, 4 * 12) << "the upper row lies on the wall in every frame";
}

INSTANTIATE_TEST_SUITE_P(Placement, SpatialNodeOnStereo, ::testing::Values(false, true), [](const ::testing::TestParamInfo<bool>& info) {
    return info.param ? "Host" : "Device";
});

}  // namespace
