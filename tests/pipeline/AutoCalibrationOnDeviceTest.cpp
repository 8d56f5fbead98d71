// The implicit auto-calibration step of the build against the emulated device: a calibrated device
// with its stereo cameras in the pipeline gets the node group, whose device part (Sync and Gate) the
// schema it receives carries, read back with python3-msgpack; a device without calibration is passed
// over after asking it; switched off, the device is not even asked.
#include <algorithm>
#include <cstdlib>
#include <map>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "LoggedCalls.hpp"
#include "support/Emulator.hpp"
#include "zelvio/device/Device.hpp"
#include "zelvio/pipeline/Pipeline.hpp"
#include "zelvio/pipeline/node/AutoCalibration.hpp"
#include "zelvio/pipeline/node/Camera.hpp"
#include "zelvio/pipeline/node/Gate.hpp"
#include "zelvio/pipeline/node/internal/XLinkBridge.hpp"

namespace {

using nlohmann::json;

void defaults(const char* autoCalibration = nullptr) {
    setenv("ZELVIO_TELEMETRY", "0", 0);
    setenv("ZELVIO_DISABLE_STARTUP_NOTIFICATIONS", "1", 0);
    setenv("ZELVIO_SEARCH_TIMEOUT", zel::test::scaledMs(3000).c_str(), 0);
    setenv("ZELVIO_RPC_READ_TIMEOUT", zel::test::scaledMs(3000).c_str(), 0);
    if(autoCalibration) {
        setenv("ZELVIO_AUTOCALIBRATION", autoCalibration, 1);
    } else {
        unsetenv("ZELVIO_AUTOCALIBRATION");
    }
}

// The schema the device received: node id to its entry.
std::map<std::int64_t, json> sentNodes(zel::test::Emulator& emu) {
    const json args = pipetest::loggedArguments(emu, "setPipelineSchema");
    std::map<std::int64_t, json> nodes;
    for(const auto& entry : args.at(0).at("nodes")) nodes[entry.at(0).get<std::int64_t>()] = entry.at(1);
    return nodes;
}

struct StereoRun {
    std::shared_ptr<zel::node::Camera> left, right;
    std::vector<std::string> calls;
    std::map<std::int64_t, json> sent;
    std::vector<std::shared_ptr<zel::node::AutoCalibration>> implicit;
    /// The schema of the whole pipeline, host part included, taken while the device was open.
    zel::PipelineSchema whole;
};

// Starts the device's stereo cameras with nothing else in the pipeline; what the build added and
// what the device was asked and sent.
StereoRun startStereo(zel::test::Emulator& emu, zel::Pipeline& p) {
    StereoRun run;
    run.left = p.create<zel::node::Camera>()->build(zel::CameraBoardSocket::CAM_B);
    run.right = p.create<zel::node::Camera>()->build(zel::CameraBoardSocket::CAM_C);
    emu.control().clearCalls();
    try {
        p.start();
    } catch(const std::exception& e) {
        ADD_FAILURE() << "start failed: " << e.what() << "\nemulator log:\n" << emu.log();
        throw;
    }
    EXPECT_TRUE(p.isRunning());
    for(const auto& n : p.getAllNodes()) {
        if(auto a = std::dynamic_pointer_cast<zel::node::AutoCalibration>(n)) run.implicit.push_back(a);
    }
    run.calls = emu.control().callNames();
    run.sent = sentNodes(emu);
    run.whole = p.getPipelineSchema(zel::SerializationType::JSON, false);
    p.stop();
    return run;
}

std::vector<std::string> namesOf(const std::map<std::int64_t, json>& nodes) {
    std::vector<std::string> names;
    for(const auto& [id, node] : nodes) names.push_back(node.at("name").get<std::string>());
    std::sort(names.begin(), names.end());
    return names;
}

// Calls that ask the device for its calibration.
std::size_t calibrationQueries(const std::vector<std::string>& names) {
    return static_cast<std::size_t>(std::count_if(names.begin(), names.end(), [](const std::string& name) {
        return name == "isCalibrationAvailable" || name == "getCalibration";
    }));
}

// Builds and starts a pipeline with one device node; returns the device calls made by build and start.
std::vector<std::string> startOn(zel::test::Emulator& emu, zel::Pipeline& p) {
    emu.control().clearCalls();
    auto gate = p.create<zel::node::Gate>();
    auto output = gate->output.createOutputQueue();
    p.start();
    EXPECT_TRUE(p.isRunning());
    for(const auto& n : p.getAllNodes()) {
        EXPECT_NE(n->getName(), "AutoCalibration");
        EXPECT_NE(n->getName(), "DynamicCalibration");
    }
    const auto names = emu.control().callNames();
    p.stop();
    return names;
}

}  // namespace

TEST(AutoCalibrationOnDevice, UncalibratedDeviceIsPassedOver) {
    defaults();
    zel::test::EmulatorOptions options;
    options.description = {{"calibration", {{"running", nullptr}, {"user", nullptr}, {"factory", nullptr}}}};
    zel::test::Emulator emu(options);
    zel::Pipeline p(std::make_shared<zel::Device>(emu.deviceInfo()));
    ASSERT_EQ(p.getAutoCalibrationMode(), zel::PipelineAutoCalibrationMode::ON_START);
    const auto names = startOn(emu, p);
    EXPECT_GE(calibrationQueries(names), 1U) << "the build did not ask the device for its calibration";
}

