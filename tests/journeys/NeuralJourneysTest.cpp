// Networks as users wire them: a detection network fed by an ImageManip that crops and scales the
// colour camera's frames to a size and frame type of its own, a second, plain network on another
// output of the same camera, the passthroughs linked, and an ObjectTracker and a
// SpatialLocationCalculator behind the detections. The emulated network reports the card where the
// frame it ran on shows it; the oracle is the scene's geometry carried through the crop and the
// scale the test asked for (not the transformation the frames state), OpenCV's mean of the frame
// for the plain network, and the card's distance (1 m) for the spatial results.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "nnarchive/ArchiveFixtures.hpp"
#include "scene/Scene.hpp"
#include "support/QuietDevice.hpp"
#include "support/Emulator.hpp"
#include "support/SyntheticBlob.hpp"
#include "support/ExpectMessage.hpp"
#include "support/Wait.hpp"
#include "zelvio/device/Device.hpp"
#include "zelvio/pipeline/Pipeline.hpp"
#include "zelvio/pipeline/datatype/ImgDetections.hpp"
#include "zelvio/pipeline/datatype/NNData.hpp"
#include "zelvio/pipeline/datatype/SpatialImgDetections.hpp"
#include "zelvio/pipeline/datatype/Tracklets.hpp"
#include "zelvio/pipeline/node/Camera.hpp"
#include "zelvio/pipeline/node/DetectionNetwork.hpp"
#include "zelvio/pipeline/node/ImageManip.hpp"
#include "zelvio/pipeline/node/NeuralNetwork.hpp"
#include "zelvio/pipeline/node/ObjectTracker.hpp"
#include "zelvio/pipeline/node/SpatialLocationCalculator.hpp"
#include "zelvio/pipeline/node/StereoDepth.hpp"

