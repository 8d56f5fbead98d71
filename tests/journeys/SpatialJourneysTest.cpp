// A detection network on the colour camera and stereo depth aligned to the network's frames, into a
// SpatialLocationCalculator on the device or on the host. Depth comes twice as often as detections,
// or half as often, so one of the calculator's inputs always holds messages of other moments than
// the other's: every result must still be the detections measured on the depth of their own
// capture. The oracles are the capture grid the cameras share (frame n at n / fps of the scene's
// clock: the detections' and the depth's device stamps within a millisecond) and the card's distance
// in the scene (1 m) for a box the frame shows whole.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "nnarchive/ArchiveFixtures.hpp"
#include "scene/Scene.hpp"
#include "support/Emulator.hpp"
#include "support/QuietDevice.hpp"
#include "support/SyntheticBlob.hpp"
#include "support/ExpectMessage.hpp"
#include "support/Wait.hpp"
#include "zelvio/device/Device.hpp"
#include "zelvio/pipeline/Pipeline.hpp"
#include "zelvio/pipeline/datatype/ImgDetections.hpp"
#include "zelvio/pipeline/datatype/SpatialImgDetections.hpp"
#include "zelvio/pipeline/datatype/SpatialLocationCalculatorData.hpp"
#include "zelvio/pipeline/node/Camera.hpp"
#include "zelvio/pipeline/node/DetectionNetwork.hpp"
#include "zelvio/pipeline/node/SpatialLocationCalculator.hpp"
#include "zelvio/pipeline/node/StereoDepth.hpp"

namespace zel {
namespace {

using namespace std::chrono;

constexpr std::uint32_t NetWidth = 320, NetHeight = 240;

struct Placement {
    const char* why;
    bool onHost;
    float detectionFps;
    float depthFps;
};

std::ostream& operator<<(std::ostream& out, const Placement& p) {
    return out << p.why;
}

class SpatialJourneys : public ::testing::TestWithParam<Placement> {
   protected:
    void SetUp() override {
        test::quietDevice();
        test::SyntheticBlob detector;
        detector.inputs = {{"image", {1, 3, NetHeight, NetWidth}, TensorInfo::DataType::U8F}};
        detector.outputs = {{"detection_out", {1, 1, 10, 7}}};
        detector.body = {7, 8, 9};
        blob = detector.build();
        const nlohmann::json models = nlohmann::json::array(
            {{{"sha256", test::sha256Hex(blob)},
              {"outputs", {{{"name", "detection_out"}, {"dims", {1, 1, 10, 7}}, {"dataType", "FP16"}, {"content", "cardBox"}, {"label", 2}}}}}});
        test::EmulatorOptions options;
        options.description = {{"nnModels", models}};
        emulator = std::make_unique<test::Emulator>(options);
        device = std::make_shared<Device>(emulator->deviceInfo());
    }
    void TearDown() override {
        device.reset();
        emulator.reset();
    }
    NNArchive archive() {
        return NNArchive(test::ssdDetectorArchive(dir.path(), blob, NetWidth, NetHeight, "CROP"));
    }

    test::TempDir dir;
    std::vector<std::uint8_t> blob;
    std::unique_ptr<test::Emulator> emulator;
    std::shared_ptr<Device> device;
};

TEST_P(SpatialJourneys, DetectionsMeasuredOnTheDepthOfTheirCapture) {
    const bool onHost = GetParam().onHost;
    const float DetectionFps = GetParam().detectionFps;
    const float DepthFps = GetParam().depthFps;
    Pipeline pipeline(device);
    auto colour = pipeline.create<node::Camera>()->build(CameraBoardSocket::CAM_A);
    auto detector = pipeline.create<node::DetectionNetwork>(device);
    detector->build(*colour->requestOutput({NetWidth, NetHeight}, ImgFrame::Type::RGB888p, ImgResizeMode::CROP, DetectionFps), archive());

    auto left = pipeline.create<node::Camera>()->build(CameraBoardSocket::CAM_B);
    auto right = pipeline.create<node::Camera>()->build(CameraBoardSocket::CAM_C);
    auto stereo = pipeline.create<node::StereoDepth>();
    left->requestOutput({640, 400}, ImgFrame::Type::GRAY8, ImgResizeMode::CROP, DepthFps)->link(stereo->left);
    right->requestOutput({640, 400}, ImgFrame::Type::GRAY8, ImgResizeMode::CROP, DepthFps)->link(stereo->right);
    detector->passthrough.link(stereo->inputAlignTo);

    auto spatial = pipeline.create<node::SpatialLocationCalculator>();
    spatial->setRunOnHost(onHost);
    stereo->depth.link(spatial->inputDepth);
    detector->out.link(spatial->inputDetections);
    auto spatials = spatial->outputDetections.createOutputQueue(16, true);
    auto regions = spatial->out.createOutputQueue(16, true);
    auto depths = spatial->passthroughDepth.createOutputQueue(16, true);
    pipeline.start();

    constexpr int Results = 12;
    int measured = 0;
    std::int64_t previous = -1;
    for(int i = 0; i < Results; ++i) {
        SCOPED_TRACE("result " + std::to_string(i));
        // One result is the three messages of one iteration, in the order the node sends them.
        const auto list = test::expectMessage<SpatialImgDetections>(*spatials, "spatial detections");
        const auto data = test::expectMessage<SpatialLocationCalculatorData>(*regions, "region data");
        const auto depth = test::expectMessage<ImgFrame>(*depths, "passthrough depth");
        const auto apart = duration_cast<microseconds>(list->getTimestampDevice() - depth->getTimestampDevice());
        ASSERT_LT(std::abs(apart.count()), 1000) << "microseconds between the detections' capture and the depth's";
        EXPECT_EQ(data->getSequenceNum(), depth->getSequenceNum());
        EXPECT_NEAR(emulator::Scene::frameTime(list->getSequenceNum(), DetectionFps), emulator::Scene::frameTime(depth->getSequenceNum(), DepthFps), 1e-6)
            << "detections " << list->getSequenceNum() << ", depth " << depth->getSequenceNum();
        EXPECT_GT(list->getSequenceNum(), previous) << "detections measured twice";
        previous = list->getSequenceNum();
        EXPECT_EQ(depth->getType(), ImgFrame::Type::RAW16);
        if(list->detections.empty()) continue;
        const auto& card = list->detections.front();
        const auto box = card.getOuterBoundingBox();
        if(box[0] <= 0.02 || box[2] >= 0.98) continue;  // the card cut by the frame's edge
        EXPECT_NEAR(card.spatialCoordinates.z, emulator::Scene::CardDepth * 1000.0, 40.0) << "millimetres";
        ++measured;
    }
    pipeline.stop();
    EXPECT_GT(measured, 0) << "no spatial detection of the whole card";
}

const Placement Placements[] = {
    {"on the device, depth at 20 fps and detections at 10", false, 10.0f, 20.0f},
    {"on the host, depth at 20 fps and detections at 10", true, 10.0f, 20.0f},
    {"on the device, depth at 5 fps and detections at 10", false, 10.0f, 5.0f},
    {"on the host, depth at 5 fps and detections at 10", true, 10.0f, 5.0f},
};

std::string placementName(const ::testing::TestParamInfo<Placement>& info) {
    const char* names[] = {"OnDeviceDepthFaster", "OnHostDepthFaster", "OnDeviceDepthSlower", "OnHostDepthSlower"};
    return names[info.index];
}

INSTANTIATE_TEST_SUITE_P(Placements, SpatialJourneys, ::testing::ValuesIn(Placements), placementName);

}  // namespace
}  // namespace zel
