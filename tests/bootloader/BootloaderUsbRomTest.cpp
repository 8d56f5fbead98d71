// The way through the USB boot ROM, over the fake USB bus: an unbooted device takes the library's
// bootloader image; a bootloader too old to boot from memory (before 0.0.12) is sent back to its boot
// ROM, reappears unbooted at the same port, takes the library's bootloader image (the bootloader
// client) or the firmware (the device core) and comes back under the same serial. The emulator's
// flash bootloader stands behind the bus; the boot ROM hands it what it received.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>

#include "rpc/PythonOracle.hpp"
#include "support/Emulator.hpp"
#include "xlink/UsbBus.h"
#include "xlink/testing/FakeUsbBus.hpp"
#include "zelvio/device/Device.hpp"
#include "zelvio/device/DeviceBaseConfig.hpp"
#include "zelvio/device/DeviceBootloader.hpp"
#include "zelvio/device/XLinkConnection.hpp"
#include "zelvio/utility/Resources.hpp"

namespace {

using namespace zel::xlink::testing;
using zel::DeviceBootloader;
using zel::bootloader::Type;
using json = nlohmann::json;

constexpr std::array<std::uint8_t, 9> kSerialReply = {0x19, 0x44, 0x30, 0x11, 0x21, 0xA0, 0xC3, 0x0F, 0x0C};
constexpr std::uint16_t kUnbootedProduct = 0x2485;
constexpr std::uint16_t kBootedProduct = 0xF63B;
constexpr std::uint16_t kBootloaderProduct = 0xF63C;
constexpr std::uint8_t kPort = 3;

FakeUsbDeviceSpec atPort(std::uint16_t product, const std::string& serial) {
    FakeUsbDeviceSpec spec;
    spec.productId = product;
    spec.ports = {kPort};
    spec.serial = serial;
    return spec;
}

// The first word of each request the bootloader received, over every link it served.
std::vector<int> commands(const json& status) {
    std::vector<int> out;
    for(const auto& r : status.at("requests")) out.push_back(static_cast<int>(zel::test::fromHex(r.get<std::string>().substr(0, 8))[0]));
    return out;
}

class UsbRomReboot : public ::testing::Test {
   protected:
    // The emulated bootloader on the fake bus at port 3. When the emulator reports that it left for
    // its boot ROM, the device re-enumerates: the bootloader leaves the bus and the boot ROM takes
    // its port. The ROM hands the image it receives to the emulator and re-enumerates as
    // `productAfterBoot` (the bootloader's product for a bootloader image, the booted one for the
    // firmware) under the ROM's serial.
    // With `inRom` the device starts unbooted: only its boot ROM is on the bus.
    void start(const json& settings, std::uint16_t productAfterBoot, bool inRom = false) {
        setenv("ZELVIO_BOOTLOADER_TIMEOUT", zel::test::scaledMs(20000).c_str(), 1);
        setenv("ZELVIO_BOOTUP_TIMEOUT", zel::test::scaledMs(10000).c_str(), 1);
        zel::test::EmulatorOptions options;
        options.bootloader = true;
        options.unbooted = inRom;
        // Found on the USB bus only.
        options.discovery = false;
        // The chip's serial, which its boot ROM reports too.
        options.description = {{"deviceId", FakeBootRom(kSerialReply, nullptr).serial()}, {"bootloader", settings}};
        emulator_ = std::make_unique<zel::test::Emulator>(options);
        bus_ = std::make_shared<FakeUsbBus>();
        zel::xlink::usbSetBus(bus_);
        const int port = emulator_->port();
        zel::test::Emulator* emulator = emulator_.get();
        rom_ = std::make_shared<FakeBootRom>(
            kSerialReply, [port] { return makeTcpBridgeDevice(port); },
            [emulator](const std::vector<std::uint8_t>& image) {
                const std::string refusal = emulator->bootWith(image);
                if(refusal.empty() && !emulator->waitListening()) return std::string("the device did not come back after the boot");
                return refusal;
            });
        rom_->setBootedSpec(atPort(productAfterBoot, ""));
        if(inRom) {
            romId_ = bus_->plug(atPort(kUnbootedProduct, ""), rom_);
            return;
        }
        bootloaderId_ = bus_->plug(atPort(kBootloaderProduct, rom_->serial()), makeTcpBridgeDevice(port));
        // The watcher has a control channel of its own: the test's channel serves one thread.
        const std::string controlPath = emulator_->directory() + "/control.sock";
        watcher_ = std::thread([this, controlPath] {
            zel::test::EmulatorControl control(controlPath);
            const bool inRom = zel::test::waitUntil([&] { return stopping_ || control.status().value("mode", "") == "rom"; },
                                                    zel::test::scaled(std::chrono::seconds(60)), std::chrono::milliseconds(10));
            if(inRom && !stopping_) {
                romId_ = bus_->replace(bootloaderId_, atPort(kUnbootedProduct, ""), rom_);
            }
        });
    }
    void TearDown() override {
        stopping_ = true;
        if(watcher_.joinable()) watcher_.join();
    }
    zel::DeviceInfo bootloaderOnTheBus() {
        const auto [found, info] = zel::XLinkConnection::getFirstDevice(X_LINK_BOOTLOADER);
        if(!found) throw std::runtime_error("no bootloader on the USB bus");
        return info;
    }