namespace zel {
namespace {

// The colour camera's output, the crop taken of it and the network's input.
constexpr std::uint32_t CameraWidth = 640, CameraHeight = 360;
constexpr std::uint32_t CropX = 100, CropY = 20, CropWidth = 440, CropHeight = 330;
constexpr std::uint32_t NetWidth = 320, NetHeight = 240;

// The card's box in the network's input, normalised: the scene's card seen by the colour camera at
// its output's size, then the crop and the stretch to the network's size.
std::array<double, 4> cardInNetworkInput(const CalibrationHandler& calibration, std::int64_t sequenceNum, float fps) {
    const auto camera = emulator::cameraFromCalibration(calibration, CameraBoardSocket::CAM_A, CameraWidth, CameraHeight);
    const double t = emulator::Scene::frameTime(sequenceNum, fps);
    const double originX = emulator::Scene::rigX(t) + camera.positionX;
    const double z = emulator::Scene::CardDepth;
    const double cardX = emulator::Scene::cardX(t);
    const double left = camera.cx + camera.fx * (cardX - emulator::Scene::CardWidth / 2 - originX) / z;
    const double right = camera.cx + camera.fx * (cardX + emulator::Scene::CardWidth / 2 - originX) / z;
    const double top = camera.cy + camera.fy * (-emulator::Scene::CardHeight / 2 - camera.positionY) / z;
    const double bottom = camera.cy + camera.fy * (emulator::Scene::CardHeight / 2 - camera.positionY) / z;
    const auto inX = [](double x) { return std::clamp((x - CropX) / CropWidth, 0.0, 1.0); };
    const auto inY = [](double y) { return std::clamp((y - CropY) / CropHeight, 0.0, 1.0); };
    return {inX(left), inY(top), inX(right), inY(bottom)};
}

double iou(const std::array<double, 4>& a, const std::array<double, 4>& b) {
    const double w = std::max(0.0, std::min(a[2], b[2]) - std::max(a[0], b[0]));
    const double h = std::max(0.0, std::min(a[3], b[3]) - std::max(a[1], b[1]));
    const double both = w * h;
    const double either = (a[2] - a[0]) * (a[3] - a[1]) + (b[2] - b[0]) * (b[3] - b[1]) - both;
    return either > 0.0 ? both / either : 0.0;
}

std::array<double, 4> boxOf(const Rect& r) {
    return {r.x, r.y, r.x + r.width, r.y + r.height};
}

// Where the application runs the nodes that can run on either side.
struct Placement {
    const char* why;
    bool onHost;
};

std::ostream& operator<<(std::ostream& out, const Placement& p) {
    return out << p.why;
}

class NeuralJourneys : public ::testing::TestWithParam<Placement> {
   protected:
    void SetUp() override {
        test::quietDevice();
        test::SyntheticBlob detector;
        detector.inputs = {{"image", {1, 3, NetHeight, NetWidth}, TensorInfo::DataType::U8F}};
        detector.outputs = {{"detection_out", {1, 1, 10, 7}}};
        detector.body = {1, 2, 3};
        detectorBlob = detector.build();
        test::SyntheticBlob meanNet;
        meanNet.inputs = {{"image", {1, 3, 180, 320}, TensorInfo::DataType::U8F}};
        meanNet.outputs = {{"mean", {1, 4}}};
        meanNet.body = {4, 5, 6};
        meanBlob = meanNet.build();
        const nlohmann::json models = nlohmann::json::array(
            {{{"sha256", test::sha256Hex(detectorBlob)},
              {"outputs", {{{"name", "detection_out"}, {"dims", {1, 1, 10, 7}}, {"dataType", "FP16"}, {"content", "cardBox"}, {"label", 2}}}}},
             {{"sha256", test::sha256Hex(meanBlob)}, {"outputs", {{{"name", "mean"}, {"dims", {1, 4}}, {"dataType", "FP16"}, {"content", "frameMean"}}}}}});
        test::EmulatorOptions options;
        options.description = {{"nnModels", models}};
        emulator = std::make_unique<test::Emulator>(options);
        device = std::make_shared<Device>(emulator->deviceInfo());
        calibration = device->readCalibration();
    }
    void TearDown() override {
        device.reset();
        emulator.reset();
    }
    // An SSD detector archive around the detector blob, its input the network's size.
    NNArchive detectorArchive() {
        return NNArchive(test::ssdDetectorArchive(dir.path(), detectorBlob, NetWidth, NetHeight, "STRETCH"));
    }

