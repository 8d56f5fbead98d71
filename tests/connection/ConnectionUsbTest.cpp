// Boot and connect over the fake USB bus: an unbooted device gets the firmware image, comes back
// booted and carries the link to the test device; each connection failure has its text.
#include <gtest/gtest.h>
#include <libusb-1.0/libusb.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "DeviceTestSupport.hpp"
#include "xlink/UsbBus.h"
#include "xlink/testing/FakeUsbBus.hpp"
#include "zelvio/device/XLinkConnection.hpp"
#include "zelvio/device/XLinkStream.hpp"
#include "zelvio/utility/Resources.hpp"
#include "support/TestUtil.hpp"

using zel::test::errorOf;

using zel::DeviceInfo;
using zel::XLinkConnection;
using namespace zel::xlink::testing;

namespace {

constexpr std::array<uint8_t, 9> kSerialReply = {0x19, 0x44, 0x30, 0x11, 0x21, 0xA0, 0xC3, 0x0F, 0x0C};
constexpr const char* kSerial = "1944301121A0C30F00";

uint32_t le32(const std::vector<uint8_t>& b, size_t at) {
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

// The device's view of a firmware image: the boot-configuration section and a boot-command body.
std::string checkFirmwareImage(const std::vector<uint8_t>& image) {
    static const uint8_t head[45] = {'M',  'A',  '2',  'x',  0x9A, 0xA8, 0x00, 0x32, 0x20, 0xAD, 0xDE, 0xD0, 0xF1, 0x9A, 0x9C,
                                     0x00, 0x32, 0x20, 0xFF, 0xFF, 0xFF, 0xFF, 0x9A, 0xA8, 0x00, 0x32, 0x20, 0xAD, 0xDE, 0xD0,
                                     0xF1, 0x9A, 0xA4, 0x00, 0x32, 0x20, 0x01, 0x00, 0x00, 0x00, 0x8A, 0x00, 0x00, 0x01, 0x78};
    if(image.size() < 59 || std::memcmp(image.data(), head, sizeof(head)) != 0) return "no boot-configuration section";
    const uint32_t words = image[45] | image[46] << 8;
    if(le32(image, 47) != 0x21EA17E6) return "no record marker";
    const uint32_t length = le32(image, 55);
    const size_t padded = (length + 3) / 4 * 4;
    if(words * 4 != 12 + padded) return "word count does not cover the record";
    if(image.size() < 59 + padded + 4) return "image ends inside the record";
    uint32_t sum = 5381;
    for(size_t i = 0; i < length; ++i) sum = sum * 33 + image[59 + i];
    if(sum != le32(image, 51)) return "record checksum";
    if(std::memcmp(image.data() + 59 + padded, "MA2x", 4) != 0) return "body is no boot-command stream";
    return "";
}

class UsbConnection : public ::testing::Test {
   protected:
    void SetUp() override {
        if(!conntest::isolateNetwork()) GTEST_SKIP() << "cannot make a private network namespace";
        setenv("ZELVIO_CONNECT_TIMEOUT", "0", 1);
        setenv("ZELVIO_BOOTUP_TIMEOUT", "3000", 1);
        bus_ = std::make_shared<FakeUsbBus>();
        zel::xlink::usbSetBus(bus_);
    }
    void startDevice() {
        device_ = std::make_unique<conntest::Device>("tcp", "0.0.0.0:11490", "UNUSED", 1);
        ASSERT_TRUE(device_->ready());
    }
    std::shared_ptr<FakeBootRom> plugUnbooted(uint8_t port) {
        auto rom = std::make_shared<FakeBootRom>(kSerialReply, [] { return makeTcpBridgeDevice(11490); }, checkFirmwareImage);
        FakeUsbDeviceSpec spec;
        spec.productId = 0x2485;
        spec.ports = {port};
        bus_->plug(spec, rom);
        return rom;
    }
    std::shared_ptr<FakeUsbBus> bus_;
    std::unique_ptr<conntest::Device> device_;
};

}  // namespace

TEST_F(UsbConnection, BootsAnUnbootedDeviceAndConnectsToItBooted) {
    startDevice();
    auto rom = plugUnbooted(3);
    const auto [found, unbooted] = XLinkConnection::getFirstDevice(X_LINK_UNBOOTED);
    ASSERT_TRUE(found);
    EXPECT_EQ(unbooted.name, "1.3");
    EXPECT_EQ(unbooted.deviceId, kSerial);

    const auto firmware = zel::Resources::getInstance().getDeviceFirmware(false);
    auto connection = std::make_shared<XLinkConnection>(unbooted, firmware, X_LINK_BOOTED);
    EXPECT_EQ(rom->boots(), 1);
    EXPECT_TRUE(rom->problems().empty()) << rom->problems().front();
    EXPECT_EQ(rom->image(), firmware);

    const auto info = connection->getDeviceInfo();
    EXPECT_EQ(info.state, X_LINK_BOOTED);
    EXPECT_EQ(info.protocol, X_LINK_USB_VSC);
    EXPECT_EQ(info.name, "1.3");
    EXPECT_EQ(info.deviceId, kSerial);

    zel::XLinkStream echo(connection, "echo", 4096);
    const std::vector<std::uint8_t> data(3000, 0x42);
    echo.write(data);
    EXPECT_EQ(echo.read(), data);
    connection->close();
    EXPECT_TRUE(connection->isClosed());
}

TEST_F(UsbConnection, FailedDownloadIsFailedBoot) {
    auto rom = plugUnbooted(4);
    rom->failBootTransfers(LIBUSB_ERROR_PIPE);
    DeviceInfo unbooted("1.4", kSerial, X_LINK_UNBOOTED, X_LINK_USB_VSC, X_LINK_MYRIAD_X, X_LINK_SUCCESS);
    const std::vector<std::uint8_t> firmware(4096, 1);
    EXPECT_EQ(errorOf([&] { XLinkConnection(unbooted, firmware, X_LINK_BOOTED); }), "Failed to boot device!");
}

TEST_F(UsbConnection, EachConnectFailureHasItsText) {
    FakeUsbDeviceSpec noEndpoint;
    noEndpoint.ports = {5};
    noEndpoint.serial = "NOEP";
    noEndpoint.interfaces[0].endpoints = {{0x81, LIBUSB_TRANSFER_TYPE_BULK, 512}};
    struct Case {
        FakeUsbDeviceSpec spec;
        int openResult;
        std::string expected;
    };
    const auto quiet = [](int openResult) { return std::make_shared<FakePipeDevice>([] { return FakePipeDevice::Pipes{}; }, openResult); };
    FakeUsbDeviceSpec plain;
    plain.ports = {5};
    plain.serial = "PLAIN";
    const Case cases[] = {
        {plain, LIBUSB_ERROR_ACCESS,
         "Insufficient permissions to communicate with X_LINK_BOOTED device with name \"1.5\". Make sure udev rules are set. Error: "
         "X_LINK_INSUFFICIENT_PERMISSIONS"},
        {plain, LIBUSB_ERROR_BUSY, "Cannot connect to device with name \"1.5\", it is used by another process. Error: X_LINK_DEVICE_ALREADY_IN_USE"},
        {noEndpoint, 0, "Failed to connect to device with name \"1.5\". Error: X_LINK_ERROR"},
    };
    for(const Case& c : cases) {
        const int id = bus_->plug(c.spec, quiet(c.openResult));
        DeviceInfo booted("1.5", "", X_LINK_BOOTED, X_LINK_USB_VSC, X_LINK_MYRIAD_X, X_LINK_SUCCESS);
        EXPECT_EQ(errorOf([&] { XLinkConnection(booted, X_LINK_BOOTED); }), c.expected);
        bus_->unplug(id);
    }
}