    std::unique_ptr<zel::test::Emulator> emulator_;
    std::shared_ptr<FakeUsbBus> bus_;
    std::shared_ptr<FakeBootRom> rom_;
    int bootloaderId_ = 0;
    std::atomic<int> romId_{0};
    std::atomic<bool> stopping_{false};
    std::thread watcher_;
};

// The client's set-up on an unbooted device: the boot ROM takes the library's image of the requested
// type, and the device comes up in that bootloader.
TEST_F(UsbRomReboot, UnbootedDeviceIsBootedWithTheLibrarysBootloader) {
    start({{"version", "0.0.11"}, {"type", "USB"}, {"commit", "cafe"}}, kBootloaderProduct, true);
    const auto [found, unbooted] = zel::XLinkConnection::getFirstDevice(X_LINK_UNBOOTED);
    ASSERT_TRUE(found);
    EXPECT_EQ(unbooted.deviceId, rom_->serial());
    EXPECT_EQ(emulator_->control().status().at("mode"), "rom");
    DeviceBootloader bl(unbooted, Type::NETWORK, false);
    EXPECT_EQ(rom_->boots(), 1);
    EXPECT_TRUE(rom_->problems().empty()) << rom_->problems().front();
    EXPECT_EQ(rom_->image(), zel::Resources::getInstance().getBootloaderFirmware(Type::NETWORK));
    EXPECT_EQ(bl.getType(), Type::NETWORK);
    EXPECT_TRUE(bl.isEmbeddedVersion());
    EXPECT_EQ(bl.getVersion().toString(), "0.0.29+cafe");
    EXPECT_EQ(bl.getDeviceInfo().state, X_LINK_BOOTLOADER);
    const auto status = emulator_->control().status();
    EXPECT_EQ(status.at("mode"), "bootloader");
    EXPECT_EQ(status.at("type"), "NETWORK");
    EXPECT_EQ(commands(status), (std::vector<int>{3, 12})) << "the version and the commit, nothing before the boot";
    bl.close();
}

// The client's set-up on a bootloader before 0.0.12 that must be replaced: it cannot boot from
// memory, so the set-up reboots it into the USB boot ROM and boots the library's image there.
struct Replacement {
    const char* name;
    std::optional<Type> requested;
    bool allowFlashing;
    Type expectedType;
    const char* emulatorType;
};

void PrintTo(const Replacement& r, std::ostream* out) {
    *out << r.name;
}

class UsbRomReplacement : public UsbRomReboot, public ::testing::WithParamInterface<Replacement> {};

TEST_P(UsbRomReplacement, OldBootloaderIsReplacedThroughTheBootRom) {
    const Replacement& c = GetParam();
    start({{"version", "0.0.11"}, {"type", "USB"}, {"commit", "cafe"}}, kBootloaderProduct);
    const auto info = bootloaderOnTheBus();
    EXPECT_EQ(info.protocol, X_LINK_USB_VSC);
    EXPECT_EQ(info.deviceId, rom_->serial());
    std::unique_ptr<DeviceBootloader> bl;
    if(c.requested) {
        bl = std::make_unique<DeviceBootloader>(info, *c.requested, c.allowFlashing);
    } else {
        bl = std::make_unique<DeviceBootloader>(info, c.allowFlashing);
    }
    EXPECT_FALSE(bus_->present(bootloaderId_)) << "the old bootloader left the bus";
    EXPECT_EQ(rom_->boots(), 1);
    EXPECT_TRUE(rom_->problems().empty()) << rom_->problems().front();
    EXPECT_EQ(rom_->image(), zel::Resources::getInstance().getBootloaderFirmware(c.expectedType)) << "the library's image of the boot type";
    EXPECT_EQ(bl->getType(), c.expectedType);
    EXPECT_TRUE(bl->isEmbeddedVersion());
    EXPECT_EQ(bl->getVersion().toString(), "0.0.29+cafe") << "the booted image's version, asked on the new link";
    EXPECT_EQ(bl->getDeviceInfo().state, X_LINK_BOOTLOADER);
    EXPECT_EQ(bl->getDeviceInfo().name, "1.3");
    const auto status = emulator_->control().status();
    EXPECT_EQ(status.at("mode"), "bootloader");
    EXPECT_EQ(status.at("version"), "0.0.29");
    EXPECT_EQ(status.at("type"), c.emulatorType);
    // Old link: the version, then the ROM reboot; new link: the version and the commit (0.0.29 has one).
    EXPECT_EQ(commands(status), (std::vector<int>{3, 0, 3, 12}));
    EXPECT_EQ(status.at("links").get<int>(), 2);
    bl->close();
    EXPECT_TRUE(bl->isClosed());
}

INSTANTIATE_TEST_SUITE_P(Requests,
                         UsbRomReplacement,
                         ::testing::Values(Replacement{"FlashingAllowedTakesTheUsbImage", std::nullopt, true, Type::USB, "USB"},
                                           Replacement{"NetworkRequestedWithoutFlashing", Type::NETWORK, false, Type::NETWORK, "NETWORK"}),
                         [](const auto& info) { return std::string(info.param.name); });

// The device core on such a bootloader: it leaves it for the boot ROM and boots the firmware there.
TEST_F(UsbRomReboot, DeviceOnAnOldBootloaderBootsTheFirmwareThroughTheBootRom) {
    start({{"version", "0.0.11"}, {"type", "USB"}}, kBootedProduct);
    const auto info = bootloaderOnTheBus();
    {
        zel::Device device(info);
        EXPECT_EQ(rom_->boots(), 1);
        EXPECT_TRUE(rom_->problems().empty()) << rom_->problems().front();
        ASSERT_TRUE(device.getBootloaderVersion());
        EXPECT_EQ(device.getBootloaderVersion()->toString(), "0.0.11") << "no commit before 0.0.18";
        EXPECT_EQ(device.getMxId(), rom_->serial());
        EXPECT_EQ(device.getDeviceInfo().protocol, X_LINK_USB_VSC);
        const auto status = emulator_->control().status();
        EXPECT_TRUE(status.at("booted").get<bool>()) << "the emulated camera runs the firmware";
        device.close();
        EXPECT_TRUE(device.isClosed());
    }
    EXPECT_FALSE(bus_->present(romId_.load())) << "the booted device took the boot ROM's place";
}

// The client's own reboot into the ROM on a newer bootloader: the device reappears unbooted, and a
// firmware image boots it from there.
TEST_F(UsbRomReboot, ExplicitRomRebootLeavesTheDeviceUnbooted) {
    start({{"version", "0.0.20"}, {"type", "USB"}}, kBootedProduct);
    {
        DeviceBootloader bl(bootloaderOnTheBus());
        bl.bootUsbRomBootloader();
    }
    ASSERT_TRUE(zel::test::waitUntil([&] { return romId_.load() != 0; }));
    const auto [found, unbooted] = zel::XLinkConnection::getFirstDevice(X_LINK_UNBOOTED);
    ASSERT_TRUE(found);
    EXPECT_EQ(unbooted.name, "1.3");
    EXPECT_EQ(unbooted.deviceId, rom_->serial());
    zel::DeviceBaseConfig config;
    zel::XLinkConnection connection(unbooted, zel::Resources::getInstance().getDeviceFirmware(config), X_LINK_BOOTED);
    EXPECT_EQ(connection.getDeviceInfo().state, X_LINK_BOOTED);
    EXPECT_TRUE(emulator_->control().status().at("booted").get<bool>());
}

// A refused image leaves the device in its boot ROM: the emulator gives the camera's reason.
TEST_F(UsbRomReboot, RefusedFirmwareKeepsTheDeviceInTheRom) {
    start({{"version", "0.0.20"}, {"type", "USB"}}, kBootedProduct);
    {
        DeviceBootloader bl(bootloaderOnTheBus());
        bl.bootUsbRomBootloader();
    }
    ASSERT_TRUE(zel::test::waitUntil([&] { return romId_.load() != 0; }));
    auto firmware = zel::Resources::getInstance().getDeviceFirmware(false);
    firmware[53] ^= 0x01;  // the record checksum
    const auto refusal = emulator_->bootWith(firmware);
    EXPECT_NE(refusal.find("image refused"), std::string::npos) << refusal;
    EXPECT_NE(refusal.find("checksum"), std::string::npos) << refusal;
    EXPECT_EQ(emulator_->control().status().at("mode"), "rom");
    EXPECT_EQ(emulator_->bootWith(zel::Resources::getInstance().getDeviceFirmware(false)), "") << "a good image still boots it";
    EXPECT_TRUE(emulator_->waitListening());
}

}  // namespace
