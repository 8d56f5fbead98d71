// Boot over the fake USB bus: the boot ROM of an unbooted device hands the image to the emulator's
// image check; a good image brings the emulator up booted under the boot ROM's serial, a damaged
// one is refused and the device never comes back booted.
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <memory>

#include "HostLink.hpp"
#include "support/Emulator.hpp"
#include "xlink/UsbBus.h"
#include "xlink/testing/FakeUsbBus.hpp"
#include "zelvio/device/DeviceBaseConfig.hpp"
#include "zelvio/utility/Resources.hpp"

using namespace zel::xlink::testing;
using zel::XLinkConnection;

namespace {

constexpr std::array<uint8_t, 9> kSerialReply = {0x19, 0x44, 0x30, 0x11, 0x21, 0xA0, 0xC3, 0x0F, 0x0C};

class EmulatorUsbBoot : public ::testing::Test {
   protected:
    void SetUp() override {
        setenv("ZELVIO_BOOTUP_TIMEOUT", zel::test::scaledMs(3000).c_str(), 1);
        zel::test::EmulatorOptions options;
        options.unbooted = true;
        // Found on the USB bus only: the network must not show it too.
        options.discovery = false;
        emulator_ = std::make_unique<zel::test::Emulator>(options);
        bus_ = std::make_shared<FakeUsbBus>();
        zel::xlink::usbSetBus(bus_);
        const int port = emulator_->port();
        zel::test::Emulator* emulator = emulator_.get();
        rom_ = std::make_shared<FakeBootRom>(
            kSerialReply, [port] { return makeTcpBridgeDevice(port); },
            [emulator](const std::vector<uint8_t>& image) {
                const std::string refusal = emulator->bootWith(image);
                if(refusal.empty() && !emulator->waitListening()) return std::string("emulator did not come up");
                return refusal;
            });
        // The booted emulator answers under the serial the boot ROM reports.
        emulator_->control().describe({{"deviceId", rom_->serial()}});
        FakeUsbDeviceSpec spec;
        spec.productId = 0x2485;
        spec.ports = {3};
        bus_->plug(spec, rom_);
    }
    std::unique_ptr<zel::test::Emulator> emulator_;
    std::shared_ptr<FakeUsbBus> bus_;
    std::shared_ptr<FakeBootRom> rom_;
};

TEST_F(EmulatorUsbBoot, BootsWithTheImageAndAnswersUnderTheSameSerial) {
    const auto [found, unbooted] = XLinkConnection::getFirstDevice(X_LINK_UNBOOTED);
    ASSERT_TRUE(found);
    EXPECT_EQ(unbooted.deviceId, rom_->serial());
    zel::DeviceBaseConfig config;
    config.board.usb.maxSpeed = zel::UsbSpeed::HIGH;
    const auto firmware = zel::Resources::getInstance().getDeviceFirmware(config);

    auto connection = std::make_shared<XLinkConnection>(unbooted, firmware, X_LINK_BOOTED);
    EXPECT_EQ(rom_->boots(), 1);
    EXPECT_EQ(connection->getDeviceInfo().protocol, X_LINK_USB_VSC);
    EXPECT_EQ(connection->getDeviceInfo().deviceId, rom_->serial());
    const auto status = emulator_->control().status();
    EXPECT_TRUE(status.at("booted").get<bool>());
    EXPECT_EQ(status.at("bootConfig").at("usb").at("maxSpeed"), 3);

    zel::XLinkStream rpc(connection, "__rpc_main", 5 * 1024 * 1024);
    zel::rpc::Client client([&rpc](std::vector<std::uint8_t> request) {
        rpc.write(request.data(), request.size());
        return rpc.read();
    });
    auto slot = std::make_shared<zel::rpc::Client>(std::move(client));
    EXPECT_EQ(zel::rpc::callChecked<std::string>(slot, "getMxId"), rom_->serial());
    EXPECT_EQ(zel::rpc::callChecked<zel::UsbSpeed>(slot, "getUsbSpeed"), zel::UsbSpeed::HIGH);
}

TEST_F(EmulatorUsbBoot, DamagedImagesAreRefused) {
    const auto [found, unbooted] = XLinkConnection::getFirstDevice(X_LINK_UNBOOTED);
    ASSERT_TRUE(found);
    auto firmware = zel::Resources::getInstance().getDeviceFirmware(false);
    firmware[53] ^= 0x01;  // the record checksum
    EXPECT_THROW(XLinkConnection(unbooted, firmware, X_LINK_BOOTED), std::runtime_error);
    const auto status = emulator_->control().status();
    EXPECT_FALSE(status.at("booted").get<bool>());
    EXPECT_NE(status.at("lastBootError").get<std::string>().find("checksum"), std::string::npos);
}

}  // namespace
