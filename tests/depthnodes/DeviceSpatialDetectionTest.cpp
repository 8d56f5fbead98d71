// The spatial detection group on emulated devices: on QEL2 the stereo depth is aligned to the
// network's frames by the stereo node itself, and every detection of the scene's card gets the
// card's 3D position (the oracle is the scene's geometry: the card at 1 m, its centre at
// cardX - rigX - the camera's offset); on QEL4 the alignment goes through the group's ImageAlign
// child; QEL3 and time-of-flight sources are refused after the network is built.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <optional>
#include <map>

#include "nnarchive/ArchiveFixtures.hpp"
#include "scene/Scene.hpp"
#include "support/Emulator.hpp"
#include "support/SyntheticBlob.hpp"
#include "support/Wait.hpp"
#include "zelvio/device/Device.hpp"
#include "zelvio/pipeline/Pipeline.hpp"
#include "zelvio/pipeline/datatype/SpatialImgDetections.hpp"
#include "zelvio/pipeline/node/Camera.hpp"
#include "zelvio/pipeline/node/Depth.hpp"
#include "zelvio/pipeline/node/NeuralDepth.hpp"
#include "zelvio/pipeline/node/SpatialDetectionNetwork.hpp"
#include "zelvio/pipeline/node/StereoDepth.hpp"
#include "zelvio/pipeline/node/ToF.hpp"

