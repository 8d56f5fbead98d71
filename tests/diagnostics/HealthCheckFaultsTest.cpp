// The staged health check against the emulated device with scripted faults: one table of faults
// with the metrics, issues (type, stage, exact text) and text forms each must give; the IR emitters
// switched off on every way out; the bandwidth of a known echo rate; the reconnection before the
// bandwidth stage. The deadlines are shortened through the check's timing seam.
#include <gtest/gtest.h>

#include <cmath>

#include "pipeline/diagnostics/HealthCheckTiming.hpp"
#include "support/Emulator.hpp"
#include "zelvio/device/Device.hpp"
#include "zelvio/device/DeviceHealthCheck.hpp"

// Found by argument-dependent lookup when lists of issues are compared and printed.
namespace zel {
// Wraps the single issue in a list so that the printing is left to serializeIssues. A failed
// comparison then shows type, stage and message in the same form as the record's own text,
// brackets included.
std::ostream& operator<<(std::ostream& out, const HealthCheckIssue& issue) {
    return out << serializeIssues({issue});
}
// Compares all three fields. std::vector's equality calls this element by element, so two issue
// lists match only with the same length and the same order.
bool operator==(const HealthCheckIssue& a, const HealthCheckIssue& b) {
    return a.type == b.type && a.stage == b.stage && a.message == b.message;
}
}  // namespace zel

