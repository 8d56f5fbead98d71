// The depth group's choice of algorithm against emulated devices of four kinds (QEL2 stereo, QEL4
// with the model zoo, a time-of-flight camera, neither), one table of cases, and its wiring on a
// QEL2 device end to end.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <variant>

#include "scene/Scene.hpp"
#include "support/EmulatedCamera.hpp"
#include "support/Emulator.hpp"
#include "support/Wait.hpp"
#include "zelvio/device/Device.hpp"
#include "zelvio/pipeline/Pipeline.hpp"
#include "zelvio/pipeline/node/Depth.hpp"

namespace zel {
namespace {

using node::Depth;
using Algorithm = Depth::Algorithm;
using Mode = node::StereoDepth::PresetMode;
using Size = Depth::Size;

// Each value names a device description, built below, and serves as the key under which the
// fixture caches the opened device. Neither is a device with a single colour camera, so no stereo
// pair can be formed from it.
enum class Kind { Qel2Stereo, Qel4Zoo, ToFCamera, Neither };


// Turns a kind into the JSON that the emulator is started with. The stereo kind passes an empty
// object and so relies on what the emulator presents when nothing is overridden; the two camera
// kinds replace the camera list alone and leave the platform unset, and the zoo kind sets
// platform, GPU and models but no cameras.
nlohmann::json description(Kind kind) {
    switch(kind) {
        case Kind::Qel2Stereo:
            return nlohmann::json::object();
        case Kind::Qel4Zoo:
            return {{"platform", "QEL4"}, {"neuralDepth", true}, {"gpu", true}, {"supportedModels", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}}};
        case Kind::ToFCamera:
            return {{"cameras",
                     {zel::test::describeCamera(CameraBoardSocket::CAM_A, "tof", CameraSensorType::TOF, 640, 480),
                      zel::test::describeCamera(CameraBoardSocket::CAM_B, "left", CameraSensorType::MONO, 1280, 800),
                      zel::test::describeCamera(CameraBoardSocket::CAM_C, "right", CameraSensorType::MONO, 1280, 800)}}};
        case Kind::Neither:
            return {{"cameras", {zel::test::describeCamera(CameraBoardSocket::CAM_A, "color", CameraSensorType::COLOR, 1920, 1080)}}};
    }
    // Reached only by a value outside the enumerators; it keeps a return on every path.
    return {};
}

// Runs the callable and turns its outcome into a string, so one EXPECT_EQ checks both that it
// threw and what it said. A call that does not throw yields "<no error>", which then shows up as a
// plain text mismatch. Exceptions not derived from std::exception pass through.
template <typename F>
std::string errorOf(F&& f) {
    try {
        f();
    } catch(const std::exception& e) {
        return e.what();
    }
    return "<no error>";
}

class DeviceDepthChoice : public ::testing::Test {
   protected:
    // A last argument of 0 keeps a value already set in the environment, so a developer can
    // override those settings from outside. Autocalibration is forced off with 1 whatever the
    // caller's environment holds. The variables are set before a test body opens its first device.
    void SetUp() override {
        setenv("ZELVIO_TELEMETRY", "0", 0);
        setenv("ZELVIO_DISABLE_STARTUP_NOTIFICATIONS", "1", 0);
        setenv("ZELVIO_AUTOCALIBRATION", "OFF", 1);
        setenv("ZELVIO_SEARCH_TIMEOUT", zel::test::scaledMs(3000).c_str(), 0);
    }
    // One emulated device at a time (they share the link port), kept while the same kind is asked for.
    std::shared_ptr<Device> open(Kind kind) {
        // Asking for another kind closes the current device and emulator first, because the new
        // emulator needs the same port. Callers must have dropped their own pointer to the old
        // device by then; the loops below do so by keeping it local to one iteration.
        if(devices.count(kind) == 0) devices.clear();
        auto& opened = devices[kind];
        // The lookup above inserts an empty entry for a new kind. If starting the emulator or
        // connecting throws, the device stays null and the next call for that kind tries again.
        if(!opened.device) {
            test::EmulatorOptions options;
            options.description = description(kind);
            opened.emulator = std::make_unique<test::Emulator>(options);
            opened.device = std::make_shared<Device>(opened.emulator->deviceInfo());
        }
        return opened.device;
    }
    // Runs after the test body, whose local pipeline and device pointers are already gone, so this
    // drops the last reference held here.
    void TearDown() override {
        devices.clear();
    }
    struct Opened {
        std::unique_ptr<test::Emulator> emulator;
        std::shared_ptr<Device> device;
        // The device must disconnect while its emulator still answers, hence this order. The
        // destructor states it outright, so reordering the two members cannot change it.
        ~Opened() {
            device.reset();
            emulator.reset();
        }
    };
    // Holds one entry at most, since open() clears the map before adding a different kind.
    std::map<Kind, Opened> devices;
};

// What selectBackend should return. The config is a variant: a stereo preset, a zoo model, or
// std::monostate for algorithms that carry no setting.
struct Expected {
    Algorithm algorithm;
    Depth::Config config;
};

// Each case: a device kind, what to leave out of its candidates, the request, and the result or error.
struct Case {
    const char* why;
    Kind kind;
    // Algorithms removed from the device's candidates, to force the choice further down the order
    // of preference.
    std::vector<Algorithm> without;
    // Empty means no size was requested, which the strict error prints as 0x0.
    std::optional<Size> size;
    float fps;
    bool strict;
    std::optional<std::vector<DeviceModelZoo>> models;  // the device's list when empty
    // When this is empty the case must throw, and the error text below is compared instead.
    std::optional<Expected> expected;
    std::string error;
};

TEST_F(DeviceDepthChoice, SelectBackendTable) {
    // Rows often come in pairs on either side of a limit, so change them together. For the dense
    // preset, 17 fps gives 0.9 x 17 = 15.3, within 16, while 18 fps gives 16.2 and falls to the
    // fast preset. Likewise width 1281 is one pixel past the limit, and the 50 fps request is run
    // both leniently, where it gets the nearest fit, and strictly, where it throws.
    const Case cases[] = {
        {"QEL4 1280x800 at 30: no neural row fits that fast, the assisted stereo row does", Kind::Qel4Zoo, {}, Size(1280, 800), 30.0f, false, std::nullopt,
         Expected{Algorithm::NEURAL_ASSISTED_STEREO, std::monostate{}}, ""},
        {"without assisted stereo the first fast stereo row wins before GPU stereo", Kind::Qel4Zoo, {Algorithm::NEURAL_ASSISTED_STEREO}, Size(1280, 800), 30.0f, false,
         std::nullopt, Expected{Algorithm::STEREO, Mode::FAST_ACCURACY}, ""},
        {"50 fps: nothing fast enough fits; the fitting row of the highest rate, earlier on a tie", Kind::Qel4Zoo,
         {Algorithm::NEURAL, Algorithm::NEURAL_ASSISTED_STEREO}, Size(1280, 800), 50.0f, false, std::nullopt, Expected{Algorithm::STEREO, Mode::FAST_ACCURACY}, ""},
        {"the same strictly", Kind::Qel4Zoo, {Algorithm::NEURAL, Algorithm::NEURAL_ASSISTED_STEREO}, Size(1280, 800), 50.0f, true, std::nullopt, std::nullopt,
         "Depth: no available algorithm can serve the requested resolution 1280x800 at 50 FPS."},
        {"no size and no rate count as 30 fps in the strict error", Kind::Qel4Zoo,
         {Algorithm::NEURAL_ASSISTED_STEREO, Algorithm::STEREO, Algorithm::GPU_STEREO}, std::nullopt, 0.0f, true,
         std::vector<DeviceModelZoo>{DeviceModelZoo::NEURAL_DEPTH_EXTRA_LARGE}, std::nullopt,
         "Depth: no available algorithm can serve the requested resolution 0x0 at 30 FPS."},
        {"QEL2 at 17 fps: the dense preset (0.9 x 17 <= 16)", Kind::Qel2Stereo, {}, std::nullopt, 17.0f, false, std::nullopt, Expected{Algorithm::STEREO, Mode::DEFAULT},
         ""},
        {"QEL2 at 18 fps: too fast for it", Kind::Qel2Stereo, {}, std::nullopt, 18.0f, false, std::nullopt, Expected{Algorithm::STEREO, Mode::FAST_ACCURACY}, ""},
        {"QEL2, wider than 1280", Kind::Qel2Stereo, {}, Size(1281, 720), 10.0f, false, std::nullopt, Expected{Algorithm::STEREO, Mode::FAST_ACCURACY}, ""},
        {"the square-root-of-two band: the extra large model serves 1280x800", Kind::Qel4Zoo, {Algorithm::NEURAL_ASSISTED_STEREO, Algorithm::STEREO, Algorithm::GPU_STEREO},
         Size(1280, 800), 5.0f, false, std::vector<DeviceModelZoo>{DeviceModelZoo::NEURAL_DEPTH_EXTRA_LARGE},
         Expected{Algorithm::NEURAL, DeviceModelZoo::NEURAL_DEPTH_EXTRA_LARGE}, ""},
        {"the medium model reaches 814x509", Kind::Qel4Zoo, {Algorithm::NEURAL_ASSISTED_STEREO, Algorithm::STEREO, Algorithm::GPU_STEREO}, Size(814, 509), 5.0f, true,
         std::vector<DeviceModelZoo>{DeviceModelZoo::NEURAL_DEPTH_MEDIUM}, Expected{Algorithm::NEURAL, DeviceModelZoo::NEURAL_DEPTH_MEDIUM}, ""},
        {"but not 1280x800", Kind::Qel4Zoo, {Algorithm::NEURAL_ASSISTED_STEREO, Algorithm::STEREO, Algorithm::GPU_STEREO}, Size(1280, 800), 5.0f, true,
         std::vector<DeviceModelZoo>{DeviceModelZoo::NEURAL_DEPTH_MEDIUM}, std::nullopt,
         "Depth: no available algorithm can serve the requested resolution 1280x800 at 5 FPS."},
        {"a time-of-flight camera wins off QEL4", Kind::ToFCamera, {}, Size(640, 400), 30.0f, false, std::nullopt, Expected{Algorithm::TOF, std::monostate{}}, ""},
    };
    // Grouping by kind opens each emulator once, although the table returns to QEL4 after the QEL2
    // rows. A kind must be listed here for its cases to run; Neither has none.
    for(const Kind kind : {Kind::Qel4Zoo, Kind::Qel2Stereo, Kind::ToFCamera}) {
    for(const auto& c : cases) {
        if(c.kind != kind) continue;
        SCOPED_TRACE(c.why);
        auto device = open(c.kind);
        auto candidates = Depth::getSupportedAlgorithms(device);
        // Erase-remove keeps the remaining candidates in their order, and removing an algorithm
        // the device never offered does nothing.
        for(auto gone : c.without) candidates.erase(std::remove(candidates.begin(), candidates.end(), gone), candidates.end());
        const auto models = c.models ? *c.models : device->getSupportedDeviceModels();
        if(c.expected) {
            const auto chosen = Depth::selectBackend(device->getPlatform(), c.size, c.fps, candidates, models, c.strict);
            // Comparing names rather than enum values makes a failure readable.
            EXPECT_STREQ(Depth::algorithmName(chosen.first), Depth::algorithmName(c.expected->algorithm));
            EXPECT_EQ(Depth::configToString(chosen.second), Depth::configToString(c.expected->config));
        } else {
            EXPECT_EQ(errorOf([&] { Depth::selectBackend(device->getPlatform(), c.size, c.fps, candidates, models, c.strict); }), c.error);
        }
    }
    }
}

TEST_F(DeviceDepthChoice, SupportedAndDefaultAlgorithms) {
    struct Row {
        Kind kind;
        std::vector<Algorithm> supported;
        // Holds either the default algorithm's name or the message of the exception thrown when
        // there is none.
        std::string defaultOrError;
    };
    const Row rows[] = {
        {Kind::Qel2Stereo, {Algorithm::STEREO}, "STEREO"},
        {Kind::Qel4Zoo, {Algorithm::STEREO, Algorithm::NEURAL, Algorithm::NEURAL_ASSISTED_STEREO, Algorithm::GPU_STEREO}, "NEURAL_ASSISTED_STEREO"},
        {Kind::ToFCamera, {Algorithm::STEREO, Algorithm::TOF}, "TOF"},
        {Kind::Neither, {}, "Device has no stereo camera pair for Depth node."},
    };
    for(const auto& row : rows) {
        auto device = open(row.kind);
        // Vector equality also fixes the order in which the algorithms are reported, not just the
        // set.
        EXPECT_EQ(Depth::getSupportedAlgorithms(device), row.supported);
        // Throwing the name lets errorOf return it as text, so success and failure share one
        // comparison. For the time-of-flight kind the result is "TOF"; for Neither,
        // getDefaultAlgorithm throws first and its own message comes back.
        EXPECT_EQ(errorOf([&] { throw std::runtime_error(Depth::algorithmName(Depth::getDefaultAlgorithm(device))); }), row.defaultOrError);
    }
    EXPECT_EQ(errorOf([] { Depth::getSupportedAlgorithms(nullptr); }), "Depth::getSupportedAlgorithms requires a device.");
    // The limit is on the sides, not the pixel count: 1280x1280 is 1,638,400 pixels and passes,
    // while 1281x720 is only 922,320 and does not.
    EXPECT_FALSE(Depth::exceedsStereoDepthMaxResolution(1280, 1280));
    EXPECT_TRUE(Depth::exceedsStereoDepthMaxResolution(1281, 720));
}

TEST_F(DeviceDepthChoice, WidthNotAMultipleOfSixteenIsRefusedBeforeAnyChild) {
    auto device = open(Kind::Qel2Stereo);
    Pipeline pipeline(device);
    auto depth = pipeline.create<Depth>();
    // 1000 = 62 x 16 + 8, so the width is refused. build() accepts it without complaint; the check
    // comes when depth() wires the graph.
    depth->build(Algorithm::STEREO, 30.0f, Size(1000, 600));
    EXPECT_EQ(errorOf([&] { depth->depth(); }), "Depth: StereoDepth requires width to be a multiple of 16 (requested 1000x600).");
    EXPECT_TRUE(depth->getSubnodes().empty());
    // The one node counted is the Depth group itself.
    EXPECT_EQ(pipeline.getAllNodes().size(), 1u) << "no camera either";
    EXPECT_FALSE(depth->wired);
}

TEST_F(DeviceDepthChoice, WiredStereoDeliversDepth) {
    auto device = open(Kind::Qel2Stereo);
    Pipeline pipeline(device);
    auto depth = pipeline.create<Depth>();
    // The width is 40 x 16, and 0.9 x 10 = 9 is within the dense preset's 16, so AUTO should
    // settle on stereo with DEFAULT.
    depth->build(Algorithm::AUTO, 10.0f, Size(640, 400));
    // This first depth() call resolves the algorithm and creates the children, so the checks below
    // must come after it.
    auto queue = depth->depth().createOutputQueue(4, false);
    EXPECT_EQ(depth->resolvedAlgorithm, Algorithm::STEREO);
    EXPECT_EQ(Depth::configToString(depth->resolvedConfig), "DEFAULT");
    // A fatal check, because the next line dereferences the optional.
    ASSERT_TRUE(depth->stereoDepth);
    // Comparing addresses shows that the group hands out the child's own output, with no copy or
    // relay in between.
    EXPECT_EQ(&depth->confidence(), &(*depth->stereoDepth)->confidenceMap);
    EXPECT_EQ(errorOf([&] { depth->setAlgorithm(Algorithm::NEURAL); }),
              "Depth::setAlgorithm must be called before the graph is wired (before first depth()/confidence() access).");
    pipeline.start();
    bool timedOut = false;
    const auto frame = queue->get<ImgFrame>(2 * zel::test::patience(), timedOut);
    pipeline.stop();
    ASSERT_TRUE(frame) << (timedOut ? "no depth before the deadline" : "not a frame");
    EXPECT_EQ(frame->getType(), ImgFrame::Type::RAW16);
    // The DEFAULT preset decimates by 2.
    EXPECT_EQ(frame->getWidth(), 320u);
    EXPECT_EQ(frame->getHeight(), 200u);
}

// Matches by the input's address, so a link to a different input of the same node does not count.
bool linked(const Node::Output& output, const Node::Input& input) {
    const auto connections = output.getConnections();
    return std::any_of(connections.begin(), connections.end(), [&input](const auto& c) { return c.inputPort == &input; });
}

// Depth aligned to another camera's frames: QEL2 stereo aligns in the stereo node; every other
// backend goes through an "imageAlign" child, which runs on the device only on QEL4.
TEST_F(DeviceDepthChoice, AlignmentPerPlatformAndAlgorithm) {
    // One alignment case; only the graph is inspected, and the pipeline is never started.
    struct Row {
        const char* why;
        Kind kind;
        Algorithm algorithm;
        bool throughImageAlign;
        // Checked only when the depth goes through the align child; the direct case leaves the
        // loop earlier.
        bool onHost;
    };
    const Row rows[] = {
        {"QEL2 stereo aligns itself", Kind::Qel2Stereo, Algorithm::STEREO, false, false},
        {"time of flight off QEL4: aligned on the host", Kind::ToFCamera, Algorithm::TOF, true, true},
        {"QEL4 stereo: aligned on the device", Kind::Qel4Zoo, Algorithm::STEREO, true, false},
        {"QEL4 neural depth", Kind::Qel4Zoo, Algorithm::NEURAL, true, false},
        {"QEL4 assisted stereo", Kind::Qel4Zoo, Algorithm::NEURAL_ASSISTED_STEREO, true, false},
    };
    for(const auto& row : rows) {
        SCOPED_TRACE(row.why);
        auto device = open(row.kind);
        Pipeline pipeline(device);
        // On the time-of-flight kind CAM_A is the depth sensor itself, so the left mono camera
        // serves as the other camera to align to.
        const auto socket = row.kind == Kind::ToFCamera ? CameraBoardSocket::CAM_B : CameraBoardSocket::CAM_A;
        auto target = pipeline.create<node::Camera>()->build(socket);
        auto* alignTo = target->requestOutput({640, 400}, ImgFrame::Type::GRAY8);
        auto depth = pipeline.create<Depth>();
        depth->build(row.algorithm, 10.0f, Size(640, 400));
        // Set before depth(), which is the call that wires the graph.
        depth->setAlignTo(*alignTo);
        Node::Output& out = depth->depth();
        EXPECT_EQ(depth->resolvedAlgorithm, row.algorithm);
        if(!row.throughImageAlign) {
            EXPECT_FALSE(depth->imageAlign);
            ASSERT_TRUE(depth->stereoDepth);
            EXPECT_TRUE(linked(*alignTo, (*depth->stereoDepth)->inputAlignTo));
            EXPECT_EQ(&out, &(*depth->stereoDepth)->depth);
            continue;
        }
        ASSERT_TRUE(depth->imageAlign);
        // The first star opens the optional, the second the node pointer inside it; the assertion
        // above makes that valid.
        auto& align = **depth->imageAlign;
        EXPECT_EQ(align.getAlias(), "imageAlign");
        EXPECT_EQ(align.runOnHost(), row.onHost);
        EXPECT_EQ(&out, &align.outputAligned);
        EXPECT_TRUE(align.input.isConnected()) << "the backend's depth goes in";
        EXPECT_TRUE(linked(*alignTo, align.inputAlignTo));
        EXPECT_NE(&depth->confidence(), &align.outputAligned) << "confidence is never aligned";
    }
}

// End to end on QEL4: stereo depth re-projected by the device into the colour camera's view agrees
// with the scene's own depth seen from that camera (card at 1 m, wall at 3 m).
TEST_F(DeviceDepthChoice, AlignedDepthMatchesTheSceneFromTheTargetCamera) {
    auto device = open(Kind::Qel4Zoo);
    Pipeline pipeline(device);
    auto target = pipeline.create<node::Camera>()->build(CameraBoardSocket::CAM_A);
    auto* alignTo = target->requestOutput({640, 400}, ImgFrame::Type::GRAY8, ImgResizeMode::CROP, 10.0f);
    auto depth = pipeline.create<Depth>();
    depth->build(Algorithm::STEREO, 10.0f, Size(640, 400));
    depth->setAlignTo(*alignTo);
    auto queue = depth->depth().createOutputQueue(4, false);
    // The target's own frames are read as well, because they carry the intrinsics of the view that
    // the depth should match.
    auto targets = alignTo->createOutputQueue(4, false);
    pipeline.start();
    const auto calibration = device->readCalibration();
    bool timedOut = false;
    const auto frame = queue->get<ImgFrame>(2 * zel::test::patience(), timedOut);
    const auto targetFrame = targets->get<ImgFrame>(2 * zel::test::patience(), timedOut);
    pipeline.stop();
    ASSERT_TRUE(frame) << (timedOut ? "no depth before the deadline" : "not a frame");
    ASSERT_TRUE(targetFrame);
    EXPECT_EQ(frame->getType(), ImgFrame::Type::RAW16);
    ASSERT_EQ(frame->getWidth(), 640u);
    ASSERT_EQ(frame->getHeight(), 400u);
    // The aligned depth must be labelled with the target camera, not with one of the stereo pair.
    EXPECT_EQ(frame->getInstanceNum(), static_cast<std::uint32_t>(CameraBoardSocket::CAM_A));

    auto view = emulator::cameraFromCalibration(calibration, CameraBoardSocket::CAM_A, 640, 400);
    // Position and tilt come from the calibration, but focal lengths and centre are taken from the
    // delivered frame, so they describe the image actually produced by the cropping output.
    const auto k = targetFrame->transformation.getIntrinsicMatrix();
    view.fx = k[0][0];
    view.fy = k[1][1];
    view.cx = k[0][2];
    view.cy = k[1][2];
    // The scene is evaluated at the moment this frame was rendered, derived from its sequence
    // number and rate. If the frame reports no rate, the requested 10 fps is used.
    const double t = emulator::Scene::frameTime(frame->getSequenceNum(), frame->cam.fps > 0.0f ? frame->cam.fps : 10.0);
    const cv::Mat mm = frame->getFrame();
    // The same pixels as the left camera of the pair would see them: what unaligned depth would match.
    auto left = emulator::cameraFromCalibration(calibration, CameraBoardSocket::CAM_B, 640, 400);
    // The left camera keeps its own pose but borrows the target's intrinsics, so that any
    // difference between the two truths comes from where the camera stands.
    left.fx = view.fx;
    left.fy = view.fy;
    left.cx = view.cx;
    left.cy = view.cy;
    std::vector<double> cardRatios, wallRatios;
    // Over the pixels where the two views differ (the bands beside the card's edges).
    int telling = 0;
    int agreeing = 0;
    int agreeingUnaligned = 0;
    // The 20 pixel margin leaves out the image borders, and the step of 2 gives 180 x 300 = 54,000
    // samples.
    for(int v = 20; v < 380; v += 2) {
        for(int u = 20; u < 620; u += 2) {
            const std::uint16_t measured = mm.at<std::uint16_t>(v, u);
            // Zero means no depth was measured there, so it is neither a hit nor a miss.
            if(measured == 0) continue;
            const double truth = emulator::Scene::depthAt(view, t, u, v) * 1000.0;
            (truth < 2000.0 ? cardRatios : wallRatios).push_back(measured / truth);
            const double unaligned = emulator::Scene::depthAt(left, t, u, v) * 1000.0;
            // Both views on one surface (the cameras' small tilts change depth by far less than 10 %).
            if(std::abs(unaligned / truth - 1.0) < 0.1) continue;
            // Example at a card edge: truth 1000 mm, left view 3000 mm, ratio 3, so the pixel is
            // counted. A measurement of 1020 mm then agrees with the target camera and not with
            // the left one, which is what tells the two apart.
            ++telling;
            agreeing += std::abs(measured / truth - 1.0) < 0.1;
            agreeingUnaligned += std::abs(measured / unaligned - 1.0) < 0.1;
        }
    }
    // Unaligned depth (the left camera's view, 3.75 cm to the side) puts a band of wall depth on
    // the card's edges and card depth on the wall beside it.
    ASSERT_GT(telling, 100);
    // The assertion before this rules out a division by zero and a verdict from a handful of
    // pixels. The two limits are kept far apart, so a mixture of both views fails.
    EXPECT_GT(static_cast<double>(agreeing) / telling, 0.8) << "depth seen from the target camera";
    EXPECT_LT(static_cast<double>(agreeingUnaligned) / telling, 0.2) << "depth still seen from the left camera";
    // Takes its values by copy because nth_element reorders them, and needs at least one element,
    // which the size checks below guarantee. For an even count it returns the upper of the two
    // middle values.
    const auto median = [](std::vector<double> values) {
        std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
        return values[values.size() / 2];
    };
    ASSERT_GT(cardRatios.size(), 500u);
    ASSERT_GT(wallRatios.size(), 5000u);
    // A median ignores the few wrong matches near edges that would pull a mean away.
    EXPECT_NEAR(median(cardRatios), 1.0, 0.03) << "card pixels, measured over true depth";
    EXPECT_NEAR(median(wallRatios), 1.0, 0.05) << "wall pixels";
}

// A Depth made without a pipeline can be constructed and named, but has nowhere to create
// children, so depth() throws and leaves none behind.
TEST(Depth, OutsideAPipelineNothingIsWired) {
    auto depth = std::make_shared<Depth>();
    EXPECT_STREQ(depth->getName(), "DeviceNodeGroup");
    EXPECT_EQ(errorOf([&] { depth->depth(); }), "Depth backend output missing.");
    EXPECT_TRUE(depth->getSubnodes().empty());
    // Values without a name are printed as "UNKNOWN" instead of throwing; 11 is one past the
    // models 0 to 10 listed for the QEL4 kind.
    EXPECT_EQ(Depth::configToString(static_cast<DeviceModelZoo>(11)), "UNKNOWN");
    EXPECT_EQ(Depth::configToString(Mode::ROBOTICS), "ROBOTICS");
    EXPECT_STREQ(Depth::algorithmName(static_cast<Algorithm>(7)), "UNKNOWN");
}

}  // namespace
}  // namespace zel
