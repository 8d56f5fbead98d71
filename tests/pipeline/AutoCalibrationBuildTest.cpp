// The implicit AutoCalibration node of the build against fake devices: when it is made and with which
// mode, the flash-safety check against the EEPROM, and the node group it makes (subnodes, ports,
// wiring, properties, the gate's throttled stream).
#include <memory>
#include <sstream>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include "PipelineFixtures.hpp"
#include "pipeline/node/CameraImpl.hpp"
#include "support/TestUtil.hpp"
#include "support/Wait.hpp"
#include "zelvio/pipeline/node/AutoCalibration.hpp"
#include "zelvio/pipeline/node/DynamicCalibration.hpp"
#include "zelvio/pipeline/node/internal/XLinkBridge.hpp"
#include "zelvio/utility/Logging.hpp"

using namespace pipetest;
using zel::AutoCalibrationConfig;
using zel::CameraBoardSocket;
using zel::PipelineAutoCalibrationMode;
using zel::node::AutoCalibration;
using zel::node::Camera;

namespace {

// The left and right camera of the pair. In the expected log lines they appear as socket 1 and
// socket 2.
constexpr auto B = CameraBoardSocket::CAM_B;
constexpr auto C = CameraBoardSocket::CAM_C;

// The flash checks alter the entry at index 2 or drop the last one, so the list needs at least
// three values.
const std::vector<float> Distortion = {0.1f, -0.2f, 0.001f, 0.002f, 0.05f};

// A stereo calibration: CAM_C linked to CAM_B 7.5 cm away, both 1280x800.
zel::EepromData stereoCalibration() {
    // Returns a new copy on each call, so a test can change the running calibration without
    // touching the EEPROM's, or the other way round.
    zel::EepromData data;
    for(const auto socket : {B, C}) {
        zel::CameraInfo info;
        info.width = 1280;
        info.height = 800;
        // A focal length of 800 pixels, with the optical centre in the middle of the 1280 x 800
        // image.
        info.intrinsicMatrix = {{800, 0, 640}, {0, 800, 400}, {0, 0, 1}};
        info.distortionCoeff = Distortion;
        // CAM_C carries the link and names CAM_B as its target; CAM_B keeps the default, which
        // links to nothing. Replacing CAM_C's entry with the default therefore breaks the
        // connection between the two.
        info.extrinsics = socket == C ? zel::Extrinsics({{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, {-7.5f, 0, 0}, B, zel::LengthUnit::CENTIMETER)
                                      : zel::Extrinsics();
        data.cameraData[socket] = info;
    }
    return data;
}

// A device running the stereo calibration, with the same on its EEPROM, and its CAM_B/CAM_C pair.
void calibratedStereo(FakeDevice& f) {
    // The first is what the device runs with, the second what its EEPROM holds. The pair names the
    // left socket before the right one.
    f.calibration = stereoCalibration();
    f.factory = stereoCalibration();
    f.stereoPairs = {zel::StereoPair{B, C, 7.5f, false}};
}

// Image sizes agree with those in stereoCalibration(). The list is handed straight to the camera's
// build step.
std::vector<zel::CameraFeatures> features() {
    std::vector<zel::CameraFeatures> list;
    for(const auto socket : {B, C}) {
        zel::CameraFeatures f;
        f.socket = socket;
        f.width = 1280;
        f.height = 800;
        list.push_back(f);
    }
    return list;
}

// A Camera node on `device` bound to `socket` without asking the device.
std::shared_ptr<Camera> camera(zel::PipelineImpl& p, const std::shared_ptr<Device>& device, CameraBoardSocket socket) {
    auto owner = device;  // the camera constructor takes a modifiable pointer
    auto node = p.create<Camera>(owner);
    // This step ties the node to its socket, which the search for a stereo pair needs; creating
    // the node alone does not name one.
    Camera::Impl::build(*node, features(), socket, std::nullopt, std::nullopt);
    return node;
}

// Keeps the order of getAllNodes(), on which the test with two devices depends.
std::vector<std::shared_ptr<AutoCalibration>> autoCalibrationNodes(const zel::PipelineImpl& p) {
    std::vector<std::shared_ptr<AutoCalibration>> found;
    for(const auto& n : p.getAllNodes()) {
        if(auto a = std::dynamic_pointer_cast<AutoCalibration>(n)) found.push_back(a);
    }
    return found;
}

// The library logger's lines at info and above while it lives.
class LogCapture {
   public:
    // The sink holds a reference to the stream, so the stream must be declared, and thereby
    // constructed, before it. The old level is stored before the body changes it.
    LogCapture() : sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(stream_)), level_(logger().level()) {
        // Just the message, without time or level, so that count() can compare whole lines.
        sink_->set_pattern("%v");
        logger().sinks().push_back(sink_);
        logger().set_level(spdlog::level::info);
    }
    // The logger is shared by the whole process and would keep the sink alive. If it were not
    // removed here, the next log line would be written to a stream that no longer exists.
    ~LogCapture() {
        auto& sinks = logger().sinks();
        // Removes this object's own sink and leaves the others in place.
        sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
        logger().set_level(level_);
    }
    std::string text() const {
        return stream_.str();
    }
    /// How many lines read exactly `line`.
    std::size_t count(const std::string& line) const {
        // Works on a copy of the text, so counting does not use up what was captured and can be
        // repeated.
        std::istringstream in(text());
        std::size_t n = 0;
        for(std::string l; std::getline(in, l);) n += l == line ? 1 : 0;
        return n;
    }

   private:
    // A reference to the one library logger, so that the constructor and the destructor act on the
    // same object.
    static spdlog::logger& logger() {
        return zel::Logging::getInstance().logger;
    }
    // Must stay above the sink: members are destroyed in reverse order, so the stream outlives
    // this object's hold on it.
    std::ostringstream stream_;
    std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
    spdlog::level::level_enum level_;
};

class AutoCalibrationBuild : public ::testing::Test {
   protected:
    void SetUp() override {
        // A value set in the shell that runs the tests would otherwise decide the mode.
        unsetenv("ZELVIO_AUTOCALIBRATION");
        // The name turns up in expected log lines, such as "Device D has no valid initial
        // calibration".
        device = devices.make("D");
        auto& f = devices.get(device);
        calibratedStereo(f);
        p = std::make_shared<zel::PipelineImpl>(device);
    }
    // Not part of SetUp(), because some tests first change the device or the variable and others
    // add the cameras one at a time.
    void stereoCameras() {
        left = camera(*p, device, B);
        right = camera(*p, device, C);
    }
    FakeDevices devices;
    std::shared_ptr<Device> device;
    std::shared_ptr<zel::PipelineImpl> p;
    std::shared_ptr<Camera> left, right;
};

}  // namespace

TEST_F(AutoCalibrationBuild, DefaultPipelineGetsOneNodeWiredToItsStereoPair) {
    // Has to exist before the build, since lines logged earlier are not captured.
    LogCapture log;
    stereoCameras();
    p->build();
    const auto nodes = autoCalibrationNodes(*p);
    // Stops the test here when there is no node, because front() on an empty list is undefined.
    ASSERT_EQ(nodes.size(), 1U);
    EXPECT_EQ(log.count("AutoCalibration is initialized"), 1U) << log.text();
    const auto& node = nodes.front();
    EXPECT_EQ(node->getDevice(), device);
    EXPECT_EQ(node->initialConfig->mode, AutoCalibrationConfig::Mode::ON_START);
    EXPECT_TRUE(node->initialConfig->flashCalibration) << "EEPROM and running calibration agree";
    EXPECT_DOUBLE_EQ(node->initialConfig->dataConfidenceThreshold, 0.85) << "no wide-lens token in the hardware configuration";

    // Sync and Gate run on the device, so the cameras feed them there and only the gate's groups
    // and its control cross to the host.
    EXPECT_FALSE(node->sync->runOnHost());
    EXPECT_FALSE(node->gate->runOnHost());
    EXPECT_TRUE(node->runOnHost());
    EXPECT_TRUE(node->dynamicCalibration->runOnHost());
    // The gate starts closed, so no image groups pass until it is told to open.
    EXPECT_FALSE(node->gate->initialConfig->open);
    EXPECT_EQ(node->gate->initialConfig->fps, 5);
    // One connection per side: the node is fed by its own camera and not wired twice.
    EXPECT_EQ(node->left.getConnectedOutputs().size(), 1U);
    EXPECT_EQ(node->right.getConnectedOutputs().size(), 1U);
    EXPECT_EQ(left->getIspNumFramesPool(), 6) << "QEL2: an unset ISP pool becomes 6";
    EXPECT_EQ(right->getIspNumFramesPool(), 6);

    // One stream carries the gate's groups to both host consumers; the build throttles it at start.
    const auto bridge = node->gate->output.getXLinkBridge();
    ASSERT_TRUE(bridge);
    EXPECT_EQ(bridge->xLinkInHost->out.getConnections().size(), 2U);
    // Called by hand, since the pipeline is built here but not started. The limits below are set
    // by this step, not by the build.
    node->postBuildStage();
    EXPECT_EQ(bridge->xLinkOut->getBytesPerSecondLimit(), 10240000);
    EXPECT_EQ(bridge->xLinkOut->getPacketSize(), 100000);
    // Together with the next check: one waiting group at most, and a full queue must not hold up
    // the sender.
    EXPECT_EQ(bridge->xLinkOut->in.getMaxSize(), 1U);
    EXPECT_FALSE(bridge->xLinkOut->in.getBlocking());
    EXPECT_TRUE(node->gateControlQueue.getXLinkBridge() == nullptr) << "the control goes through an input bridge of the gate";
    EXPECT_TRUE(node->gate->inputControl.getXLinkBridge());
}

// The variable is read once per process, so each test below sees one value of it; the word
// table of the decision itself is in the mode test.
TEST_F(AutoCalibrationBuild, SetterAndDeviceDecideWhetherANodeIsMade) {
    struct Case {
        const char* why;
        // Empty means that the setter is not called at all, which differs from calling it with the
        // default mode.
        std::optional<PipelineAutoCalibrationMode> setter;
        std::function<void(FakeDevice&)> device;
        bool bothCameras;
        // Empty means that no node may be made.
        std::optional<AutoCalibrationConfig::Mode> made;
    };
    const auto asIs = [](FakeDevice&) {};
    // The device rows each take away or add one thing from a working setup, so a row fails for a
    // single reason. Two pairs count as none, because there is no rule for choosing between them.
    const std::vector<Case> cases = {
        {"defaults", std::nullopt, asIs, true, AutoCalibrationConfig::Mode::ON_START},
        {"setter continuous", PipelineAutoCalibrationMode::CONTINUOUS, asIs, true, AutoCalibrationConfig::Mode::CONTINUOUS},
        {"setter on start", PipelineAutoCalibrationMode::ON_START, asIs, true, AutoCalibrationConfig::Mode::ON_START},
        {"setter off", PipelineAutoCalibrationMode::OFF, asIs, true, std::nullopt},
        {"uncalibrated device", std::nullopt, [](FakeDevice& f) { f.calibration.reset(); }, true, std::nullopt},
        {"no stereo pair", std::nullopt, [](FakeDevice& f) { f.stereoPairs.clear(); }, true, std::nullopt},
        {"two stereo pairs", std::nullopt,
         [](FakeDevice& f) { f.stereoPairs.push_back(zel::StereoPair{CameraBoardSocket::CAM_A, C, 4.0f, false}); }, true, std::nullopt},
        {"only the left camera in the pipeline", std::nullopt, asIs, false, std::nullopt},
        {"calibration without the right camera", std::nullopt, [](FakeDevice& f) { f.calibration->cameraData.erase(C); }, true, std::nullopt},
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(c.why);
        // Each row gets its own devices and pipeline: the rows alter the device, and a pipeline
        // built for one row would carry its nodes into the next. The fixture's own device is not
        // used here.
        FakeDevices fakes;
        auto d = fakes.make("D");
        auto& f = fakes.get(d);
        calibratedStereo(f);
        // Applied before the pipeline exists, so it sees the device in its final state.
        c.device(f);
        auto pipeline = std::make_shared<zel::PipelineImpl>(d);
        if(c.setter) pipeline->setAutoCalibrationMode(*c.setter);
        // The returned pointer can be dropped, as the pipeline keeps the node.
        camera(*pipeline, d, B);
        if(c.bothCameras) camera(*pipeline, d, C);
        pipeline->build();
        const auto nodes = autoCalibrationNodes(*pipeline);
        ASSERT_EQ(nodes.size(), c.made ? 1U : 0U);
        if(c.made) {
            EXPECT_EQ(nodes.front()->initialConfig->mode, *c.made);
        }
    }
}

TEST_F(AutoCalibrationBuild, VariableInLowerCaseSelectsContinuous) {
    // Set before the build, where the mode is decided. The fixture clears it again ahead of the
    // next test.
    setenv("ZELVIO_AUTOCALIBRATION", "continuous", 1);
    stereoCameras();
    p->build();
    const auto nodes = autoCalibrationNodes(*p);
    ASSERT_EQ(nodes.size(), 1U);
    EXPECT_EQ(nodes.front()->initialConfig->mode, AutoCalibrationConfig::Mode::CONTINUOUS);
}

TEST_F(AutoCalibrationBuild, VariableIsIgnoredOnceTheSetterWasUsed) {
    // OFF on its own would give no node, so finding one proves that the setter won.
    setenv("ZELVIO_AUTOCALIBRATION", "OFF", 1);
    p->setAutoCalibrationMode(PipelineAutoCalibrationMode::CONTINUOUS);
    stereoCameras();
    p->build();
    ASSERT_EQ(autoCalibrationNodes(*p).size(), 1U);
}

TEST_F(AutoCalibrationBuild, UnknownWordIsLoggedAndMakesNoNode) {
    LogCapture log;
    setenv("ZELVIO_AUTOCALIBRATION", "Sometimes", 1);
    stereoCameras();
    // Making the cameras may already have asked the device; from here on the list holds just the
    // calls of the build.
    devices.clearCalls();
    p->build();
    EXPECT_TRUE(autoCalibrationNodes(*p).empty());
    // The word is repeated as it was typed, not in the upper case used for comparing.
    EXPECT_NE(log.text().find("ZELVIO_AUTOCALIBRATION can be CONTINUOUS, ON_START or OFF not Sometimes"), std::string::npos) << log.text();
    EXPECT_TRUE(devices.calls().empty()) << "no device is asked";
}

TEST_F(AutoCalibrationBuild, UncalibratedDeviceIsAskedAndPassedOver) {
    LogCapture log;
    devices.get(device).calibration.reset();
    stereoCameras();
    devices.clearCalls();
    p->build();
    EXPECT_TRUE(autoCalibrationNodes(*p).empty());
    EXPECT_NE(log.text().find("Device D has no valid initial calibration. Skipping autocalibration."), std::string::npos) << log.text();
    // One call in all: without a calibration the stereo pairs are not asked for.
    EXPECT_EQ(devices.calls(), std::vector<std::string>{"tryGetCalibration D"});
}

TEST_F(AutoCalibrationBuild, HostOnlyPipelineIsNamedInTheLog) {
    LogCapture log;
    // Made without a device, so there is nothing an implicit node could calibrate.
    auto pipeline = std::make_shared<zel::PipelineImpl>(false);
    pipeline->create<HostLoop>();
    pipeline->build();
    EXPECT_NE(log.text().find("ZELVIO_AUTOCALIBRATION='' set on host-only pipeline. Skipping AutoCalibration node creation."), std::string::npos)
        << log.text();
}

TEST_F(AutoCalibrationBuild, PipelinesThatCalibrateThemselvesGetNoImplicitNode) {
    LogCapture log;
    stereoCameras();
    // An explicit node is enough to turn the implicit one off, although it has not been connected
    // to the cameras.
    p->create<zel::node::DynamicCalibration>();
    p->build();
    EXPECT_TRUE(autoCalibrationNodes(*p).empty());
    EXPECT_EQ(log.count("Pipeline contains DynamicCalibration/AutoCalibration node. Disabling implicit AutoCalibration at startup."), 1U) << log.text();
    EXPECT_EQ(log.count("AutoCalibration is initialized"), 0U);

    // An AutoCalibration below another node counts too.
    auto other = std::make_shared<zel::PipelineImpl>(device);
    auto parent = other->create<DevNode>(device);
    // Added as a child and not created in the pipeline directly, so a search over the top-level
    // nodes alone would miss it.
    parent->add(std::make_shared<AutoCalibration>(device));
    EXPECT_TRUE(other->hasDynamicCalibration());
}

TEST_F(AutoCalibrationBuild, BrokenStereoCalibrationFailsTheBuild) {
    // Both cameras are calibrated but not linked to each other: the node could not work.
    devices.get(device).calibration->cameraData[C].extrinsics = zel::Extrinsics();
    stereoCameras();
    // A missing right camera in the calibration is passed over without a node, as the table above
    // shows. A calibration that has both cameras but no link between them is an error and ends the
    // build.
    EXPECT_EQ(zel::test::errorOf([&] { p->build(); }), "Missing extrinsic link from source camera to to destination camera.");
    EXPECT_FALSE(p->isBuilt());
}

TEST_F(AutoCalibrationBuild, FlashingNeedsTheRunningCalibrationToMatchTheEeprom) {
    struct Case {
        const char* why;
        std::function<void(FakeDevice&)> change;
        // Flashing is allowed only when both cameras agree with the EEPROM.
        bool flash;
        const char* line;  // expected log line, or null
    };
    // Shifts one distortion coefficient on the EEPROM side and leaves the running calibration
    // alone. Socket and amount are captured by value, as the returned function outlives this call.
    const auto coefficient = [](CameraBoardSocket socket, float delta) {
        return [socket, delta](FakeDevice& f) { f.factory->cameraData[socket].distortionCoeff[2] += delta; };
    };
    // The two shifts lie on either side of the limit of 1e-6: 5e-7 still counts as equal, 2e-6
    // does not. Apart from the numbers, a different camera model, a shorter list or a missing
    // camera also count as a difference, and an unreadable EEPROM is handled like one instead of
    // failing the build.
    const std::vector<Case> cases = {
        {"identical", [](FakeDevice&) {}, true, nullptr},
        {"within 1e-6", coefficient(C, 5e-7f), true, nullptr},
        {"2e-6 apart on the right camera", coefficient(C, 2e-6f), false,
         "AutoCalibration build-time flash safety: runtime calibration differs from EEPROM on socket 2. Disabling flashCalibration."},
        {"other model on the left camera", [](FakeDevice& f) { f.factory->cameraData[B].cameraType = zel::CameraModel::FISHEYE; }, false,
         "runtime calibration differs from EEPROM on socket 1."},
        {"fewer coefficients", [](FakeDevice& f) { f.factory->cameraData[B].distortionCoeff.pop_back(); }, false, "on socket 1."},
        {"EEPROM lacks the left camera", [](FakeDevice& f) { f.factory->cameraData.erase(B); }, false, "on socket 1."},
        {"EEPROM unreadable", [](FakeDevice& f) { f.factory.reset(); }, false,
         "AutoCalibration build-time flash safety: failed to read EEPROM calibration (EEPROM unreadable on D). Disabling flashCalibration."},
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(c.why);
        FakeDevices fakes;
        auto d = fakes.make("D");
        auto& f = fakes.get(d);
        calibratedStereo(f);
        c.change(f);
        auto pipeline = std::make_shared<zel::PipelineImpl>(d);
        camera(*pipeline, d, B);
        camera(*pipeline, d, C);
        // Created inside the loop so that a line from one row cannot satisfy the next.
        LogCapture log;
        pipeline->build();
        const auto nodes = autoCalibrationNodes(*pipeline);
        ASSERT_EQ(nodes.size(), 1U);
        EXPECT_EQ(nodes.front()->initialConfig->flashCalibration, c.flash);
        EXPECT_EQ(nodes.front()->initialConfig->mode, AutoCalibrationConfig::Mode::ON_START) << "the mode is written whatever the check gives";
        // Rows that expect flashing to stay on have no line to look for.
        if(c.line) {
            EXPECT_NE(log.text().find(c.line), std::string::npos) << log.text();
        }
    }
}

TEST_F(AutoCalibrationBuild, TwoCalibratedDevicesGetOneNodeEach) {
    auto second = devices.make("E");
    auto& f = devices.get(second);
    calibratedStereo(f);
    stereoCameras();
    // The same sockets as on the first device, so the nodes can be told apart by device alone.
    camera(*p, second, B);
    camera(*p, second, C);
    p->build();
    const auto nodes = autoCalibrationNodes(*p);
    ASSERT_EQ(nodes.size(), 2U);
    // The nodes follow the order in which the devices came into the pipeline.
    EXPECT_EQ(nodes[0]->getDevice(), device);
    EXPECT_EQ(nodes[1]->getDevice(), second);
}

TEST_F(AutoCalibrationBuild, StereoPairLooksForCameraNodesOnTheDevice) {
    // No device gives two empty pointers, not an exception.
    EXPECT_EQ(p->getStereoPair(nullptr), std::make_pair(std::shared_ptr<Camera>(), std::shared_ptr<Camera>()));
    left = camera(*p, device, B);
    // A half-filled pair is returned as it is, so a caller has to test both sides.
    auto [l, r] = p->getStereoPair(device);
    EXPECT_EQ(l, left);
    EXPECT_FALSE(r) << "no camera node for the right socket";

    right = camera(*p, device, C);
    auto later = camera(*p, device, C);
    std::tie(l, r) = p->getStereoPair(device);
    EXPECT_EQ(r, later) << "a later match replaces an earlier one";

    auto elsewhere = devices.make("E");
    // Device E reports the same pair but has no camera nodes, so an answer here would mean that
    // the device was not compared.
    devices.get(elsewhere).stereoPairs = devices.get(device).stereoPairs;
    EXPECT_FALSE(p->getStereoPair(elsewhere).first) << "the cameras are on another device";

    // The left camera is present in the pipeline and belongs to both pairs, so an empty result
    // comes from the number of pairs and not from a missing node.
    devices.get(device).stereoPairs.push_back(zel::StereoPair{CameraBoardSocket::CAM_A, B, 4.0f, false});
    EXPECT_FALSE(p->getStereoPair(device).first) << "two pairs reported: none is chosen";
}

// The node with its logger in reach of the test.
class ObservedAutoCalibration : public AutoCalibration {
   public:
    using AutoCalibration::AutoCalibration;
    using zel::ThreadedNode::logger;
};

// Before the pipeline's build there is no stream bridge to throttle: postBuildStage says so on the
// node's logger and changes nothing.
TEST_F(AutoCalibrationBuild, PostBuildWithoutABridgeWarnsAndChangesNothing) {
    stereoCameras();
    // Created in the pipeline but built by hand below; the pipeline's own build, which makes the
    // bridges, is never called.
    auto observed = p->create<ObservedAutoCalibration>(device);
    auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
    // The level comes first, so the expected text also checks that the line is a warning.
    sink->set_pattern("%l %v");
    observed->logger->sinks().push_back(sink);
    // Wires the inner nodes, so the gate exists for the checks that follow.
    observed->build(left, right);
    ASSERT_FALSE(observed->gate->output.getXLinkBridge());
    observed->postBuildStage();
    // The node's logger writes on its own thread.
    ASSERT_TRUE(zel::test::waitUntil([&] { return !sink->last_formatted().empty(); }));
    const auto lines = sink->last_formatted();
    ASSERT_EQ(lines.size(), 1U);
    // The formatted line ends with a line break that differs between platforms, so it is cut off
    // before comparing.
    EXPECT_EQ(lines[0].substr(0, lines[0].find_last_not_of("\r\n") + 1), "warning AutoCalibration: missing XLink bridge; skipping output throttling setup.");
    EXPECT_FALSE(observed->gate->output.getXLinkBridge());
}
