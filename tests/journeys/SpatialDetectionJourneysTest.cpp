// A SpatialDetectionNetwork as a user builds it on the emulated room: the group's own build on the
// colour camera with a StereoDepth and a model from an NN archive, a depth window and a box scale
// factor other than the defaults, the calculator on the device or on the host. The oracles are the
// scene's geometry seen through the device's calibration at the network's input size (the card at
// 1 m, the box at 1.6 m, the poster at 2.3 m: each detection on its object, its position that of
// its box's centre at its object's depth, zero for an object outside the depth window) and the
// capture grid (the passthrough depth is the one of the detections' own capture). The same group
// with its depth from the Depth group (the algorithm it picks for the device) or from a NeuralDepth
// node, beside a calculator of the application's own whose regions the host sends: each region at
// the depth the scene has at its pixels (the scene's own depth at a pixel is the oracle there).
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "nnarchive/ArchiveFixtures.hpp"
#include "scene/Scene.hpp"
#include "support/Emulator.hpp"
#include "support/QuietDevice.hpp"
#include "support/SyntheticBlob.hpp"
#include "zelvio/pipeline/InputQueue.hpp"
#include "support/ExpectMessage.hpp"
#include "support/Wait.hpp"
#include "zelvio/device/Device.hpp"
#include "zelvio/pipeline/Pipeline.hpp"
#include "zelvio/pipeline/datatype/ImgFrame.hpp"
#include "zelvio/pipeline/datatype/SpatialImgDetections.hpp"
#include "zelvio/pipeline/datatype/SpatialLocationCalculatorConfig.hpp"
#include "zelvio/pipeline/datatype/SpatialLocationCalculatorData.hpp"
#include "zelvio/pipeline/node/Camera.hpp"
#include "zelvio/pipeline/node/Depth.hpp"
#include "zelvio/pipeline/node/NeuralDepth.hpp"
#include "zelvio/pipeline/node/SpatialLocationCalculator.hpp"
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

// The room object a detection names, once its box is checked to lie where the scene puts it; null
// for a label the room does not hold.
const SeenObject* objectOf(const SpatialImgDetection& d, const std::map<std::uint32_t, SeenObject>& scene) {
    const auto found = scene.find(d.label);
    if(found == scene.end()) {
        ADD_FAILURE() << "label " << d.label << " is no object of the room";
        return nullptr;
    }
    const auto box = d.getOuterBoundingBox();
    for(int k = 0; k < 4; ++k) EXPECT_NEAR(box[k], found->second.box[k], 0.02) << "box edge " << k;
    return &found->second;
}

// The next spatial detections, once the passthrough depth they were read from is checked to be
// that of the same capture, in the network's view. Throws as expectMessage does when either is late.
std::shared_ptr<SpatialImgDetections> nextOnItsDepth(MessageQueue& detections, MessageQueue& depths) {
    auto found = test::expectMessage<SpatialImgDetections>(detections, "spatial detections");
    const auto depth = test::expectMessage<ImgFrame>(depths, "passthrough depth");
    const auto apart = duration_cast<microseconds>(found->getTimestampDevice() - depth->getTimestampDevice());
    EXPECT_LT(std::abs(apart.count()), 1000) << "microseconds between the detections' capture and the depth's";
    EXPECT_EQ(depth->getType(), ImgFrame::Type::RAW16);
    EXPECT_EQ(depth->getWidth(), static_cast<std::uint32_t>(NetWidth));
    EXPECT_EQ(depth->getHeight(), static_cast<std::uint32_t>(NetHeight));
    return found;
}

