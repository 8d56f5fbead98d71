// Cameras that boot through a service of their own, as a user meets them. A QEL2 camera in its
// flash bootloader: its version read, its configuration flashed and read back, a flash cut off by a
// lost link reported as failed, and the next flash taking. A QEL4 camera behind its gate: opened
// through a firmware session, streaming; the session crashes, the device is reconnected through a new
// session and the pipeline streams again; closed, it ends its session. The emulator's own account of
// the flash and of the gate's sessions is the oracle.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "support/Emulator.hpp"
#include "support/QuietDevice.hpp"
#include "support/Wait.hpp"
#include "zelvio/device/Device.hpp"
#include "zelvio/device/DeviceBootloader.hpp"
#include "zelvio/pipeline/Pipeline.hpp"
#include "zelvio/pipeline/node/Camera.hpp"

namespace zel {
namespace {

using json = nlohmann::json;

json sessionsOf(test::Emulator& emu) {
    return emu.control().command({{"cmd", "gateStatus"}}).at("gate").at("sessions");
}

std::vector<std::string> statesOf(const json& sessions) {
    std::vector<std::string> states;
    for(const auto& s : sessions) states.push_back(s.at("state").get<std::string>());
    return states;
}

std::vector<std::uint8_t> pattern(std::size_t size, unsigned seed) {
    std::vector<std::uint8_t> out(size);
    for(std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>((i * 131 + seed) ^ (i >> 9));
    return out;
}

TEST(BootloaderJourney, ConfigurationFlashedAndAFlashCutOffMidwayFailsWhileTheNextTakes) {
    test::quietDevice();
    setenv("ZELVIO_BOOTLOADER_TIMEOUT", test::scaledMs(5000).c_str(), 1);
    test::EmulatorOptions options;
    options.bootloader = true;
    options.description = {{"bootloader", {{"version", "0.0.29"}, {"type", "NETWORK"}}}};
    test::Emulator emu(options);
    const DeviceInfo info(emu.name(), emu.deviceId(), X_LINK_BOOTLOADER, X_LINK_TCP_IP, X_LINK_MYRIAD_X, X_LINK_SUCCESS);
    const auto deadline = 2 * test::patience();

    auto bootloader = std::make_unique<DeviceBootloader>(info);
    EXPECT_EQ(bootloader->getVersion().toStringSemver(), "0.0.29");
    EXPECT_EQ(bootloader->getType(), bootloader::Type::NETWORK);
    // A bootloader fresh from the factory holds no configuration: the user starts from the defaults.
    EXPECT_THROW(bootloader->readConfig(), std::runtime_error);
    DeviceBootloader::Config config;
    config.setStaticIPv4("192.168.7.10", "255.255.255.0", "192.168.7.1");
    config.setNetworkTimeout(std::chrono::milliseconds(20000));
    const auto [configured, configMessage] = bootloader->flashConfig(config);
    ASSERT_TRUE(configured) << configMessage;
    const auto back = bootloader->readConfig();
    EXPECT_TRUE(back.isStaticIPV4());
    EXPECT_EQ(back.getIPv4(), "192.168.7.10");
    EXPECT_EQ(back.getNetworkTimeout(), std::chrono::milliseconds(20000));

    // 16 MiB into the application's part of the 32 MiB flash, past the configuration. The link drops
    // once the first packets are in: the flash fails (or throws), it never reports
    // success, and it returns.
    const auto data = pattern(16u << 20, 3);
    std::atomic<bool> dropped{false};
    auto cut = std::async(std::launch::async, [&] {
        try {
            return bootloader->flashCustom(bootloader::Memory::FLASH, 0x800000, data, [&](float progress) {
                if(progress > 0.0f && progress < 1.0f && !dropped.exchange(true)) emu.control().dropLink();
            });
        } catch(const std::exception& e) {
            return std::make_tuple(false, std::string(e.what()));
        }
    });
    ASSERT_EQ(cut.wait_for(deadline), std::future_status::ready) << "the flash waits on a lost link";
    const auto [cutOk, cutMessage] = cut.get();
    EXPECT_TRUE(dropped.load()) << "the flash reported no progress to cut it at";
    EXPECT_FALSE(cutOk) << "a flash cut off midway reported success";
    bootloader.reset();

    ASSERT_TRUE(emu.waitListening()) << emu.log();
    {
        DeviceBootloader again(info);
        const auto [flashed, message] = again.flashCustom(bootloader::Memory::FLASH, 0x800000, data);
        ASSERT_TRUE(flashed) << message;
        const auto [read, readMessage, stored] = again.readCustom(bootloader::Memory::FLASH, 0x800000, data.size());
        ASSERT_TRUE(read) << readMessage;
        EXPECT_TRUE(stored == data) << "the flash after the cut holds other bytes";
        EXPECT_EQ(again.readConfig().getIPv4(), "192.168.7.10") << "the configuration flashed before the cut is gone";
    }

    // The device core boots the firmware through the same bootloader and knows its version.
    ASSERT_TRUE(emu.waitListening()) << emu.log();
    Device device(info);
    ASSERT_TRUE(device.getBootloaderVersion());
    EXPECT_EQ(device.getBootloaderVersion()->toStringSemver(), "0.0.29");
    EXPECT_TRUE(emu.control().status().at("booted").get<bool>()) << "the bootloader did not boot the firmware it was sent";
    EXPECT_FALSE(device.getConnectedCameras().empty());
}

TEST(GateJourney, ASessionThatCrashesIsFollowedByANewSessionAndThePipelineStreamsAgain) {
    test::quietDevice();
    setenv("ZELVIO_RECONNECT_TIMEOUT", test::scaledMs(20000).c_str(), 1);
    test::EmulatorOptions options;
    options.gate = true;
    options.description = {{"platform", "QEL4"}, {"deviceId", "GATEJOURNEY1"}};
    test::Emulator emu(options);
    const DeviceInfo behindGate("127.0.0.1", "GATEJOURNEY1", X_LINK_GATE, X_LINK_TCP_IP, X_LINK_QEL4, X_LINK_SUCCESS);

    auto device = std::make_shared<Device>(behindGate);
    EXPECT_EQ(device->getMxId(), "GATEJOURNEY1");
    EXPECT_EQ(statesOf(sessionsOf(emu)), std::vector<std::string>{"RUNNING"});
    std::atomic<int> reconnections{0};
    device->setMaxReconnectionAttempts(3, [&](Device::ReconnectionStatus status) {
        if(status == Device::ReconnectionStatus::SUCCESSFUL) ++reconnections;
    });

    Pipeline pipeline(device);
    auto camera = pipeline.create<node::Camera>()->build(CameraBoardSocket::CAM_A);
    auto frames = camera->requestOutput({640, 360}, ImgFrame::Type::NV12, ImgResizeMode::CROP, 10.0f)->createOutputQueue(4, false);
    pipeline.start();
    const auto deadline = 2 * test::patience();
    ASSERT_TRUE(test::nextMessage<ImgFrame>(*frames, deadline)) << emu.log();

    emu.control().command({{"cmd", "gateCrash"}, {"dump", "core of the first session"}});
    ASSERT_TRUE(test::waitUntil([&] { return reconnections.load() > 0; }, 2 * deadline)) << "no reconnection after the crash\n" << emu.log();
    // The crashed session stays as the gate keeps it (with its dump); the device runs on a new one.
    const auto states = statesOf(sessionsOf(emu));
    ASSERT_EQ(states.size(), 2U) << sessionsOf(emu).dump();
    EXPECT_EQ(std::count(states.begin(), states.end(), "CRASHED"), 1) << sessionsOf(emu).dump();
    EXPECT_EQ(std::count(states.begin(), states.end(), "RUNNING"), 1) << sessionsOf(emu).dump();
    EXPECT_TRUE(pipeline.isRunning());
    frames->tryGetAll<ImgFrame>();
    for(int i = 0; i < 3; ++i) ASSERT_TRUE(test::nextMessage<ImgFrame>(*frames, deadline)) << "frame " << i << " on the new session\n" << emu.log();
    EXPECT_EQ(device->getMxId(), "GATEJOURNEY1");

    pipeline.stop();
    EXPECT_TRUE(device->isClosed());
    const auto after = statesOf(sessionsOf(emu));
    EXPECT_EQ(std::count(after.begin(), after.end(), "RUNNING"), 0) << "the close left its session running: " << sessionsOf(emu).dump();
}

}  // namespace
}  // namespace zel
