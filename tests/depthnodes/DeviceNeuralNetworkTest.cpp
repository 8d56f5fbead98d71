// The neural-network node on the emulated device: a synthetic blob the device knows by its SHA-256
// gives one NNData per frame, stamped like the frame, whose detection box encloses the scene's card
// (the oracle is the scene's own depth map: the card is the part at 1 m), or in the room every
// object's box with its own label. A model the device does not know, and a blob of the wrong
// generation, fail with a clear text.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <array>
#include <cmath>

#include "scene/Scene.hpp"
#include "support/Emulator.hpp"
#include "support/SyntheticBlob.hpp"
#include "zelvio/device/Device.hpp"
#include "zelvio/pipeline/Pipeline.hpp"
#include "zelvio/pipeline/datatype/NNData.hpp"
#include "zelvio/pipeline/datatype/ImgDetections.hpp"
#include "zelvio/pipeline/node/Camera.hpp"
#include "zelvio/pipeline/node/DetectionNetwork.hpp"
#include "zelvio/pipeline/node/NeuralNetwork.hpp"

namespace zel {
namespace {

// Limit for one queue read, not for a whole test: a loop over six frames may wait this long for
// each message.
const auto Deadline = 2 * zel::test::patience();
constexpr int Side = 300;

// Reads one message as a `T` or throws. `get` gives null both on a timeout and on a message of
// another type, so `timedOut` picks the text. The exception leaves the test body and gtest reports
// it as a failure, so callers use the result without a null check.
template <typename T>
std::shared_ptr<T> next(const std::shared_ptr<MessageQueue>& queue) {
    bool timedOut = false;
    auto message = queue->get<T>(Deadline, timedOut);
    if(!message) throw std::runtime_error(timedOut ? "nothing arrived before the deadline" : "a message of another type arrived");
    return message;
}

// Runs `f` and returns the text of the `std::exception` it throws. A call that succeeds gives "<no
// error>", so a comparison with an expected message fails with readable output instead of passing
// silently.
template <typename F>
std::string errorOf(F&& f) {
    try {
        f();
    } catch(const std::exception& e) {
        return e.what();
    }
    return "<no error>";
}

// The seed is the first body byte, so two seeds give two blobs with different SHA-256 values but
// the same input and output. The output holds 10 rows of 7 values.
std::vector<std::uint8_t> detectorBlob(std::uint8_t seed) {
    test::SyntheticBlob blob;
    blob.inputs = {{"image", {1, 3, Side, Side}, TensorInfo::DataType::U8F}};
    blob.outputs = {{"detection_out", {1, 1, 10, 7}}};
    blob.body = {seed, 0x5A, 0xA5};
    return blob.build();
}

// Model table entry under which the emulated device finds `blob`. The output name and dims repeat
// those in `detectorBlob` and must change together with them; label 3 is what the tests later
// expect on the card.
nlohmann::json detectorModel(const std::vector<std::uint8_t>& blob) {
    return {{"sha256", test::sha256Hex(blob)},
            {"outputs", nlohmann::json::array({{{"name", "detection_out"}, {"dims", {1, 1, 10, 7}}, {"dataType", "FP16"}, {"content", "cardBox"}, {"label", 3}}})}};
}

// Each test calls `start` first, because the device, and so the pipeline made from it, exists only
// after that.
class DeviceNeuralNetwork : public ::testing::Test {
   protected:
    // The last `setenv` argument decides who wins: 0 keeps a value already in the environment, 1
    // replaces it. Auto-calibration is therefore off whatever the caller set, while the other
    // three can be overridden from outside.
    void SetUp() override {
        setenv("ZELVIO_TELEMETRY", "0", 0);
        setenv("ZELVIO_DISABLE_STARTUP_NOTIFICATIONS", "1", 0);
        setenv("ZELVIO_AUTOCALIBRATION", "OFF", 1);
        setenv("ZELVIO_SEARCH_TIMEOUT", zel::test::scaledMs(3000).c_str(), 0);
    }
    // The emulator has to exist before the device, which connects through the `deviceInfo` it
    // hands out.
    void start(nlohmann::json description) {
        test::EmulatorOptions options;
        options.description = std::move(description);
        emulator = std::make_unique<test::Emulator>(options);
        device = std::make_shared<Device>(emulator->deviceInfo());
    }
    // The device goes first, so that its connection closes while the emulator is still there to
    // answer.
    void TearDown() override {
        device.reset();
        emulator.reset();
    }
    // Declared before `device`: members are destroyed in reverse order, so the device also goes
    // first when the fixture itself is destroyed.
    std::unique_ptr<test::Emulator> emulator;
    std::shared_ptr<Device> device;
};

TEST_F(DeviceNeuralNetwork, DetectionsFollowTheCard) {
    const auto blob = detectorBlob(1);
    start({{"nnModels", nlohmann::json::array({detectorModel(blob)})}});
    Pipeline pipeline(device);
    auto camera = pipeline.create<node::Camera>()->build(CameraBoardSocket::CAM_A);
    auto network = pipeline.create<node::NeuralNetwork>();
    network->setBlob(OpenVINO::Blob(blob));
    // STRETCH maps the full picture onto the square with no crop or border, so box coordinates can
    // be compared as plain fractions of `Side`.
    camera->requestOutput({Side, Side}, ImgFrame::Type::BGR888p, ImgResizeMode::STRETCH, 10.0f)->link(network->input);
    // Both queues block when full and are created before the start, so results and frames can be
    // read in step from the first one on.
    auto results = network->out.createOutputQueue(8, true);
    auto frames = network->passthrough.createOutputQueue(8, true);
    pipeline.start();
    const auto calibration = device->readCalibration();
    int withCard = 0;
    for(int i = 0; i < 6; ++i) {
        const auto result = next<NNData>(results);
        const auto frame = next<ImgFrame>(frames);
        // A fatal check, since everything below computes the expected box from `frame` and would
        // mean nothing for a result of another frame.
        ASSERT_EQ(result->getSequenceNum(), frame->getSequenceNum());
        EXPECT_EQ(result->getTimestampDevice(), frame->getTimestampDevice());
        ASSERT_TRUE(result->transformation);
        EXPECT_EQ(result->transformation->getSize(), frame->transformation.getSize());
        const auto tensor = result->getTensor<float>("detection_out");
        const std::vector<float> values(tensor.begin(), tensor.end());
        // 1 x 1 x 10 x 7 = 70 values, in one flat list.
        ASSERT_EQ(values.size(), 70u);
        // Despite its name this indexes single values, not rows: field c of row r is at r * 7 + c.
        // Index 2 is the first row's confidence, 3 to 6 its box, and 7 the first field of the
        // second row.
        const auto rows = [&values](std::size_t i) { return values[i]; };

        // The card's pixels, from the scene's depth seen through this frame's camera.
        auto view = emulator::cameraFromCalibration(calibration, CameraBoardSocket::CAM_A, Side, Side);
        // The focal lengths and centre come from the frame's own transformation, so the depth map
        // is drawn with the same scaling and offset as the picture the network received.
        const auto k = frame->transformation.getIntrinsicMatrix();
        view.fx = k[0][0];
        view.fy = k[1][1];
        view.cx = k[0][2];
        view.cy = k[1][2];
        // Scene time follows from the sequence number and the rate alone, so the moving card can
        // be placed without any clock and delays in delivery do not matter.
        const double t = emulator::Scene::frameTime(frame->getSequenceNum(), frame->cam.fps);
        // An empty extent: the minimum starts above every pixel index and the maximum below, so
        // `maxU` is still -1 after the scan when no pixel belongs to the card.
        int minU = Side, minV = Side, maxU = -1, maxV = -1;
        for(int v = 0; v < Side; ++v) {
            for(int u = 0; u < Side; ++u) {
                // An exact comparison of doubles: a pixel counts only if the scene returns the
                // `CardDepth` constant itself, so any rounding added to `depthAt` would empty the
                // extent.
                if(emulator::Scene::depthAt(view, t, u, v) != emulator::Scene::CardDepth) continue;
                minU = std::min(minU, u);
                maxU = std::max(maxU, u);
                minV = std::min(minV, v);
                maxV = std::max(maxV, v);
            }
        }
        if(maxU < 0) {
            EXPECT_EQ(rows(0), -1.0f) << "no card in view, no detection";
            continue;
        }
        ++withCard;
        EXPECT_EQ(rows(0), 0.0f);
        EXPECT_EQ(rows(1), 3.0f) << "the label the model table names";
        // Near 0.9 neighbouring FP16 values are about 0.0005 apart, so the float 0.9 cannot be
        // expected exactly.
        EXPECT_NEAR(rows(2), 0.9f, 1e-3);
        // Box edges within two pixels (and the FP16 step) of the card's pixel extent.
        const double tolerance = 2.5 / Side;
        // Extents are pixel indices and the network's box is in fractions of the image, hence the
        // division by `Side`. The tolerance of 2.5 / 300 is about 0.0083.
        EXPECT_NEAR(rows(3), minU / double(Side), tolerance);
        EXPECT_NEAR(rows(4), minV / double(Side), tolerance);
        // `maxU` is the last covered pixel, and the box ends at its far side. A card on pixels 100
        // to 199 gives the edges 100 / 300 = 0.333 and 200 / 300 = 0.667.
        EXPECT_NEAR(rows(5), (maxU + 1) / double(Side), tolerance);
        EXPECT_NEAR(rows(6), (maxV + 1) / double(Side), tolerance);
        EXPECT_EQ(rows(7), -1.0f) << "the list ends after the card";
    }
    pipeline.stop();
    // Without this the test would pass even if the card never came into view, as the loop skips
    // such frames.
    EXPECT_GT(withCard, 0);
}

// The group gives the blob to both children; the parser decodes the network's rows into detections.
TEST_F(DeviceNeuralNetwork, DetectionGroupFindsTheCard) {
    const auto blob = detectorBlob(3);
    start({{"nnModels", nlohmann::json::array({detectorModel(blob)})}});
    Pipeline pipeline(device);
    auto camera = pipeline.create<node::Camera>()->build(CameraBoardSocket::CAM_A);
    auto detector = pipeline.create<node::DetectionNetwork>(device);
    EXPECT_STREQ(detector->getName(), "DeviceNodeGroup");
    EXPECT_FLOAT_EQ(detector->getConfidenceThreshold(), 0.5f);
    EXPECT_EQ(detector->detectionParser->input.getMaxSize(), 1u);
    // The model is a bare blob with no archive configuration, so the test names the family itself;
    // it tells the parser how to read the seven-value rows.
    detector->detectionParser->setNNFamily(DetectionNetworkType::MOBILENET);
    detector->setBlob(OpenVINO::Blob(blob));
    // The blob travels as an asset of the network child, and the properties only refer to it by
    // this key.
    EXPECT_EQ(detector->neuralNetwork->properties.blobUri, "asset:__blob");
    camera->requestOutput({Side, Side}, ImgFrame::Type::BGR888p, ImgResizeMode::STRETCH, 10.0f)->link(detector->input);
    auto detections = detector->out.createOutputQueue(8, true);
    auto frames = detector->passthrough.createOutputQueue(8, true);
    pipeline.start();
    const auto calibration = device->readCalibration();
    int withCard = 0;
    for(int i = 0; i < 6; ++i) {
        const auto found = next<ImgDetections>(detections);
        const auto frame = next<ImgFrame>(frames);
        ASSERT_EQ(found->getSequenceNum(), frame->getSequenceNum());
        auto view = emulator::cameraFromCalibration(calibration, CameraBoardSocket::CAM_A, Side, Side);
        const auto k = frame->transformation.getIntrinsicMatrix();
        view.fx = k[0][0];
        view.fy = k[1][1];
        view.cx = k[0][2];
        view.cy = k[1][2];
        const double t = emulator::Scene::frameTime(frame->getSequenceNum(), frame->cam.fps);
        // Only the middle row, v = 150, is scanned, which gives the card's left and right edges.
        // That is why only `box[0]` and `box[2]` are compared below.
        int minU = Side, maxU = -1;
        for(int u = 0; u < Side; ++u) {
            if(emulator::Scene::depthAt(view, t, u, Side / 2) != emulator::Scene::CardDepth) continue;
            minU = std::min(minU, u);
            maxU = std::max(maxU, u);
        }
        if(maxU < 0) {
            // The raw output marks this case with -1 in the first field; after the parser it has
            // to be an empty list, not a detection with odd values.
            EXPECT_TRUE(found->detections.empty());
            continue;
        }
        ++withCard;
        ASSERT_EQ(found->detections.size(), 1u);
        const auto& card = found->detections[0];
        EXPECT_EQ(card.label, 3u);
        EXPECT_NEAR(card.confidence, 0.9f, 1e-3);
        const auto box = card.getOuterBoundingBox();
        EXPECT_NEAR(box[0], minU / double(Side), 3.0 / Side);
        EXPECT_NEAR(box[2], (maxU + 1) / double(Side), 3.0 / Side);
    }
    pipeline.stop();
    EXPECT_GT(withCard, 0);
}

// In the room every object the camera sees comes as a detection of its own label, card first, its
// box the object's pixel extent in the scene's depth map (each object is the part at its distance).
TEST_F(DeviceNeuralNetwork, SceneBoxesNameEveryObjectOfTheRoom) {
    const auto blob = detectorBlob(4);
    nlohmann::json model = detectorModel(blob);
    // Only the content changes. The entry still carries label 3, yet the checks below expect the
    // label of each scene object.
    model["outputs"][0]["content"] = "sceneBoxes";
    // The layout named here must be the one passed to `Scene::objects` and `depthAt` below,
    // otherwise the expected boxes describe another scene.
    start({{"scene", "room"}, {"nnModels", nlohmann::json::array({model})}});
    Pipeline pipeline(device);
    auto camera = pipeline.create<node::Camera>()->build(CameraBoardSocket::CAM_A);
    auto detector = pipeline.create<node::DetectionNetwork>(device);
    detector->detectionParser->setNNFamily(DetectionNetworkType::MOBILENET);
    detector->setBlob(OpenVINO::Blob(blob));
    camera->requestOutput({Side, Side}, ImgFrame::Type::BGR888p, ImgResizeMode::STRETCH, 10.0f)->link(detector->input);
    auto detections = detector->out.createOutputQueue(8, true);
    auto frames = detector->passthrough.createOutputQueue(8, true);
    pipeline.start();
    const auto calibration = device->readCalibration();
    for(int i = 0; i < 4; ++i) {
        const auto found = next<ImgDetections>(detections);
        const auto frame = next<ImgFrame>(frames);
        ASSERT_EQ(found->getSequenceNum(), frame->getSequenceNum());
        auto view = emulator::cameraFromCalibration(calibration, CameraBoardSocket::CAM_A, Side, Side);
        const auto k = frame->transformation.getIntrinsicMatrix();
        view.fx = k[0][0];
        view.fy = k[1][1];
        view.cx = k[0][2];
        view.cy = k[1][2];
        const double t = emulator::Scene::frameTime(frame->getSequenceNum(), frame->cam.fps);
        const auto objects = emulator::Scene::objects(emulator::SceneLayout::Room, t);
        // One extent per object as left, top, right, bottom, starting empty: a right edge still at
        // -1 means that the object has no visible pixel.
        std::vector<std::array<int, 4>> extents(objects.size(), {Side, Side, -1, -1});
        for(int v = 0; v < Side; ++v) {
            for(int u = 0; u < Side; ++u) {
                const double depth = emulator::Scene::depthAt(view, t, u, v, emulator::SceneLayout::Room);
                for(std::size_t o = 0; o < objects.size(); ++o) {
                    // A pixel is assigned to an object purely by its distance, so this works only
                    // while the objects of the room stand at different depths.
                    if(std::abs(depth - objects[o].depth) > 1e-9) continue;
                    auto& e = extents[o];
                    e = {std::min(e[0], u), std::min(e[1], v), std::max(e[2], u), std::max(e[3], v)};
                }
            }
        }
        std::vector<int> seen;
        for(std::size_t o = 0; o < objects.size(); ++o) {
            if(extents[o][2] >= 0) seen.push_back(objects[o].label);
        }
        ASSERT_EQ(seen.size(), 3u) << "the camera sees the card, the box and the poster";
        ASSERT_EQ(found->detections.size(), seen.size());
        // Detection o is compared with object o, so the order is checked too, not just the set of
        // labels.
        for(std::size_t o = 0; o < objects.size(); ++o) {
            const auto& d = found->detections[o];
            EXPECT_EQ(d.label, static_cast<std::uint32_t>(objects[o].label)) << objects[o].name;
            EXPECT_NEAR(d.confidence, 0.9f, 1e-3);
            const auto box = d.getOuterBoundingBox();
            const auto& e = extents[o];
            for(int c = 0; c < 4; ++c) {
                // Edges 2 and 3 are the last covered pixels and get one added to reach the far
                // side; edges 0 and 1 are taken as they are.
                EXPECT_NEAR(box[c], (e[c] + (c >= 2 ? 1 : 0)) / double(Side), 3.0 / Side) << objects[o].name << " edge " << c;
            }
        }
    }
    pipeline.stop();
}

TEST_F(DeviceNeuralNetwork, UnknownModelFailsThePipelineBuild) {
    start({{"nnModels", nlohmann::json::array({detectorModel(detectorBlob(1))})}});
    Pipeline pipeline(device);
    auto camera = pipeline.create<node::Camera>()->build(CameraBoardSocket::CAM_A);
    auto network = pipeline.create<node::NeuralNetwork>();
    // The table holds the blob of seed 1, so seed 2 gives a well-formed model whose hash has no
    // entry. `setBlob` takes it, and the error is expected only from `start`.
    const auto unknown = detectorBlob(2);
    network->setBlob(OpenVINO::Blob(unknown));
    camera->requestOutput({Side, Side}, ImgFrame::Type::BGR888p)->link(network->input);
    const std::string error = errorOf([&] { pipeline.start(); });
    EXPECT_NE(error.find("cannot run the model with SHA-256 " + test::sha256Hex(unknown)), std::string::npos) << error;
}

TEST_F(DeviceNeuralNetwork, BlobOfAnotherGenerationIsRefused) {
    start({{"platform", "QEL4"}});
    // The node is made outside any pipeline, so it has to be given the device by hand; `setBlob`
    // then has a platform to compare the blob with.
    auto network = std::make_shared<node::NeuralNetwork>();
    network->setDevice(device);
    EXPECT_EQ(errorOf([&] { network->setBlob(OpenVINO::Blob(detectorBlob(1))); }), "Loaded model is for QEL2, but the device is QEL4");
    EXPECT_EQ(errorOf([&] { network->setBlob(OpenVINO::Blob(test::taggedBlob({1, 2}))); }), "Loaded model is for QEL3, but the device is QEL4");
    // The comparison has to come before the properties are written, so a refused blob leaves the
    // node as it was.
    EXPECT_FALSE(network->properties.blobSize) << "nothing was stored";
}

}  // namespace
}  // namespace zel
