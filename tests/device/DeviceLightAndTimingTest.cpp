// What the frame-sync, strobe and IR emitter calls and the IMU firmware update send, read back from
// the emulator's call log, and what they hand back: the device's verdict unchanged, failures as the
// checked form's error.
#include <algorithm>
#include <functional>
#include <system_error>

#include <gtest/gtest.h>

#include "DeviceTestSupport.hpp"
#include "zelvio/device/Device.hpp"

namespace {

using devtest::DeviceTest;
using nlohmann::json;

struct Sent {
    const char* what;
    std::function<void(zel::Device&)> call;
    const char* name;
    json args;
};

TEST_F(DeviceTest, LightAndTimingCallsSendTheirArgumentsUnchanged) {
    auto& emu = emulator();
    zel::Device device(emu.deviceInfo());
    // Values the host never checks travel as they are: a role outside -1..1, limits in the wrong
    // order, intensities outside any range, a driver mask other than -1.
    const std::vector<Sent> cases = {
        {"role", [](zel::Device& d) { d.setExternalFrameSyncRole(zel::ExternalFrameSyncRole::MASTER); }, "setExternalFrameSyncRole", {1}},
        {"unknown role", [](zel::Device& d) { d.setExternalFrameSyncRole(static_cast<zel::ExternalFrameSyncRole>(7)); }, "setExternalFrameSyncRole", {7}},
        {"limits keep their order", [](zel::Device& d) { d.setExternalStrobeRelativeLimits(0.75f, 0.25f); }, "setExternalStrobeRelativeLimits", {0.75, 0.25}},
        {"strobe flag", [](zel::Device& d) { d.setExternalStrobeEnable(true); }, "setExternalStrobeEnable", {true}},
        {"strobe master", [](zel::Device& d) { d.setExternalStrobeEnable(zel::CameraBoardSocket::CAM_C); }, "setExternalStrobeEnableExposureMaster", {2}},
        {"dot projector", [](zel::Device& d) { d.setIrLaserDotProjectorIntensity(0.5f, 3); }, "setIrLaserDotProjectorBrightness", {0.5, 3, true}},
        {"flood light off", [](zel::Device& d) { d.setIrFloodLightIntensity(0.0f, -1); }, "setIrFloodLightBrightness", {0.0, -1, true}},
        {"negative intensity", [](zel::Device& d) { d.setIrFloodLightIntensity(-2.0f, -1); }, "setIrFloodLightBrightness", {-2.0, -1, true}},
        {"large intensity", [](zel::Device& d) { d.setIrLaserDotProjectorIntensity(1e6f, -1); }, "setIrLaserDotProjectorBrightness", {1e6, -1, true}},
        {"IMU update", [](zel::Device& d) { d.startIMUFirmwareUpdate(true); }, "startIMUFirmwareUpdate", {true}},
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(c.what);
        emu.control().clearCalls();
        c.call(device);
        const auto sent = emu.control().calls();
        ASSERT_EQ(sent.size(), 1u) << sent.dump();
        EXPECT_EQ(sent[0].at("name"), c.name);
        EXPECT_EQ(sent[0].at("args"), c.args);
    }
}

TEST_F(DeviceTest, LightAndTimingCallsHandBackTheDevicesAnswer) {
    auto& emu = emulator();
    zel::Device device(emu.deviceInfo());

    // A verdict the device declines comes back as it is, without an exception.
    const auto declined = device.setExternalFrameSyncRole(static_cast<zel::ExternalFrameSyncRole>(5));
    EXPECT_FALSE(std::get<0>(declined));
    EXPECT_NE(std::get<1>(declined).find("5"), std::string::npos) << std::get<1>(declined);
    const auto accepted = device.setExternalFrameSyncRole(zel::ExternalFrameSyncRole::SLAVE);
    EXPECT_TRUE(std::get<0>(accepted));
    EXPECT_EQ(device.getExternalFrameSyncRole(), zel::ExternalFrameSyncRole::SLAVE);
    EXPECT_FALSE(std::get<0>(device.setExternalStrobeRelativeLimits(0.9f, 0.1f)));
    EXPECT_TRUE(std::get<0>(device.setExternalStrobeRelativeLimits(0.1f, 0.9f)));

    // The emitters answer whether they took the intensity; the emulated drivers take 0..1.
    EXPECT_TRUE(device.setIrLaserDotProjectorIntensity(0.4f));
    EXPECT_TRUE(device.setIrFloodLightIntensity(0.0f));
    EXPECT_FALSE(device.setIrFloodLightIntensity(3.0f));

    // The checked form: a failure flag from the device is an error naming the call and its text.
    for(const char* name : {"setIrFloodLightBrightness", "setExternalStrobeEnable", "setExternalFrameSyncRole", "startIMUFirmwareUpdate"}) {
        emu.control().refuse(name, "no such hardware");
    }
    auto errorOf = [](const std::function<void()>& call) -> std::string {
        try {
            call();
        } catch(const std::runtime_error& e) {
            return e.what();
        }
        return "<no error>";
    };
    EXPECT_EQ(errorOf([&] { device.setIrFloodLightIntensity(0.5f); }), "RPC 'setIrFloodLightBrightness' failed: no such hardware");
    EXPECT_EQ(errorOf([&] { device.setExternalStrobeEnable(false); }), "RPC 'setExternalStrobeEnable' failed: no such hardware");
    EXPECT_EQ(errorOf([&] { device.setExternalFrameSyncRole(zel::ExternalFrameSyncRole::SLAVE); }),
              "RPC 'setExternalFrameSyncRole' failed: no such hardware");
    EXPECT_EQ(errorOf([&] { device.startIMUFirmwareUpdate(false); }), "RPC 'startIMUFirmwareUpdate' failed: no such hardware");
    emu.control().clearFaults();

    // A closed device sends nothing.
    device.close();
    emu.control().clearCalls();
    EXPECT_THROW(device.setIrLaserDotProjectorIntensity(0.5f), std::system_error);
    EXPECT_THROW(device.setExternalStrobeEnable(true), std::system_error);
    EXPECT_TRUE(emu.control().calls().empty());
}

// The update starts with one call and its progress is read with the status query until it is done.
TEST_F(DeviceTest, ImuFirmwareUpdateAndItsProgress) {
    auto& emu = emulator();
    zel::Device device(emu.deviceInfo());
    const auto before = device.getIMUFirmwareUpdateStatus();
    EXPECT_FALSE(std::get<0>(before));
    EXPECT_TRUE(device.startIMUFirmwareUpdate(false));
    const auto after = device.getIMUFirmwareUpdateStatus();
    EXPECT_TRUE(std::get<0>(after));
    EXPECT_FLOAT_EQ(std::get<1>(after), 100.0f);
    const auto names = emu.control().callNames();
    const auto start = std::find(names.begin(), names.end(), "startIMUFirmwareUpdate");
    ASSERT_NE(start, names.end());
    EXPECT_NE(std::find(start, names.end(), "getIMUFirmwareUpdateStatus"), names.end());
}

// A device without an IMU declines the update with a false answer, not an error.
TEST_F(DeviceTest, ImuFirmwareUpdateOnADeviceWithoutAnImu) {
    zel::test::EmulatorOptions noImu;
    noImu.description = {{"imu", ""}};
    auto& emu = emulator(noImu);
    zel::Device device(emu.deviceInfo());
    EXPECT_FALSE(device.startIMUFirmwareUpdate(true));
    EXPECT_FALSE(std::get<0>(device.getIMUFirmwareUpdateStatus()));
}

}  // namespace