// A position measured at the normalised point (centreX, centreY) of the network's input, against that
// point at depth z (millimetres) through the colour camera's pinhole; the depth within the fraction
// given, x and y within 15 mm a metre.
void expectAt(const Point3f& at, double centreX, double centreY, double z, const emulator::PinholeCamera& camera, double depthFraction) {
    EXPECT_NEAR(at.z, z, z * depthFraction) << "millimetres";
    EXPECT_NEAR(at.x, (centreX * NetWidth - camera.cx) * z / camera.fx, 15.0 * z / 1000.0);
    EXPECT_NEAR(at.y, (centreY * NetHeight - camera.cy) * z / camera.fy, 15.0 * z / 1000.0);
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

// The emulated room with a detector of its objects, on a device of the given platform.
class RoomDetector {
   protected:
    void startRoom(const std::string& platform, const nlohmann::json& extra = nlohmann::json::object()) {
        test::quietDevice();
        const bool qel4 = platform == "QEL4";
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
        options.description = {{"nnModels", nlohmann::json::array({entry})}, {"scene", "room"}, {"platform", platform}};
        options.description.update(extra);
        emulator = std::make_unique<test::Emulator>(options);
        device = std::make_shared<Device>(emulator->deviceInfo());
        modelFile = qel4 ? "detector.dlc" : "detector.blob";
    }
    void stopRoom() {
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

// The room on the platform a journey names.
template <typename Param>
class RoomJourney : public ::testing::TestWithParam<Param>, protected RoomDetector {
   protected:
    void SetUp() override {
        startRoom(this->GetParam().platform);
    }
    void TearDown() override {
        stopRoom();
    }
};

// A StereoDepth on the two mono cameras at 640 x 400, as the application makes it.
std::shared_ptr<node::StereoDepth> stereoOfTheMonoPair(Pipeline& pipeline) {
    auto left = pipeline.create<node::Camera>()->build(CameraBoardSocket::CAM_B);
    auto right = pipeline.create<node::Camera>()->build(CameraBoardSocket::CAM_C);
    auto stereo = pipeline.create<node::StereoDepth>();
    left->requestOutput({640, 400}, ImgFrame::Type::GRAY8, ImgResizeMode::CROP, Fps)->link(stereo->left);
    right->requestOutput({640, 400}, ImgFrame::Type::GRAY8, ImgResizeMode::CROP, Fps)->link(stereo->right);
    return stereo;
}

class SpatialDetectionJourney : public RoomJourney<Journey> {};

// Every object the detector reports comes out with its box where the scene puts it, the region the
// depth was read in (the box scaled about its centre) and the window it was read with; its position
// is its box's centre at its depth when the object lies inside the window, and zero when not.
TEST_P(SpatialDetectionJourney, EachObjectPlacedWhereTheSceneHoldsIt) {
    const auto& journey = GetParam();
    Pipeline pipeline(device);
    auto colour = pipeline.create<node::Camera>()->build(CameraBoardSocket::CAM_A);
    auto stereo = stereoOfTheMonoPair(pipeline);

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
        try {
            found = nextOnItsDepth(*detections, *depths);
        } catch(const std::exception& e) {
            FAIL() << e.what() << "; the emulator's log:\n" << emulator->log();
        }

        const auto scene = roomInNetworkInput(camera, found->getSequenceNum());
        for(const auto& d : found->detections) {
            SCOPED_TRACE("label " + std::to_string(d.label));
            const SeenObject* seen = objectOf(d, scene);
            ASSERT_NE(seen, nullptr);
            const auto& object = *seen;
            const auto box = d.getOuterBoundingBox();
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
            expectAt(at, centreX, centreY, object.depthMm, camera, 0.03);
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


// Depth from a source other than a StereoDepth of the application's own: the Depth group, which picks
// its algorithm from the device and the asked size and rate, or a NeuralDepth node on the
// application's stereo cameras.
// The group built by hand instead: its model set, the camera's frames linked to its input and the
// Depth group told to align to the network's frames, its depth linked to the group's `inputDepth`.
enum class DepthSource { DepthGroup, DepthGroupByHand, NeuralDepthNode };

struct SourceJourney {
    const char* why;
    const char* platform;
    DepthSource source;
    bool calculatorOnHost;
    node::Depth::Algorithm algorithm;  // what the Depth group must have chosen
    node::Depth::Config config;
    double depthFraction;  // how far a measured depth may lie from the scene's
};

std::ostream& operator<<(std::ostream& out, const SourceJourney& j) {
    return out << j.why;
}

class OtherDepthSourceJourney : public ::testing::TestWithParam<SourceJourney>, protected RoomDetector {
   protected:
    void SetUp() override {
        // A device that runs neural depth (on QEL4; QEL2 has none whatever it says) and holds one of
        // its models only, the small one.
        startRoom(GetParam().platform, {{"neuralDepth", true}, {"supportedModels", {static_cast<int>(DeviceModelZoo::NEURAL_DEPTH_SMALL)}}});
    }
    void TearDown() override {
        stopRoom();
    }
};

// A region of interest: the middle of an object's box as the network's input shows it, the given
// fraction of its sides, normalised.
Rect middleOf(const SeenObject& object, double fraction) {
    const auto& b = object.box;
    const double w = (b[2] - b[0]) * fraction, h = (b[3] - b[1]) * fraction;
    return Rect(static_cast<float>((b[0] + b[2] - w) / 2), static_cast<float>((b[1] + b[3] - h) / 2), static_cast<float>(w), static_cast<float>(h), true);
}

// The group's detections and a calculator of the application's own with regions sent from the host
// take their depth from the same source, re-projected into the network's view: each detection and
// each region at its object's depth and place in the scene, the passthrough depth of the detections'
// own capture.
TEST_P(OtherDepthSourceJourney, DetectionsAndRegionsPlacedWhereTheSceneHoldsThem) {
    const auto& journey = GetParam();
    Pipeline pipeline(device);
    auto colour = pipeline.create<node::Camera>()->build(CameraBoardSocket::CAM_A);
    auto network = pipeline.create<node::SpatialDetectionNetwork>(device);
    network->spatialLocationCalculator->setRunOnHost(journey.calculatorOnHost);
    Node::Output* sourceDepth = nullptr;  // the depth the group's calculator reads
    if(journey.source != DepthSource::NeuralDepthNode) {
        auto depth = pipeline.create<node::Depth>();
        depth->build(node::Depth::Algorithm::AUTO, Fps, node::Depth::Size{640, 400});
        if(journey.source == DepthSource::DepthGroup) {
            ASSERT_EQ(network->build(colour, depth, archive(), Fps), network);
        } else {
            network->setNNArchive(archive());
            const auto type = std::string(journey.platform) == "QEL4" ? ImgFrame::Type::BGR888i : ImgFrame::Type::BGR888p;
            colour->requestOutput({NetWidth, NetHeight}, type, ImgResizeMode::STRETCH, Fps)->link(network->input);
            depth->setAlignTo(network->passthrough);
            depth->depth().link(network->inputDepth);
        }
        EXPECT_EQ(depth->resolvedAlgorithm, journey.algorithm);
        EXPECT_EQ(depth->resolvedConfig, journey.config);
        sourceDepth = &depth->depth();
    } else {
        auto left = pipeline.create<node::Camera>()->build(CameraBoardSocket::CAM_B);
        auto right = pipeline.create<node::Camera>()->build(CameraBoardSocket::CAM_C);
        auto neural = pipeline.create<node::NeuralDepth>();
        neural->build(*left->requestOutput({640, 400}, ImgFrame::Type::GRAY8, ImgResizeMode::CROP, Fps),
                      *right->requestOutput({640, 400}, ImgFrame::Type::GRAY8, ImgResizeMode::CROP, Fps),
                      DeviceModelZoo::NEURAL_DEPTH_SMALL);
        ASSERT_EQ(network->build(colour, neural, archive(), Fps), network);
        ASSERT_TRUE(network->depthAlign);
        sourceDepth = &(*network->depthAlign)->outputAligned;
    }
    auto calculator = pipeline.create<node::SpatialLocationCalculator>();
    calculator->setRunOnHost(journey.calculatorOnHost);
    sourceDepth->link(calculator->inputDepth);
    // The application pairs its regions with the depth frames: one configuration per result.
    calculator->inputConfig.setWaitForMessage(true);
    auto regionConfigs = calculator->inputConfig.createInputQueue();
    auto regions = calculator->out.createOutputQueue(16, false);
    auto detections = network->out.createOutputQueue(16, true);
    auto depths = network->passthroughDepth.createOutputQueue(16, true);
    pipeline.start();
    const auto camera = emulator::cameraFromCalibration(device->readCalibration(), CameraBoardSocket::CAM_A, NetWidth, NetHeight);

    // Regions on the box and the poster, which stand still but for the rig's few centimetres, sent
    // at once in four configurations of regions of four sizes (as many as the input holds).
    const auto atStart = roomInNetworkInput(camera, 0);
    std::vector<std::vector<Rect>> sent;
    for(const double fraction : {0.2, 0.25, 0.3, 0.35}) {
        auto regionConfig = std::make_shared<SpatialLocationCalculatorConfig>();
        sent.emplace_back();
        for(const std::uint32_t label : {2u, 3u}) {
            SpatialLocationCalculatorConfigData region;
            region.roi = middleOf(atStart.at(label), fraction);
            regionConfig->addROI(region);
            sent.back().push_back(region.roi);
        }
        regionConfigs->send(regionConfig);
    }

    std::map<std::uint32_t, int> placed;
    for(int i = 0; i < 10; ++i) {
        SCOPED_TRACE("result " + std::to_string(i));
        std::shared_ptr<SpatialImgDetections> found;
        try {
            found = nextOnItsDepth(*detections, *depths);
        } catch(const std::exception& e) {
            FAIL() << e.what() << "; the emulator's log:\n" << emulator->log();
        }

        const auto scene = roomInNetworkInput(camera, found->getSequenceNum());
        for(const auto& d : found->detections) {
            SCOPED_TRACE("label " + std::to_string(d.label));
            const SeenObject* seen = objectOf(d, scene);
            ASSERT_NE(seen, nullptr);
            const auto& object = *seen;
            const auto box = d.getOuterBoundingBox();
            if(object.box[2] - object.box[0] < 0.05 || object.box[3] - object.box[1] < 0.05) continue;  // a sliver at the frame's edge
            expectAt(d.spatialCoordinates, (box[0] + box[2]) / 2, (box[1] + box[3]) / 2, object.depthMm, camera, journey.depthFraction);
            ++placed[d.label];
        }
    }
    for(const std::uint32_t label : {1u, 2u, 3u}) EXPECT_GT(placed[label], 0) << "label " << label << " never placed";

    // The calculator's results, one for each configuration in the order sent (it waits for one per
    // result): each region at the depth the scene has at its pixels on the frame it was measured on.
    for(std::size_t i = 0; i < sent.size(); ++i) {
        SCOPED_TRACE("configuration " + std::to_string(i));
        const auto data = test::expectMessage<SpatialLocationCalculatorData>(*regions, "region data");
        ASSERT_EQ(data->spatialLocations.size(), sent[i].size());
        const double t = emulator::Scene::frameTime(data->getSequenceNum(), Fps);
        for(std::size_t k = 0; k < sent[i].size(); ++k) {
            const auto& location = data->spatialLocations[k];
            const auto& roi = location.config.roi;
            EXPECT_FLOAT_EQ(roi.x, sent[i][k].x) << "region " << k;
            EXPECT_FLOAT_EQ(roi.width, sent[i][k].width) << "region " << k;
            const int u0 = static_cast<int>(roi.x * NetWidth), v0 = static_cast<int>(roi.y * NetHeight);
            const int u1 = static_cast<int>((roi.x + roi.width) * NetWidth) - 1, v1 = static_cast<int>((roi.y + roi.height) * NetHeight) - 1;
            const double z = emulator::Scene::depthAt(camera, t, (u0 + u1) / 2, (v0 + v1) / 2, emulator::SceneLayout::Room);
            bool oneSurface = true;
            for(const auto& [u, v] : {std::pair{u0, v0}, std::pair{u1, v0}, std::pair{u0, v1}, std::pair{u1, v1}}) {
                oneSurface = oneSurface && std::abs(emulator::Scene::depthAt(camera, t, u, v, emulator::SceneLayout::Room) - z) < 0.005;
            }
            ASSERT_TRUE(oneSurface) << "the region at " << roi.x << ", " << roi.y << " does not lie on one object";
            EXPECT_GT(location.depthAveragePixelCount, 0u);
            // The mean takes in the few samples the matcher misplaced, which the median leaves out.
            EXPECT_NEAR(location.depthAverage, z * 1000.0, z * 1000.0 * journey.depthFraction * 2);
            expectAt(location.spatialCoordinates, roi.x + roi.width / 2, roi.y + roi.height / 2, z * 1000.0, camera, journey.depthFraction);
        }
    }
    pipeline.stop();
}

const SourceJourney SourceJourneys[] = {
    {"QEL2, the Depth group picks stereo, calculators on the device", "QEL2", DepthSource::DepthGroup, false, node::Depth::Algorithm::STEREO,
     node::StereoDepth::PresetMode::DEFAULT, 0.03},
    {"QEL2, the Depth group picks stereo, calculators on the host", "QEL2", DepthSource::DepthGroup, true, node::Depth::Algorithm::STEREO,
     node::StereoDepth::PresetMode::DEFAULT, 0.03},
    // The first row of the profile table that runs at 10 fps, fits 640 x 400 and whose model the device holds.
    {"QEL4, the Depth group picks the small neural model, calculators on the device", "QEL4", DepthSource::DepthGroup, false, node::Depth::Algorithm::NEURAL,
     DeviceModelZoo::NEURAL_DEPTH_SMALL, 0.04},
    {"QEL4, the Depth group picks the small neural model, calculators on the host", "QEL4", DepthSource::DepthGroup, true, node::Depth::Algorithm::NEURAL,
     DeviceModelZoo::NEURAL_DEPTH_SMALL, 0.04},
    {"QEL2, the Depth group linked by hand, calculators on the device", "QEL2", DepthSource::DepthGroupByHand, false, node::Depth::Algorithm::STEREO,
     node::StereoDepth::PresetMode::DEFAULT, 0.03},
    {"QEL4, the Depth group linked by hand, calculators on the host", "QEL4", DepthSource::DepthGroupByHand, true, node::Depth::Algorithm::NEURAL,
     DeviceModelZoo::NEURAL_DEPTH_SMALL, 0.04},
    {"QEL4, a NeuralDepth node through the group's ImageAlign, calculators on the device", "QEL4", DepthSource::NeuralDepthNode, false,
     node::Depth::Algorithm::AUTO, std::monostate{}, 0.04},
    {"QEL4, a NeuralDepth node through the group's ImageAlign, calculators on the host", "QEL4", DepthSource::NeuralDepthNode, true,
     node::Depth::Algorithm::AUTO, std::monostate{}, 0.04},
};

std::string sourceJourneyName(const ::testing::TestParamInfo<SourceJourney>& info) {
    const char* names[] = {"Qel2DepthGroupOnDevice", "Qel2DepthGroupOnHost", "Qel4DepthGroupOnDevice", "Qel4DepthGroupOnHost", "Qel2ByHandOnDevice", "Qel4ByHandOnHost", "Qel4NeuralDepthOnDevice", "Qel4NeuralDepthOnHost"};
    return names[info.index];
}

INSTANTIATE_TEST_SUITE_P(Journeys, OtherDepthSourceJourney, ::testing::ValuesIn(SourceJourneys), sourceJourneyName);


// Depth that is not aligned to the network's frames: the group's model set and its input linked by
// hand, a StereoDepth's depth linked straight to `inputDepth` without the group's alignment, in the
// stereo node's own view or in the colour camera's at a size other than the network's. The
// calculator carries each box into the depth frame through the two transformations and its centre
// back, so each detection still gets its own object's depth at its box's centre in the network's
// view (the scene's geometry through the colour camera is the oracle, as above).
struct UnalignedJourney {
    const char* why;
    const char* platform;
    bool calculatorOnHost;
    std::optional<CameraBoardSocket> alignTo;  // none: the stereo node's own view
    std::optional<std::pair<int, int>> outputSize;
    std::pair<std::uint32_t, std::uint32_t> depthSize;  // what the depth frames must have
};

std::ostream& operator<<(std::ostream& out, const UnalignedJourney& j) {
    return out << j.why;
}

class UnalignedDepthJourney : public RoomJourney<UnalignedJourney> {};

TEST_P(UnalignedDepthJourney, EachObjectAtItsDepthThroughTheTransformations) {
    const auto& journey = GetParam();
    const bool qel4 = std::string(journey.platform) == "QEL4";
    Pipeline pipeline(device);
    auto colour = pipeline.create<node::Camera>()->build(CameraBoardSocket::CAM_A);
    auto stereo = stereoOfTheMonoPair(pipeline);
    if(journey.alignTo) stereo->setDepthAlign(*journey.alignTo);
    if(journey.outputSize) stereo->setOutputSize(journey.outputSize->first, journey.outputSize->second);

    auto network = pipeline.create<node::SpatialDetectionNetwork>(device);
    network->setBoundingBoxScaleFactor(0.5f);
    network->spatialLocationCalculator->setRunOnHost(journey.calculatorOnHost);
    network->setNNArchive(archive());
    const auto type = qel4 ? ImgFrame::Type::BGR888i : ImgFrame::Type::BGR888p;
    colour->requestOutput({NetWidth, NetHeight}, type, ImgResizeMode::STRETCH, Fps)->link(network->input);
    stereo->depth.link(network->inputDepth);
    EXPECT_FALSE(network->depthAlign && (*network->depthAlign)->input.isConnected()) << "no alignment of the group's own";

    auto detections = network->out.createOutputQueue(16, true);
    auto depths = network->passthroughDepth.createOutputQueue(16, true);
    pipeline.start();
    const auto camera = emulator::cameraFromCalibration(device->readCalibration(), CameraBoardSocket::CAM_A, NetWidth, NetHeight);

    std::map<std::uint32_t, int> placed;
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
        ASSERT_EQ(depth->getType(), ImgFrame::Type::RAW16);
        EXPECT_EQ(depth->getWidth(), journey.depthSize.first);
        EXPECT_EQ(depth->getHeight(), journey.depthSize.second);
        ASSERT_TRUE(found->transformation.has_value());
        EXPECT_FALSE(found->transformation->isAlignedTo(depth->transformation)) << "the journey must take the re-mapping path";

        const auto scene = roomInNetworkInput(camera, found->getSequenceNum());
        for(const auto& d : found->detections) {
            SCOPED_TRACE("label " + std::to_string(d.label));
            const SeenObject* seen = objectOf(d, scene);
            ASSERT_NE(seen, nullptr);
            const auto& object = *seen;
            const auto box = d.getOuterBoundingBox();
            if(object.box[2] - object.box[0] < 0.1 || object.box[3] - object.box[1] < 0.1) continue;  // too thin to stay on its object
            expectAt(d.spatialCoordinates, (box[0] + box[2]) / 2, (box[1] + box[3]) / 2, object.depthMm, camera, 0.04);
            ++placed[d.label];
        }
    }
    pipeline.stop();
    for(const std::uint32_t label : {1u, 2u, 3u}) EXPECT_GT(placed[label], 0) << "label " << label << " never placed";
}

const UnalignedJourney UnalignedJourneys[] = {
    {"QEL2, depth in the stereo node's own view, calculator on the device", "QEL2", false, std::nullopt, std::nullopt, {640, 400}},
    {"QEL2, depth in the stereo node's own view, calculator on the host", "QEL2", true, std::nullopt, std::nullopt, {640, 400}},
    {"QEL2, depth in the colour camera's view at 640 x 360, calculator on the device", "QEL2", false, CameraBoardSocket::CAM_A, std::pair{640, 360}, {640, 360}},
    {"QEL2, depth in the colour camera's view at 640 x 360, calculator on the host", "QEL2", true, CameraBoardSocket::CAM_A, std::pair{640, 360}, {640, 360}},
    {"QEL4, stereo depth without the group's ImageAlign, calculator on the device", "QEL4", false, std::nullopt, std::nullopt, {640, 400}},
};

std::string unalignedJourneyName(const ::testing::TestParamInfo<UnalignedJourney>& info) {
    const char* names[] = {"Qel2StereoViewOnDevice", "Qel2StereoViewOnHost", "Qel2ColourViewOtherSizeOnDevice", "Qel2ColourViewOtherSizeOnHost", "Qel4StereoViewOnDevice"};
    return names[info.index];
}

INSTANTIATE_TEST_SUITE_P(Journeys, UnalignedDepthJourney, ::testing::ValuesIn(UnalignedJourneys), unalignedJourneyName);

}  // namespace
}  // namespace zel