TEST(AutoCalibrationOnDevice, SetterOffAsksNothing) {
    defaults();
    zel::test::Emulator emu;
    zel::Pipeline p(std::make_shared<zel::Device>(emu.deviceInfo()));
    p.setAutoCalibrationMode(zel::PipelineAutoCalibrationMode::OFF);
    const auto names = startOn(emu, p);
    EXPECT_EQ(calibrationQueries(names), 0U) << ::testing::PrintToString(names);
}

TEST(AutoCalibrationOnDevice, CalibratedDeviceGetsTheImplicitNodeInItsSchema) {
    defaults();
    zel::test::Emulator emu;
    auto device = std::make_shared<zel::Device>(emu.deviceInfo());
    zel::Pipeline p(device);
    const auto run = startStereo(emu, p);

    ASSERT_EQ(run.implicit.size(), 1U);
    const auto& node = run.implicit.front();
    EXPECT_EQ(node->getDevice(), device);
    EXPECT_EQ(node->initialConfig->mode, zel::AutoCalibrationConfig::Mode::ON_START);
    EXPECT_TRUE(node->initialConfig->flashCalibration) << "the emulated EEPROM holds the running calibration";
    EXPECT_DOUBLE_EQ(node->initialConfig->dataConfidenceThreshold, 0.85) << "FV00 is no wide lens";
    for(const char* call : {"getCalibration", "readFromEepromFactory", "getConnectedCameraFeatures"}) {
        EXPECT_NE(std::find(run.calls.begin(), run.calls.end(), call), run.calls.end()) << call;
    }

    // The device runs the group's Sync and Gate, with the two stream ends that reach the host part;
    // the AutoCalibration node itself and its DynamicCalibration stay on the host.
    const std::vector<std::string> expected = {"Camera", "Camera", "Gate", "Sync", "XLinkIn", "XLinkOut"};
    EXPECT_EQ(namesOf(run.sent), expected);
    for(const auto& [id, sent] : run.sent) {
        EXPECT_EQ(sent.at("deviceId"), emu.deviceId());
        const std::string name = sent.at("name");
        if(name == "Sync" || name == "Gate") {
            EXPECT_EQ(sent.at("parentId").get<std::int64_t>(), node->id) << name << " belongs to the implicit node";
            EXPECT_EQ(sent.at("alias"), name == "Sync" ? "sync" : "gate");
        }
    }
    // The schema of the whole pipeline carries the node with its schedule in JSON form.
    const auto& entry = run.whole.nodes.at(node->id);
    EXPECT_EQ(entry.name, "AutoCalibration");
    EXPECT_FALSE(entry.deviceNode);
    EXPECT_EQ(json::parse(entry.properties).at("initialConfig").at("mode"), 1);

    // The gate's stream to the host is throttled before the device gets its schema: the writer's
    // settings end with metadataOnly false, then the packet size 100000 and the limit 10240000 as
    // libnop 32-bit integers (prefix 0x86, little endian).
    const auto bridge = node->gate->output.getXLinkBridge();
    ASSERT_TRUE(bridge);
    ASSERT_EQ(run.sent.count(bridge->xLinkOut->id), 1U);
    const auto sentBytes = run.sent.at(bridge->xLinkOut->id).at("properties").get<std::vector<std::uint8_t>>();
    const std::vector<std::uint8_t> tail = {0x00, 0x86, 0xA0, 0x86, 0x01, 0x00, 0x86, 0x00, 0x40, 0x9C, 0x00};
    ASSERT_GE(sentBytes.size(), tail.size());
    EXPECT_TRUE(std::equal(tail.begin(), tail.end(), sentBytes.end() - static_cast<std::ptrdiff_t>(tail.size())));
}

TEST(AutoCalibrationOnDevice, VariableOffLeavesTheSchemaWithoutIt) {
    defaults("OFF");
    zel::test::Emulator emu;
    zel::Pipeline p(std::make_shared<zel::Device>(emu.deviceInfo()));
    const auto run = startStereo(emu, p);
    EXPECT_TRUE(run.implicit.empty());
    EXPECT_EQ(namesOf(run.sent), (std::vector<std::string>{"Camera", "Camera"}));
    EXPECT_EQ(std::count(run.calls.begin(), run.calls.end(), "readFromEepromFactory"), 0);
}

TEST(AutoCalibrationOnDevice, UnreadableEepromTurnsFlashingOff) {
    defaults();
    zel::test::EmulatorOptions options;
    options.description = {{"calibration", {{"factory", nullptr}}}};
    zel::test::Emulator emu(options);
    zel::Pipeline p(std::make_shared<zel::Device>(emu.deviceInfo()));
    const auto run = startStereo(emu, p);
    ASSERT_EQ(run.implicit.size(), 1U) << "the running calibration still allows the node";
    EXPECT_FALSE(run.implicit.front()->initialConfig->flashCalibration);
    EXPECT_EQ(run.implicit.front()->initialConfig->mode, zel::AutoCalibrationConfig::Mode::ON_START);
    EXPECT_NE(std::find(run.calls.begin(), run.calls.end(), "readFromEepromFactory"), run.calls.end());
}