namespace zel {
namespace {

using node::SpatialDetectionNetwork;

// Applies to each single read; the reading loop below may therefore take several times as long.
const auto Deadline = 2 * zel::test::patience();
constexpr int Side = 300;

// Lets a test compare an expected refusal as text; the fallback value differs from every message
// expected here, so a missing exception shows up as a mismatch.
template <typename F>
std::string errorOf(F&& f) {
    try {
        f();
    } catch(const std::exception& e) {
        return e.what();
    }
    return "<no error>";
}

// Throws instead of returning null, which lets `expectCardPositions` catch a missing detection and
// add the emulator's log to the failure.
template <typename T>
std::shared_ptr<T> next(const std::shared_ptr<MessageQueue>& queue) {
    bool timedOut = false;
    auto message = queue->get<T>(Deadline, timedOut);
    if(!message) throw std::runtime_error(timedOut ? "nothing arrived before the deadline" : "a message of another type arrived");
    return message;
}

// Compares the address of the input, so it is true only for a link to this very port, not to a
// port of the same name on another node. An output with no links gives false.
bool linked(const Node::Output& output, const Node::Input& input) {
    const auto connections = output.getConnections();
    return std::any_of(connections.begin(), connections.end(), [&input](const auto& c) { return c.inputPort == &input; });
}

// `Qel2` adds no platform to the emulator's description in `start`, so it stands for the
// emulator's default.
enum class Kind { Qel2, Qel3, Qel4 };

// A camera that keeps what the builds ask of it; the requests still reach the real camera.
class RecordingCamera : public node::Camera {
   public:
    using node::Camera::requestOutput;
    // The using-declaration above keeps the other `requestOutput` overloads visible, which this
    // override would otherwise hide.
    Output* requestOutput(const Capability& capability, bool onHost) override {
        // Stores a copy, so the list stays valid after the caller's capability is gone. The cast
        // to a reference throws `std::bad_cast` for a capability of another kind rather than
        // recording something wrong.
        requested.push_back(dynamic_cast<const ImgFrameCapability&>(capability));
        return node::Camera::requestOutput(capability, onHost);
    }
    std::vector<ImgFrameCapability> requested;
};

// Here the blob is built in `SetUp`, but the device is not started: each test picks the platform
// and the model through `start`.
class DeviceSpatialDetection : public ::testing::Test {
   protected:
    void SetUp() override {
        setenv("ZELVIO_TELEMETRY", "0", 0);
        setenv("ZELVIO_DISABLE_STARTUP_NOTIFICATIONS", "1", 0);
        // Forced with 1, while the other settings keep a value that is already in the environment.
        setenv("ZELVIO_AUTOCALIBRATION", "OFF", 1);
        setenv("ZELVIO_SEARCH_TIMEOUT", zel::test::scaledMs(3000).c_str(), 0);
        test::SyntheticBlob synthetic;
        synthetic.inputs = {{"image", {1, 3, Side, Side}, TensorInfo::DataType::U8F}};
        synthetic.outputs = {{"detection_out", {1, 1, 10, 7}}};
        synthetic.body = {7, 0x5A, 0xA5};
        blob = synthetic.build();
    }
    // The device is released before the emulator it is connected to.
    void TearDown() override {
        device.reset();
        emulator.reset();
    }
    // The device recognises the model only by the hash of `model`, so the same bytes must go into
    // the archive that the test builds; other bytes would be an unknown model.
    void start(Kind kind, const std::vector<std::uint8_t>& model) {
        const nlohmann::json entry = {{"sha256", test::sha256Hex(model)},
                                      {"outputs", nlohmann::json::array({{{"name", "detection_out"}, {"dims", {1, 1, 10, 7}}, {"dataType", "FP16"}, {"content", "cardBox"}, {"label", 3}}})}};
        nlohmann::json description = {{"nnModels", nlohmann::json::array({entry})}};
        if(kind == Kind::Qel3) description["platform"] = "QEL3";
        if(kind == Kind::Qel4) description["platform"] = "QEL4";
        test::EmulatorOptions options;
        options.description = description;
        emulator = std::make_unique<test::Emulator>(options);
        device = std::make_shared<Device>(emulator->deviceInfo());
    }
    // An SSD detector archive around one model file; the input is the camera's 300 x 300 square.
    NNArchive detectorArchive(const std::string& modelFile, const std::vector<std::uint8_t>& model) {
        // The folder bears the model's file name and holds the file itself: "detector.blob" gives
        // detector.blob/detector.blob and, beside the folder, detector.blob.tar. Archives for
        // different model files can so share one temporary directory.
        const auto source = dir.path() / modelFile;
        test::writeFile(source / modelFile, model);
        // The raw string is interrupted to insert `modelFile` as the path, which must equal the
        // name packed below. The shape is written out as 300 and has to follow `Side`. The SSD
        // head is what the tests later see as the MOBILENET family in the parser.
        test::writeText(source / "config.json", R"({"config_version": "1.0", "model": {"metadata": {"name": "detector", "path": ")" + modelFile + R"("},
            "inputs": [{"name": "image", "dtype": "uint8", "input_type": "image", "layout": "NCHW", "shape": [1, 3, 300, 300], "preprocessing": {"resize_mode": "STRETCH"}}],
            "outputs": [{"name": "detection_out", "dtype": "float16"}], "heads": [{"parser": "SSD", "metadata": {"conf_threshold": 0.5}}]}})");
        const auto archive = dir.path() / (modelFile + ".tar");
        test::pack(test::Packer::GnuTar, source, {"config.json", modelFile}, archive);
        return NNArchive(archive);
    }
    // Returns a stereo node already fed by its two cameras. They run at 10 frames per second, the
    // rate the callers also pass to `build` for the colour camera.
    std::shared_ptr<node::StereoDepth> stereoPair(Pipeline& pipeline) {
        auto left = pipeline.create<node::Camera>()->build(CameraBoardSocket::CAM_B);
        auto right = pipeline.create<node::Camera>()->build(CameraBoardSocket::CAM_C);
        auto stereo = pipeline.create<node::StereoDepth>();
        left->requestOutput({640, 400}, ImgFrame::Type::GRAY8, ImgResizeMode::CROP, 10.0f)->link(stereo->left);
        right->requestOutput({640, 400}, ImgFrame::Type::GRAY8, ImgResizeMode::CROP, 10.0f)->link(stereo->right);
        return stereo;
    }

    // Defined outside the class; it needs the device that `start` made for the same `kind`.
    void expectCardPositions(Kind kind, const NNArchive& archive);

