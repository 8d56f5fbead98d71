// The DynamicCalibration node on the emulated device with a scripted calibration engine: image groups
// written by the test (so that their sockets, sizes and times are known), commands as a table, and
// what the node hands the engine, publishes and logs. Oracles: the engine's recorded calls, the
// device's calibration as the emulator reports it, and the node's log lines.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <functional>

#include <spdlog/sinks/ringbuffer_sink.h>

#include "cloud/CloudStandIn.hpp"
#include "nnarchive/HubStandIn.hpp"
#include "support/Emulator.hpp"
#include "nnarchive/ArchiveFixtures.hpp"
#include "support/Wait.hpp"
#include "tuvo/ScriptedBackend.hpp"
#include "tuvo/Testing.hpp"
#include "utility/TelemetryState.hpp"
#include "zelvio/device/Device.hpp"
#include "zelvio/pipeline/InputQueue.hpp"
#include "zelvio/pipeline/Pipeline.hpp"
#include "zelvio/pipeline/datatype/CalibrationMetrics.hpp"
#include "zelvio/pipeline/datatype/CalibrationQuality.hpp"
#include "zelvio/pipeline/datatype/CoverageData.hpp"
#include "zelvio/pipeline/datatype/DynamicCalibrationControl.hpp"
#include "zelvio/pipeline/datatype/DynamicCalibrationResult.hpp"
#include "zelvio/pipeline/datatype/ImgFrame.hpp"
#include "zelvio/pipeline/datatype/MessageGroup.hpp"
#include "zelvio/pipeline/node/DynamicCalibration.hpp"
#include "zelvio/utility/HttpClient.hpp"

namespace {

using zel::CameraBoardSocket;
using zel::DynamicCalibrationControl;
using Calls = std::vector<tuvo::ScriptedBackend::Call>;

void quietDefaults() {
    setenv("ZELVIO_TELEMETRY", "0", 0);
    setenv("ZELVIO_DISABLE_STARTUP_NOTIFICATIONS", "1", 0);
    setenv("ZELVIO_SEARCH_TIMEOUT", zel::test::scaledMs(3000).c_str(), 0);
    setenv("ZELVIO_RPC_READ_TIMEOUT", zel::test::scaledMs(3000).c_str(), 0);
}

std::shared_ptr<zel::ImgFrame> image(CameraBoardSocket socket, std::int64_t hostNs) {
    auto frame = std::make_shared<zel::ImgFrame>();
    frame->setCvFrame(cv::Mat(400, 640, CV_8UC1, cv::Scalar(static_cast<int>(socket) * 40)), zel::ImgFrame::Type::GRAY8);
    frame->setInstanceNum(static_cast<std::uint32_t>(socket));
    zel::ImgTransformation transformation;
    transformation.setIntrinsicMatrix({{{400.0f, 0.0f, 320.0f}, {0.0f, 400.0f, 200.0f}, {0.0f, 0.0f, 1.0f}}});
    transformation.setDistortionModel(zel::CameraModel::PERSPECTIVE);
    transformation.setDistortionCoefficients(std::vector<float>(14, 0.0f));
    frame->setTransformation(transformation);
    frame->setTimestamp(zel::Buffer::SteadyTimePoint(std::chrono::nanoseconds(hostNs)));
    return frame;
}

/// A group of images under the node's input names.
std::shared_ptr<zel::MessageGroup> group(const std::vector<std::pair<std::string, CameraBoardSocket>>& members, std::int64_t hostNs = 1000) {
    auto g = std::make_shared<zel::MessageGroup>();
    for(const auto& [name, socket] : members) g->add(name, image(socket, hostNs));
    return g;
}

const std::vector<std::pair<std::string, CameraBoardSocket>> stereo = {{"left", CameraBoardSocket::CAM_B}, {"right", CameraBoardSocket::CAM_C}};
const std::vector<std::pair<std::string, CameraBoardSocket>> three = {
    {"left", CameraBoardSocket::CAM_B}, {"right", CameraBoardSocket::CAM_C}, {"rgb", CameraBoardSocket::CAM_A}};

// The node with its logger in reach of the test.
class ObservedCalibration : public zel::node::DynamicCalibration {
   public:
    using zel::ThreadedNode::logger;
};

// An emulated device, a pipeline with one DynamicCalibration node whose image groups come from the
// test, and the scripted engine the node was built on.
struct NodeRig {
    std::shared_ptr<tuvo::ScriptedBackend> engine = std::make_shared<tuvo::ScriptedBackend>();
    zel::test::Emulator emulator;
    std::shared_ptr<zel::Device> device;
    std::unique_ptr<zel::Pipeline> pipeline;
    std::shared_ptr<ObservedCalibration> node;
    std::shared_ptr<zel::InputQueue> groups, control;
    std::shared_ptr<zel::MessageQueue> results, coverage, metrics, quality;
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(512);

