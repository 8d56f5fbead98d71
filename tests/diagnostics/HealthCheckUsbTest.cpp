// The health check of a device on the (fake) USB bus: the USB generation of each link speed, a
// device another process holds or this user may not open, and a stop after the USB stage. The
// booted device's link endpoints are bridged to the emulator over loopback TCP.
#include <gtest/gtest.h>

#include <libusb-1.0/libusb.h>

#include "support/Emulator.hpp"
#include "xlink/UsbBus.h"
#include "xlink/testing/FakeUsbBus.hpp"
#include "zelvio/device/Device.hpp"
#include "zelvio/device/DeviceHealthCheck.hpp"
#include "zelvio/device/XLinkConnection.hpp"

namespace {

using namespace zel::xlink::testing;
using R = zel::HealthCheckResult;
using S = zel::HealthCheckIssueStage;
using T = zel::HealthCheckIssueType;
using G = zel::UsbGeneration;

// Without discovery the emulator is not also announced another way, which the count of exactly one
// device in plugBooted relies on.
zel::test::EmulatorOptions usbOnly() {
    zel::test::EmulatorOptions options;
    options.discovery = false;  // found on the USB bus only
    return options;
}

// Each test gets a fresh emulator and a fresh, empty bus from SetUp; a device appears once the
// test calls plugBooted.
class HealthCheckUsb : public ::testing::Test {
   protected:
    void SetUp() override {
        // The last argument 0 means do not overwrite, so a value already set in the environment
        // wins over these defaults.
        setenv("ZELVIO_TELEMETRY", "0", 0);
        setenv("ZELVIO_DISABLE_STARTUP_NOTIFICATIONS", "1", 0);
        setenv("ZELVIO_SEARCH_TIMEOUT", zel::test::scaledMs(3000).c_str(), 0);
        setenv("ZELVIO_RPC_READ_TIMEOUT", zel::test::scaledMs(3000).c_str(), 0);
        emu_ = std::make_unique<zel::test::Emulator>(usbOnly());
        bus_ = std::make_shared<FakeUsbBus>();
        // The link layer and the fixture share this bus object, so a device plugged into bus_
        // later is seen by the library's own search. The bus has to be set before that first
        // search.
        zel::xlink::usbSetBus(bus_);
    }

    // A booted device with the emulator's serial; `openResult` is what opening it answers.
    zel::DeviceInfo plugBooted(int openResult = 0) {
        FakeUsbDeviceSpec spec;
        spec.serial = emu_->deviceId();
        const int port = emu_->port();
        auto link = makeTcpBridgeDevice(port);
        std::shared_ptr<FakeUsbDeviceModel> model = link;
        // A non-zero result swaps the bridge for a device with empty pipes that answers the open
        // with that error, so the emulator is not reached over USB in those cases.
        if(openResult != 0) model = std::make_shared<FakePipeDevice>([] { return FakePipeDevice::Pipes{}; }, openResult);
        bus_->plug(spec, model);
        const auto devices = zel::XLinkConnection::getAllConnectedDevices(X_LINK_ANY_STATE, false);
        // EXPECT rather than ASSERT, because ASSERT returns without a value and this function must
        // return one. An empty list then yields a default DeviceInfo instead of indexing past the
        // end.
        EXPECT_EQ(devices.size(), 1u);
        return devices.empty() ? zel::DeviceInfo() : devices[0];
    }

