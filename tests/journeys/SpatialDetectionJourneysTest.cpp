// A SpatialDetectionNetwork as a user builds it on the emulated room: the group's own build on the
// colour camera with a StereoDepth and a model from an NN archive, a depth window and a box scale
// factor other than the defaults, the calculator on the device or on the host. The oracles are the
// scene's geometry seen through the device's calibration at the network's input size (the card at
// 1 m, the box at 1.6 m, the poster at 2.3 m: each detection on its object, its position that of
// its box's centre at its object's depth, zero for an object outside the depth window) and the
// capture grid (the passthrough depth is the one of the detections' own capture).
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "nnarchive/ArchiveFixtures.hpp"
#include "scene/Scene.hpp"
#include "support/Emulator.hpp"
#include "support/QuietDevice.hpp"
#include "support/SyntheticBlob.hpp"
#include "support/ExpectMessage.hpp"
#include "support/Wait.hpp"
#include "zelvio/device/Device.hpp"
#include "zelvio/pipeline/Pipeline.hpp"
#include "zelvio/pipeline/datatype/ImgFrame.hpp"
#include "zelvio/pipeline/datatype/SpatialImgDetections.hpp"
#include "zelvio/pipeline/node/Camera.hpp"
#include "zelvio/pipeline/node/SpatialDetectionNetwork.hpp"
#include "zelvio/pipeline/node/StereoDepth.hpp"

namespace zel {
namespace {

using namespace std::chrono;

// Of the sensor's aspect, so that the stretch to the network's input scales both axes alike.
constexpr int NetWidth = 320, NetHeight = 180;
constexpr float Fps = 10.0f;

// One room object as the network's input shows it at a frame's scene time: its box normalised and
// clamped to the frame, and its depth in millimetres.
struct SeenObject {
    std::array<double, 4> box;
    double depthMm;
};

// The colour camera of the calibration as a pinhole at the network's input size.
std::map<std::uint32_t, SeenObject> roomInNetworkInput(const emulator::PinholeCamera& camera, std::int64_t sequenceNum) {
    const double t = emulator::Scene::frameTime(sequenceNum, Fps);
    const double originX = emulator::Scene::rigX(t) + camera.positionX;
    const auto clampX = [](double x) { return std::clamp(x / NetWidth, 0.0, 1.0); };
    const auto clampY = [](double y) { return std::clamp(y / NetHeight, 0.0, 1.0); };
    std::map<std::uint32_t, SeenObject> seen;
    for(const auto& object : emulator::Scene::objects(emulator::SceneLayout::Room, t)) {
        seen[static_cast<std::uint32_t>(object.label)] = {{clampX(camera.cx + camera.fx * (object.left - originX) / object.depth),
                                                           clampY(camera.cy + camera.fy * (object.top - camera.positionY) / object.depth),
                                                           clampX(camera.cx + camera.fx * (object.right - originX) / object.depth),
                                                           clampY(camera.cy + camera.fy * (object.bottom - camera.positionY) / object.depth)},
                                                          object.depth * 1000.0};
    }
    return seen;
}

struct Journey {
    const char* why;
    const char* platform;
    bool calculatorOnHost;
    std::uint32_t lower;  // the depth window, millimetres
    std::uint32_t upper;
    float scaleFactor;
};

std::ostream& operator<<(std::ostream& out, const Journey& j) {
    return out << j.why;
}

class SpatialDetectionJourney : public ::testing::TestWithParam<Journey> {
   protected:
    void SetUp() override {
        test::quietDevice();
        const bool qel4 = std::string(GetParam().platform) == "QEL4";
        // QEL4 runs models of its own format; the emulator tells models apart by their digest.
        if(qel4) {
            model = {'d', 'l', 'c', 6, 1, 6};
        } else {
            test::SyntheticBlob detector;
            detector.inputs = {{"image", {1, 3, NetHeight, NetWidth}, TensorInfo::DataType::U8F}};
            detector.outputs = {{"detection_out", {1, 1, 10, 7}}};
            detector.body = {6, 1, 6};
            model = detector.build();
        }
        const nlohmann::json entry = {
            {"sha256", test::sha256Hex(model)},
            {"outputs", {{{"name", "detection_out"}, {"dims", {1, 1, 10, 7}}, {"dataType", "FP16"}, {"content", "sceneBoxes"}, {"confidence", 0.9}}}}};
        test::EmulatorOptions options;
        options.description = {{"nnModels", nlohmann::json::array({entry})}, {"scene", "room"}, {"platform", GetParam().platform}};
        emulator = std::make_unique<test::Emulator>(options);
        device = std::make_shared<Device>(emulator->deviceInfo());
        modelFile = qel4 ? "detector.dlc" : "detector.blob";
    }
    void TearDown() override {
        device.reset();
        emulator.reset();
    }
    // An SSD detector archive around the model, stretching the camera's frames to the input.
    NNArchive archive() {
        const auto source = dir.path() / "detector";
        test::writeFile(source / modelFile, model);
        test::writeText(source / "config.json", R"({"config_version": "1.0", "model": {"metadata": {"name": "detector", "path": ")" + modelFile + R"("},
            "inputs": [{"name": "image", "dtype": "uint8", "input_type": "image", "layout": "NCHW", "shape": [1, 3, )" + std::to_string(NetHeight) + ", "
                                    + std::to_string(NetWidth) + R"(], "preprocessing": {"resize_mode": "STRETCH"}}],
            "outputs": [{"name": "detection_out", "dtype": "float16"}], "heads": [{"parser": "SSD", "metadata": {"conf_threshold": 0.5}}]}})");
        const auto packed = dir.path() / "detector.tar";
        test::pack(test::Packer::GnuTar, source, {"config.json", modelFile}, packed);
        return NNArchive(packed);
    }