    explicit NodeRig(tuvo::ScriptedBackend::Script script = {}) {
        quietDefaults();
        engine->setScript(std::move(script));
        tuvo::testing::setBackendFactory([engine = engine] { return engine; });
        device = std::make_shared<zel::Device>(emulator.deviceInfo());
        pipeline = std::make_unique<zel::Pipeline>(device);
        node = pipeline->create<ObservedCalibration>();
        groups = node->syncInput.createInputQueue();
        control = node->inputControl.createInputQueue();
        results = node->calibrationOutput.createOutputQueue(16, false);
        coverage = node->coverageOutput.createOutputQueue(16, false);
        metrics = node->metricsOutput.createOutputQueue(16, false);
        quality = node->qualityOutput.createOutputQueue(16, false);
        node->logger->sinks().push_back(sink);
        node->setLogLevel(zel::LogLevel::TRACE);
        sink->set_pattern("%l %v");
    }
    ~NodeRig() {
        if(pipeline && pipeline->isRunning()) pipeline->stop();
        tuvo::testing::setBackendFactory({});
    }

    /// Starts with `first` as the first image group; true once the engine knows `sensors` cameras.
    bool start(const std::shared_ptr<zel::MessageGroup>& first, std::size_t sensors) {
        pipeline->start();
        groups->send(first);
        return zel::test::waitUntil([&] { return callsNamed("addSensor").size() == sensors; });
    }
    Calls callsNamed(const std::string& name) const {
        Calls out;
        for(const auto& c : engine->calls()) {
            if(c.name == name) out.push_back(c);
        }
        return out;
    }
    /// Sensor ids in registration order (the order of the group's names).
    std::vector<std::uint64_t> sensorIds() const {
        std::vector<std::uint64_t> ids;
        for(const auto& c : callsNamed("addSensor")) ids.push_back(c.numbers.at(0));
        return ids;
    }
    void command(DynamicCalibrationControl::Command c) {
        control->send(std::make_shared<DynamicCalibrationControl>(std::move(c)));
    }
    bool logged(const std::string& line) const {
        return zel::test::waitUntil([&] {
            for(const auto& l : sink->last_formatted()) {
                if(l.find(line) != std::string::npos) return true;
            }
            return false;
        });
    }
};

// Three cameras register in the group's name order; removing data visits every pair once, in order.
TEST(DynamicCalibrationNode, RegistersTheGroupsCamerasAndRemovesDataPairByPair) {
    NodeRig rig;
    ASSERT_TRUE(rig.start(group(three), 3)) << rig.emulator.log();
    const auto ids = rig.sensorIds();
    // "left", "rgb", "right": the group's name order.
    for(const auto& c : rig.callsNamed("addSensor")) {
        EXPECT_EQ(c.numbers.at(1), 640u);
        EXPECT_EQ(c.numbers.at(2), 400u);
    }
    rig.command(DynamicCalibrationControl::RemoveDataCommand{});
    ASSERT_TRUE(zel::test::waitUntil([&] { return rig.callsNamed("removeAllData").size() == 3; }));
    const auto removed = rig.callsNamed("removeAllData");
    const std::vector<std::vector<std::uint64_t>> expected = {{ids[0], ids[1]}, {ids[0], ids[2]}, {ids[1], ids[2]}};
    for(std::size_t i = 0; i < 3; ++i) EXPECT_EQ(removed[i].numbers, expected[i]) << i;

    // With three cameras the search gets the chain's baselines: CAM_B-CAM_C and CAM_C-CAM_A, as
    // positions in the sensor list (left 0, rgb 1, right 2).
    rig.command(DynamicCalibrationControl::CalibrateCommand{false, false});
    ASSERT_TRUE(zel::test::nextMessage<zel::DynamicCalibrationResult>(*rig.results));
    const auto search = rig.callsNamed("findNewCalibration").at(0).numbers;
    ASSERT_EQ(search.size(), 3u + 3u + 4u);
    EXPECT_EQ(std::vector<std::uint64_t>(search.begin() + 6, search.end()), (std::vector<std::uint64_t>{0, 2, 2, 1}));
}

// Loading hands the engine one image per camera and the low 32 bits of the first image's time, and
// publishes the engine's coverage per socket.
TEST(DynamicCalibrationNode, LoadsImagesWithTheLow32BitsOfTheTime) {
    tuvo::ScriptedBackend::Script script;
    script.coverage.coveragePerSensor = {{{0.5f, 1.0f}}, {{0.25f}}};
    script.coverage.values = {0.1, 20.0, 30.0};
    NodeRig rig(script);
    ASSERT_TRUE(rig.start(group(stereo), 2)) << rig.emulator.log();
    const auto ids = rig.sensorIds();
    rig.command(DynamicCalibrationControl::LoadImageCommand{});
    rig.groups->send(group(stereo, (std::int64_t{1} << 32) + 5));
    const auto coverage = zel::test::nextMessage<zel::CoverageData>(*rig.coverage);
    ASSERT_TRUE(coverage);
    const auto loads = rig.callsNamed("loadImages");
    ASSERT_EQ(loads.size(), 1u);
    EXPECT_EQ(loads[0].numbers, (std::vector<std::uint64_t>{5, ids[0], 640, 400, 1, ids[1], 640, 400, 1}));
    EXPECT_EQ(coverage->leftCoverage, (zel::CoverageData::Grid{{0.5f, 1.0f}}));
    EXPECT_EQ(coverage->rightCoverage, (zel::CoverageData::Grid{{0.25f}}));
    EXPECT_EQ(coverage->coveragePerSocket.size(), 2u);
    EXPECT_FLOAT_EQ(coverage->coverageAcquired, 20.0f);
    EXPECT_FLOAT_EQ(coverage->dataAcquired, 30.0f);

    // A group that lacks an image is not handed on; coverage is still computed.
    rig.command(DynamicCalibrationControl::LoadImageCommand{});
    rig.groups->send(group({{"left", CameraBoardSocket::CAM_B}}));
    ASSERT_TRUE(zel::test::nextMessage<zel::CoverageData>(*rig.coverage));
    EXPECT_EQ(rig.callsNamed("loadImages").size(), 1u);
    EXPECT_TRUE(rig.logged("Missing image 'right' in MessageGroup"));
}

// Search outcomes as the engine reports them: what the node publishes and at which level it logs.
TEST(DynamicCalibrationNode, SearchOutcomesAsATable) {
    struct Case {
        const char* reason;
        tuvo::ErrorCode code;
        bool echoCalibrations;
        bool dataExpected;
        const char* info;  // the result's info begins with this
        const char* logLine;
        const char* refusedCall = nullptr;  // a device call that fails during the search
    };
    const Case cases[] = {
        {"advisory code is a success", 0xA9000, true, true, "New calibration does not have a significant impact", nullptr},
        {"too little data is routine", 0xE9000, false, false, "Not enough data", "info Calibration failed: Not enough data"},
        {"a failing search warns", 0xE9002, false, false, "Find new calibration failed", "warning Calibration failed: Find new calibration failed"},
        {"one calibration short", 0, false, false, "TUVO returned calibration count mismatch.", nullptr},
        // CAM_A is in the device's chain but not in the group: anchoring it needs the factory record.
        {"the factory calibration cannot be read", 0, true, false, "Failed to read factory calibration from EEPROM: ", nullptr, "readFromEepromFactory"},
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        tuvo::ScriptedBackend::Script script;
        script.calibration.code = c.code;
        if(c.echoCalibrations) {
            script.makeCalibration = [code = c.code](const std::vector<tuvo::SensorPtr>& sensors, const std::vector<tuvo::CalibrationPtr>& registered) {
                tuvo::CalibrationResult r;
                r.code = code;
                r.calibrations = registered;
                r.dataQuality = 0.9;
                r.sampsonErrorCurrent = 0.002;
                r.sampsonErrorNew = 0.001;
                r.rotationDifferences[{sensors[0], sensors[1]}] = {0.1f, 0.2f};
                return r;
            };
        } else if(c.code == 0) {
            script.calibration.calibrations = {nullptr};
        }
        NodeRig rig(script);
        ASSERT_TRUE(rig.start(group(stereo), 2)) << rig.emulator.log();
        if(c.refusedCall) rig.emulator.control().refuse(c.refusedCall, "EEPROM unreadable");
        rig.command(DynamicCalibrationControl::CalibrateCommand{false, true});
        const auto result = zel::test::nextMessage<zel::DynamicCalibrationResult>(*rig.results);
        ASSERT_TRUE(result);
        EXPECT_EQ(result->info.rfind(c.info, 0), 0u) << result->info;
        EXPECT_EQ(result->calibrationData.has_value(), c.dataExpected);
        if(c.logLine) {
            EXPECT_TRUE(rig.logged(c.logLine));
        }
        if(result->calibrationData) {
            const auto& data = *result->calibrationData;
            EXPECT_EQ(data.dataQuality, 0.9);
            // Errors in pixels: the mean focal length of CAM_B at 640x400 times the normalised error.
            const float scale = zel::node::sampsonErrorScalePx(data.currentCalibration, CameraBoardSocket::CAM_B, {640, 400});
            EXPECT_FLOAT_EQ(data.quality.sampsonErrorCurrent, 0.002f * scale);
            EXPECT_EQ(data.quality.rotationChange, (std::array<float, 3>{0.1f, 0.2f, 0.0f}));
            // The engine's poses were the registered ones: the new extrinsics are the current ones.
            const auto before = data.currentCalibration.getCameraExtrinsics(CameraBoardSocket::CAM_B, CameraBoardSocket::CAM_C);
            const auto after = data.newCalibration.getCameraExtrinsics(CameraBoardSocket::CAM_B, CameraBoardSocket::CAM_C);
            for(std::size_t r = 0; r < 3; ++r) {
                for(std::size_t k = 0; k < 4; ++k) EXPECT_NEAR(after[r][k], before[r][k], 1e-3);
            }
        }
    }
}

// A started calibration loads and searches about every half second from five seconds after the
// node began: a failed search keeps it going, the first success ends it. Once it ended, nothing
// waits for image groups any more, so a later command is answered at once.
TEST(DynamicCalibrationNode, StartedCalibrationEndsWithItsFirstSuccess) {
    tuvo::ScriptedBackend::Script failing;
    failing.calibration.code = 0xE9000;
    NodeRig rig(failing);
    ASSERT_TRUE(rig.start(group(stereo), 2)) << rig.emulator.log();
    rig.command(DynamicCalibrationControl::StartCalibrationCommand{0.5f, 5.0f, true});
    rig.groups->send(group(stereo));
    const auto first = zel::test::nextMessage<zel::DynamicCalibrationResult>(*rig.results, zel::test::patience() * 2);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->info, "Not enough data");
    // The step searched unforced with the command's skip flag: sensors, mode, skip, axis.
    const auto search = rig.callsNamed("findNewCalibration").at(0).numbers;
    EXPECT_EQ(search.at(2), 0u);
    EXPECT_EQ(search.at(3), 1u);
    EXPECT_EQ(rig.callsNamed("computeCoverage").size(), 1u) << "each step computes coverage after its load";