    test::TempDir dir;
    std::vector<std::uint8_t> blob;
    std::unique_ptr<test::Emulator> emulator;
    std::shared_ptr<Device> device;
};

// Both ways of aligning: the QEL2 stereo node itself (a blob), the group's ImageAlign child on QEL4
// (a DLC model, frames in the QEL4 frame type).
TEST_F(DeviceSpatialDetection, DetectionsCarryTheCardsPosition) {
    for(const Kind kind : {Kind::Qel2, Kind::Qel4}) {
        SCOPED_TRACE(kind == Kind::Qel2 ? "QEL2" : "QEL4");
        // The second round still holds the first round's device and emulator. They are released
        // here in the same order as in `TearDown`, before `start` replaces them.
        device.reset();
        emulator.reset();
        // Arbitrary bytes are enough for a DLC here, because the emulated device looks the model
        // up by hash.
        const std::vector<std::uint8_t> dlc = {'d', 'l', 'c', 9, 9};
        const auto& model = kind == Kind::Qel2 ? blob : dlc;
        start(kind, model);
        expectCardPositions(kind, detectorArchive(kind == Kind::Qel2 ? "detector.blob" : "detector.dlc", model));
    }
}

void DeviceSpatialDetection::expectCardPositions(Kind kind, const NNArchive& archive) {
    Pipeline pipeline(device);
    auto camera = pipeline.create<node::Camera>()->build(CameraBoardSocket::CAM_A);
    auto stereo = stereoPair(pipeline);
    auto sdn = pipeline.create<SpatialDetectionNetwork>(device);
    // `build` returns the group itself, so that calls can be chained.
    EXPECT_EQ(sdn->build(camera, stereo, archive, 10.0f), sdn);
    if(kind == Kind::Qel2) {
        EXPECT_FALSE(sdn->depthAlign) << "QEL2 aligns in the stereo node";
        // On QEL2 the links form a loop: the network's frames go to the stereo node as the view to
        // align to, and its depth comes back to the group's `inputDepth`.
        EXPECT_TRUE(linked(sdn->passthrough, stereo->inputAlignTo));
        EXPECT_TRUE(linked(stereo->depth, sdn->inputDepth));
    } else {
        // Fatal, because the next line dereferences the optional.
        ASSERT_TRUE(sdn->depthAlign);
        EXPECT_TRUE(linked((*sdn->depthAlign)->outputAligned, sdn->inputDepth));
    }
    // Nobody sets the family in this test; it has to come from the archive's SSD head.
    EXPECT_EQ(sdn->detectionParser->getNNFamily(), DetectionNetworkType::MOBILENET);

    auto detections = sdn->out.createOutputQueue(8, true);
    // The frames and depth the test reads only now and then keep their latest: queues that block
    // would hold the network back while the test waits for detections, and with it the detections.
    auto frames = sdn->passthrough.createOutputQueue(32, false);
    // A queue of its own for the depth: one message is read from it after the loop, for the size
    // and camera checks.
    auto depths = sdn->passthroughDepth.createOutputQueue(8, false);
    pipeline.start();
    const auto calibration = device->readCalibration();
    // Frames already read, by sequence number. A frame read too early for the current detections
    // stays here until its own detections arrive.
    std::map<std::int64_t, std::shared_ptr<ImgFrame>> framesBySequence;
    int placed = 0;
    // Ends after three checked positions, or after twelve messages if the card is often missing or
    // cut.
    for(int i = 0; i < 12 && placed < 3; ++i) {
        std::shared_ptr<SpatialImgDetections> found;
        try {
            found = next<SpatialImgDetections>(detections);
        } catch(const std::exception& e) {
            // `FAIL` returns from this function at once, and the emulator's log tells why the
            // device sent nothing.
            FAIL() << e.what() << "; the emulator's log:\n" << emulator->log();
        }
        // Until the detections' frame, or a later one when the queue let it go.
        while(framesBySequence.count(found->getSequenceNum()) == 0) {
            // Suppose detections 5 are waiting. Frames 3, 4 and 5 are read and the loop ends on 5.
            // If the full queue dropped 5, frame 6 arrives instead; it is stored, and the break
            // avoids waiting for a frame that will never come.
            const auto frame = next<ImgFrame>(frames);
            framesBySequence[frame->getSequenceNum()] = frame;
            if(frame->getSequenceNum() > found->getSequenceNum()) break;
        }
        // The matching frame was dropped. The detections are skipped, since the scene time would
        // have to come from another frame; the later frame remains stored for its own detections.
        if(framesBySequence.count(found->getSequenceNum()) == 0) continue;
        const auto& frame = *framesBySequence[found->getSequenceNum()];
        if(found->detections.empty()) continue;
        ASSERT_EQ(found->detections.size(), 1u);
        const auto& card = found->detections.front();
        EXPECT_EQ(card.label, 3u);

        // Where the scene puts the card's centre, seen from this frame's camera.
        auto view = emulator::cameraFromCalibration(calibration, CameraBoardSocket::CAM_A, Side, Side);
        // The frame's number and rate give the moment at which the card and the rig are placed for
        // the expected position.
        const double t = emulator::Scene::frameTime(frame.getSequenceNum(), frame.cam.fps);
        const auto box = card.getOuterBoundingBox();
        if(box[0] <= 0.01f || box[2] >= 0.99f) continue;  // a card cut by the image edge has its box centre elsewhere
        // Only the camera's position is used from `view`, so its lens values need no correction
        // here. The scene is in metres and the result in millimetres: card at 0.10, rig at 0.02
        // and camera offset 0.03 give 0.05 m, or 50.
        const double expectedX = (emulator::Scene::cardX(t) - emulator::Scene::rigX(t) - view.positionX) * 1000.0;
        // No term for the card appears, so its centre is taken at height zero and only the
        // camera's own offset counts, with its sign turned.
        const double expectedY = -view.positionY * 1000.0;
        // The depth tolerance is wider than the one for x and y: 30 mm on a distance of 1 m is 3
        // percent.
        EXPECT_NEAR(card.spatialCoordinates.z, emulator::Scene::CardDepth * 1000.0, 30.0) << "millimetres";
        EXPECT_NEAR(card.spatialCoordinates.x, expectedX, 10.0);
        EXPECT_NEAR(card.spatialCoordinates.y, expectedY, 10.0);
        ++placed;
    }
    // Read before `stop`, while the device can still deliver if the queue happens to be empty.
    const auto depth = next<ImgFrame>(depths);
    pipeline.stop();
    // Every frame without a whole card is skipped above, so a run that checked nothing must fail
    // here.
    EXPECT_GT(placed, 0) << "no frame showed the whole card";
    // The depth the calculator read was re-projected into the network's 300 x 300 view.
    EXPECT_EQ(depth->getWidth(), static_cast<std::uint32_t>(Side));
    EXPECT_EQ(depth->getHeight(), static_cast<std::uint32_t>(Side));
    // Aligned depth has to name the colour camera whose view it now shows, not one of the stereo
    // cameras.
    EXPECT_EQ(depth->getInstanceNum(), static_cast<std::uint32_t>(CameraBoardSocket::CAM_A));
    ASSERT_FALSE(framesBySequence.empty());
    const auto frame = framesBySequence.begin()->second;
    EXPECT_EQ(frame->getType(), kind == Kind::Qel2 ? ImgFrame::Type::BGR888p : ImgFrame::Type::BGR888i) << "the platform's default frame type";
}

