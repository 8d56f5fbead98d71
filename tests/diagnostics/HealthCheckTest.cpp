// The device health check: the text forms of its records, and against the emulator the connection
// and availability stages and the prerequisite rule. The staged checks with scripted faults are in
// HealthCheckFaultsTest.cpp.
#include <gtest/gtest.h>

#include "device/DeviceTestSupport.hpp"
#include "zelvio/device/Device.hpp"
#include "zelvio/device/DeviceHealthCheck.hpp"

namespace {

using devtest::DeviceTest;
using zel::HealthCheckConfig;
using zel::HealthCheckIssue;
using zel::HealthCheckIssueStage;
using zel::HealthCheckIssueType;
using zel::HealthCheckMetrics;
using zel::HealthCheckResult;

// Compares the whole text, so a new, renamed or reordered field has to be reflected here. A result
// that was never set prints as "not run", and a zero bandwidth as a plain 0 without decimals.
TEST(HealthCheckRecords, AFreshRecordPrintsEveryFieldUnset) {
    EXPECT_EQ(HealthCheckMetrics().toString(),
              "HealthCheckMetrics(\n"
              "  usbGeneration=UNKNOWN,\n"
              "  bandwidthMbps=0,\n"
              "  cameraFunctionality=not run,\n"
              "  cameraCalibration=not run,\n"
              "  imuFunctionality=not run,\n"
              "  imuCalibration=not run,\n"
              "  powerSupplyFunctionality=not run,\n"
              "  deviceInUse=false,\n"
              "  deviceInSetupMode=false,\n"
              "  missingUdevRules=false,\n"
              "  issues=[]\n"
              ")");
}

// The values are picked for their formatting. 0.1234567 comes out as 0.123457, that is six
// significant digits. Fields not set here must still print their defaults.
TEST(HealthCheckRecords, FilledRecordPrintsItsValuesAndQuotedIssues) {
    HealthCheckMetrics metrics;
    metrics.usbGeneration = zel::UsbGeneration::USB_3_1;
    metrics.bandwidthMbps = 0.1234567f;
    metrics.cameraFunctionality = HealthCheckResult::PASS;
    metrics.imuCalibration = HealthCheckResult::FAIL;
    metrics.deviceInUse = true;
    // Quotes and backslashes are escaped in the printed message: "hi" gains a backslash before
    // each quote, and the backslash of the path is doubled.
    metrics.issues.push_back({HealthCheckIssueType::WARNING, HealthCheckIssueStage::USB_GENERATION, "say \"hi\" to C:\\dev"});
    // A line break inside a message is printed as it is, not as an escape, so one issue may span
    // several lines. Issues are separated by a comma and a line break.
    metrics.issues.push_back({HealthCheckIssueType::ERROR, HealthCheckIssueStage::POWER_SUPPLY, "two\nlines"});
    EXPECT_EQ(metrics.toString(),
              "HealthCheckMetrics(\n"
              "  usbGeneration=USB 3.1,\n"
              "  bandwidthMbps=0.123457,\n"
              "  cameraFunctionality=pass,\n"
              "  cameraCalibration=not run,\n"
              "  imuFunctionality=not run,\n"
              "  imuCalibration=fail,\n"
              "  powerSupplyFunctionality=not run,\n"
              "  deviceInUse=true,\n"
              "  deviceInSetupMode=false,\n"
              "  missingUdevRules=false,\n"
              "  issues=[{type=warning, stage=usbGeneration, message=\"say \\\"hi\\\" to C:\\\\dev\"},\n"
              "{type=error, stage=powerSupply, message=\"two\nlines\"}]\n"
              ")");
}

// Casts integers that name no enumerator. The fallback differs by function: a result falls back to
// "not run", an issue's type and stage to "unknown", a USB generation to upper-case "UNKNOWN".
// Sockets print as their number, including the -1 of AUTO.
TEST(HealthCheckRecords, ValuesOutsideTheEnumsHaveTheirFallbackTexts) {
    EXPECT_EQ(zel::healthCheckResultToString(static_cast<HealthCheckResult>(3)), "not run");
    EXPECT_EQ(zel::healthCheckIssueTypeToString(static_cast<HealthCheckIssueType>(2)), "unknown");
    EXPECT_EQ(zel::healthCheckIssueStageToString(static_cast<HealthCheckIssueStage>(9)), "unknown");
    EXPECT_EQ(zel::usbGenerationToString(static_cast<zel::UsbGeneration>(6)), "UNKNOWN");
    EXPECT_EQ(zel::socketToString(zel::CameraBoardSocket::CAM_A), "0");
    EXPECT_EQ(zel::socketToString(zel::CameraBoardSocket::AUTO), "-1");
}

// The speeds are given as plain integers so that 6 and -1, which have no generation, can be tried
// too. They must map to UNKNOWN just as 0 does.
TEST(HealthCheckRecords, UsbSpeedsMapToGenerationsAndTheRestIsUnknown) {
    const struct {
        int speed;
        zel::UsbGeneration generation;
    } cases[] = {
        {0, zel::UsbGeneration::UNKNOWN},
        {1, zel::UsbGeneration::USB_1_0},
        {2, zel::UsbGeneration::USB_1_1},
        {3, zel::UsbGeneration::USB_2_0},
        {4, zel::UsbGeneration::USB_3_0},
        {5, zel::UsbGeneration::USB_3_1},
        {6, zel::UsbGeneration::UNKNOWN},
        {-1, zel::UsbGeneration::UNKNOWN},
    };
    // The rows have no description, so the speed is added to the failure message to identify the
    // one that failed.
    for(const auto& c : cases) EXPECT_EQ(zel::usbSpeedToGeneration(static_cast<zel::UsbSpeed>(c.speed)), c.generation) << "speed " << c.speed;
}

TEST(HealthCheckRecords, OnlyACallbackThatAnswersTrueStops) {
    // An empty callback means that nobody can ask for a stop. It has to be recognised before the
    // call, as invoking an empty std::function throws.
    EXPECT_NO_THROW(zel::throwIfStopRequested({}));
    EXPECT_NO_THROW(zel::throwIfStopRequested([] { return false; }));
    EXPECT_THROW(zel::throwIfStopRequested([] { return true; }), zel::HealthCheckStopRequested);
}

// Sets every check flag, including USB generation and bandwidth, so that a failure before the
// stages must show in all results.
HealthCheckConfig everything() {
    HealthCheckConfig config;
    config.checkUsbGeneration = true;
    config.checkBandwidth = true;
    config.checkCameraFunctionality = true;
    config.checkCameraCalibration = true;
    config.checkImuFunctionality = true;
    config.checkImuCalibration = true;
    config.checkPowerSupply = true;
    return config;
}

// Covers the five fields that hold a result. USB generation and bandwidth are plain values without
// pass or fail, so a test that cares about them checks them itself.
void expectEveryResult(const HealthCheckMetrics& metrics, HealthCheckResult result) {
    EXPECT_EQ(metrics.cameraFunctionality, result);
    EXPECT_EQ(metrics.cameraCalibration, result);
    EXPECT_EQ(metrics.imuFunctionality, result);
    EXPECT_EQ(metrics.imuCalibration, result);
    EXPECT_EQ(metrics.powerSupplyFunctionality, result);
}

// Even an empty request connects and asks isPipelineRunning, which the emulator's call record
// proves. The metrics alone couldn't show it, since they look like a fresh record.
TEST_F(DeviceTest, HealthCheckWithNothingRequestedConnectsAsksWhetherTheDeviceIsFreeAndFindsNothing) {
    auto& emu = emulator();
    const auto metrics = zel::DeviceBase::performHealthCheck(emu.deviceInfo(), HealthCheckConfig{});
    EXPECT_TRUE(metrics.issues.empty()) << metrics.toString();
    expectEveryResult(metrics, HealthCheckResult::NOT_RUN);
    EXPECT_FALSE(metrics.deviceInUse);
    const auto names = calls();
    EXPECT_NE(std::find(names.begin(), names.end(), "isPipelineRunning"), names.end());
    // Over TCP/IP the USB generation is not asked for.
    EXPECT_EQ(std::find(names.begin(), names.end(), "getUsbSpeed"), names.end());
}

// Nothing is expected to answer on port 1 of the loopback address, so the check ends at the
// connection stage. All requested checks fail, yet there is one issue in total and not one for
// each check.
TEST_F(DeviceTest, HealthCheckOfADeviceThatCannotBeReachedFailsEveryRequestedCheck) {
    zel::DeviceInfo nobody("127.0.0.1:1", "", X_LINK_BOOTED, X_LINK_ANY_PROTOCOL, X_LINK_ANY_PLATFORM, X_LINK_SUCCESS);
    const auto metrics = zel::DeviceBase::performHealthCheck(nobody, everything());
    ASSERT_EQ(metrics.issues.size(), 1u) << metrics.toString();
    EXPECT_EQ(metrics.issues[0].type, HealthCheckIssueType::ERROR);
    EXPECT_EQ(metrics.issues[0].stage, HealthCheckIssueStage::CONNECTION);
    // Compares just the beginning of the message, up to the address that was searched for;
    // whatever follows is left open.
    EXPECT_EQ(metrics.issues[0].message.rfind("Cannot find any device with given deviceInfo: no device answered as name '127.0.0.1:1'", 0), 0u)
        << metrics.issues[0].message;
    expectEveryResult(metrics, HealthCheckResult::FAIL);
    // The stages that would fill these fields were never reached, so they keep their defaults
    // although both checks were requested.
    EXPECT_EQ(metrics.usbGeneration, zel::UsbGeneration::UNKNOWN);
    EXPECT_EQ(metrics.bandwidthMbps, 0.0f);
    EXPECT_FALSE(metrics.deviceInUse);
    EXPECT_FALSE(metrics.missingUdevRules);
}

TEST_F(DeviceTest, HealthCheckWhoseAvailabilityQuestionFailsStopsThereWithRequestedChecksFailed) {
    auto& emu = emulator();
    // Makes the emulator reject this one call with the given reason. The connection itself still
    // succeeds, so the failure belongs to the availability stage. The reason returns in the issue
    // as "RPC 'isPipelineRunning' failed: busy elsewhere".
    emu.control().refuse("isPipelineRunning", "busy elsewhere");
    HealthCheckConfig config;
    // Requests a single check, so that failing the requested ones can be told apart from failing
    // all of them.
    config.checkCameraFunctionality = true;
    const auto metrics = zel::DeviceBase::performHealthCheck(emu.deviceInfo(), config);
    ASSERT_EQ(metrics.issues.size(), 1u) << metrics.toString();
    EXPECT_EQ(metrics.issues[0].stage, HealthCheckIssueStage::DEVICE_AVAILABILITY);
    EXPECT_EQ(metrics.issues[0].message, "RPC 'isPipelineRunning' failed: busy elsewhere");
    EXPECT_EQ(metrics.cameraFunctionality, HealthCheckResult::FAIL);
    // Only the requested check is failed.
    EXPECT_EQ(metrics.imuFunctionality, HealthCheckResult::NOT_RUN);
}

}  // namespace