namespace {

using json = nlohmann::json;
using zel::HealthCheckConfig;
using zel::HealthCheckIssue;
using zel::HealthCheckMetrics;
using R = zel::HealthCheckResult;
using S = zel::HealthCheckIssueStage;
using T = zel::HealthCheckIssueType;

// The deadline is shared state that outlives a test: BandwidthFollowsTheEchoRate raises it to
// 10000 ms. SetUp runs before each test and puts the short value back, so the tests don't depend
// on their order.
class HealthCheckFaults : public ::testing::Test {
   protected:
    void SetUp() override {
        // The last argument 0 tells setenv to keep a variable that already exists, so values given
        // from outside win over these four. The two timeouts go through scaledMs, as the deadline
        // below goes through scaled.
        setenv("ZELVIO_TELEMETRY", "0", 0);
        setenv("ZELVIO_DISABLE_STARTUP_NOTIFICATIONS", "1", 0);
        setenv("ZELVIO_SEARCH_TIMEOUT", zel::test::scaledMs(3000).c_str(), 0);
        setenv("ZELVIO_RPC_READ_TIMEOUT", zel::test::scaledMs(3000).c_str(), 0);
        // Long enough for a healthy stream on a loaded machine, short enough for the fault cases.
        zel::detail::healthCheckTiming().deadline = zel::test::scaled(std::chrono::milliseconds(2500));
    }
};

// The emulator's built-in device without its uncalibrated thermal camera, with `overrides` laid over.
json calibratedDevice(zel::test::Emulator& emu, const json& overrides) {
    // Asks the running emulator for its own description and filters the camera list, so the
    // cameras kept here stay as the emulator describes them.
    json cameras = json::array();
    const json reply = emu.control().command({{"cmd", "description"}});
    for(const auto& camera : reply.at("description").at("cameras")) {
        // The camera on socket 4 has no calibration. Left in, it would add "Missing calibration
        // for camera socket 4." to each case that checks camera calibration, as the "keepThermal"
        // row shows.
        if(camera.at("socket") != 4) cameras.push_back(camera);
    }
    // Works on a copy because "tofSocket" has to be taken out again and the caller's object is
    // const.
    json rest = overrides;
    // "tofSocket": a time-of-flight sensor joins the cameras on that socket.
    if(rest.contains("tofSocket")) {
        // Starts from a full copy of the first camera, so that fields not replaced below keep
        // valid values. The copy is appended after the existing cameras.
        json tof = cameras.at(0);
        tof["socket"] = rest.at("tofSocket");
        tof["sensorName"] = "ZS-F1";
        tof["name"] = "tof";
        tof["supportedTypes"] = {static_cast<int>(zel::CameraSensorType::TOF)};
        tof["configs"] = json::array();
        cameras.push_back(tof);
        // "tofSocket" is a shorthand of this helper and not a key of the description, so it must
        // not reach the emulator.
        rest.erase("tofSocket");
    }
    // The cameras go in first because update() replaces values of keys that already exist. An
    // override with its own "cameras", such as the empty array of the "no cameras" row, therefore
    // wins over the filtered list.
    json description = {{"cameras", cameras}};
    // Top-level keys as given: the emulator lays them over its default (a null removes a key there).
    description.update(rest);
    return description;
}

// Takes pointers to the bool members of the config, so a test names just the checks it wants.
// Flags not listed keep the config's defaults.
HealthCheckConfig requested(std::initializer_list<bool HealthCheckConfig::*> checks) {
    HealthCheckConfig config;
    for(auto check : checks) config.*check = true;
    // Keeps the load phase short, since many rows run the power supply check. A test that needs
    // another duration overwrites it afterwards.
    config.powerSupplyLoadDuration = std::chrono::milliseconds(200);
    return config;
}

// Rows fill this by position, so the order of the five members is part of the table: {FAIL,
// NOT_RUN, NOT_RUN, NOT_RUN, FAIL} means camera and power supply failed and the rest wasn't
// requested.
struct Results {
    R camera, cameraCalibration, imu, imuCalibration, power;
};

// One row of the fault table, also filled by position. The issues are compared as a whole list, so
// a row has to give them in the order in which the check reports them, with nothing left out.
struct FaultCase {
    const char* why;
    json overrides;  // laid over the calibrated device; "keepThermal": the built-in device as it is
    HealthCheckConfig config;
    Results results;
    bool deviceInUse;
    std::vector<HealthCheckIssue> issues;
};


// Runs each row against its own emulator, so a scripted fault can't leak into the next row.
// Besides the expected results, every row is held to some common rules: no bandwidth figure, no
// USB generation, matching text form, emitters off.
TEST_F(HealthCheckFaults, EachScriptedFaultGivesItsResultsAndIssues) {
    using C = HealthCheckConfig;
    // Bandwidth and USB generation are left out on purpose: the loop below expects both to stay
    // unset for every row.
    const auto everything = requested({&C::checkCameraFunctionality, &C::checkCameraCalibration, &C::checkImuFunctionality, &C::checkImuCalibration, &C::checkPowerSupply});
    // The rows also fix the order of stages: with no cameras, the power supply issue comes before
    // the camera calibration issue. One fault may fail two checks, as a silent socket 1 does for
    // camera and power supply, and each check then adds an issue with its own wording. A warning
    // doesn't fail a check: with the laser refused from 0.6 the flood light still reaches full
    // intensity, and the result is PASS.
    const FaultCase cases[] = {
        {"a healthy device passes every check it was asked for", json::object(), everything, {R::PASS, R::PASS, R::PASS, R::PASS, R::PASS}, false, {}},
        {"nothing requested: connected, asked whether free, nothing else", json::object(), HealthCheckConfig{},
         {R::NOT_RUN, R::NOT_RUN, R::NOT_RUN, R::NOT_RUN, R::NOT_RUN}, false, {}},
        {"a pipeline already runs: every requested check fails, nothing else runs",
         {{"sensorFaults", {{"pipelineRunning", true}}}},
         everything,
         {R::FAIL, R::FAIL, R::FAIL, R::FAIL, R::FAIL},
         true,
         {{T::ERROR, S::DEVICE_AVAILABILITY, "Pipeline is already running on the device."}}},
        {"no cameras", {{"cameras", json::array()}},
         requested({&C::checkCameraFunctionality, &C::checkCameraCalibration, &C::checkPowerSupply}),
         {R::FAIL, R::FAIL, R::NOT_RUN, R::NOT_RUN, R::FAIL},
         false,
         {{T::ERROR, S::CAMERA_FUNCTIONALITY, "No connected cameras detected."},
          {T::ERROR, S::POWER_SUPPLY, "No connected cameras detected for power supply load."},
          {T::ERROR, S::CAMERA_CALIBRATION, "No connected cameras detected."}}},
        {"a silent camera ends the stream check; later streams are not waited for",
         {{"sensorFaults", {{"silentSockets", {1}}}}},
         requested({&C::checkCameraFunctionality, &C::checkPowerSupply}),
         {R::FAIL, R::NOT_RUN, R::NOT_RUN, R::NOT_RUN, R::FAIL},
         false,
         {{T::ERROR, S::CAMERA_FUNCTIONALITY, "Camera socket 1 did not stream a frame."},
          {T::ERROR, S::POWER_SUPPLY, "Camera socket 1 did not stream before power supply load."}}},
        {"an empty frame fails its stream at once",
         {{"sensorFaults", {{"emptyFrameSockets", {0}}}}},
         requested({&C::checkCameraFunctionality}),
         {R::FAIL, R::NOT_RUN, R::NOT_RUN, R::NOT_RUN, R::NOT_RUN},
         false,
         {{T::ERROR, S::CAMERA_FUNCTIONALITY, "Camera socket 0 did not stream a frame."}}},
        {"a time-of-flight sensor streams depth and passes", {{"tofSocket", 3}}, requested({&C::checkCameraFunctionality}),
         {R::PASS, R::NOT_RUN, R::NOT_RUN, R::NOT_RUN, R::NOT_RUN}, false, {}},
        {"a silent time-of-flight sensor is waited for as any camera", {{"tofSocket", 3}, {"sensorFaults", {{"silentSockets", {3}}}}},
         requested({&C::checkCameraFunctionality}),
         {R::FAIL, R::NOT_RUN, R::NOT_RUN, R::NOT_RUN, R::NOT_RUN}, false,
         {{T::ERROR, S::CAMERA_FUNCTIONALITY, "Camera socket 3 did not stream a frame."}}},
        {"a silent IMU", {{"sensorFaults", {{"imuSilent", true}}}}, requested({&C::checkImuFunctionality}),
         {R::NOT_RUN, R::NOT_RUN, R::FAIL, R::NOT_RUN, R::NOT_RUN}, false,
         {{T::ERROR, S::IMU_FUNCTIONALITY, "IMU did not stream packets."}}},
        {"no IMU: no IMU node, both IMU checks fail early", {{"imu", ""}}, requested({&C::checkImuFunctionality, &C::checkImuCalibration}),
         {R::NOT_RUN, R::NOT_RUN, R::FAIL, R::FAIL, R::NOT_RUN}, false,
         {{T::ERROR, S::IMU_FUNCTIONALITY, "No connected IMU detected."}, {T::ERROR, S::IMU_CALIBRATION, "No connected IMU detected."}}},
        {"the laser refuses from 0.6 on: one driver at full intensity is a warning",
         {{"sensorFaults", {{"irRefuseFrom", {{"laser", 0.6}}}}}},
         requested({&C::checkPowerSupply}),
         {R::NOT_RUN, R::NOT_RUN, R::NOT_RUN, R::NOT_RUN, R::PASS},
         false,
         {{T::WARNING, S::POWER_SUPPLY, "Only one IR driver accepted maximum intensity."}}},
        {"both emitters refuse their first step",
         {{"sensorFaults", {{"irRefuseFrom", {{"laser", 0.1}, {"flood", 0.1}}}}}},
         requested({&C::checkPowerSupply}),
         {R::NOT_RUN, R::NOT_RUN, R::NOT_RUN, R::NOT_RUN, R::FAIL},
         false,
         {{T::ERROR, S::POWER_SUPPLY, "Failed to enable IR laser/flood drivers."}}},
        {"no IR drivers: the cameras alone are the load", {{"irDrivers", json::array()}}, requested({&C::checkPowerSupply}),
         {R::NOT_RUN, R::NOT_RUN, R::NOT_RUN, R::NOT_RUN, R::PASS}, false,
         {{T::WARNING, S::POWER_SUPPLY, "No IR drivers detected; power supply check ran without IR load."}}},
        {"an uncalibrated camera: only the first missing socket is reported", {{"keepThermal", true}},
         requested({&C::checkCameraCalibration}),
         {R::NOT_RUN, R::FAIL, R::NOT_RUN, R::NOT_RUN, R::NOT_RUN}, false,
         {{T::ERROR, S::CAMERA_CALIBRATION, "Missing calibration for camera socket 4."}}},
        {"an accelerometer matrix of 3 by 3",
         {{"calibration", {{"running", {{"imuCalibrationParams", {{"accelerometer", {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}}}}}}}}},
         requested({&C::checkImuCalibration}),
         {R::NOT_RUN, R::NOT_RUN, R::NOT_RUN, R::FAIL, R::NOT_RUN}, false,
         {{T::ERROR, S::IMU_CALIBRATION, "Invalid accelerometer calibration matrix."}}},
        {"a gyroscope matrix of 2 rows",
         {{"calibration", {{"running", {{"imuCalibrationParams", {{"gyroscope", {{1, 0, 0, 0}, {0, 1, 0, 0}}}}}}}}}},
         requested({&C::checkImuCalibration}),
         {R::NOT_RUN, R::NOT_RUN, R::NOT_RUN, R::FAIL, R::NOT_RUN}, false,
         {{T::ERROR, S::IMU_CALIBRATION, "Invalid gyroscope calibration matrix."}}},
    };
    for(const auto& c : cases) {
        // Adds the row's description to each failure message inside the loop, as the assertions
        // are the same lines for all rows.
        SCOPED_TRACE(c.why);
        zel::test::Emulator emu;
        // value() gives false when the key is absent, but throws on a null json. Rows without
        // overrides therefore pass json::object() and not a default-constructed json.
        if(!c.overrides.value("keepThermal", false)) emu.control().describe(calibratedDevice(emu, c.overrides));
        const auto metrics = zel::DeviceBase::performHealthCheck(emu.deviceInfo(), c.config);
        EXPECT_EQ(metrics.cameraFunctionality, c.results.camera) << metrics.toString();
        EXPECT_EQ(metrics.cameraCalibration, c.results.cameraCalibration) << metrics.toString();
        EXPECT_EQ(metrics.imuFunctionality, c.results.imu) << metrics.toString();
        EXPECT_EQ(metrics.imuCalibration, c.results.imuCalibration) << metrics.toString();
        EXPECT_EQ(metrics.powerSupplyFunctionality, c.results.power) << metrics.toString();
        EXPECT_EQ(metrics.deviceInUse, c.deviceInUse);
        EXPECT_EQ(metrics.usbGeneration, zel::UsbGeneration::UNKNOWN) << "a TCP/IP link has no USB generation";
        EXPECT_EQ(metrics.bandwidthMbps, 0.0f);
        // Compares number, order and content of the issues in one step, through the operator==
        // above.
        EXPECT_EQ(metrics.issues, c.issues) << metrics.toString();
        // The issue list in its text form is the record's last field.
        const std::string text = metrics.toString();
        // "  issues=" is 9 characters long, two blanks and seven more, so the substring starts at
        // the list itself. Comparing up to the end of the text also proves that just the closing
        // line follows.
        EXPECT_EQ(text.substr(text.find("  issues=") + 9), zel::serializeIssues(metrics.issues) + "\n)");
        // However the load ended, both emitters are off: the last intensity each was sent is 0.
        for(const char* emitter : {"setIrLaserDotProjectorBrightness", "setIrFloodLightBrightness"}) {
            // Stays null if the emitter was never sent anything, for example when the row didn't
            // request the power supply check or has no IR drivers. Otherwise each later call
            // overwrites it, which leaves the last intensity.
            json last;
            for(const auto& call : emu.control().calls()) {
                if(call.at("name") == emitter) last = call.at("args").at(0);
            }
            // An emulator that refused every step was never on.
            if(!last.is_null() && c.results.power != R::FAIL) {
                // With the laser refused at 0.6, the last step it took was 0.5, so a closing 0 is
                // required. With both refused at 0.1, the last value sent is that 0.1, which is
                // why failed rows are skipped.
                EXPECT_EQ(last.get<float>(), 0.0f) << emitter;
            }
        }
    }
}

// Pins the full sequence of intensities per emitter. The step that is refused is still sent and
// recorded, so a laser refused at 0.6 shows 0.1 to 0.6 and then the 0 of the switch-off, while the
// flood light climbs on to 1.0 independently. If the first step is refused, no 0 may follow.
TEST_F(HealthCheckFaults, IrStepsRampUntilRefusedAndTheGuardSwitchesOffOnlyWhatWasOn) {
    const struct {
        const char* why;
        json refuse;
        std::vector<float> laser;  // intensities sent, in order
        std::vector<float> flood;
    } cases[] = {
        {"laser refused at 0.6", {{"laser", 0.6}}, {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f, 0.0f}, {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f, 0.7f, 0.8f, 0.9f, 1.0f, 0.0f}},
        {"nothing accepted: nothing to switch off", {{"laser", 0.1}, {"flood", 0.1}}, {0.1f}, {0.1f}},
    };
    using C = HealthCheckConfig;
    for(const auto& c : cases) {
        SCOPED_TRACE(c.why);
        zel::test::Emulator emu;
        emu.control().describe(calibratedDevice(emu, {{"sensorFaults", {{"irRefuseFrom", c.refuse}}}}));
        // Empties the call record after the setup, so the sequences below hold just what the
        // health check sends.
        emu.control().clearCalls();
        zel::DeviceBase::performHealthCheck(emu.deviceInfo(), requested({&C::checkPowerSupply}));
        std::vector<float> laser;
        std::vector<float> flood;
        for(const auto& call : emu.control().calls()) {
            if(call.at("name") == "setIrLaserDotProjectorBrightness") laser.push_back(call.at("args").at(0).get<float>());
            if(call.at("name") == "setIrFloodLightBrightness") flood.push_back(call.at("args").at(0).get<float>());
            // rfind with position 0 can match only at the start, which makes this a prefix test
            // covering both emitter calls.
            if(call.at("name").get<std::string>().rfind("setIr", 0) == 0) {
                EXPECT_EQ(call.at("args").at(1), -1) << "all drivers";
            }
        }
        // The floats are compared exactly, so each step must be the float nearest to its decimal.
        // Adding 0.1f ten times would end slightly above 1.0f and fail here.
        EXPECT_EQ(laser, c.laser);
        EXPECT_EQ(flood, c.flood);
    }
}

// Stops the check in the middle of the load, the moment when both emitters are on, and expects the
// same switch-off as on a normal end.
TEST_F(HealthCheckFaults, AStopDuringTheLoadStillSwitchesTheEmittersOff) {
    zel::test::Emulator emu;
    emu.control().describe(calibratedDevice(emu, json::object()));
    using C = HealthCheckConfig;
    auto config = requested({&C::checkPowerSupply});
    // An hour makes sure that the load can't run out by itself: the test finishes in reasonable
    // time only if the stop callback is obeyed during the wait.
    config.powerSupplyLoadDuration = std::chrono::hours(1);
    // Asked between the stages and in every waiting slice: it answers true once the flood light is
    // at full intensity, which is during the load.
    const auto floodAtFull = [&] {
        // Reads the emulator's call record afresh on each question. It keeps answering true once
        // the 1.0 has been sent, since the record isn't cleared.
        for(const auto& call : emu.control().calls()) {
            if(call.at("name") == "setIrFloodLightBrightness" && call.at("args").at(0).get<float>() == 1.0f) return true;
        }
        return false;
    };
    const auto metrics = zel::DeviceBase::performHealthCheck(emu.deviceInfo(), config, floodAtFull);
    // An interrupted stage counts neither as passed nor as failed, although it was requested and
    // had already started.
    EXPECT_EQ(metrics.powerSupplyFunctionality, R::NOT_RUN) << metrics.toString();
    EXPECT_TRUE(metrics.issues.empty()) << "a stop is no issue";
    // Gathers the intensities of both emitters in the order of sending, so two closing zeros mean
    // that nothing was raised again after the switch-off.
    std::vector<float> lastTwo;
    for(const auto& call : emu.control().calls()) {
        if(call.at("name").get<std::string>().rfind("setIr", 0) == 0) lastTwo.push_back(call.at("args").at(0).get<float>());
    }
    // Must be an ASSERT: with fewer than two entries, end() - 2 below would point before the start
    // of the vector.
    ASSERT_GE(lastTwo.size(), 2u);
    EXPECT_EQ(std::vector<float>(lastTwo.end() - 2, lastTwo.end()), (std::vector<float>{0.0f, 0.0f}));
}

// Checks the conversion by itself first, then a measurement against an emulator that echoes at a
// known rate.
TEST_F(HealthCheckFaults, BandwidthFollowsTheEchoRate) {
    // One 1 MiB frame per report frame, megabits of 10^6 bits, in single precision.
    EXPECT_EQ(zel::bandwidthFromFps(100.0f), 100.0f * 1048576.0f * 8.0f / 1000000.0f);
    // By hand: 100 frames of 1048576 bytes are 838860800 bits, or 838.8608 megabits, each second.
    // The line above needs the exact float, this one guards the formula with an independent
    // figure.
    EXPECT_NEAR(zel::bandwidthFromFps(100.0f), 838.8608f, 1e-3f);

    // Measuring needs more time than the fault cases allow. The next SetUp restores the shorter
    // deadline.
    zel::detail::healthCheckTiming().deadline = zel::test::scaled(std::chrono::milliseconds(10000));
    constexpr float rate = 40.0f;
    zel::test::Emulator emu;
    emu.control().describe(calibratedDevice(emu, {{"sensorFaults", {{"benchmarkFps", rate}}}}));
    HealthCheckConfig config;
    config.checkBandwidth = true;
    const auto metrics = zel::DeviceBase::performHealthCheck(emu.deviceInfo(), config);
    EXPECT_TRUE(metrics.issues.empty()) << metrics.toString();
    // The sender keeps to absolute deadlines: a window whose first frame came late catches up, so
    // the figure may lie a little above the rate; a loaded machine may make it slower.
    EXPECT_LE(metrics.bandwidthMbps, zel::bandwidthFromFps(rate) * 1.25f);
    // At 40 frames per second the nominal figure is about 335.5 Mbps, so the accepted range runs
    // from about 167.8 to 419.4.
    EXPECT_GE(metrics.bandwidthMbps, zel::bandwidthFromFps(rate) * 0.5f);
}

// The reconnection takes place inside performHealthCheck, so the delay is armed beforehand. One
// case returns late and must still give a figure, the other never returns and must end with one
// error.
TEST_F(HealthCheckFaults, TheReconnectionBeforeTheBandwidthStageMayComeLateButNotNever) {
    const struct {
        const char* why;
        // Milliseconds until the device can be reached again; -1 stands for never. The 1000 ms lie
        // below both the 2500 ms deadline and the 3000 ms search timeout of SetUp, even before
        // scaling.
        std::int64_t delayMs;
        bool measured;
    } cases[] = {
        {"back after a while", 1000, true},
        {"never back", -1, false},
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(c.why);
        zel::test::Emulator emu;
        emu.control().describe(calibratedDevice(emu, {{"sensorFaults", {{"benchmarkFps", 60}}}}));
        emu.control().command({{"cmd", "delayNextReopen"}, {"ms", c.delayMs}});
        HealthCheckConfig config;
        config.checkBandwidth = true;
        const auto metrics = zel::DeviceBase::performHealthCheck(emu.deviceInfo(), config);
        if(c.measured) {
            EXPECT_GT(metrics.bandwidthMbps, 0.0f) << metrics.toString();
            EXPECT_TRUE(metrics.issues.empty()) << metrics.toString();
        } else {
            // A failed reconnection leaves the bandwidth at 0, so the issue is what tells it apart
            // from a stage that wasn't requested.
            EXPECT_EQ(metrics.bandwidthMbps, 0.0f);
            // Stops the test here if the list has another length, because the lines below index
            // its first element.
            ASSERT_EQ(metrics.issues.size(), 1u) << metrics.toString();
            EXPECT_EQ(metrics.issues[0].type, T::ERROR);
            EXPECT_EQ(metrics.issues[0].stage, S::BANDWIDTH);
            EXPECT_FALSE(metrics.issues[0].message.empty()) << "the last connection error";
        }
    }
}

// Running, user and factory calibration are all null, so neither check has data to work on. Each
// reports one issue under its own stage, camera first, as both were requested.
TEST_F(HealthCheckFaults, AnUnreadableCalibrationFailsBothCalibrationChecksOnce) {
    zel::test::Emulator emu;
    emu.control().describe(calibratedDevice(emu, {{"calibration", {{"running", nullptr}, {"user", nullptr}, {"factory", nullptr}}}}));
    using C = HealthCheckConfig;
    const auto metrics = zel::DeviceBase::performHealthCheck(emu.deviceInfo(), requested({&C::checkCameraCalibration, &C::checkImuCalibration}));
    ASSERT_EQ(metrics.issues.size(), 2u) << metrics.toString();
    EXPECT_EQ(metrics.issues[0].stage, S::CAMERA_CALIBRATION);
    EXPECT_EQ(metrics.issues[1].stage, S::IMU_CALIBRATION);
    for(const auto& issue : metrics.issues) {
        // Only the start of the message is fixed; the cause that follows the colon may vary.
        EXPECT_EQ(issue.message.rfind("No readable user calibration. User calibration error: ", 0), 0u) << issue.message;
        // Both checks must report the identical text, so their issues differ in stage alone.
        EXPECT_EQ(issue.message, metrics.issues[0].message);
    }
    EXPECT_EQ(metrics.cameraCalibration, R::FAIL);
    EXPECT_EQ(metrics.imuCalibration, R::FAIL);
}

}  // namespace
