// The AutoCalibration node group on the emulated device with a scripted calibration engine: the
// device's Sync and Gate pass the stereo cameras' images while the node opens the gate, one cycle
// kept short (one iteration, one validation group, two images per search). Oracles: the results on
// the node's output, the calls the emulated device received, and the engine's recorded calls.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <regex>

#include <spdlog/sinks/ringbuffer_sink.h>

#include "support/EmulatedCamera.hpp"
#include "support/Emulator.hpp"
#include "support/Wait.hpp"
#include "tuvo/ScriptedBackend.hpp"
#include "tuvo/Testing.hpp"
#include "utility/TelemetryState.hpp"
#include "zelvio/device/CameraFeatures.hpp"
#include "zelvio/device/Device.hpp"
#include "zelvio/pipeline/InputQueue.hpp"
#include "zelvio/pipeline/Pipeline.hpp"
#include "zelvio/pipeline/datatype/AutoCalibrationResult.hpp"
#include "zelvio/pipeline/node/AutoCalibration.hpp"
#include "zelvio/pipeline/node/Camera.hpp"
#include "zelvio/pipeline/node/internal/XLinkBridge.hpp"

namespace {

using nlohmann::json;
using zel::CameraBoardSocket;

// The node's aggregate as the next telemetry ping would carry it (the facade hands each ping's
// properties to the registered callbacks; the test does the same).
json aggregate() {
    json ping = json::object();
    zel::utility::telemetrySharedState()->applyAggregateMetrics(ping);
    return ping;
}

bool isGateCommand(const json& c, bool open, int numMessages, int fps) {
    return c.at("open") == open && c.at("numMessages") == numMessages && c.at("fps") == fps;
}

// The node with its logger in reach of the test.
class ObservedAutoCalibration : public zel::node::AutoCalibration {
   public:
    using zel::node::AutoCalibration::AutoCalibration;
    using zel::ThreadedNode::logger;
};

bool logged(spdlog::sinks::ringbuffer_sink_mt& sink, const std::string& line, std::chrono::milliseconds timeout = zel::test::patience()) {
    return zel::test::waitUntil(
        [&] {
            for(const auto& l : sink.last_formatted()) {
                if(l.find(line) != std::string::npos) return true;
            }
            return false;
        },
        timeout);
}

// The emulator's record of what its nodes saw, once `ready` accepts it.
json deviceObservations(zel::test::Emulator& emulator, const std::function<bool(const json&)>& ready) {
    json nodes;
    zel::test::waitUntil([&] {
        nodes = emulator.control().status().value("nodes", json::object());
        return ready(nodes);
    });
    return nodes;
}

struct CycleCase {
    const char* reason;
    double dataConfidence;
    double calibrationConfidence;
    bool searchSucceeds;
    bool flash;
    // Expected.
    bool passed;
    double resultData;
    double resultCalibration;
    bool applied;
    bool searched;
};

// Thresholds 0.85 (data) and 0.9 (calibration); comparisons are strict.
const CycleCase cases[] = {
    {"a good calibration is applied with its confidences", 0.9, 0.95, false, false, true, 0.9, 0.95, true, false},
    {"flashing writes the user area too", 0.9, 0.95, false, true, true, 0.9, 0.95, true, false},
    {"too little data: no search, nothing applied", 0.5, 0.95, false, false, false, 0.0, 0.0, false, false},
    {"a confidence equal to the threshold is not good enough", 0.9, 0.9, true, false, false, 0.0, 0.0, false, true},
    {"a weak calibration is searched again, not applied in the same iteration", 0.9, 0.2, true, false, false, 0.0, 0.0, false, true},
};

class AutoCalibrationCycle : public ::testing::TestWithParam<CycleCase> {};

TEST_P(AutoCalibrationCycle, OneShortCycleEndsWithOneResult) {
    const auto& c = GetParam();
    setenv("ZELVIO_TELEMETRY", "0", 0);
    setenv("ZELVIO_DISABLE_STARTUP_NOTIFICATIONS", "1", 0);
    setenv("ZELVIO_RPC_READ_TIMEOUT", zel::test::scaledMs(3000).c_str(), 0);
    auto engine = std::make_shared<tuvo::ScriptedBackend>();
    tuvo::ScriptedBackend::Script script;
    script.dataConfidence = {0, c.dataConfidence};
    script.calibrationConfidence = {0, c.calibrationConfidence};
    if(c.searchSucceeds) {
        script.makeCalibration = [](const std::vector<tuvo::SensorPtr>&, const std::vector<tuvo::CalibrationPtr>& registered) {
            tuvo::CalibrationResult r;
            r.calibrations = registered;
            r.dataQuality = 0.95;
            return r;
        };
    } else {
        script.calibration.code = 0xE9000;
    }
    engine->setScript(script);
    tuvo::testing::setBackendFactory([engine] { return engine; });

    zel::test::Emulator emulator;
    auto device = std::make_shared<zel::Device>(emulator.deviceInfo());
    {
        zel::Pipeline pipeline(device);
        pipeline.setAutoCalibrationMode(zel::PipelineAutoCalibrationMode::OFF);
        auto left = pipeline.create<zel::node::Camera>()->build(CameraBoardSocket::CAM_B);
        auto right = pipeline.create<zel::node::Camera>()->build(CameraBoardSocket::CAM_C);
        auto node = pipeline.create<zel::node::AutoCalibration>(device)->build(left, right);
        auto& config = *node->initialConfig;
        config.mode = zel::AutoCalibrationConfig::Mode::ON_START;
        config.maxIterations = 1;
        config.validationSetSize = 1;
        config.maxImagesPerRecalibration = 2;
        config.dataConfidenceThreshold = 0.85;
        config.calibrationConfidenceThreshold = 0.9;
        config.flashCalibration = c.flash;
        auto results = node->output.createOutputQueue(4, false);
        emulator.control().clearCalls();
        pipeline.start();

        const auto result = zel::test::nextMessage<zel::AutoCalibrationResult>(*results, zel::test::patience() * 6);
        ASSERT_TRUE(result) << emulator.log();
        EXPECT_EQ(result->passed, c.passed);
        EXPECT_EQ(result->dataConfidence, c.resultData);
        EXPECT_EQ(result->calibrationConfidence, c.resultCalibration);
        // The device got the calibration only when it was applied, and stored it only when asked.
        const auto calls = emulator.control().callNames();
        auto count = [&](const std::string& name) { return std::count(calls.begin(), calls.end(), name); };
        if(c.applied) {
            EXPECT_TRUE(zel::test::waitUntil([&] {
                const auto now = emulator.control().callNames();
                return std::count(now.begin(), now.end(), std::string("setCalibration")) == 1;
            }));
        } else {
            EXPECT_EQ(count("setCalibration"), 0);
        }
        if(c.flash) {
            EXPECT_TRUE(zel::test::waitUntil([&] {
                const auto now = emulator.control().callNames();
                return std::count(now.begin(), now.end(), std::string("storeToEeprom")) == 1;
            }));
        } else {
            EXPECT_EQ(count("storeToEeprom"), 0);
        }
        const auto engineCalls = engine->calls();
        const bool searched = std::any_of(engineCalls.begin(), engineCalls.end(), [](const auto& call) { return call.name == "findNewCalibration"; });
        EXPECT_EQ(searched, c.searched);
        // Every cycle starts from removed data.
        EXPECT_TRUE(std::any_of(engineCalls.begin(), engineCalls.end(), [](const auto& call) { return call.name == "removeAllData"; }));

        // What the device's gate followed: openings for one group until the first group came,
        // then one opening and one closing around the validation load and around the search.
        const std::string gateId = std::to_string(node->gate->id);
        const auto observed = deviceObservations(emulator, [&](const json& nodes) {
            const auto gates = nodes.value("gates", json::object());
            const auto commands = gates.value(gateId, json::array());
            return !commands.empty() && commands.back().at("open") == false;
        });
        auto commands = observed.value("gates", json::object()).value(gateId, json::array());
        ASSERT_FALSE(commands.empty()) << observed.dump();
        EXPECT_TRUE(isGateCommand(commands.front(), true, 1, 5)) << commands.dump();
        json afterValidation = json::array();
        for(const auto& command : commands) {
            if(!isGateCommand(command, true, 1, 5)) afterValidation.push_back(command);
        }
        ASSERT_EQ(afterValidation.size(), c.searched ? 4u : 2u) << commands.dump();
        for(std::size_t k = 0; k < afterValidation.size(); k += 2) {
            EXPECT_TRUE(isGateCommand(afterValidation[k], true, -1, 5)) << afterValidation.dump();
            EXPECT_TRUE(isGateCommand(afterValidation[k + 1], false, -1, -1)) << afterValidation.dump();
        }
        // The gate's stream to the host kept its byte limit: no message followed the one before
        // sooner than the limit allows for its size.
        const auto stream = observed.at("streams").at(node->gate->output.getXLinkBridge()->xLinkOut->getStreamName());
        EXPECT_EQ(stream.at("bytesPerSecondLimit"), 10240000);
        EXPECT_EQ(stream.at("packetSize"), 100000);
        EXPECT_GE(stream.at("messages").get<std::uint64_t>(), 2u);
        EXPECT_LE(stream.at("peakBytesPerSecond").get<double>(), 10240000.0 * 1.01) << stream.dump();

        // The cycle in the node's telemetry aggregate.
        json ping;
        ASSERT_TRUE(zel::test::waitUntil([&] {
            ping = aggregate();
            return ping.value("auto_calibration_cycles_completed", 0u) == 1u;
        })) << ping.dump();
        EXPECT_EQ(ping.at("auto_calibration_output_sent"), 1u);
        EXPECT_EQ(ping.at("auto_calibration_calibration_updated"), c.applied ? 1u : 0u);
        EXPECT_EQ(ping.at("auto_calibration_recalibration_triggered"), c.searched ? 1u : 0u);
        EXPECT_DOUBLE_EQ(ping.at("auto_calibration_avg_data_confidence").get<double>(), c.dataConfidence);
        EXPECT_DOUBLE_EQ(ping.at("auto_calibration_avg_calibration_confidence").get<double>(), c.calibrationConfidence);
        pipeline.stop();
    }
    tuvo::testing::setBackendFactory({});
}

INSTANTIATE_TEST_SUITE_P(Table, AutoCalibrationCycle, ::testing::ValuesIn(cases));

// The node's log as a user reads it: its configuration, the mode, and the report block of each
// iteration, line for line as the node promises them (times as patterns, every other figure exact),
// for a calibration that is applied, one whose search passes, and one whose search fails in all five
// attempts. The debug lines of the search carry the engine's coverage of each image group.
struct LogCase {
    const char* reason;
    double calibrationConfidence;
    bool searchSucceeds;
    std::vector<std::string> expected;  // the info and warning lines, in order, as patterns
    std::size_t midLines;               // debug lines of the search
};

// The node's info and warning lines (sink pattern "%l|%v"), in order; its debug lines about the
// search go to `mid`.
std::vector<std::string> nodeLines(spdlog::sinks::ringbuffer_sink_mt& sink, std::vector<std::string>* mid = nullptr) {
    std::vector<std::string> lines;
    for(const auto& l : sink.last_formatted()) {
        const auto bar = l.find('|');
        std::string text = l.substr(bar + 1);
        while(!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        if(l.compare(0, bar, "debug") == 0 || l.compare(0, bar, "trace") == 0) {
            if(mid != nullptr && text.find("MID recalib") != std::string::npos) mid->push_back(text);
        } else {
            lines.push_back(text);
        }
    }
    return lines;
}

void expectLines(const std::vector<std::string>& lines, const std::vector<std::string>& expected, const std::string& reason) {
    std::string all;
    for(const auto& l : lines) all += l + "\n";
    ASSERT_EQ(lines.size(), expected.size()) << reason << "\n" << all;
    for(std::size_t i = 0; i < lines.size(); ++i) {
        EXPECT_TRUE(std::regex_match(lines[i], std::regex(expected[i]))) << reason << ": line " << i << "\n" << lines[i] << "\n  against " << expected[i];
    }
}

std::vector<std::string> withCommonLines(std::vector<std::string> middle) {
    std::vector<std::string> lines{
        R"(AutoCalibration running on host\.)",
        "AutoCalibration started to work!",
        "====== AutoCalibration Configuration ======",
        "Mode:                   ON_START",
        "Sleeping Time:          30s",
        R"(Calib\. Confidence Thr:  0\.90)",
        R"(Data Confidence Thr:    0\.85)",
        "Max Iterations:         1",
        "Max Images/Recalib:     2",
        "Validation Set Size:    1",
        "Flash Calibration:      No",
        "===========================================",
        R"(Running on-start mode\.)",
        R"(=== AutoCalibration: update iteration 1/1 \(validationSetSize=1\) ---)",
        R"(=== AutoCalibration: loading validation data \(1\) ---)",
    };
    lines.insert(lines.end(), middle.begin(), middle.end());
    lines.push_back(R"(AutoCalibration update took: \d+\.\d\ds)");
    lines.push_back(R"(On-start mode finished\.)");
    return lines;
}

std::vector<std::string> failedSearch() {
    std::vector<std::string> lines;
    for(int a = 1; a <= 5; ++a) lines.push_back("=== AutoCalibration: START recalib " + std::to_string(a) + "/5");
    lines.insert(lines.end(),
                 {R"(====== AutoCalibration iteration 1 / 1 ========)", R"(Iteration time:         \d+\.\d\ds)", R"(dataConfidence          0\.9000     0\.85)",
                  R"(calibrationConfidence   0\.2000     0\.90)", "recalibration  Failed"});
    for(int k = 1; k <= 5; ++k) {
        lines.push_back("    recalibration iteration:");
        lines.push_back("        " + std::to_string(k) + R"(    coverageAcquired    42\.0    dataAcquired    17\.0)");
    }
    lines.push_back("=================================================");
    return lines;
}

const LogCase logCases[] = {
    {"applied after validation",
     0.95,
     false,
     withCommonLines({R"(====== AutoCalibration iteration 1 / 1 ========)", R"(Iteration time:         \d+\.\d\ds)", R"(dataConfidence          0\.9000     0\.85)",
                      R"(calibrationConfidence   0\.9500     0\.90)", "Calibration successfully updated", "================================================="}),
     0},
    {"a search that passes in its first attempt",
     0.2,
     true,
     withCommonLines({"=== AutoCalibration: START recalib 1/5", R"(====== AutoCalibration iteration 1 / 1 ========)", R"(Iteration time:         \d+\.\d\ds)",
                      R"(dataConfidence          0\.9000     0\.85)", R"(calibrationConfidence   0\.2000     0\.90)", "recalibration  Passed",
                      R"(    Recalibration time:   \d+\.\d\ds)", "    number of iterations  1",
                      R"(    pairwise rotation difference CAM_B -> CAM_C   0\.1000  0\.2000  0\.3000)", R"(    dataQuality           0\.9500)",
                      "    recalibration iteration:", R"(        1    coverageAcquired    42\.0    dataAcquired    17\.0)",
                      "================================================="}),
     1},
    {"a search that fails in all five attempts", 0.2, false, withCommonLines(failedSearch()), 10},
};

class AutoCalibrationLog : public ::testing::TestWithParam<LogCase> {};

TEST_P(AutoCalibrationLog, ConfigurationModeAndReportLines) {
    const auto& c = GetParam();
    setenv("ZELVIO_TELEMETRY", "0", 0);
    setenv("ZELVIO_DISABLE_STARTUP_NOTIFICATIONS", "1", 0);
    setenv("ZELVIO_RPC_READ_TIMEOUT", zel::test::scaledMs(3000).c_str(), 0);
    auto engine = std::make_shared<tuvo::ScriptedBackend>();
    tuvo::ScriptedBackend::Script script;
    script.dataConfidence = {0, 0.9};
    script.calibrationConfidence = {0, c.calibrationConfidence};
    script.coverage.values = {0.5, 42.0, 17.0};
    if(c.searchSucceeds) {
        script.makeCalibration = [](const std::vector<tuvo::SensorPtr>& sensors, const std::vector<tuvo::CalibrationPtr>& registered) {
            tuvo::CalibrationResult r;
            r.calibrations = registered;
            r.dataQuality = 0.95;
            if(sensors.size() >= 2) r.rotationDifferences[{sensors[0], sensors[1]}] = {0.1f, 0.2f, 0.3f};
            return r;
        };
    } else {
        script.calibration.code = 0xE9000;
    }
    engine->setScript(script);
    tuvo::testing::setBackendFactory([engine] { return engine; });
    {
        zel::test::Emulator emulator;
        auto device = std::make_shared<zel::Device>(emulator.deviceInfo());
        zel::Pipeline pipeline(device);
        pipeline.setAutoCalibrationMode(zel::PipelineAutoCalibrationMode::OFF);
        auto left = pipeline.create<zel::node::Camera>()->build(CameraBoardSocket::CAM_B);
        auto right = pipeline.create<zel::node::Camera>()->build(CameraBoardSocket::CAM_C);
        auto observed = pipeline.create<ObservedAutoCalibration>(device);
        auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(1024);
        sink->set_pattern("%l|%v");
        observed->logger->sinks().push_back(sink);
        observed->setLogLevel(zel::LogLevel::DEBUG);
        auto node = observed->build(left, right);
        auto& config = *node->initialConfig;
        config.maxIterations = 1;
        config.validationSetSize = 1;
        config.maxImagesPerRecalibration = 2;
        config.dataConfidenceThreshold = 0.85;
        config.calibrationConfidenceThreshold = 0.9;
        config.flashCalibration = false;
        pipeline.start();
        // The run takes its time by the node's own schedule: the first search step comes 5.5 s after
        // the start and each further one 0.5 s after the one before, so a search that fails in all
        // five attempts of two images lasts 10 s at the least, as long as the base deadline.
        ASSERT_TRUE(logged(*sink, "On-start mode finished.", zel::test::patience() * 3)) << emulator.log();

        std::vector<std::string> mid;
        expectLines(nodeLines(*sink, &mid), c.expected, c.reason);
        ASSERT_EQ(mid.size(), c.midLines) << c.reason;
        // Attempt a of 5, image n of 2, the engine's info in quotes and its coverage of the group.
        const std::regex midForm(R"(=== AutoCalibration: MID recalib [1-5]/5 img [12]/2 noData info="[^"]*" cov=42\.00 data=17\.00 ===)");
        for(const auto& m : mid) EXPECT_TRUE(std::regex_match(m, midForm)) << m;
        pipeline.stop();
    }
    tuvo::testing::setBackendFactory({});
}

std::string logCaseName(const ::testing::TestParamInfo<LogCase>& info) {
    const char* const names[] = {"Applied", "SearchPasses", "SearchFails"};
    return names[info.index];
}

INSTANTIATE_TEST_SUITE_P(Table, AutoCalibrationLog, ::testing::ValuesIn(logCases), logCaseName);

// How `run` begins: image groups of two sizes, or of a size the engine does not take, end it after
// the check; a mode the node does not know ends it after the configuration block (which names every
// mode but CONTINUOUS as ON_START); the continuous mode runs a cycle of no iteration and then pauses
// until the pipeline stops.
struct StartCase {
    const char* name;
    std::pair<std::uint32_t, std::uint32_t> right;
    int mode;
    std::vector<std::string> expected;
    std::pair<std::uint32_t, std::uint32_t> left{1280, 800};
    /// Laid over the emulator's description.
    json description = json::object();
};

// A mono stereo sensor of one mode, in the emulator's description form.
json monoCamera(CameraBoardSocket socket, const char* name, int width, int height) {
    return zel::test::describeCamera({socket, name, zel::CameraSensorType::MONO, width, height, 60.0f, "ZS-M7"});
}

std::vector<std::string> configurationBlock(const char* mode) {
    return {"====== AutoCalibration Configuration ======",
            std::string("Mode:                   ") + mode,
            "Sleeping Time:          30s",
            R"(Calib\. Confidence Thr:  0\.90)",
            R"(Data Confidence Thr:    0\.85)",
            "Max Iterations:         0",
            "Max Images/Recalib:     10",
            "Validation Set Size:    5",
            "Flash Calibration:      Yes",
            "==========================================="};
}

std::vector<std::string> joined(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

const StartCase startCases[] = {
    {"TwoSizes", {640, 400}, 1, {R"(AutoCalibration running on host\.)", "AutoCalibration started to work!", R"(AutoCalibration: Not initialized - currently supports only sensors with same resolutions\.)"}},
    {"UnknownMode",
     {1280, 800},
     7,
     joined(joined({R"(AutoCalibration running on host\.)", "AutoCalibration started to work!"}, configurationBlock("ON_START")), {R"(Incorrect AutoCalibration mode\.)"})},
    {"Continuous",
     {1280, 800},
     2,
     joined(joined({R"(AutoCalibration running on host\.)", "AutoCalibration started to work!"}, configurationBlock("CONTINUOUS")),
            {R"(Running continuous mode\.)", R"(AutoCalibration update took: \d+\.\d\ds)"})},
    // Stereo sensors of 1280x720 only: equal sizes, but not one the engine takes.
    {"UnsupportedSize",
     {1280, 720},
     1,
     {R"(AutoCalibration running on host\.)", "AutoCalibration started to work!",
      R"(AutoCalibration: Not initialized - currently supports only 1280x800 or 640x400 resolution not 1280x720\.)"},
     {1280, 720},
     {{"cameras", {monoCamera(CameraBoardSocket::CAM_B, "left", 1280, 720), monoCamera(CameraBoardSocket::CAM_C, "right", 1280, 720)}}}},
};

class AutoCalibrationStart : public ::testing::TestWithParam<StartCase> {};

TEST_P(AutoCalibrationStart, RunLogsWhatItDecided) {
    const auto& c = GetParam();
    setenv("ZELVIO_TELEMETRY", "0", 0);
    setenv("ZELVIO_DISABLE_STARTUP_NOTIFICATIONS", "1", 0);
    setenv("ZELVIO_RPC_READ_TIMEOUT", zel::test::scaledMs(3000).c_str(), 0);
    auto engine = std::make_shared<tuvo::ScriptedBackend>();
    tuvo::testing::setBackendFactory([engine] { return engine; });
    {
        zel::test::EmulatorOptions options;
        options.description = c.description;
        zel::test::Emulator emulator(options);
        auto device = std::make_shared<zel::Device>(emulator.deviceInfo());
        zel::Pipeline pipeline(device);
        pipeline.setAutoCalibrationMode(zel::PipelineAutoCalibrationMode::OFF);
        auto left = pipeline.create<zel::node::Camera>()->build(CameraBoardSocket::CAM_B, c.left);
        auto right = pipeline.create<zel::node::Camera>()->build(CameraBoardSocket::CAM_C, c.right);
        auto observed = pipeline.create<ObservedAutoCalibration>(device);
        auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(256);
        sink->set_pattern("%l|%v");
        observed->logger->sinks().push_back(sink);
        observed->setLogLevel(zel::LogLevel::INFO);
        auto node = observed->build(left, right);
        auto& config = *node->initialConfig;
        config.mode = static_cast<zel::AutoCalibrationConfig::Mode>(c.mode);
        config.maxIterations = 0;
        config.dataConfidenceThreshold = 0.85;
        auto results = node->output.createOutputQueue(4, false);
        pipeline.start();
        // The last line the node logs before it ends or pauses.
        std::string last = c.expected.back();
        ASSERT_TRUE(zel::test::waitUntil([&] {
            const auto lines = nodeLines(*sink);
            return !lines.empty() && std::regex_match(lines.back(), std::regex(last));
        })) << emulator.log();
        if(c.mode == 2) {
            // A cycle without iterations still ends with its one result.
            const auto result = zel::test::nextMessage<zel::AutoCalibrationResult>(*results, zel::test::patience());
            ASSERT_TRUE(result);
            EXPECT_FALSE(result->passed);
        }
        if(c.mode != 2) {
            // `run` has returned with its last line: no cycle ran.
            EXPECT_FALSE(results->tryGet<zel::AutoCalibrationResult>());
        }
        // Once the pipeline stopped, the node's log is complete.
        pipeline.stop();
        expectLines(nodeLines(*sink), c.expected, c.name);
    }
    tuvo::testing::setBackendFactory({});
}

INSTANTIATE_TEST_SUITE_P(Table, AutoCalibrationStart, ::testing::ValuesIn(startCases), [](const auto& info) { return std::string(info.param.name); });

// Validation without metrics: an answer on the metrics input that is not a CalibrationMetrics gives
// no confidences to judge by. The iteration counts as a failed validation (logged, nothing applied,
// no search) and the cycle ends with its one result, passed false, instead of reading through an
// empty pointer.
TEST(AutoCalibrationNode, AnswerWithoutMetricsFailsTheValidation) {
    setenv("ZELVIO_TELEMETRY", "0", 0);
    setenv("ZELVIO_DISABLE_STARTUP_NOTIFICATIONS", "1", 0);
    setenv("ZELVIO_RPC_READ_TIMEOUT", zel::test::scaledMs(3000).c_str(), 0);
    auto engine = std::make_shared<tuvo::ScriptedBackend>();
    // The engine holds the real metrics back until the cycle has ended, so that the foreign answer
    // is the only one the validation can see.
    std::mutex mutex;
    std::condition_variable released;
    bool release = false;
    tuvo::ScriptedBackend::Script script;
    script.dataConfidence = {0, 0.99};
    script.calibrationConfidence = {0, 0.99};
    script.onDataConfidence = [&] {
        std::unique_lock<std::mutex> lock(mutex);
        released.wait(lock, [&] { return release; });
    };
    engine->setScript(script);
    tuvo::testing::setBackendFactory([engine] { return engine; });
    {
        zel::test::Emulator emulator;
        auto device = std::make_shared<zel::Device>(emulator.deviceInfo());
        zel::Pipeline pipeline(device);
        pipeline.setAutoCalibrationMode(zel::PipelineAutoCalibrationMode::OFF);
        auto left = pipeline.create<zel::node::Camera>()->build(CameraBoardSocket::CAM_B);
        auto right = pipeline.create<zel::node::Camera>()->build(CameraBoardSocket::CAM_C);
        auto observed = pipeline.create<ObservedAutoCalibration>(device);
        auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(256);
        sink->set_pattern("%l %v");
        observed->logger->sinks().push_back(sink);
        observed->setLogLevel(zel::LogLevel::INFO);
        auto node = observed->build(left, right);
        auto& config = *node->initialConfig;
        config.maxIterations = 1;
        config.validationSetSize = 1;
        config.maxImagesPerRecalibration = 2;
        config.dataConfidenceThreshold = 0.85;
        config.flashCalibration = false;
        auto foreign = node->metricsQueue.createInputQueue();
        auto results = node->output.createOutputQueue(4, false);
        pipeline.start();
        foreign->send(std::make_shared<zel::Buffer>());

        const auto result = zel::test::nextMessage<zel::AutoCalibrationResult>(*results, zel::test::patience() * 6);
        {
            std::lock_guard<std::mutex> lock(mutex);
            release = true;
        }
        released.notify_all();
        ASSERT_TRUE(result) << emulator.log();
        EXPECT_FALSE(result->passed);
        EXPECT_EQ(result->dataConfidence, 0.0);
        EXPECT_TRUE(logged(*sink, "warning AutoCalibration: no calibration metrics received; validation failed"));
        EXPECT_TRUE(logged(*sink, "Recalibration  not triggered"));
        const auto deviceCalls = emulator.control().callNames();
        EXPECT_EQ(std::count(deviceCalls.begin(), deviceCalls.end(), std::string("setCalibration")), 0);
        const auto calls = engine->calls();
        EXPECT_FALSE(std::any_of(calls.begin(), calls.end(), [](const auto& call) { return call.name == "findNewCalibration"; }));
        EXPECT_TRUE(pipeline.isRunning());
        pipeline.stop();
    }
    tuvo::testing::setBackendFactory({});
}

// A negative validation set size is refused by the cycle with std::invalid_argument, which stops
// the node's pipeline cleanly instead of ending the process.
TEST(AutoCalibrationNode, InvalidConfigurationStopsThePipelineCleanly) {
    setenv("ZELVIO_TELEMETRY", "0", 0);
    setenv("ZELVIO_DISABLE_STARTUP_NOTIFICATIONS", "1", 0);
    auto engine = std::make_shared<tuvo::ScriptedBackend>();
    tuvo::testing::setBackendFactory([engine] { return engine; });
    zel::test::Emulator emulator;
    auto device = std::make_shared<zel::Device>(emulator.deviceInfo());
    zel::Pipeline pipeline(device);
    pipeline.setAutoCalibrationMode(zel::PipelineAutoCalibrationMode::OFF);
    auto left = pipeline.create<zel::node::Camera>()->build(CameraBoardSocket::CAM_B);
    auto right = pipeline.create<zel::node::Camera>()->build(CameraBoardSocket::CAM_C);
    auto node = pipeline.create<zel::node::AutoCalibration>(device)->build(left, right);
    node->initialConfig->validationSetSize = -1;
    pipeline.start();
    EXPECT_TRUE(zel::test::waitUntil([&] { return !pipeline.isRunning(); }, zel::test::patience() * 3)) << emulator.log();
    tuvo::testing::setBackendFactory({});
}

// A cycle that a fault ends, not the data: the device refusing the calibration, the engine failing
// its coverage, the inner calibration node gone. Each time the result says not passed with the
// reason, the node's log says it at error level, the device's gate ends closed, and the application's
// pipeline keeps running and streaming.
struct FaultCase {
    const char* name;
    std::function<void(tuvo::ScriptedBackend::Script&)> script;
    std::function<void(zel::test::Emulator&)> device;
    std::string failure;  // how the reason begins
    std::string detail;   // what it passes on of the fault's own text
};

const FaultCase faultCases[] = {
    {"DeviceRefusesTheCalibration", [](tuvo::ScriptedBackend::Script&) {},
     [](zel::test::Emulator& emulator) { emulator.control().refuse("setCalibration", "calibration rejected by the EEPROM check"); },
     "the device did not take the calibration: ", "calibration rejected by the EEPROM check"},
    {"EngineFailsItsCoverage", [](tuvo::ScriptedBackend::Script& script) { script.coverage.code = 0xE9000; }, [](zel::test::Emulator&) {},
     "the calibration node failed: Coverage check failed!", ""},
    // The inner node cannot register the cameras, and its thread ends before the cycle begins.
    {"CalibrationNodeEnded", [](tuvo::ScriptedBackend::Script& script) { script.onAddSensor = [] { throw std::runtime_error("no room for another sensor"); }; },
     [](zel::test::Emulator&) {}, "the calibration node ", ""},
};

class AutoCalibrationFault : public ::testing::TestWithParam<FaultCase> {};

TEST_P(AutoCalibrationFault, ReportedOnTheOutputWithThePipelineLeftRunning) {
    const auto& c = GetParam();
    setenv("ZELVIO_TELEMETRY", "0", 0);
    setenv("ZELVIO_DISABLE_STARTUP_NOTIFICATIONS", "1", 0);
    setenv("ZELVIO_RPC_READ_TIMEOUT", zel::test::scaledMs(3000).c_str(), 0);
    auto engine = std::make_shared<tuvo::ScriptedBackend>();
    tuvo::ScriptedBackend::Script script;
    // Data and calibration good enough to be applied at once, unless the fault comes first.
    script.dataConfidence = {0, 0.9};
    script.calibrationConfidence = {0, 0.95};
    c.script(script);
    engine->setScript(script);
    tuvo::testing::setBackendFactory([engine] { return engine; });
    {
        zel::test::Emulator emulator;
        c.device(emulator);
        auto device = std::make_shared<zel::Device>(emulator.deviceInfo());
        zel::Pipeline pipeline(device);
        pipeline.setAutoCalibrationMode(zel::PipelineAutoCalibrationMode::OFF);
        auto left = pipeline.create<zel::node::Camera>()->build(CameraBoardSocket::CAM_B);
        auto right = pipeline.create<zel::node::Camera>()->build(CameraBoardSocket::CAM_C);
        auto frames = left->requestOutput({640, 400}, zel::ImgFrame::Type::GRAY8, zel::ImgResizeMode::CROP, 5.0f)->createOutputQueue(2, false);
        auto observed = pipeline.create<ObservedAutoCalibration>(device);
        auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(256);
        sink->set_pattern("%l %v");
        observed->logger->sinks().push_back(sink);
        auto node = observed->build(left, right);
        auto& config = *node->initialConfig;
        config.maxIterations = 1;
        config.validationSetSize = 1;
        config.maxImagesPerRecalibration = 2;
        config.dataConfidenceThreshold = 0.85;
        config.calibrationConfidenceThreshold = 0.9;
        config.flashCalibration = false;
        auto results = node->output.createOutputQueue(4, false);
        pipeline.start();

        const auto result = zel::test::nextMessage<zel::AutoCalibrationResult>(*results, zel::test::patience() * 6);
        ASSERT_TRUE(result) << emulator.log();
        EXPECT_FALSE(result->passed);
        EXPECT_EQ(result->failure.rfind(c.failure, 0), 0u) << result->failure;
        EXPECT_NE(result->failure.find(c.detail), std::string::npos) << result->failure;
        EXPECT_TRUE(logged(*sink, "error AutoCalibration: the cycle failed: " + c.failure));
        // The gate's last command closed it.
        const std::string gateId = std::to_string(node->gate->id);
        const auto observations = deviceObservations(emulator, [&](const json& nodes) {
            const auto commands = nodes.value("gates", json::object()).value(gateId, json::array());
            return !commands.empty() && commands.back().at("open") == false;
        });
        const auto commands = observations.value("gates", json::object()).value(gateId, json::array());
        ASSERT_FALSE(commands.empty());
        EXPECT_TRUE(isGateCommand(commands.back(), false, -1, -1)) << commands.dump();
        // The application's own stream goes on.
        EXPECT_TRUE(pipeline.isRunning());
        frames->tryGetAll<zel::ImgFrame>();
        EXPECT_TRUE(zel::test::nextMessage<zel::ImgFrame>(*frames)) << "the camera stream stopped";
        EXPECT_TRUE(pipeline.isRunning());
        pipeline.stop();
    }
    tuvo::testing::setBackendFactory({});
}

INSTANTIATE_TEST_SUITE_P(Table, AutoCalibrationFault, ::testing::ValuesIn(faultCases), [](const auto& info) { return std::string(info.param.name); });

}  // namespace