// The depth group is told to align before its depth output wires it; a time-of-flight source and a
// neural depth node on QEL2 are refused once the network is built and the parser set.
TEST_F(DeviceSpatialDetection, OtherDepthSourcesOnQel2) {
    start(Kind::Qel2, blob);
    const NNArchive archive = detectorArchive("detector.blob", blob);
    Pipeline pipeline(device);
    auto camera = pipeline.create<node::Camera>()->build(CameraBoardSocket::CAM_A);
    auto depth = pipeline.create<node::Depth>();
    auto sdn = pipeline.create<SpatialDetectionNetwork>(device);
    sdn->build(camera, depth, archive, 10.0f);
    // The depth group keeps the address of the network's passthrough as its target, so the setting
    // can be checked without starting the pipeline.
    EXPECT_EQ(depth->alignTo, &sdn->passthrough);
    EXPECT_TRUE(sdn->inputDepth.isConnected());

    struct Case {
        const char* why;
        SpatialDetectionNetwork::DepthSource source;
        std::string error;
    };
    // The ToF source is a null pointer on purpose of the check: the refusal has to go by the type
    // of the source, without using the node. The neural depth node belongs to no pipeline for the
    // same reason.
    const Case cases[] = {
        {"time of flight", std::shared_ptr<node::ToF>(), "ToF with SpatialDetectionNetwork is not supported yet."},
        {"neural depth off QEL4", std::make_shared<node::NeuralDepth>(), "NeuralDepth with SpatialDetectionNetwork is only supported on QEL4 platforms"},
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(c.why);
        // A new pipeline for each case, so that the nodes and links left by a refused build do not
        // reach the next one. None of them is started.
        Pipeline other(device);
        auto otherCamera = other.create<node::Camera>()->build(CameraBoardSocket::CAM_A);
        auto refused = other.create<SpatialDetectionNetwork>(device);
        EXPECT_EQ(errorOf([&] { refused->build(otherCamera, c.source, archive, 10.0f); }), c.error);
        EXPECT_TRUE(refused->neuralNetwork->getNNArchive()) << "the network was built before the refusal";
        // The exception does not undo the work done before it: the camera link and the parser's
        // family remain after the refusal.
        EXPECT_TRUE(refused->input.isConnected());
        EXPECT_EQ(refused->detectionParser->getNNFamily(), DetectionNetworkType::MOBILENET);
    }
}