    tuvo::ScriptedBackend::Script succeeding;
    succeeding.makeCalibration = [](const std::vector<tuvo::SensorPtr>&, const std::vector<tuvo::CalibrationPtr>& registered) {
        tuvo::CalibrationResult r;
        r.calibrations = registered;
        return r;
    };
    rig.engine->setScript(succeeding);
    rig.groups->send(group(stereo));
    const auto second = zel::test::nextMessage<zel::DynamicCalibrationResult>(*rig.results, zel::test::patience() * 2);
    ASSERT_TRUE(second);
    EXPECT_TRUE(second->calibrationData.has_value()) << second->info;

    rig.command(DynamicCalibrationControl::CalibrationQualityCommand{false});
    EXPECT_TRUE(zel::test::nextMessage<zel::CalibrationQuality>(*rig.quality)) << "the node still waits for images";
    EXPECT_EQ(rig.callsNamed("findNewCalibration").size(), 2u);
}

// Performance modes: forced searches skip the checks; a mode outside 0 to 5 is refused with a
// warning and the mode in force stays.
TEST(DynamicCalibrationNode, PerformanceModesReachTheSearch) {
    tuvo::ScriptedBackend::Script script;
    script.calibration.code = 0xE9000;
    NodeRig rig(script);
    ASSERT_TRUE(rig.start(group(stereo), 2)) << rig.emulator.log();
    struct Step {
        std::optional<std::int32_t> setMode;
        bool force;
        std::uint64_t engineMode;
    };
    const Step steps[] = {{5, false, 5}, {7, false, 5}, {std::nullopt, true, 4}, {0, false, 0}};
    std::size_t searches = 0;
    for(const auto& step : steps) {
        if(step.setMode) rig.command(DynamicCalibrationControl::SetPerformanceModeCommand{static_cast<DynamicCalibrationControl::PerformanceMode>(*step.setMode)});
        rig.command(DynamicCalibrationControl::CalibrateCommand{step.force, true});
        ASSERT_TRUE(zel::test::nextMessage<zel::DynamicCalibrationResult>(*rig.results));
        const auto calls = rig.callsNamed("findNewCalibration");
        ASSERT_EQ(calls.size(), ++searches);
        EXPECT_EQ(calls.back().numbers.at(2), step.engineMode) << searches;
    }
    EXPECT_TRUE(rig.logged("Refusing unknown performance mode 7"));
    EXPECT_TRUE(rig.pipeline->isRunning());
}