    std::unique_ptr<zel::test::Emulator> emu_;
    std::shared_ptr<FakeUsbBus> bus_;
};

TEST_F(HealthCheckUsb, EachLinkSpeedGivesItsGeneration) {
    const auto info = plugBooted();
    // Shows that the device was found over USB; over another protocol the generations below would
    // prove nothing about this bus.
    ASSERT_EQ(info.protocol, X_LINK_USB_VSC);
    const struct {
        int speed;
        G generation;
        bool warned;
    } cases[] = {
        {1, G::USB_1_0, false}, {2, G::USB_1_1, false}, {3, G::USB_2_0, false}, {4, G::USB_3_0, false}, {5, G::USB_3_1, false}, {0, G::UNKNOWN, true},
    };
    zel::HealthCheckConfig config;
    config.checkUsbGeneration = true;
    for(const auto& c : cases) {
        SCOPED_TRACE(c.speed);
        // The device stays plugged and info is reused; just the speed the emulator reports
        // changes, and it must change before the check reads it.
        emu_->control().describe({{"usbSpeed", c.speed}});
        const auto metrics = zel::DeviceBase::performHealthCheck(info, config);
        EXPECT_EQ(metrics.usbGeneration, c.generation) << metrics.toString();
        if(c.warned) {
            // ASSERT, since the lines below index issues[0].
            ASSERT_EQ(metrics.issues.size(), 1u) << metrics.toString();
            EXPECT_EQ(metrics.issues[0].type, T::WARNING);
            EXPECT_EQ(metrics.issues[0].stage, S::USB_GENERATION);
            EXPECT_EQ(metrics.issues[0].message, "Connected USB generation is unknown.");
        } else {
            EXPECT_TRUE(metrics.issues.empty()) << metrics.toString();
        }
    }
}

TEST_F(HealthCheckUsb, AStopOnTheSecondQuestionEndsTheCheckAfterTheUsbStage) {
    const auto info = plugBooted();
    emu_->control().describe({{"usbSpeed", 4}});
    zel::HealthCheckConfig config;
    // Everything is requested, so a NOT_RUN below can come from the stop and not from a check that
    // was left off.
    config.checkUsbGeneration = true;
    config.checkBandwidth = true;
    config.checkCameraFunctionality = true;
    config.checkCameraCalibration = true;
    config.checkImuFunctionality = true;
    config.checkImuCalibration = true;
    config.checkPowerSupply = true;
    int asked = 0;
    // The callback answers false the first time and true the second. The count of exactly 2
    // afterwards also shows that the check does not ask again once told to stop.
    const auto metrics = zel::DeviceBase::performHealthCheck(info, config, [&] { return ++asked == 2; });
    EXPECT_EQ(asked, 2);
    EXPECT_EQ(metrics.usbGeneration, G::USB_3_0);
    EXPECT_FALSE(metrics.deviceInUse);
    EXPECT_FALSE(metrics.deviceInSetupMode);
    EXPECT_FALSE(metrics.missingUdevRules);
    EXPECT_TRUE(metrics.issues.empty()) << "a stop is no issue";
    EXPECT_EQ(metrics.bandwidthMbps, 0.0f);
    for(const auto result : {metrics.cameraFunctionality, metrics.cameraCalibration, metrics.imuFunctionality, metrics.imuCalibration, metrics.powerSupplyFunctionality}) {
        EXPECT_EQ(result, R::NOT_RUN);
    }
}

// One way opening can fail: openResult is the libusb error the fake device answers, code is text
// the issue message must contain, and inUse and udev are the expected flags.
struct OpenFault {
    const char* name;
    int openResult;
    const char* code;
    bool inUse;
    bool udev;
};

// Lets gtest print the case by name in its output instead of as raw bytes.
std::ostream& operator<<(std::ostream& out, const OpenFault& fault) {
    return out << fault.name;
}

// One process per case: the link layer takes its USB bus once.
class HealthCheckUsbOpen : public HealthCheckUsb, public ::testing::WithParamInterface<OpenFault> {};

TEST_P(HealthCheckUsbOpen, ADeviceThatCannotBeOpenedSetsItsFlagAndFailsTheRequestedChecks) {
    const auto& fault = GetParam();
    // The device is still listed although it cannot be opened, so the failure comes from
    // performHealthCheck and not from the search.
    const auto info = plugBooted(fault.openResult);
    zel::HealthCheckConfig config;
    config.checkUsbGeneration = true;
    config.checkCameraFunctionality = true;
    config.checkBandwidth = true;
    const auto metrics = zel::DeviceBase::performHealthCheck(info, config);
    // Both flags are compared in both cases: LIBUSB_ERROR_BUSY must give deviceInUse true and
    // missingUdevRules false, LIBUSB_ERROR_ACCESS the reverse.
    EXPECT_EQ(metrics.deviceInUse, fault.inUse) << metrics.toString();
    EXPECT_EQ(metrics.missingUdevRules, fault.udev) << metrics.toString();
    ASSERT_EQ(metrics.issues.size(), 1u) << metrics.toString();
    EXPECT_EQ(metrics.issues[0].type, T::ERROR);
    EXPECT_EQ(metrics.issues[0].stage, S::CONNECTION);
    EXPECT_NE(metrics.issues[0].message.find(fault.code), std::string::npos) << metrics.issues[0].message;
    // A requested check that could not start counts as FAIL, not NOT_RUN. Generation and bandwidth
    // have no such result value, so they stay at UNKNOWN and 0.
    EXPECT_EQ(metrics.cameraFunctionality, R::FAIL);
    EXPECT_EQ(metrics.usbGeneration, G::UNKNOWN);
    EXPECT_EQ(metrics.bandwidthMbps, 0.0f);
    EXPECT_EQ(metrics.imuFunctionality, R::NOT_RUN) << "not requested";
}

INSTANTIATE_TEST_SUITE_P(Cases,
                         HealthCheckUsbOpen,
                         ::testing::Values(OpenFault{"HeldByAnotherProcess", LIBUSB_ERROR_BUSY, "X_LINK_DEVICE_ALREADY_IN_USE", true, false},
                                           OpenFault{"NoPermission", LIBUSB_ERROR_ACCESS, "X_LINK_INSUFFICIENT_PERMISSIONS", false, true}),
                         [](const ::testing::TestParamInfo<OpenFault>& info) { return std::string(info.param.name); });

}  // namespace