// QEL4: the alignment child exists from construction and carries stereo and neural depth into the
// network's view; the camera is asked for the QEL4 frame type.
TEST_F(DeviceSpatialDetection, Qel4AlignsThroughImageAlign) {
    const std::vector<std::uint8_t> dlc = {'d', 'l', 'c', 1, 2, 3};
    start(Kind::Qel4, dlc);
    const NNArchive archive = detectorArchive("detector.dlc", dlc);
    for(const bool neural : {false, true}) {
        SCOPED_TRACE(neural ? "neural depth" : "stereo depth");
        Pipeline pipeline(device);
        auto camera = pipeline.create<node::Camera>()->build(CameraBoardSocket::CAM_A);
        auto sdn = pipeline.create<SpatialDetectionNetwork>(device);
        // Checked before `build`, which shows that the child comes with the construction of the
        // group on this platform.
        ASSERT_TRUE(sdn->depthAlign);
        // The address is kept to show after `build` that the same child is still in use and was
        // not replaced.
        const auto align = (*sdn->depthAlign).get();
        EXPECT_EQ(align->getAlias(), "depthAlign");
        // Points into the depth node made in one of the branches below. The local pointer there
        // ends with its branch, so this relies on the pipeline keeping the node alive.
        Node::Output* depthOut = nullptr;
        if(neural) {
            auto depth = pipeline.create<node::NeuralDepth>();
            sdn->build(camera, depth, archive, 10.0f);
            depthOut = &depth->depth;
        } else {
            auto depth = stereoPair(pipeline);
            sdn->build(camera, depth, archive, 10.0f);
            depthOut = &depth->depth;
        }
        EXPECT_EQ((*sdn->depthAlign).get(), align) << "no second alignment child";
        // A second alignment child would raise this count to five.
        EXPECT_EQ(sdn->getAllNodes().size(), 4u);
        // Depth enters the child, the network's passthrough gives it the target view, and the
        // aligned result goes to the calculator's depth input; each of the three links is needed
        // for a position.
        EXPECT_TRUE(linked(*depthOut, align->input));
        EXPECT_TRUE(linked(sdn->passthrough, align->inputAlignTo));
        EXPECT_TRUE(linked(align->outputAligned, sdn->inputDepth));
        // Asks the network directly which frames it wants for the archive, so no camera request
        // has to be recorded.
        const auto capability = sdn->neuralNetwork->getFrameCapability(archive);
        EXPECT_EQ(capability.type, ImgFrame::Type::BGR888i);
    }
}