// Metrics carry the engine's confidences, 0 for a failed one; the deprecated quality command answers
// with an empty message.
TEST(DynamicCalibrationNode, MetricsAndTheDeprecatedQualityCommand) {
    tuvo::ScriptedBackend::Script script;
    script.dataConfidence = {0, 0.9};
    script.calibrationConfidence = {0xE9003, 0.95};
    NodeRig rig(script);
    ASSERT_TRUE(rig.start(group(stereo), 2)) << rig.emulator.log();
    auto calibration = rig.device->getCalibration();
    rig.control->send(DynamicCalibrationControl::computeCalibrationMetrics(calibration));
    const auto metrics = zel::test::nextMessage<zel::CalibrationMetrics>(*rig.metrics);
    ASSERT_TRUE(metrics);
    EXPECT_EQ(metrics->dataConfidence, 0.9);
    EXPECT_EQ(metrics->calibrationConfidence, 0.0);

    rig.command(DynamicCalibrationControl::CalibrationQualityCommand{true});
    const auto quality = zel::test::nextMessage<zel::CalibrationQuality>(*rig.quality);
    ASSERT_TRUE(quality);
    EXPECT_FALSE(quality->qualityData.has_value());
    EXPECT_TRUE(quality->info.empty());
    EXPECT_TRUE(rig.logged("warning CalibrationQuality command is deprecated and returns an empty result"));
}

