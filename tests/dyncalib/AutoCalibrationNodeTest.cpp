// The AutoCalibration node group on the emulated device with a scripted calibration engine: the
// device's Sync and Gate pass the stereo cameras' images while the node opens the gate, one cycle
// kept short (one iteration, one validation group, two images per search). Oracles: the results on
// the node's output, the calls the emulated device received, and the engine's recorded calls.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>

#include <spdlog/sinks/ringbuffer_sink.h>

#include "support/Emulator.hpp"
#include "support/Wait.hpp"
#include "tuvo/ScriptedBackend.hpp"
#include "tuvo/Testing.hpp"
#include "utility/TelemetryState.hpp"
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

bool logged(spdlog::sinks::ringbuffer_sink_mt& sink, const std::string& line) {
    return zel::test::waitUntil([&] {
        for(const auto& l : sink.last_formatted()) {
            if(l.find(line) != std::string::npos) return true;
        }
        return false;
    });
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

}  // namespace