TEST_F(DeviceSpatialDetection, StereoOnQel3IsRefused) {
    // The tagged blob is one for QEL3, so the network accepts the model and the error can only
    // come from the choice of alignment.
    const auto tagged = test::taggedBlob({7, 7, 7});
    start(Kind::Qel3, tagged);
    Pipeline pipeline(device);
    auto camera = pipeline.create<node::Camera>()->build(CameraBoardSocket::CAM_A);
    auto sdn = pipeline.create<SpatialDetectionNetwork>(device);
    EXPECT_FALSE(sdn->depthAlign);
    // No cameras are linked to this stereo node, as the build is refused before depth would be
    // needed.
    auto stereo = pipeline.create<node::StereoDepth>();
    EXPECT_EQ(errorOf([&] { sdn->build(camera, stereo, detectorArchive("detector.blob", tagged), 10.0f); }), "Unsupported platform");
    // The camera is already linked to the network when the platform is refused.
    EXPECT_TRUE(sdn->input.isConnected());
}

// What the two build forms ask of the camera: the model's size and type, the caller's rate, the
// archive's fit unless one is given, and undistortion on unless the caller's capability turns it off.
TEST_F(DeviceSpatialDetection, BuildAsksTheCameraForTheModelFormat) {
    start(Kind::Qel2, blob);
    const NNArchive archive = detectorArchive("detector.blob", blob);
    // Carries both an explicit no to undistortion and a rate; the rate has to reach the camera as
    // given.
    ImgFrameCapability off;
    off.enableUndistortion = false;
    off.fps.value = 5.0f;
    ImgFrameCapability unset;
    // Sets only the fit. `enableUndistortion` stays without a value, which is a different case
    // from false and is to be filled in as true.
    unset.resizeMode = ImgResizeMode::LETTERBOX;
    using Build = std::function<void(SpatialDetectionNetwork&, const std::shared_ptr<node::Camera>&, const std::shared_ptr<node::StereoDepth>&)>;
    struct Case {
        const char* why;
        Build build;
        // Without a value the camera must be asked for no rate at all, rather than for some
        // default number.
        std::optional<float> fps;
        ImgResizeMode resizeMode;
        bool undistortion;
    };
    // The lambdas hold `archive`, `off` and `unset` by reference, which works because they run
    // within this test. With `off` the expected fit is CROP although the archive says STRETCH:
    // once a capability is passed, its own fit applies.
    const Case cases[] = {
        {"rate given, fit from the archive", [&](auto& g, auto& c, auto& d) { g.build(c, d, archive, 10.0f); }, 10.0f, ImgResizeMode::STRETCH, true},
        {"no rate: none asked", [&](auto& g, auto& c, auto& d) { g.build(c, d, archive); }, std::nullopt, ImgResizeMode::STRETCH, true},
        {"fit given", [&](auto& g, auto& c, auto& d) { g.build(c, d, archive, std::nullopt, ImgResizeMode::CROP); }, std::nullopt, ImgResizeMode::CROP, true},
        {"a capability that turns undistortion off keeps it off", [&](auto& g, auto& c, auto& d) { g.build(c, d, archive, off); }, 5.0f, ImgResizeMode::CROP,
         false},
        {"a capability without a say gets undistortion", [&](auto& g, auto& c, auto& d) { g.build(c, d, archive, unset); }, std::nullopt, ImgResizeMode::LETTERBOX,
         true},
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(c.why);
        Pipeline pipeline(device);
        // Created and built in two statements, so that `camera` stays a pointer to
        // `RecordingCamera` and its list can be read afterwards.
        auto camera = pipeline.create<RecordingCamera>();
        camera->build(CameraBoardSocket::CAM_A);
        // Left without cameras, because only the links are made and the pipeline never starts.
        auto stereo = pipeline.create<node::StereoDepth>();
        auto sdn = pipeline.create<SpatialDetectionNetwork>(device);
        c.build(*sdn, camera, stereo);
        // One build must make exactly one request; the fatal check also protects the `front` call
        // that follows.
        ASSERT_EQ(camera->requested.size(), 1u);
        const auto& asked = camera->requested.front();
        using Size = std::pair<std::uint32_t, std::uint32_t>;
        // The size is an optional holding one of several forms. `std::get` throws if it is not a
        // plain width and height, so a range would fail the test as well.
        EXPECT_EQ(std::get<Size>(asked.size.value.value()), (Size{Side, Side}));
        EXPECT_EQ(asked.type, ImgFrame::Type::BGR888p);
        // Turns the optional variant into an optional float, so that a missing rate compares equal
        // to `std::nullopt`; a rate given in another form throws.
        EXPECT_EQ(asked.fps.value ? std::optional<float>(std::get<float>(*asked.fps.value)) : std::nullopt, c.fps);
        EXPECT_EQ(asked.resizeMode, c.resizeMode);
        // Compared as an optional: a request that leaves undistortion unset fails, even where
        // false is expected.
        EXPECT_EQ(asked.enableUndistortion, std::optional<bool>(c.undistortion));
    }
}