// Applying sets the calibration on the device, then on the engine; a calibration the device refuses
// changes neither the node's calibration nor the engine's.
TEST(DynamicCalibrationNode, ApplyReachesTheDeviceBeforeTheNode) {
    NodeRig rig;
    ASSERT_TRUE(rig.start(group(stereo), 2)) << rig.emulator.log();
    const auto ids = rig.sensorIds();
    auto calibration = rig.device->getCalibration();
    auto record = calibration.getEepromData();
    record.boardName = "APPLIED";
    rig.control->send(DynamicCalibrationControl::applyCalibration(zel::CalibrationHandler(record), false));
    ASSERT_TRUE(zel::test::waitUntil([&] { return rig.callsNamed("setCalibration").size() == 2; }));
    EXPECT_EQ(rig.device->getCalibration().getEepromData().boardName, "APPLIED");
    EXPECT_EQ(rig.callsNamed("setCalibration")[0].numbers.at(0), ids[0]);

    // Refused by the device: the node's thread ends with the device's error and the engine is untouched.
    rig.emulator.control().refuse("setCalibration", "calibration rejected");
    record.boardName = "REFUSED";
    rig.control->send(DynamicCalibrationControl::applyCalibration(zel::CalibrationHandler(record), false));
    EXPECT_TRUE(rig.logged("Node threw exception"));
    EXPECT_EQ(rig.callsNamed("setCalibration").size(), 2u);
}