    test::TempDir dir;
    std::vector<std::uint8_t> detectorBlob;
    std::vector<std::uint8_t> meanBlob;
    std::unique_ptr<test::Emulator> emulator;
    std::shared_ptr<Device> device;
    CalibrationHandler calibration;
};

// The whole graph at once: camera -> ImageManip (crop, stretch, RGB planar) -> DetectionNetwork ->
// ObjectTracker and SpatialLocationCalculator (depth aligned to the network's frames), and a plain
// NeuralNetwork on a second output of the same camera, every passthrough linked.
TEST_P(NeuralJourneys, ManipFedDetectorWithTrackerSpatialsAndASecondNetwork) {
    constexpr float Fps = 10.0f;
    const bool onHost = GetParam().onHost;
    Pipeline pipeline(device);
    auto camera = pipeline.create<node::Camera>()->build(CameraBoardSocket::CAM_A);
    auto manip = pipeline.create<node::ImageManip>();
    manip->setRunOnHost(onHost);
    manip->initialConfig->addCrop(CropX, CropY, CropWidth, CropHeight);
    manip->initialConfig->setOutputSize(NetWidth, NetHeight, ImageManipConfig::ResizeMode::STRETCH);
    manip->initialConfig->setFrameType(ImgFrame::Type::RGB888p);
    manip->setMaxOutputFrameSize(static_cast<std::int32_t>(NetWidth * NetHeight * 3));
    camera->requestOutput({CameraWidth, CameraHeight}, ImgFrame::Type::NV12, ImgResizeMode::CROP, Fps)->link(manip->inputImage);
    auto detector = pipeline.create<node::DetectionNetwork>(device);
    detector->build(manip->out, detectorArchive());

    auto meanNetwork = pipeline.create<node::NeuralNetwork>();
    meanNetwork->setBlob(OpenVINO::Blob(meanBlob));
    camera->requestOutput({320, 180}, ImgFrame::Type::BGR888i, ImgResizeMode::CROP, Fps)->link(meanNetwork->input);

    auto left = pipeline.create<node::Camera>()->build(CameraBoardSocket::CAM_B);
    auto right = pipeline.create<node::Camera>()->build(CameraBoardSocket::CAM_C);
    auto stereo = pipeline.create<node::StereoDepth>();
    left->requestOutput({640, 400}, ImgFrame::Type::GRAY8, ImgResizeMode::CROP, Fps)->link(stereo->left);
    right->requestOutput({640, 400}, ImgFrame::Type::GRAY8, ImgResizeMode::CROP, Fps)->link(stereo->right);
    detector->passthrough.link(stereo->inputAlignTo);
    auto spatial = pipeline.create<node::SpatialLocationCalculator>();
    spatial->setRunOnHost(onHost);
    detector->out.link(spatial->inputDetections);
    // The calculator's detections input blocks by default, so depth slower than the network (the
    // matcher at 640 x 400 under a sanitizer) would hold back every consumer of the detections, the
    // application's queue too. A live application keeps only the newest detections there.
    spatial->inputDetections.setBlocking(false);
    stereo->depth.link(spatial->inputDepth);

    auto tracker = pipeline.create<node::ObjectTracker>();
    tracker->setRunOnHost(onHost);
    tracker->setTrackerType(TrackerType::SHORT_TERM_IMAGELESS);
    detector->passthrough.link(tracker->inputTrackerFrame);
    detector->passthrough.link(tracker->inputDetectionFrame);
    detector->out.link(tracker->inputDetections);

    auto detections = detector->out.createOutputQueue(8, false);
    auto frames = detector->passthrough.createOutputQueue(8, false);
    auto means = meanNetwork->out.createOutputQueue(8, false);
    auto meanFrames = meanNetwork->passthrough.createOutputQueue(8, false);
    auto tracklets = tracker->out.createOutputQueue(8, false);
    auto spatials = spatial->outputDetections.createOutputQueue(8, false);
    pipeline.start();

    // The detector: the card where the crop and the stretch put it, on the frame it ran on.
    std::map<std::int64_t, std::shared_ptr<ImgFrame>> framesBySequence;
    int placed = 0;
    for(int i = 0; i < 20 && placed < 3; ++i) {
        const auto found = test::expectMessage<ImgDetections>(*detections, "detections");
        while(framesBySequence.count(found->getSequenceNum()) == 0) {
            const auto frame = test::expectMessage<ImgFrame>(*frames, "detector passthrough");
            ASSERT_LE(frame->getSequenceNum(), found->getSequenceNum()) << "the passthrough frame of a detection never came";
            framesBySequence[frame->getSequenceNum()] = frame;
        }
        const auto& frame = *framesBySequence[found->getSequenceNum()];
        EXPECT_EQ(frame.getWidth(), NetWidth);
        EXPECT_EQ(frame.getHeight(), NetHeight);
        EXPECT_EQ(frame.getType(), ImgFrame::Type::RGB888p);
        const auto expected = cardInNetworkInput(calibration, frame.getSequenceNum(), frame.cam.fps > 0.0f ? frame.cam.fps : Fps);
        if(expected[2] - expected[0] < 0.2) continue;  // the card mostly outside the crop
        ASSERT_EQ(found->detections.size(), 1u);
        const auto& card = found->detections.front();
        EXPECT_EQ(card.label, 2u);
        const auto outer = card.getOuterBoundingBox();
        const std::array<double, 4> box{outer[0], outer[1], outer[2], outer[3]};
        EXPECT_GT(iou(box, expected), 0.9) << "detected " << box[0] << "," << box[1] << " - " << box[2] << "," << box[3] << "; the scene: " << expected[0]
                                           << "," << expected[1] << " - " << expected[2] << "," << expected[3];
        ++placed;
    }
    EXPECT_GT(placed, 0) << "no frame showed the card within the crop";

    // The second network ran on its own output of the camera: the mean of the frame it saw.
    for(int i = 0; i < 3; ++i) {
        const auto result = test::expectMessage<NNData>(*means, "second network");
        std::shared_ptr<ImgFrame> seen;
        do {
            seen = test::expectMessage<ImgFrame>(*meanFrames, "second network passthrough");
        } while(seen->getSequenceNum() < result->getSequenceNum());
        ASSERT_EQ(seen->getSequenceNum(), result->getSequenceNum());
        EXPECT_EQ(seen->getWidth(), 320u);
        EXPECT_EQ(seen->getHeight(), 180u);
        EXPECT_EQ(seen->getType(), ImgFrame::Type::BGR888i);
        const auto values = result->getTensor<float>("mean");
        ASSERT_EQ(values.size(), 4u);
        EXPECT_NEAR(values.data()[0], cv::mean(seen->getCvFrame())[0] / 255.0, 0.01);
    }

    // The tracker follows the one card under one id from list to list, where the detector saw it;
    // the card slides out of the crop and back, and a list without it may end its track.
    std::optional<std::int32_t> cardId;
    int tracked = 0;
    for(int i = 0; i < 30 && tracked < 5; ++i) {
        const auto list = test::expectMessage<Tracklets>(*tracklets, "tracklets");
        const bool seen = std::any_of(list->tracklets.begin(), list->tracklets.end(), [](const Tracklet& t) { return t.status == Tracklet::TrackingStatus::TRACKED; });
        if(!seen) cardId.reset();
        for(const auto& t : list->tracklets) {
            if(t.status != Tracklet::TrackingStatus::TRACKED) continue;
            if(!cardId) cardId = t.id;
            EXPECT_EQ(t.id, *cardId) << "a second object or a new id for the card";
            EXPECT_EQ(t.label, 2);
            const auto expected = cardInNetworkInput(calibration, list->getSequenceNum(), Fps);
            if(expected[2] - expected[0] >= 0.2) {
                EXPECT_GT(iou(boxOf(t.roi.normalize(NetWidth, NetHeight)), expected), 0.6);
            }
            ++tracked;
        }
    }
    EXPECT_GE(tracked, 5) << "the card was not tracked";

    // The spatial calculator gives the detections the card's distance, from depth seen from the
    // network's frames.
    int measured = 0;
    for(int i = 0; i < 20 && measured < 3; ++i) {
        const auto list = test::expectMessage<SpatialImgDetections>(*spatials, "spatial detections");
        if(list->detections.empty()) continue;
        const auto expected = cardInNetworkInput(calibration, list->getSequenceNum(), Fps);
        if(expected[0] <= 0.01 || expected[2] >= 0.99) continue;  // a card cut by the crop's edge
        EXPECT_NEAR(list->detections.front().spatialCoordinates.z, emulator::Scene::CardDepth * 1000.0, 40.0) << "millimetres";
        ++measured;
    }
    pipeline.stop();
    EXPECT_GT(measured, 0) << "no spatial detection of the whole card";
}

const Placement Placements[] = {
    {"the manipulation, the tracker and the spatial calculator on the device", false},
    {"the manipulation, the tracker and the spatial calculator on the host, between device nodes", true},
};

INSTANTIATE_TEST_SUITE_P(Placements, NeuralJourneys, ::testing::ValuesIn(Placements), [](const ::testing::TestParamInfo<Placement>& info) {
    return std::string(info.param.onHost ? "OnHost" : "OnDevice");
});

}  // namespace
}  // namespace zel