// The model operations dispatch on the archive's model type, the parser first.
TEST_F(DeviceSpatialDetection, ArchivesByModelType) {
    start(Kind::Qel2, blob);
    const NNArchive plain = detectorArchive("detector.blob", blob);
    // Wraps the same blob, so the bytes extracted later can be compared with `blob` directly.
    const NNArchive super = detectorArchive("detector.superblob", test::superBlob(blob));
    Pipeline pipeline(device);
    auto sdn = pipeline.create<SpatialDetectionNetwork>(device);
    sdn->setNNArchive(plain);
    EXPECT_EQ(sdn->neuralNetwork->getAssetManager().get("__blob")->getData(), blob);
    EXPECT_TRUE(sdn->neuralNetwork->getNNArchive()) << "a blob archive stays with the network";
    EXPECT_EQ(sdn->detectionParser->getNNFamily(), DetectionNetworkType::MOBILENET);
    // A core count has a meaning only for a super blob, so a plain blob archive with one is
    // refused instead of the number being ignored.
    EXPECT_EQ(errorOf([&] { sdn->setNNArchive(plain, 6); }), "NNArchive type is not SUPERBLOB. Use setNNArchive(const NNArchive& nnArchive) instead.");

    // A new group, since the first one already holds the plain archive and its asset.
    auto other = pipeline.create<SpatialDetectionNetwork>(device);
    other->setNNArchive(super, 6);
    EXPECT_EQ(other->neuralNetwork->getAssetManager().get("__blob")->getData(), blob) << "the super blob's blob for six cores";
    EXPECT_FALSE(other->neuralNetwork->getNNArchive()) << "a core count keeps no copy";
    EXPECT_EQ(other->detectionParser->getNNFamily(), DetectionNetworkType::MOBILENET);
    // Set again on the same group, now without a core count: the family was already right, so this
    // looks at what the network keeps and where its blob is stored.
    other->setNNArchive(super);
    EXPECT_FALSE(other->neuralNetwork->getNNArchive()) << "a super-blob archive goes by a core count (8 when none is named)";
    EXPECT_EQ(other->neuralNetwork->properties.blobUri, "asset:__blob");
    // The calls for one model type check the type themselves: the blob form refuses a super blob,
    // and the form for DLC and other models refuses a plain blob.
    EXPECT_EQ(errorOf([&] { other->setNNArchiveBlob(super); }), "NNArchive type is not BLOB");
    EXPECT_EQ(errorOf([&] { other->setNNArchiveOther(plain); }), "NNArchive type is not DLC or OTHER");
}

}  // namespace
}  // namespace zel