// A calibration the application sets on the device while the node runs is the one the next search
// starts from: the result states it as the current calibration, and the engine's cameras hold it
// (the scripted search echoes them, so the new extrinsics are the application's). A calibration
// that no longer describes a connected camera fails that search with the reason and leaves the
// node serving. Before, the node searched from the calibration it had read at its start.
TEST(DynamicCalibrationNode, SearchesFromTheCalibrationTheApplicationSet) {
    struct Case {
        const char* reason;
        std::function<void(zel::EepromData&)> change;
        const char* failure;  // the failed result's info begins with this; null for a found calibration
    };
    const Case cases[] = {
        {"the right camera turned by a degree about y",
         [](zel::EepromData& record) {
             const float c = std::cos(0.0174533f), s = std::sin(0.0174533f);
             record.cameraData.at(CameraBoardSocket::CAM_B).extrinsics.rotationMatrix = {{c, 0, s}, {0, 1, 0}, {-s, 0, c}};
         },
         nullptr},
        {"the right camera's data gone", [](zel::EepromData& record) { record.cameraData.erase(CameraBoardSocket::CAM_C); }, "Failed to use the device's calibration: "},
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        tuvo::ScriptedBackend::Script script;
        script.makeCalibration = [](const std::vector<tuvo::SensorPtr>&, const std::vector<tuvo::CalibrationPtr>& registered) {
            tuvo::CalibrationResult r;
            r.calibrations = registered;
            return r;
        };
        NodeRig rig(script);
        ASSERT_TRUE(rig.start(group(stereo), 2)) << rig.emulator.log();
        auto record = rig.device->getCalibration().getEepromData();
        c.change(record);
        const zel::CalibrationHandler applications(record);
        rig.device->setCalibration(applications);
        rig.command(DynamicCalibrationControl::CalibrateCommand{false, true});
        const auto result = zel::test::nextMessage<zel::DynamicCalibrationResult>(*rig.results);
        ASSERT_TRUE(result);
        if(c.failure) {
            EXPECT_FALSE(result->calibrationData.has_value());
            EXPECT_EQ(result->info.rfind(c.failure, 0), 0u) << result->info;
            rig.command(DynamicCalibrationControl::CalibrationQualityCommand{false});
            EXPECT_TRUE(zel::test::nextMessage<zel::CalibrationQuality>(*rig.quality)) << "the node serves on";
            continue;
        }
        ASSERT_TRUE(result->calibrationData.has_value()) << result->info;
        const auto& data = *result->calibrationData;
        EXPECT_EQ(data.currentCalibration.eepromToJson(), applications.eepromToJson()) << "the result names the calibration the search started from";
        const auto expected = applications.getCameraExtrinsics(CameraBoardSocket::CAM_B, CameraBoardSocket::CAM_C);
        const auto found = data.newCalibration.getCameraExtrinsics(CameraBoardSocket::CAM_B, CameraBoardSocket::CAM_C);
        for(std::size_t r = 0; r < 3; ++r) {
            for(std::size_t k = 0; k < 4; ++k) EXPECT_NEAR(found[r][k], expected[r][k], 1e-4) << r << "," << k;
        }
    }
}