    test::TempDir dir;
    std::vector<std::uint8_t> model;
    std::string modelFile;
    std::unique_ptr<test::Emulator> emulator;
    std::shared_ptr<Device> device;
};

// Every object the detector reports comes out with its box where the scene puts it, the region the
// depth was read in (the box scaled about its centre) and the window it was read with; its position
// is its box's centre at its depth when the object lies inside the window, and zero when not.
TEST_P(SpatialDetectionJourney, EachObjectPlacedWhereTheSceneHoldsIt) {
    const auto& journey = GetParam();
    Pipeline pipeline(device);
    auto colour = pipeline.create<node::Camera>()->build(CameraBoardSocket::CAM_A);
    auto left = pipeline.create<node::Camera>()->build(CameraBoardSocket::CAM_B);
    auto right = pipeline.create<node::Camera>()->build(CameraBoardSocket::CAM_C);
    auto stereo = pipeline.create<node::StereoDepth>();
    left->requestOutput({640, 400}, ImgFrame::Type::GRAY8, ImgResizeMode::CROP, Fps)->link(stereo->left);
    right->requestOutput({640, 400}, ImgFrame::Type::GRAY8, ImgResizeMode::CROP, Fps)->link(stereo->right);

    auto network = pipeline.create<node::SpatialDetectionNetwork>(device);
    network->setDepthLowerThreshold(journey.lower);
    network->setDepthUpperThreshold(journey.upper);
    network->setBoundingBoxScaleFactor(journey.scaleFactor);
    network->spatialLocationCalculator->setRunOnHost(journey.calculatorOnHost);
    ASSERT_EQ(network->build(colour, stereo, archive(), Fps), network);

    auto detections = network->out.createOutputQueue(16, true);
    auto depths = network->passthroughDepth.createOutputQueue(16, true);
    pipeline.start();
    const auto camera = emulator::cameraFromCalibration(device->readCalibration(), CameraBoardSocket::CAM_A, NetWidth, NetHeight);

    std::map<std::uint32_t, int> placed, outside;
    for(int i = 0; i < 10; ++i) {
        SCOPED_TRACE("result " + std::to_string(i));
        std::shared_ptr<SpatialImgDetections> found;
        std::shared_ptr<ImgFrame> depth;
        try {
            found = test::expectMessage<SpatialImgDetections>(*detections, "spatial detections");
            depth = test::expectMessage<ImgFrame>(*depths, "passthrough depth");
        } catch(const std::exception& e) {
            FAIL() << e.what() << "; the emulator's log:\n" << emulator->log();
        }
        // The depth the positions were read from: that of the same capture, in the network's view.
        const auto apart = duration_cast<microseconds>(found->getTimestampDevice() - depth->getTimestampDevice());
        EXPECT_LT(std::abs(apart.count()), 1000) << "microseconds between the detections' capture and the depth's";
        EXPECT_EQ(depth->getType(), ImgFrame::Type::RAW16);
        EXPECT_EQ(depth->getWidth(), static_cast<std::uint32_t>(NetWidth));
        EXPECT_EQ(depth->getHeight(), static_cast<std::uint32_t>(NetHeight));

        const auto scene = roomInNetworkInput(camera, found->getSequenceNum());
        for(const auto& d : found->detections) {
            SCOPED_TRACE("label " + std::to_string(d.label));
            ASSERT_EQ(scene.count(d.label), 1u);
            const auto& object = scene.at(d.label);
            const auto box = d.getOuterBoundingBox();
            for(int k = 0; k < 4; ++k) EXPECT_NEAR(box[k], object.box[k], 0.02) << "box edge " << k;
            if(object.box[2] - object.box[0] < 0.05 || object.box[3] - object.box[1] < 0.05) continue;  // a sliver at the frame's edge

            // The region read: the box scaled about its centre, normalised to the network's input.
            const auto& mapping = d.boundingBoxMapping;
            const double centreX = (box[0] + box[2]) / 2, centreY = (box[1] + box[3]) / 2;
            EXPECT_NEAR(mapping.roi.width, (box[2] - box[0]) * journey.scaleFactor, 1e-3);
            EXPECT_NEAR(mapping.roi.height, (box[3] - box[1]) * journey.scaleFactor, 1e-3);
            EXPECT_NEAR(mapping.roi.x + mapping.roi.width / 2, centreX, 1e-3);
            EXPECT_NEAR(mapping.roi.y + mapping.roi.height / 2, centreY, 1e-3);
            EXPECT_EQ(mapping.depthThresholds.lowerThreshold, journey.lower);
            EXPECT_EQ(mapping.depthThresholds.upperThreshold, journey.upper);
            EXPECT_EQ(mapping.calculationAlgorithm, SpatialLocationCalculatorAlgorithm::MEDIAN);

            const auto& at = d.spatialCoordinates;
            if(object.depthMm <= journey.lower || object.depthMm >= journey.upper) {
                EXPECT_EQ(at.x, 0.0f);
                EXPECT_EQ(at.y, 0.0f);
                EXPECT_EQ(at.z, 0.0f) << "an object outside the depth window has no depth";
                ++outside[d.label];
                continue;
            }
            // The box's centre at the object's depth through the colour camera's pinhole.
            const double z = object.depthMm;
            EXPECT_NEAR(at.z, z, z * 0.03) << "millimetres";
            EXPECT_NEAR(at.x, (centreX * NetWidth - camera.cx) * z / camera.fx, 15.0 * z / 1000.0);
            EXPECT_NEAR(at.y, (centreY * NetHeight - camera.cy) * z / camera.fy, 15.0 * z / 1000.0);
            ++placed[d.label];
        }
    }
    pipeline.stop();
    // Every object of the room was seen at least once, placed or left out as its depth says.
    for(const std::uint32_t label : {1u, 2u, 3u}) {
        EXPECT_GT(placed[label] + outside[label], 0) << "label " << label << " never measured";
    }
}

const Journey Journeys[] = {
    {"QEL2, calculator on the device: the poster (2.3 m) beyond the window", "QEL2", false, 800, 2000, 0.5f},
    {"QEL2, calculator on the host: the card (1 m) before the window", "QEL2", true, 1200, 2600, 0.7f},
    {"QEL4 through the group's ImageAlign, calculator on the device", "QEL4", false, 800, 2000, 0.5f},
    {"QEL4 through the group's ImageAlign, calculator on the host", "QEL4", true, 1200, 2600, 0.7f},
};

std::string journeyName(const ::testing::TestParamInfo<Journey>& info) {
    const char* names[] = {"Qel2OnDevice", "Qel2OnHost", "Qel4OnDevice", "Qel4OnHost"};
    return names[info.index];
}

INSTANTIATE_TEST_SUITE_P(Journeys, SpatialDetectionJourney, ::testing::ValuesIn(Journeys), journeyName);

}  // namespace
}  // namespace zel
