// The MultiDeviceCalibration node against the scripted engine: set-up checks and the idle rule, a
// failed camera registration changing nothing, what the set-up sends the engine, the cycle's
// commands and outcomes. Image groups come from the test straight into the node's "inSync" input;
// the camera outputs belong to a small source node of the test's own. No device is needed. The
// loop's exits and its control-read events are tested last.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "support/Wait.hpp"
#include "tuvo/ScriptedBackend.hpp"
#include "tuvo/Testing.hpp"
#include "zelvio/pipeline/InputQueue.hpp"
#include "zelvio/pipeline/Pipeline.hpp"
#include "zelvio/pipeline/datatype/ImgFrame.hpp"
#include "zelvio/pipeline/datatype/MessageGroup.hpp"
#include "zelvio/pipeline/datatype/MultiDeviceCalibrationControl.hpp"
#include "zelvio/pipeline/datatype/MultiDeviceCalibrationResult.hpp"
#include "zelvio/pipeline/datatype/PipelineEvent.hpp"
#include "zelvio/pipeline/node/MultiDeviceCalibration.hpp"

namespace {

using zel::CameraBoardSocket;
using zel::LengthUnit;
using zel::beta::MultiDeviceCalibrationControl;
using zel::beta::MultiDeviceCalibrationResult;
using zel::beta::node::MultiDeviceCalibration;

// Camera outputs for the node's registration; the test never sends on them.
class Source : public zel::NodeCRTP<zel::node::ThreadedHostNode, Source> {
   public:
    // Appears in the refusal that SetupArgumentsAreCheckedFirst expects for an output whose node
    // is not a Camera: "got 'Source'".
    static constexpr const char* NAME = "Source";
    // Returns at once; the node exists for its outputs alone.
    void run() override {}
    OutputMap outputs{*this, "outputs", {"", "", {{zel::DatatypeEnum::ImgFrame, false}}}};
};

// A calibration with CAM_A as origin and CAM_B 10 cm to its right.
zel::CalibrationHandler calibration() {
    zel::EepromData record;
    record.boardName = "ZB2000";
    for(const auto socket : {CameraBoardSocket::CAM_A, CameraBoardSocket::CAM_B}) {
        zel::CameraInfo info;
        info.width = 640;
        info.height = 400;
        info.intrinsicMatrix = {{400, 0, 320}, {0, 400, 200}, {0, 0, 1}};
        info.distortionCoeff = std::vector<float>(14, 0.0f);
        // CAM_A gets no extrinsics, so a walk from CAM_B ends there. That end is the device's
        // local origin, the socket the results' edges start from and lead to.
        if(socket == CameraBoardSocket::CAM_B) {
            info.extrinsics = zel::Extrinsics({{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, zel::Point3f(10, 0, 0), CameraBoardSocket::CAM_A, LengthUnit::CENTIMETER);
        }
        record.cameraData[socket] = info;
    }
    return zel::CalibrationHandler(record);
}

// A frame the node can turn into a sample: pixels, lens data and a host time. With empty set, the
// lens data and time stay and the pixels are missing, which gives a group that looks complete by
// its names.
std::shared_ptr<zel::ImgFrame> image(std::int64_t hostNs, bool empty = false) {
    auto frame = std::make_shared<zel::ImgFrame>();
    if(!empty) frame->setCvFrame(cv::Mat(40, 64, CV_8UC1, cv::Scalar(90)), zel::ImgFrame::Type::GRAY8);
    zel::ImgTransformation transformation;
    // The intrinsics of calibration() divided by ten, as the image is 64 x 40 instead of 640 x
    // 400: focal length 400 becomes 40, the centre (320, 200) becomes (32, 20).
    transformation.setIntrinsicMatrix({{{40.0f, 0.0f, 32.0f}, {0.0f, 40.0f, 20.0f}, {0.0f, 0.0f, 1.0f}}});
    transformation.setDistortionModel(zel::CameraModel::PERSPECTIVE);
    transformation.setDistortionCoefficients(std::vector<float>(14, 0.0f));
    frame->setTransformation(transformation);
    frame->setTimestamp(zel::Buffer::SteadyTimePoint(std::chrono::nanoseconds(hostNs)));
    return frame;
}

struct CameraId {
    std::string device;
    CameraBoardSocket socket;
    std::string inputName() const {
        // Must match the name the node gives the input it makes in addCamera, for instance
        // camera_devA_CAM_A. Groups are keyed by it, and a group that lacks one of the names
        // counts as incomplete.
        return "camera_" + device + "_" + zel::toString(socket);
    }
};

// A host pipeline with the node, its cameras registered, and the scripted engine it builds.
struct Rig {
    // Members are built in this order: the pipeline before its nodes, and the node before the
    // queues made from its inputs and outputs.
    std::shared_ptr<tuvo::ScriptedBackend> engine = std::make_shared<tuvo::ScriptedBackend>();
    zel::Pipeline pipeline{false};
    std::shared_ptr<Source> source = pipeline.create<Source>();
    std::shared_ptr<MultiDeviceCalibration> node = pipeline.create<MultiDeviceCalibration>();
    std::vector<CameraId> cameras;
    std::shared_ptr<zel::InputQueue> groups = node->inSync.createInputQueue(8, true);
    std::shared_ptr<zel::InputQueue> control = node->inputControl.createInputQueue(8, true);
    std::shared_ptr<zel::MessageQueue> results = node->calibrationOutput.createOutputQueue(16, false);

    // Hooks up the scripted engine and registers the cameras but does not start the pipeline, so a
    // test can still add its own set-up while the node is idle.
    explicit Rig(std::vector<CameraId> registered, tuvo::ScriptedBackend::Script script = {}, bool withCalibrations = true) : cameras(std::move(registered)) {
        // The last argument keeps a value already set in the environment.
        setenv("ZELVIO_TELEMETRY", "0", 0);
        engine->setScript(std::move(script));
        // The factory hands out this same engine each time, so calls of several cycles add up in
        // one list. The lambda holds its own share of the engine.
        tuvo::testing::setBackendFactory([engine = engine] { return engine; });
        for(const auto& c : cameras) {
            node->addCamera(c.device, c.socket, source->outputs[c.inputName()]);
            if(withCalibrations) node->setDeviceCalibration(c.device, calibration());
        }
    }
    // The pipeline is stopped before the factory is removed. The factory is global and would
    // otherwise hand this rig's engine to the next test.
    ~Rig() {
        if(pipeline.isRunning()) pipeline.stop();
        tuvo::testing::setBackendFactory({});
    }
    // Returns without waiting for the node to act on the command. A test that depends on the new
    // state has to wait for a result or poll.
    void command(MultiDeviceCalibrationControl::Command c) {
        control->send(std::make_shared<MultiDeviceCalibrationControl>(c));
    }
    /// A group holding an image under each registered camera's input name.
    void sendGroup(std::int64_t hostNs = 1000) {
        auto g = std::make_shared<zel::MessageGroup>();
        for(const auto& c : cameras) g->add(c.inputName(), image(hostNs));
        groups->send(g);
    }
    std::shared_ptr<MultiDeviceCalibrationResult> nextResult() {
        return zel::test::nextMessage<MultiDeviceCalibrationResult>(*results, zel::test::patience());
    }
    // Counts over the engine's whole life, not per cycle: after two cycles with two cameras
    // addSensor stands at 4.
    std::size_t callsNamed(const std::string& name) const {
        std::size_t n = 0;
        for(const auto& c : engine->calls()) n += c.name == name ? 1 : 0;
        return n;
    }
};

// Both cameras sit on CAM_A, which is the origin of calibration(), so poses between devices need
// no step through a device's own extrinsics. devA sorts first and becomes the reference.
const std::vector<CameraId> twoDevices = {{"devA", CameraBoardSocket::CAM_A}, {"devB", CameraBoardSocket::CAM_A}};

// Turns a refusal into its text and success into an empty string. That lets tables compare exact
// messages and lets waitUntil poll a setter until it is refused or accepted again.
std::string errorOf(const std::function<void()>& call) {
    try {
        call();
    } catch(const std::exception& e) {
        return e.what();
    }
    return "";
}

// Scripted poses that place devB 0.2 m along x from devA (reference to device).
tuvo::MultiDeviceCalibrationResult posesFor(const tuvo::MultiDeviceCalibrationRequest& request, bool dropOne) {
    tuvo::MultiDeviceCalibrationResult result;
    // A device with several cameras still gets a single pose. With sensors on devA, devA, devB and
    // devC and devA as reference, the list holds two poses.
    std::set<const tuvo::Device*> seen;
    for(const auto& sensor : request.sensors) {
        // The reference is skipped before insert runs; for the others insert reports false in
        // second when the device was met before.
        if(sensor->device() == request.referenceDevice || !seen.insert(sensor->device().get()).second) continue;
        result.devicePoses.push_back({sensor->device(), {0.0, 0.0, 0.0}, {0.2, 0.0, 0.0}});
    }
    // Taking the last pose away leaves a set that misses a device, which the node must report as
    // incomplete.
    if(dropOne && !result.devicePoses.empty()) result.devicePoses.pop_back();
    // Filled in for the shortened list too, because the node passes the metrics on even when the
    // poses are incomplete.
    result.metric1 = 0.5;
    result.metric2 = 0.25;
    return result;
}

TEST(MultiDeviceNode, SetupArgumentsAreCheckedFirst) {
    // No cameras and no started pipeline: the node stays idle, so a refusal can come only from the
    // argument.
    Rig rig({});
    auto& node = *rig.node;
    auto& out = rig.source->outputs["x"];
    // A guess that passes the checks. Each guess case below changes a single field of a copy, so
    // the text belongs to that field alone.
    zel::MultiDeviceExtrinsics good;
    good.fromDeviceId = "devA";
    good.fromSocket = CameraBoardSocket::CAM_A;
    good.extrinsics = zel::Extrinsics({{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, zel::Point3f(1, 0, 0), CameraBoardSocket::CAM_A, LengthUnit::METER);
    good.extrinsics.toDeviceId = "devB";
    auto guessWith = [&](const std::function<void(zel::MultiDeviceExtrinsics&)>& change) {
        auto g = good;
        change(g);
        return g;
    };
    const float nan = std::nanf("");
    struct Case {
        const char* reason;
        std::function<void()> call;
        std::string text;
    };
    // Texts are compared whole. 1e-45f is positive and finite, since it rounds to the smallest
    // float, about 1.4e-45, but a thousandth of it is 0 in metres, hence the conversion error. The
    // mirror diag(-1, 1, 1) keeps lengths and angles, so its determinant of -1 is what gives it
    // away.
    const std::vector<Case> cases = {
        {"sample count 0", [&] { node.setSampleCount(0); }, "MultiDeviceCalibration sampleCount must be at least 1, got 0"},
        {"camera without device", [&] { node.addCamera("", CameraBoardSocket::CAM_A, out); }, "MultiDeviceCalibration camera device ID must not be empty"},
        {"camera on AUTO", [&] { node.addCamera("dev1", CameraBoardSocket::AUTO, out); }, "MultiDeviceCalibration camera socket must be concrete, got AUTO"},
        {"output of another node type", [&] { node.addCamera(out); },
         "MultiDeviceCalibration::addCamera(output) needs an output of a Camera node, got 'Source'; use addCamera(deviceId, socket, output) for other outputs"},
        {"stereo pair without device", [&] { node.setStereoPair("", CameraBoardSocket::CAM_B, CameraBoardSocket::CAM_C); },
         "MultiDeviceCalibration stereo-pair device ID must not be empty"},
        {"stereo pair on AUTO", [&] { node.setStereoPair("dev1", CameraBoardSocket::AUTO, CameraBoardSocket::CAM_C); },
         "MultiDeviceCalibration stereo-pair sockets must be concrete"},
        {"stereo pair of one socket", [&] { node.setStereoPair("dev1", CameraBoardSocket::CAM_C, CameraBoardSocket::CAM_C); },
         "MultiDeviceCalibration stereo pair must contain two different sockets"},
        {"distance without device", [&] { node.setKnownDistance("", CameraBoardSocket::CAM_A, "b", CameraBoardSocket::CAM_A, 1, LengthUnit::METER); },
         "MultiDeviceCalibration known-distance device IDs must not be empty"},
        {"distance on AUTO", [&] { node.setKnownDistance("a", CameraBoardSocket::CAM_A, "b", CameraBoardSocket::AUTO, 1, LengthUnit::METER); },
         "MultiDeviceCalibration known-distance sockets must be concrete"},
        {"distance within one device", [&] { node.setKnownDistance("a", CameraBoardSocket::CAM_A, "a", CameraBoardSocket::CAM_B, 1, LengthUnit::METER); },
         "MultiDeviceCalibration known distance must connect different devices"},
        {"CUSTOM refused before the distance is looked at", [&] { node.setKnownDistance("a", CameraBoardSocket::CAM_A, "b", CameraBoardSocket::CAM_A, -1, LengthUnit::CUSTOM); },
         "MultiDeviceCalibration known distance uses unsupported CUSTOM length units"},
        {"distance 0", [&] { node.setKnownDistance("a", CameraBoardSocket::CAM_A, "b", CameraBoardSocket::CAM_A, 0, LengthUnit::METER); },
         "MultiDeviceCalibration known distance must be finite and positive, got 0"},
        {"negative distance", [&] { node.setKnownDistance("a", CameraBoardSocket::CAM_A, "b", CameraBoardSocket::CAM_A, -2.5f, LengthUnit::METER); },
         "MultiDeviceCalibration known distance must be finite and positive, got -2.5"},
        {"NaN distance", [&] { node.setKnownDistance("a", CameraBoardSocket::CAM_A, "b", CameraBoardSocket::CAM_A, nan, LengthUnit::METER); },
         "MultiDeviceCalibration known distance must be finite and positive, got nan"},
        {"infinite distance", [&] { node.setKnownDistance("a", CameraBoardSocket::CAM_A, "b", CameraBoardSocket::CAM_A, INFINITY, LengthUnit::METER); },
         "MultiDeviceCalibration known distance must be finite and positive, got inf"},
        {"a distance that underflows in metres", [&] { node.setKnownDistance("a", CameraBoardSocket::CAM_A, "b", CameraBoardSocket::CAM_A, 1e-45f, LengthUnit::MILLIMETER); },
         "MultiDeviceCalibration known distance conversion produced an invalid value"},
        {"guess without target device", [&] { node.setInitialGuess(guessWith([](auto& g) { g.extrinsics.toDeviceId.clear(); })); },
         "MultiDeviceCalibration initial guess needs fromDeviceId and extrinsics.toDeviceId"},
        {"guess within one device", [&] { node.setInitialGuess(guessWith([](auto& g) { g.extrinsics.toDeviceId = "devA"; })); },
         "MultiDeviceCalibration initial guess must connect different devices"},
        {"guess to AUTO", [&] { node.setInitialGuess(guessWith([](auto& g) { g.extrinsics.toCameraSocket = CameraBoardSocket::AUTO; })); },
         "MultiDeviceCalibration initial guess sockets must be concrete, got CAM_A -> AUTO"},
        {"guess with a NaN translation", [&] { node.setInitialGuess(guessWith([&](auto& g) { g.extrinsics.translation.y = nan; })); },
         "MultiDeviceCalibration initial guess translation must be finite"},
        {"guess in CUSTOM units", [&] { node.setInitialGuess(guessWith([](auto& g) { g.extrinsics.lengthUnit = LengthUnit::CUSTOM; })); },
         "MultiDeviceCalibration initial guess uses unsupported CUSTOM length units"},
        {"guess with a mirror", [&] { node.setInitialGuess(guessWith([](auto& g) { g.extrinsics.rotationMatrix = {{-1, 0, 0}, {0, 1, 0}, {0, 0, 1}}; })); },
         "MultiDeviceCalibration initial guess rotation must be a finite proper rigid rotation"},
        {"calibration without device", [&] { node.setDeviceCalibration("", calibration()); }, "MultiDeviceCalibration device calibration needs a non-empty device ID"},
    };
    for(const auto& c : cases) EXPECT_EQ(errorOf(c.call), c.text) << c.reason;
    // A stretch along x is no rotation either; here the type of the exception is checked instead
    // of the text.
    EXPECT_THROW(node.setInitialGuess(guessWith([](auto& g) { g.extrinsics.rotationMatrix = {{2, 0, 0}, {0, 1, 0}, {0, 0, 1}}; })), std::invalid_argument);
    EXPECT_EQ(node.getSampleCount(), 10u) << "a refused count leaves the default";

    // From here registrations succeed. The key is device and socket together: the same pair is
    // refused even with a different output, and the refused output can still be used for CAM_B.
    node.addCamera("dev1", CameraBoardSocket::CAM_A, out);
    EXPECT_EQ(errorOf([&] { node.addCamera("dev1", CameraBoardSocket::CAM_A, rig.source->outputs["y"]); }), "MultiDeviceCalibration camera (dev1, CAM_A) was already registered");
    node.addCamera("dev1", CameraBoardSocket::CAM_B, rig.source->outputs["y"]);
    EXPECT_TRUE(node.inputs.has("camera_dev1_CAM_B"));
    EXPECT_TRUE(node.inputs["camera_dev1_CAM_B"].isConnected());
    // The node makes its camera inputs non-blocking with room for two messages, so a camera that
    // runs ahead loses frames instead of holding up its sender.
    EXPECT_FALSE(node.inputs["camera_dev1_CAM_B"].getBlocking());
    EXPECT_EQ(node.inputs["camera_dev1_CAM_B"].getMaxSize(), 2u);
}

// A registration whose link the framework refuses leaves no camera behind: groups of the cameras
// that did register are complete, and the same camera can be registered again from a good output.
TEST(MultiDeviceNode, FailedRegistrationChangesNothing) {
    tuvo::ScriptedBackend::Script script;
    script.makeMultiDevice = [](const tuvo::MultiDeviceCalibrationRequest& r) { return posesFor(r, false); };
    Rig rig(twoDevices, script);
    // Its node belongs to a different pipeline, and links do not cross pipelines; the arguments
    // themselves are valid, so the refusal comes at the linking step.
    zel::Pipeline other(false);
    auto stranger = other.create<Source>();
    EXPECT_NE(errorOf([&] { rig.node->addCamera("devC", CameraBoardSocket::CAM_A, stranger->outputs["z"]); }).find("different pipelines"), std::string::npos);
    EXPECT_FALSE(rig.node->inputs.has("camera_devC_CAM_A")) << "the Sync input made for the refused camera is removed";

    rig.node->setSampleCount(1);
    rig.pipeline.start();
    rig.command(MultiDeviceCalibrationControl::Start{});
    // The group holds images of devA and devB alone. Had devC stayed registered, the group would
    // count as incomplete, no sample would be taken and the wait for a result would end empty.
    rig.sendGroup();
    const auto result = rig.nextResult();
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->success) << result->errorMessage;
    EXPECT_EQ(rig.callsNamed("addSensor"), 2u);
}

// Replacements and conversions of the set-up, as the engine receives them.
TEST(MultiDeviceNode, SetupReachesTheEngineRequest) {
    tuvo::ScriptedBackend::Script script;
    script.makeMultiDevice = [](const tuvo::MultiDeviceCalibrationRequest& r) { return posesFor(r, false); };
    // The request lists its sensors in this order, which the checks below use: s[0] is devA/CAM_A,
    // s[1] devA/CAM_B, s[2] devB/CAM_A and s[3] devC/CAM_B.
    Rig rig({{"devA", CameraBoardSocket::CAM_A}, {"devA", CameraBoardSocket::CAM_B}, {"devB", CameraBoardSocket::CAM_A}, {"devC", CameraBoardSocket::CAM_B}}, script);
    auto& node = *rig.node;
    node.setStereoPair("devA", CameraBoardSocket::CAM_B, CameraBoardSocket::CAM_C);
    // At most one pair is kept per device. CAM_C is not registered, so had the first pair stayed,
    // the cycle start would fail on its endpoints.
    node.setStereoPair("devA", CameraBoardSocket::CAM_B, CameraBoardSocket::CAM_A);  // replaces the first
    node.setKnownDistance("devA", CameraBoardSocket::CAM_A, "devB", CameraBoardSocket::CAM_A, 250, LengthUnit::MILLIMETER);
    // The pair is recognised with its ends exchanged, and the newer orientation is what the engine
    // sees: devB first.
    node.setKnownDistance("devB", CameraBoardSocket::CAM_A, "devA", CameraBoardSocket::CAM_A, 10, LengthUnit::INCH);  // replaces, swapped
    node.setKnownDistance("devA", CameraBoardSocket::CAM_B, "devC", CameraBoardSocket::CAM_B, 1, LengthUnit::FOOT);
    zel::MultiDeviceExtrinsics guess;
    guess.fromDeviceId = "devA";
    guess.fromSocket = CameraBoardSocket::CAM_A;
    guess.extrinsics = zel::Extrinsics({{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, zel::Point3f(5, 0, 0), CameraBoardSocket::CAM_A, LengthUnit::METER);
    guess.extrinsics.toDeviceId = "devB";
    node.setInitialGuess(guess);
    // The later guess between the same devices replaces it: devB/CAM_A to devA/CAM_B, 30 cm along
    // y, so devA's origin (CAM_A, 10 cm left of CAM_B) is reached through devA's own extrinsics.
    zel::MultiDeviceExtrinsics reverse;
    reverse.fromDeviceId = "devB";
    reverse.fromSocket = CameraBoardSocket::CAM_A;
    reverse.extrinsics = zel::Extrinsics({{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, zel::Point3f(0, 30, 0), CameraBoardSocket::CAM_B, LengthUnit::CENTIMETER);
    reverse.extrinsics.toDeviceId = "devA";
    // A valid guess without its source device, to fail as the second of the list.
    zel::MultiDeviceExtrinsics broken = guess;
    broken.fromDeviceId.clear();
    // The list is taken in order and not rolled back: reverse is in force although broken throws,
    // as the initial pose below shows.
    EXPECT_THROW(node.setInitialGuesses(std::vector<zel::MultiDeviceExtrinsics>{reverse, broken}), std::runtime_error);
    node.setSampleCount(1);
    rig.pipeline.start();
    rig.command(MultiDeviceCalibrationControl::Start{});
    rig.sendGroup();
    const auto result = rig.nextResult();
    ASSERT_TRUE(result);
    ASSERT_TRUE(result->success) << result->errorMessage;

    const auto requests = rig.engine->multiDeviceRequests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& request = requests[0];
    ASSERT_EQ(request.sensors.size(), 4u);
    const auto& s = request.sensors;
    ASSERT_EQ(request.distanceConstraints.size(), 2u);
    EXPECT_EQ(request.distanceConstraints[0].first, s[2]) << "stored in the swapped orientation";
    EXPECT_EQ(request.distanceConstraints[0].second, s[0]);
    // Ten inches are 0.254 m. The expected figure is that conversion in single precision, widened
    // to double afterwards, so it can be compared exactly.
    EXPECT_EQ(request.distanceConstraints[0].distance, static_cast<double>(0.25399986f));
    EXPECT_EQ(request.distanceConstraints[1].first, s[1]);
    EXPECT_EQ(request.distanceConstraints[1].second, s[3]);
    // A foot goes through float arithmetic as well; the next check ties the result to the exact
    // 0.3048 m.
    EXPECT_EQ(request.distanceConstraints[1].distance, static_cast<double>((1.0f / 3.28084f) * 1.0f));
    EXPECT_NEAR(request.distanceConstraints[1].distance, 0.3048, 1e-6);
    ASSERT_EQ(request.sensorPairs.size(), 1u);
    EXPECT_EQ(request.sensorPairs[0].first, s[1]);
    EXPECT_EQ(request.sensorPairs[0].second, s[0]);
    EXPECT_EQ(request.referenceDevice, s[0]->device());
    EXPECT_EQ(request.flags, 0);
    // devB to devA's origin: (0, 0.3, 0) then CAM_B to CAM_A (+0.1 x); so devA to devB is the inverse.
    ASSERT_EQ(request.initialPoses.size(), 1u);
    EXPECT_EQ(request.initialPoses[0].device, s[2]->device());
    // With identity rotations the steps add up: (0, 0.3, 0) + (0.1, 0, 0) = (0.1, 0.3, 0), and its
    // inverse is (-0.1, -0.3, 0). The guess set first, 5 m along x, would show at once.
    EXPECT_NEAR(request.initialPoses[0].tvec[0], -0.1, 1e-6);
    EXPECT_NEAR(request.initialPoses[0].tvec[1], -0.3, 1e-6);
    EXPECT_NEAR(request.initialPoses[0].rvec[0], 0.0, 1e-9);

    // Edges from devB and devC to devA, sorted, inverted from the poses.
    ASSERT_TRUE(result->extrinsics);
    ASSERT_EQ(result->extrinsics->size(), 2u);
    EXPECT_EQ((*result->extrinsics)[0].fromDeviceId, "devB");
    EXPECT_EQ((*result->extrinsics)[1].fromDeviceId, "devC");
    EXPECT_EQ((*result->extrinsics)[1].fromSocket, CameraBoardSocket::CAM_A) << "devC's origin is its CAM_B's chain root, CAM_A";
    for(const auto& e : *result->extrinsics) {
        EXPECT_EQ(e.extrinsics.toDeviceId, "devA");
        EXPECT_EQ(e.extrinsics.toCameraSocket, CameraBoardSocket::CAM_A);
        EXPECT_EQ(e.extrinsics.lengthUnit, LengthUnit::METER);
        // The scripted pose is 0.2 m from the reference to the device; the result states the way
        // back, device to reference, so the sign turns.
        EXPECT_NEAR(e.extrinsics.translation.x, -0.2f, 1e-6f);
    }
    EXPECT_EQ(result->metric1, 0.5);
    EXPECT_EQ(result->metric2, 0.25);
}

// Setters refuse while a cycle runs and after it finished, argument errors first; Reset reopens
// them and the set-up made earlier is still in force.
TEST(MultiDeviceNode, SettersOnlyWhileIdle) {
    tuvo::ScriptedBackend::Script script;
    script.makeMultiDevice = [](const tuvo::MultiDeviceCalibrationRequest& r) { return posesFor(r, false); };
    Rig rig(twoDevices, script);
    // Two samples are needed, so the node stays in the collecting state after Start for as long as
    // the test sends no groups.
    rig.node->setSampleCount(2);
    rig.pipeline.start();
    rig.command(MultiDeviceCalibrationControl::Start{});
    auto& node = *rig.node;
    auto& out = rig.source->outputs["late"];
    zel::MultiDeviceExtrinsics guess;
    guess.fromDeviceId = "devA";
    guess.fromSocket = CameraBoardSocket::CAM_A;
    guess.extrinsics = zel::Extrinsics({{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, zel::Point3f(1, 0, 0), CameraBoardSocket::CAM_A, LengthUnit::METER);
    guess.extrinsics.toDeviceId = "devB";
    struct Case {
        const char* word;
        std::function<void()> call;
    };
    // The arguments are valid in each case, so the state of the node is the one reason left to
    // refuse them.
    const std::vector<Case> setters = {
        {"sampleCount", [&] { node.setSampleCount(3); }},
        {"stereo pair", [&] { node.setStereoPair("devA", CameraBoardSocket::CAM_A, CameraBoardSocket::CAM_B); }},
        {"known distance", [&] { node.setKnownDistance("devA", CameraBoardSocket::CAM_A, "devB", CameraBoardSocket::CAM_A, 1, LengthUnit::METER); }},
        {"camera registration", [&] { node.addCamera("devC", CameraBoardSocket::CAM_A, out); }},
        {"initial guess", [&] { node.setInitialGuess(guess); }},
        {"device calibration", [&] { node.setDeviceCalibration("devA", calibration()); }},
    };
    auto idleText = [](const char* word) { return std::string("MultiDeviceCalibration ") + word + " cannot be changed unless the node is idle"; };
    // The same calibration is harmless to set again while the Start is on its way.
    ASSERT_TRUE(zel::test::waitUntil([&] { return !errorOf(setters[5].call).empty(); })) << "the node leaves Idle on Start";
    // Nothing here may take effect: a count changed to 3 would leave the cycle waiting after the
    // two groups sent below, and devC would make those groups incomplete.
    for(const auto& c : setters) EXPECT_EQ(errorOf(c.call), idleText(c.word)) << "collecting: " << c.word;
    // Both errors apply at once, a bad argument and a busy node; the text shows which is looked at
    // first.
    EXPECT_EQ(errorOf([&] { node.setSampleCount(0); }), "MultiDeviceCalibration sampleCount must be at least 1, got 0") << "the argument error comes first";
    EXPECT_EQ(errorOf([&] { node.addCamera("devC", CameraBoardSocket::AUTO, out); }), "MultiDeviceCalibration camera socket must be concrete, got AUTO");

    rig.sendGroup(1000);
    // The second group completes the sample count and ends the cycle without a further command.
    rig.sendGroup(2000);
    const auto result = rig.nextResult();
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->success) << result->errorMessage;
    // Delivering the result does not make the node idle; the setters stay closed until the Reset
    // below.
    for(const auto& c : setters) EXPECT_EQ(errorOf(c.call), idleText(c.word)) << "finished: " << c.word;

    rig.command(MultiDeviceCalibrationControl::Reset{});
    // Reset is handled on the node's own thread, so the test polls a setter instead of checking
    // once.
    ASSERT_TRUE(zel::test::waitUntil([&] { return errorOf(setters[5].call).empty(); })) << "Reset makes the node idle";
    EXPECT_EQ(node.getSampleCount(), 2u) << "the set-up survives the cycle";
    node.setSampleCount(3);
    EXPECT_EQ(node.getSampleCount(), 3u);
    EXPECT_EQ(rig.callsNamed("loadImages"), 2u);
}

// The cycle's outcomes: one result per cycle with its text.
TEST(MultiDeviceNode, CycleOutcomes) {
    // Each row is one way a cycle can end. The camera list, the calibrations, the engine's return
    // codes and the pose set are varied; an empty errorMessage means that extrinsics are expected
    // as well.
    struct Case {
        const char* reason;
        std::vector<CameraId> cameras;
        bool calibrations;
        tuvo::ErrorCode loadCode;
        tuvo::ErrorCode estimateCode;
        bool dropPose;
        std::string errorMessage;  // empty: success
        // Zero where the start checks end the cycle, as no image reaches the engine then.
        std::size_t loads;
    };
    // With 0xA9000 the cycle goes on and succeeds, with 0xE9000 it fails, so a non-zero code is
    // not a failure by itself. Two cameras are not enough either: they must be on two devices.
    const std::vector<Case> cases = {
        {"one camera", {{"devA", CameraBoardSocket::CAM_A}}, true, 0, 0, false, "MultiDeviceCalibration needs at least two cameras on two devices", 0},
        {"two cameras of one device", {{"devA", CameraBoardSocket::CAM_A}, {"devA", CameraBoardSocket::CAM_B}}, true, 0, 0, false,
         "MultiDeviceCalibration needs at least two cameras on two devices", 0},
        {"no calibration anywhere", twoDevices, false, 0, 0, false, "no explicit or live calibration is available for device devA", 0},
        {"an advisory load code counts the sample", twoDevices, true, 0xA9000, 0, false, "", 1},
        {"an advisory estimate code uses the poses", twoDevices, true, 0, 0xA9000, false, "", 1},
        {"a refused estimate", twoDevices, true, 0, 0xE9000, false, "DynamicCalibration failed: Not enough data", 1},
        {"an incomplete pose set", twoDevices, true, 0, 0, true, "DynamicCalibration returned an incomplete device pose set", 1},
    };
    for(const auto& c : cases) {
        tuvo::ScriptedBackend::Script script;
        script.loadCode = c.loadCode;
        script.multiDeviceCode = c.estimateCode;
        const bool drop = c.dropPose;
        script.makeMultiDevice = [drop](const tuvo::MultiDeviceCalibrationRequest& r) { return posesFor(r, drop); };
        Rig rig(c.cameras, script, c.calibrations);
        rig.node->setSampleCount(1);
        rig.pipeline.start();
        rig.command(MultiDeviceCalibrationControl::Start{});
        rig.sendGroup();
        const auto result = rig.nextResult();
        ASSERT_TRUE(result) << c.reason;
        EXPECT_EQ(result->errorMessage, c.errorMessage) << c.reason;
        EXPECT_EQ(result->success, c.errorMessage.empty()) << c.reason;
        // Extrinsics are there exactly when the cycle succeeded, so a reader can rely on either
        // sign.
        EXPECT_EQ(result->extrinsics.has_value(), c.errorMessage.empty()) << c.reason;
        if(c.dropPose) {
            EXPECT_EQ(result->metric1, 0.5) << "the metrics are carried even when incomplete";
            EXPECT_EQ(result->metric2, 0.25);
        }
        EXPECT_EQ(rig.callsNamed("loadImages"), c.loads) << c.reason;
        // A Start while not idle is ignored; Stop after the end sends nothing; Reset sends nothing.
        rig.command(MultiDeviceCalibrationControl::Start{});
        rig.command(MultiDeviceCalibrationControl::Stop{});
        rig.command(MultiDeviceCalibrationControl::Reset{});
        // This Stop meets an idle node, while the one above met a finished one; neither may send a
        // result.
        rig.command(MultiDeviceCalibrationControl::Stop{});
        bool timedOut = false;
        // Silence can only be shown by waiting, so each row spends these 300 ms.
        EXPECT_FALSE(rig.results->get<MultiDeviceCalibrationResult>(std::chrono::milliseconds(300), timedOut)) << c.reason;
    }
}

// Refused loads and incomplete groups cost only themselves: the cycle keeps collecting until Stop,
// which ends it with "stopped"; after Reset a new cycle runs on a fresh engine.
TEST(MultiDeviceNode, RefusedGroupsAreDroppedAndStopEndsTheCycle) {
    tuvo::ScriptedBackend::Script script;
    // While this script is in force the engine refuses each load, so the count of one is never
    // reached and the cycle stays open until Stop.
    script.loadCode = 0xE9000;
    Rig rig(twoDevices, script);
    rig.node->setSampleCount(1);
    rig.pipeline.start();
    rig.command(MultiDeviceCalibrationControl::Start{});
    // An image is missing by name here, whereas the next group has both names but one frame
    // without pixels. Neither may reach the engine.
    auto incomplete = std::make_shared<zel::MessageGroup>();
    incomplete->add(twoDevices[0].inputName(), image(500));
    rig.groups->send(incomplete);
    auto withEmpty = std::make_shared<zel::MessageGroup>();
    withEmpty->add(twoDevices[0].inputName(), image(600));
    withEmpty->add(twoDevices[1].inputName(), image(600, true));
    rig.groups->send(withEmpty);
    rig.sendGroup(5'000'000'000);
    // Waits until the engine has seen the complete group. A Stop sent earlier could end the cycle
    // before the load. The count of 1 also shows that the two bad groups were not loaded.
    ASSERT_TRUE(zel::test::waitUntil([&] { return rig.callsNamed("loadImages") == 1; }));
    rig.command(MultiDeviceCalibrationControl::Stop{});
    const auto stopped = rig.nextResult();
    ASSERT_TRUE(stopped);
    EXPECT_EQ(stopped->errorMessage, "stopped") << "the refused load produced no result before it";
    EXPECT_FALSE(stopped->success);
    EXPECT_FALSE(stopped->extrinsics.has_value());
    // 5 s in nanoseconds cut to its low 32 bits.
    for(const auto& call : rig.engine->calls()) {
        if(call.name == "loadImages") {
            // The remainder is 705,032,704, since 2^32 = 4,294,967,296 fits into 5,000,000,000
            // once.
            EXPECT_EQ(call.numbers.at(0), 5'000'000'000ull % (1ull << 32));
        }
    }
    EXPECT_EQ(rig.callsNamed("addSensor"), 2u) << "only the complete group started the cycle";

    // The empty script accepts loads and returns no poses. No Reset is sent before the next Start:
    // after a Stop the node is ready for a new cycle at once.
    rig.engine->setScript({});
    rig.command(MultiDeviceCalibrationControl::Start{});
    rig.sendGroup(7000);
    const auto second = rig.nextResult();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->errorMessage, "DynamicCalibration returned an incomplete device pose set") << "the empty scripted pose list";
    EXPECT_EQ(rig.callsNamed("addSensor"), 4u) << "a new cycle registers its cameras again";
}

// Byte order decides the reference: "10" sorts before "9", so the edge goes from 9 to 10.
TEST(MultiDeviceNode, ReferenceIsTheSmallestIdentifierByBytes) {
    tuvo::ScriptedBackend::Script script;
    script.makeMultiDevice = [](const tuvo::MultiDeviceCalibrationRequest& r) { return posesFor(r, false); };
    // Registered with "9" first, so neither the order of registration nor the numeric order would
    // choose "10".
    Rig rig({{"9", CameraBoardSocket::CAM_A}, {"10", CameraBoardSocket::CAM_A}}, script);
    rig.node->setSampleCount(1);
    rig.pipeline.start();
    rig.command(MultiDeviceCalibrationControl::Start{});
    rig.sendGroup();
    const auto result = rig.nextResult();
    ASSERT_TRUE(result && result->extrinsics);
    ASSERT_EQ(result->extrinsics->size(), 1u);
    EXPECT_EQ((*result->extrinsics)[0].fromDeviceId, "9");
    EXPECT_EQ((*result->extrinsics)[0].extrinsics.toDeviceId, "10");
    const auto requests = rig.engine->multiDeviceRequests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_TRUE(requests[0].initialPoses.empty()) << "no guesses, no initial poses";
    // Sensors keep the order of registration, so index 1 is "10".
    EXPECT_EQ(requests[0].referenceDevice, requests[0].sensors[1]->device());
}

}  // namespace

namespace {

// The cycle start's own checks, each ending the cycle with its text (a prefix where the rest is
// the calibration's own error).
TEST(MultiDeviceNode, CycleStartFailures) {
    auto guess = [](const std::string& from, CameraBoardSocket fromSocket, const std::string& to) {
        zel::MultiDeviceExtrinsics g;
        g.fromDeviceId = from;
        g.fromSocket = fromSocket;
        g.extrinsics = zel::Extrinsics({{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, zel::Point3f(1, 0, 0), CameraBoardSocket::CAM_A, LengthUnit::METER);
        g.extrinsics.toDeviceId = to;
        return g;
    };
    // Knows CAM_B alone, while the registered camera is CAM_A, so no origin can be found for it.
    zel::EepromData onlyB;
    {
        zel::CameraInfo info;
        info.width = 640;
        info.height = 400;
        info.intrinsicMatrix = {{400, 0, 320}, {0, 400, 200}, {0, 0, 1}};
        onlyB.cameraData[CameraBoardSocket::CAM_B] = info;
    }
    struct Case {
        const char* reason;
        std::function<void(MultiDeviceCalibration&)> setup;
        std::string prefix;
    };
    // The setters accept these values, because they check arguments by themselves; whether a
    // device, socket or camera is known is decided at the start of a cycle.
    const std::vector<Case> cases = {
        {"a guess naming a device without cameras", [&](auto& n) { n.setInitialGuess(guess("devA", CameraBoardSocket::CAM_A, "devZ")); },
         "initial guess devA -> devZ references a device without registered cameras"},
        {"a guess from a socket the calibration lacks", [&](auto& n) { n.setInitialGuess(guess("devA", CameraBoardSocket::CAM_E, "devB")); },
         "initial guess devA/CAM_E -> devB/CAM_A uses a socket unknown to the device calibration: "},
        {"a known distance to an unregistered camera",
         [](auto& n) { n.setKnownDistance("devA", CameraBoardSocket::CAM_B, "devB", CameraBoardSocket::CAM_A, 1, LengthUnit::METER); },
         "known-distance endpoints must both be registered cameras"},
        {"a stereo pair with an unregistered camera", [](auto& n) { n.setStereoPair("devA", CameraBoardSocket::CAM_A, CameraBoardSocket::CAM_B); },
         "explicit stereo-pair endpoints must both be registered cameras on device devA"},
        {"a calibration without the camera", [&](auto& n) { n.setDeviceCalibration("devB", zel::CalibrationHandler(onlyB)); },
         "cannot determine the local calibration origin for devB/CAM_A: "},
    };
    for(const auto& c : cases) {
        Rig rig(twoDevices);
        // Runs after the rig has given both devices calibration(), so the last row replaces
        // devB's.
        c.setup(*rig.node);
        rig.node->setSampleCount(1);
        rig.pipeline.start();
        rig.command(MultiDeviceCalibrationControl::Start{});
        rig.sendGroup();
        const auto result = rig.nextResult();
        ASSERT_TRUE(result) << c.reason;
        EXPECT_EQ(result->errorMessage.substr(0, c.prefix.size()), c.prefix) << c.reason << ": " << result->errorMessage;
        EXPECT_FALSE(result->success);
        EXPECT_EQ(rig.callsNamed("addSensor"), 0u) << c.reason << ": no engine before the checks pass";
    }
}

}  // namespace

namespace {

// A group whose frames are built by `make` for each registered camera.
void sendFramesOf(Rig& rig, const std::function<std::shared_ptr<zel::ImgFrame>()>& make) {
    // Calls make once per camera, so the cameras do not share one frame object.
    auto g = std::make_shared<zel::MessageGroup>();
    for(const auto& c : rig.cameras) g->add(c.inputName(), make());
    rig.groups->send(g);
}

// The loop's remaining paths, each ending the cycle with its text or ending the loop: exceptions of
// the cycle start and of sample loading become "MultiDeviceCalibration failed: " results, an origin
// outside the concrete sockets is refused, a closed control queue ends the loop in every state,
// and a closed group queue ends it at the next read while collecting.
TEST(MultiDeviceNode, RemainingLoopPaths) {
    zel::EepromData outsideOrigin;
    {
        // CAM_A's chain ends at socket 11, which is no concrete socket.
        zel::CameraInfo info;
        info.width = 640;
        info.height = 400;
        info.intrinsicMatrix = {{400, 0, 320}, {0, 400, 200}, {0, 0, 1}};
        // Stored before the extrinsics are filled in: socket 11 is known but leads nowhere, which
        // makes it the end of the chain. The same info, given a link to socket 11, then becomes
        // CAM_A.
        outsideOrigin.cameraData[static_cast<CameraBoardSocket>(11)] = info;
        info.extrinsics = zel::Extrinsics({{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, zel::Point3f(5, 0, 0), static_cast<CameraBoardSocket>(11), LengthUnit::CENTIMETER);
        outsideOrigin.cameraData[CameraBoardSocket::CAM_A] = info;
    }
    // Brings the node to the middle of a cycle: one load done out of three. A failed ASSERT
    // returns from the lambda, not from the test.
    auto collecting = [](Rig& r) {
        r.command(MultiDeviceCalibrationControl::Start{});
        r.sendGroup();
        ASSERT_TRUE(zel::test::waitUntil([&] { return r.callsNamed("loadImages") == 1; }));
    };
    struct Case {
        const char* reason;
        std::function<void(Rig&)> setup;  // before the pipeline starts
        std::function<void(Rig&)> act;
        std::string prefix;  // of the failure result; empty: the loop ends without one
    };
    // Rows with a prefix end the cycle and keep the loop; rows without one end the loop by closing
    // a queue it reads.
    const std::vector<Case> cases = {
        {"a lens model the engine cannot take",
         [](Rig&) {},
         [](Rig& r) {
             r.command(MultiDeviceCalibrationControl::Start{});
             sendFramesOf(r, [] {
                 auto f = image(1000);
                 // auto makes t a copy, so the change counts only once it is set back.
                 auto t = f->getTransformation();
                 t.setDistortionModel(zel::CameraModel::EQUIRECTANGULAR);
                 f->setTransformation(t);
                 return f;
             });
         },
         "MultiDeviceCalibration failed: Unsupported distortion model"},
        {"an image type the engine cannot take",
         [](Rig&) {},
         [](Rig& r) {
             r.command(MultiDeviceCalibrationControl::Start{});
             sendFramesOf(r, [] {
                 auto f = image(1000);
                 // Replaces the 8-bit picture of image() by a 16-bit one of the same size, so the
                 // pixel type is what changes.
                 f->setCvFrame(cv::Mat(40, 64, CV_16UC1, cv::Scalar(900)), zel::ImgFrame::Type::RAW16);
                 return f;
             });
         },
         "MultiDeviceCalibration failed: Unsupported cv::Mat type: "},
        {"an origin outside the concrete sockets",
         [&](Rig& r) { r.node->setDeviceCalibration("devB", zel::CalibrationHandler(outsideOrigin)); },
         [](Rig& r) {
             r.command(MultiDeviceCalibrationControl::Start{});
             r.sendGroup();
         },
         "device devB has no concrete local calibration origin for CAM_A"},
        {"the control queue closed while idle", [](Rig&) {}, [](Rig& r) { r.node->inputControl.close(); }, ""},
        {"the control queue closed while collecting",
         [](Rig&) {},
         [&](Rig& r) {
             collecting(r);
             r.node->inputControl.close();
         },
         ""},
        {"the control queue closed when finished",
         [](Rig& r) { r.node->setSampleCount(1); },
         [](Rig& r) {
             r.command(MultiDeviceCalibrationControl::Start{});
             r.sendGroup();
             // The result marks the end of the cycle; closing the queue earlier would test the
             // collecting state again.
             ASSERT_TRUE(r.nextResult());
             r.node->inputControl.close();
         },
         ""},
        {"the group queue closed while collecting",
         [](Rig&) {},
         [&](Rig& r) {
             collecting(r);
             r.node->inSync.close();
         },
         ""},
    };
    for(const auto& c : cases) {
        Rig rig(twoDevices);
        // Three samples keep a cycle open after one group. The row's setup comes afterwards and
        // may lower the count, as the finished row does.
        rig.node->setSampleCount(3);
        c.setup(rig);
        rig.pipeline.start();
        c.act(rig);
        if(c.prefix.empty()) {
            // The node's thread ends a moment after the close, hence the polling.
            EXPECT_TRUE(zel::test::waitUntil([&] { return !rig.node->isRunning(); })) << c.reason;
            continue;
        }
        const auto result = rig.nextResult();
        ASSERT_TRUE(result) << c.reason;
        EXPECT_EQ(result->errorMessage.substr(0, c.prefix.size()), c.prefix) << c.reason << ": " << result->errorMessage;
        EXPECT_FALSE(result->success) << c.reason;
        EXPECT_TRUE(rig.node->isRunning()) << c.reason << ": a failed cycle keeps the loop";
    }
}

// Reads of the control queue report to the node's pipeline events like the framework's own reads:
// an input event on "inputControl" that starts and ends, the end carrying the queue size.
TEST(MultiDeviceNode, ControlReadsReportPipelineEvents) {
    Rig rig(twoDevices);
    // Made before the start, so the output is linked when the loop begins.
    auto events = rig.node->pipelineEventOutput.createOutputQueue(256, false);
    rig.pipeline.start();
    // A pipeline without event aggregation switches events off at start; the test turns them on.
    // The read already waiting began without them, so the first Reset ends it unreported and the
    // second ends the read that reported its start.
    rig.node->getPipelineEventDispatcher()->eventsEnabled = true;
    // An idle node has nothing to reset, so the commands serve merely to end waiting reads.
    rig.command(MultiDeviceCalibrationControl::Reset{});
    rig.command(MultiDeviceCalibrationControl::Reset{});
    // Kept outside the polled function: tryGetAll empties the queue, so the start may be seen in
    // one poll and the end in a later one.
    bool started = false, ended = false;
    EXPECT_TRUE(zel::test::waitUntil([&] {
        for(const auto& e : events->tryGetAll<zel::PipelineEvent>()) {
            if(e->type != zel::PipelineEvent::Type::INPUT || e->source != "inputControl") continue;
            started = started || e->interval == zel::PipelineEvent::Interval::START;
            if(e->interval == zel::PipelineEvent::Interval::END) ended = ended || e->queueSize.has_value();
        }
        return started && ended;
    })) << "start seen: " << started << ", end with queue size seen: " << ended;
}

}  // namespace