// The node's counters reach every telemetry ping under its device's telemetry id: each counted
// command once, a control without a command not at all, and the results the node published. The
// counters are kept under the device's id only while telemetry is on (with it off the id is never
// made), so the test switches it on, with a cache folder of its own and no address to send to.
TEST(DynamicCalibrationNode, CountersJoinTheTelemetryPing) {
    zel::test::TempDir dir;
    setenv("ZELVIO_TELEMETRY", "on", 1);
    setenv("ZELVIO_CACHE_DIR", (dir.path() / "cache").c_str(), 1);
    tuvo::ScriptedBackend::Script script;
    script.makeCalibration = [](const std::vector<tuvo::SensorPtr>& sensors, const std::vector<tuvo::CalibrationPtr>& registered) {
        tuvo::CalibrationResult r;
        r.calibrations = registered;
        r.sampsonErrorCurrent = 0.002;
        r.sampsonErrorNew = 0.001;
        r.rotationDifferences[{sensors[0], sensors[1]}] = {0.1f, 0.2f};
        return r;
    };
    NodeRig rig(script);
    ASSERT_TRUE(rig.start(group(stereo), 2)) << rig.emulator.log();
    rig.control->send(std::make_shared<DynamicCalibrationControl>());
    rig.command(DynamicCalibrationControl::CalibrateCommand{false, true});
    ASSERT_TRUE(zel::test::nextMessage<zel::DynamicCalibrationResult>(*rig.results));
    rig.command(DynamicCalibrationControl::RemoveDataCommand{});
    rig.command(DynamicCalibrationControl::LoadImageCommand{});
    rig.groups->send(group(stereo));
    ASSERT_TRUE(zel::test::nextMessage<zel::CoverageData>(*rig.coverage));
    auto calibration = rig.device->getCalibration();
    rig.control->send(DynamicCalibrationControl::computeCalibrationMetrics(calibration));
    ASSERT_TRUE(zel::test::nextMessage<zel::CalibrationMetrics>(*rig.metrics));
    rig.control->send(DynamicCalibrationControl::applyCalibration(calibration, false));

    // The facade hands each ping's properties to the registered callbacks; the test does the same.
    const std::string id = rig.device->getTemporaryTelemetryDeviceId();
    nlohmann::json device;
    ASSERT_TRUE(zel::test::waitUntil([&] {
        nlohmann::json ping = nlohmann::json::object();
        zel::utility::telemetrySharedState()->applyAggregateMetrics(ping);
        device = ping["dynamic_calibration_by_device"][id];
        return device.is_object() && device.value("dynamic_calibration_total_commands", 0u) == 5u
               && device["dynamic_calibration_callback_counts"].value("apply_result", 0u) == 1u;
    })) << device.dump();
    const auto& commands = device.at("dynamic_calibration_command_counts");
    for(const char* key : {"calibrate", "reset_data", "load_image", "compute_calibration_metrics", "apply_calibration"}) EXPECT_EQ(commands.at(key), 1u) << key;
    EXPECT_EQ(commands.at("start_calibration"), 0u);
    const auto& callbacks = device.at("dynamic_calibration_callback_counts");
    EXPECT_EQ(callbacks.at("calibration_result"), 1u);
    EXPECT_EQ(callbacks.at("metrics_result"), 1u);
    EXPECT_EQ(device.at("dynamic_calibration_successful_calibrations"), 1u);
    EXPECT_EQ(device.at("dynamic_calibration_failed_calibrations"), 0u);
    const float scale = zel::node::sampsonErrorScalePx(calibration, CameraBoardSocket::CAM_B, {640, 400});
    EXPECT_NEAR(device.at("dynamic_calibration_avg_sampson_error_current").get<double>(), 0.002 * scale, 1e-4);
    const auto& pairs = device.at("dynamic_calibration_pairwise_rotation_difference");
    ASSERT_EQ(pairs.size(), 1u);
    EXPECT_EQ(pairs[0].at("socket_a"), "CAM_B");
    EXPECT_EQ(pairs[0].at("socket_b"), "CAM_C");
}

// Exceptions that are no runtime errors (here an engine's std::out_of_range during a search, as a
// failed map lookup gives) leave the node's thread through the host-node runtime, which logs them
// and stops the pipeline instead of ending the process.
TEST(DynamicCalibrationNode, OutOfRangeStopsThePipelineCleanly) {
    tuvo::ScriptedBackend::Script script;
    script.makeCalibration = [](const std::vector<tuvo::SensorPtr>&, const std::vector<tuvo::CalibrationPtr>&) -> tuvo::CalibrationResult {
        throw std::out_of_range("map::at");
    };
    NodeRig rig(script);
    ASSERT_TRUE(rig.start(group(stereo), 2)) << rig.emulator.log();
    rig.command(DynamicCalibrationControl::CalibrateCommand{false, true});
    EXPECT_TRUE(rig.logged("Node threw exception, stopping the node. Exception message: map::at"));
    EXPECT_TRUE(zel::test::waitUntil([&] { return !rig.pipeline->isRunning(); }));
}

