// The AutoCalibration node group on the emulated device with a scripted calibration engine: the
// device's Sync and Gate pass the stereo cameras' images while the node opens the gate, one cycle
// kept short (one iteration, one validation group, two images per search). Oracles: the results on
// the node's output, the calls the emulated device received, and the engine's recorded calls.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "support/Emulator.hpp"
#include "support/Wait.hpp"
#include "tuvo/ScriptedBackend.hpp"
#include "tuvo/Testing.hpp"
#include "zelvio/device/Device.hpp"
#include "zelvio/pipeline/Pipeline.hpp"
#include "zelvio/pipeline/datatype/AutoCalibrationResult.hpp"
#include "zelvio/pipeline/node/AutoCalibration.hpp"
#include "zelvio/pipeline/node/Camera.hpp"

namespace {

using zel::CameraBoardSocket;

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
        pipeline.stop();
    }
    tuvo::testing::setBackendFactory({});
}

INSTANTIATE_TEST_SUITE_P(Table, AutoCalibrationCycle, ::testing::ValuesIn(cases));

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