// Sampson errors in pixels: the mean focal length at the requested size times the normalised error.
TEST(DynamicCalibrationNode, SampsonErrorsInPixels) {
    zel::EepromData record;
    zel::CameraInfo info;
    info.width = 1280;
    info.height = 800;
    info.intrinsicMatrix = {{800, 0, 640}, {0, 820, 400}, {0, 0, 1}};
    info.distortionCoeff = std::vector<float>(14, 0.0f);
    record.cameraData[CameraBoardSocket::CAM_B] = info;
    const zel::CalibrationHandler calibration(record);
    const float scale = zel::node::sampsonErrorScalePx(calibration, CameraBoardSocket::CAM_B, {1280, 800});
    EXPECT_FLOAT_EQ(scale, 810.0f);
    EXPECT_FLOAT_EQ(zel::node::sampsonErrorToPixels(0.002f, scale), 1.62f);
    // Half the size, half the focal length.
    EXPECT_FLOAT_EQ(zel::node::sampsonErrorScalePx(calibration, CameraBoardSocket::CAM_B, {640, 400}), 405.0f);
    EXPECT_THROW(zel::node::sampsonErrorScalePx(calibration, CameraBoardSocket::CAM_C, {1280, 800}), std::runtime_error);
}

// A first group with one image, or with a camera the device's calibration does not know, ends the
// node's work with result 4 and leaves the pipeline running.
TEST(DynamicCalibrationNode, InitializationFailuresAsATable) {
    struct Case {
        const char* reason;
        std::vector<std::pair<std::string, CameraBoardSocket>> members;
        const char* line;
    };
    const Case cases[] = {
        {"one image", {{"left", CameraBoardSocket::CAM_B}}, "DynamicCalibration requires at least 2 connected image inputs."},
        {"a socket without calibration", {{"left", CameraBoardSocket::CAM_B}, {"right", CameraBoardSocket::CAM_D}}, "Missing calibration data for socket: CAM_D"},
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        NodeRig rig;
        rig.start(group(c.members), 0);
        EXPECT_TRUE(rig.logged(c.line));
        EXPECT_TRUE(rig.logged("DynamicCalibration initialization failed with error code 4"));
        EXPECT_TRUE(rig.callsNamed("addSensor").empty());
        EXPECT_TRUE(rig.pipeline->isRunning());
    }
}

// The node's start event goes out through the telemetry facade's device form: the capture stand-in
// receives it with the device's telemetry id and the id of the pipeline the device runs, besides the
// node's own properties.
TEST(DynamicCalibrationNode, StartEventIsTaggedWithItsDevice) {
    // The emulator's private network namespace first: the capture stand-in listens inside it.
    zel::test::Emulator emulator;
    zel::test::TempDir dir;
    zel::test::TestCertificate certificate(dir.path() / "tls");
    zel::test::CloudStandIn capture(certificate);
    capture.script("/capture/", {}, {200, "{}"});
    zel::http::setCaBundle(certificate.certificate.string());
    setenv("ZELVIO_TELEMETRY_URL", capture.base().c_str(), 1);
    setenv("ZELVIO_TELEMETRY_TIME_UNIT_MS", "10", 1);
    setenv("ZELVIO_TELEMETRY", "on", 1);
    setenv("ZELVIO_CACHE_DIR", (dir.path() / "cache").c_str(), 1);
    quietDefaults();
    auto engine = std::make_shared<tuvo::ScriptedBackend>();
    tuvo::testing::setBackendFactory([engine] { return engine; });
    {
        auto device = std::make_shared<zel::Device>(emulator.deviceInfo());
        zel::Pipeline pipeline(device);
        auto node = pipeline.create<zel::node::DynamicCalibration>();
        auto groups = node->syncInput.createInputQueue();
        pipeline.start();
        groups->send(group(stereo));
        nlohmann::json started;
        ASSERT_TRUE(zel::test::waitUntil([&] {
            for(const auto& request : capture.requests("/capture/")) {
                const auto body = nlohmann::json::parse(request.body);
                if(body.value("event", "") == "zelvio_dynamic_calibration_node_started") started = body["properties"];
            }
            return !started.is_null();
        })) << emulator.log();
        EXPECT_EQ(started.value("device_id", ""), device->getTemporaryTelemetryDeviceId());
        const auto pipelineId = device->getActiveTelemetryPipelineId();
        ASSERT_TRUE(pipelineId);
        EXPECT_EQ(started.value("pipeline_id", ""), *pipelineId);
        EXPECT_EQ(started.value("run_on_host", false), true);
        EXPECT_EQ(started.value("performance_mode", ""), "DEFAULT");
        EXPECT_EQ(started.value("connected_sensor_count", 0), 2);
        pipeline.stop();
    }
    tuvo::testing::setBackendFactory({});
}

}  // namespace
