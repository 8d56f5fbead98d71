// The bootloader client against the emulator in its flash-bootloader mode: the set-up's branches,
// the version gate, flashing and reading back, the configuration, and the device's failures.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "rpc/PythonOracle.hpp"
#include "support/Emulator.hpp"
#include "support/PeakMemory.hpp"
#include "zelvio/device/DeviceBaseConfig.hpp"
#include "zelvio/device/Device.hpp"
#include "zelvio/device/DeviceBootloader.hpp"
#include "zelvio/device/SectionBootRecord.h"
#include "zelvio/device/XLinkConnection.hpp"
#include "zelvio/device/XLinkStream.hpp"
#include "zelvio/utility/Resources.hpp"
#include "zelvio/xlink/XLink.h"

namespace {

using namespace zel::bootloader;
using zel::DeviceBootloader;
using json = nlohmann::json;

std::unique_ptr<zel::test::Emulator> startBootloader(const json& settings) {
    zel::test::EmulatorOptions options;
    options.bootloader = true;
    options.description = {{"bootloader", settings}};
    return std::make_unique<zel::test::Emulator>(options);
}

zel::DeviceInfo bootloaderInfo(const zel::test::Emulator& emu) {
    return zel::DeviceInfo(emu.name(), emu.deviceId(), X_LINK_BOOTLOADER, X_LINK_TCP_IP, X_LINK_MYRIAD_X, X_LINK_SUCCESS);
}

std::vector<std::string> requests(zel::test::Emulator& emu) {
    return emu.control().status().at("requests").get<std::vector<std::string>>();
}

// The first word of each request, as the device received them.
std::vector<int> commands(zel::test::Emulator& emu) {
    std::vector<int> out;
    for(const auto& r : requests(emu)) out.push_back(static_cast<int>(zel::test::fromHex(r.substr(0, 8))[0]));
    return out;
}

std::vector<std::uint8_t> pattern(std::size_t size, unsigned seed) {
    std::vector<std::uint8_t> out(size);
    for(std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>((i * 131 + seed) ^ (i >> 9));
    return out;
}

class BootloaderTest : public ::testing::Test {
   protected:
    void SetUp() override {
        setenv("ZELVIO_BOOTLOADER_TIMEOUT", zel::test::scaledMs(20000).c_str(), 1);
    }
};

TEST_F(BootloaderTest, SetUpTakesEveryBranchOfVersionTypeAndRequest) {
    const struct {
        const char* why;
        std::string version;
        std::string type;
        std::optional<Type> requested;
        bool allowFlashing;
        Type expectedType;
        bool embedded;
        std::string expectedVersion;
        std::vector<int> expectedCommands;
    } cases[] = {
        {"too old for a type request: USB assumed, kept", "0.0.11", "NETWORK", std::nullopt, false, Type::USB, false, "0.0.11", {3}},
        {"no commit before 0.0.18", "0.0.17", "NETWORK", std::nullopt, false, Type::NETWORK, false, "0.0.17", {3, 8}},
        {"kept with its commit", "0.0.20", "NETWORK", std::nullopt, false, Type::NETWORK, false, "0.0.20+cafe", {3, 12, 8}},
        {"flashing allowed: the library's image of the same type is booted", "0.0.20", "NETWORK", std::nullopt, true, Type::NETWORK, true,
         "0.0.29+cafe", {3, 12, 8, 4, 3, 12}},
        {"another type requested: booted without flashing allowed", "0.0.22", "NETWORK", Type::USB, false, Type::USB, true, "0.0.29+cafe",
         {3, 12, 8, 4, 3, 12}},
        {"the same type requested, flashing not allowed: kept", "0.0.22", "USB", Type::USB, false, Type::USB, false, "0.0.22+cafe", {3, 12, 8}},
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(c.why);
        auto emu = startBootloader({{"version", c.version}, {"type", c.type}, {"commit", "cafe"}});
        std::unique_ptr<DeviceBootloader> bl;
        if(c.requested) {
            bl = std::make_unique<DeviceBootloader>(bootloaderInfo(*emu), *c.requested, c.allowFlashing);
        } else {
            bl = std::make_unique<DeviceBootloader>(bootloaderInfo(*emu), c.allowFlashing);
        }
        EXPECT_EQ(bl->getType(), c.expectedType);
        EXPECT_EQ(bl->isEmbeddedVersion(), c.embedded);
        EXPECT_EQ(bl->getVersion().toString(), c.expectedVersion);
        EXPECT_EQ(bl->getDeviceInfo().state, X_LINK_BOOTLOADER);
        EXPECT_EQ(commands(*emu), c.expectedCommands);
        bl->close();
        EXPECT_TRUE(bl->isClosed());
        bl->close();
    }
}

TEST_F(BootloaderTest, RequestedAutoIsComparedAsAValueAndRefusedByTheImageStore) {
    auto emu = startBootloader({{"version", "0.0.20"}, {"type", "USB"}});
    try {
        DeviceBootloader bl(bootloaderInfo(*emu), Type::AUTO, false);
        FAIL() << "AUTO has no embedded image";
    } catch(const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "DeviceBootloader::Type::AUTO not allowed, when getting bootloader firmware.");
    }
}

TEST_F(BootloaderTest, VersionGateRefusesBeforeWritingAndQueriesAnswer) {
    auto emu = startBootloader({{"version", "0.0.11"}, {"type", "USB"}});
    DeviceBootloader bl(bootloaderInfo(*emu));
    const auto before = requests(*emu).size();
    try {
        bl.getMemoryInfo(Memory::FLASH);
        FAIL() << "the bootloader is too old";
    } catch(const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Bootloader version 0.0.19 required to send request 'GetMemoryDetails'. Current version 0.0.11");
    }
    EXPECT_THROW(bl.flashCustom(Memory::FLASH, 0, std::vector<std::uint8_t>{1}), std::runtime_error);
    EXPECT_FALSE(bl.isUserBootloader()) << "below 0.0.21 without a request";
    EXPECT_EQ(requests(*emu).size(), before) << "nothing was sent";
    EXPECT_FALSE(bl.isUserBootloaderSupported());
}

TEST_F(BootloaderTest, FlashThenReadBackInEveryForm) {
    auto emu = startBootloader({{"version", "0.0.29"}, {"type", "USB"}});
    DeviceBootloader bl(bootloaderInfo(*emu));
    // One byte over a packet: announced as 2 packets.
    const auto data = pattern(5242881, 7);
    std::vector<float> progress;
    const auto [ok, message] = bl.flashCustom(Memory::FLASH, 0x123456, data, [&](float p) { progress.push_back(p); });
    EXPECT_TRUE(ok) << message;
    ASSERT_FALSE(progress.empty());
    EXPECT_FLOAT_EQ(progress.back(), 1.0f);
    EXPECT_EQ(requests(*emu).back(), "06000000000000005634120001005000" "02000000");

    std::vector<float> readProgress;
    const auto [readOk, readMessage, back] = bl.readCustom(Memory::FLASH, 0x123456, data.size(), [&](float p) { readProgress.push_back(p); });
    EXPECT_TRUE(readOk) << readMessage;
    EXPECT_EQ(back.size(), data.size());
    EXPECT_TRUE(back == data);
    ASSERT_EQ(readProgress.size(), 2u);
    EXPECT_FLOAT_EQ(readProgress.back(), 1.0f);

    std::vector<std::uint8_t> ten(10, 0xEE);
    EXPECT_TRUE(std::get<0>(bl.readCustom(Memory::FLASH, 0x123456, 4, ten)));
    EXPECT_EQ(std::vector<std::uint8_t>(ten.begin(), ten.begin() + 4), std::vector<std::uint8_t>(data.begin(), data.begin() + 4));
    EXPECT_EQ(std::vector<std::uint8_t>(ten.begin() + 4, ten.end()), std::vector<std::uint8_t>(6, 0xEE));

    const auto dir = std::filesystem::path(emu->directory());
    const auto file = (dir / "read.bin").string();
    EXPECT_TRUE(std::get<0>(bl.readCustom(Memory::FLASH, 0x123456, 1000, file)));
    std::ifstream in(file, std::ios::binary);
    const std::vector<std::uint8_t> fromFile((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(fromFile, std::vector<std::uint8_t>(data.begin(), data.begin() + 1000));

    // A file that cannot be created: the packets are drained and the failure is reported.
    const auto [noFile, noFileMessage] = bl.readCustom(Memory::FLASH, 0x123456, 1000, (dir / "missing" / "x.bin").string());
    EXPECT_FALSE(noFile);
    EXPECT_EQ(noFileMessage.rfind("Could not open file ", 0), 0u) << noFileMessage;
    EXPECT_TRUE(std::get<0>(bl.readCustom(Memory::FLASH, 0x123456, 4))) << "the next exchange starts clean";

    // Flashing from a file ignores the buffer; a file that cannot be opened throws.
    std::ofstream(dir / "flash.bin", std::ios::binary).write("\x01\x02\x03", 3);
    EXPECT_TRUE(std::get<0>(bl.flashCustom(Memory::FLASH, 0x200000, (dir / "flash.bin").string())));
    EXPECT_EQ(std::get<2>(bl.readCustom(Memory::FLASH, 0x200000, 3)), (std::vector<std::uint8_t>{1, 2, 3}));
    EXPECT_THROW(bl.flashCustom(Memory::FLASH, 0, (dir / "none.bin").string()), std::runtime_error);
    EXPECT_THROW(bl.flashCustom(Memory::FLASH, 0, nullptr, 4), std::invalid_argument);
    EXPECT_THROW(bl.flashCustom(Memory::FLASH, 0, std::vector<std::uint8_t>{}), std::invalid_argument);
    EXPECT_THROW(bl.readCustom(Memory::FLASH, 0x100000000ull, 4), std::invalid_argument);

    // Clearing writes 512 bytes of 0xFF at the application of the USB layout.
    EXPECT_TRUE(std::get<0>(bl.flashCustom(Memory::FLASH, 0x100000, pattern(600, 1))));
    EXPECT_TRUE(std::get<0>(bl.flashClear(Memory::FLASH)));
    EXPECT_EQ(requests(*emu).back(), "0600000000000000000010000002000001000000");
    const auto cleared = std::get<2>(bl.readCustom(Memory::FLASH, 0x100000, 600));
    EXPECT_EQ(std::vector<std::uint8_t>(cleared.begin(), cleared.begin() + 512), std::vector<std::uint8_t>(512, 0xFF));
    EXPECT_NE(cleared[512], 0xFF);
}

// A bulk transfer's size is the host's word: the bootloader takes memory as the packets arrive,
// never at the announced size, and refuses a size past its bound at once. A host that announces
// 4 GiB, or 250 MiB and then sends 1 MiB, leaves the device's memory (resident at its peak, and the
// address space it holds while it waits for the rest) where it was, and the device serves the next
// host.
TEST_F(BootloaderTest, AnnouncedBulkSizesTakeNoMemoryBeforeTheirDataArrive) {
    auto emu = startBootloader({{"version", "0.0.29"}, {"type", "USB"}, {"watchdogMs", 0}});
    const auto process = zel::test::processNaming(emu->directory() + "/control.sock");
    ASSERT_FALSE(process.empty()) << "the emulator process is not found";
    struct Case {
        const char* why;
        std::uint32_t announced;
        std::uint32_t packets;
    };
    const std::vector<Case> cases{
        {"4 GiB less a byte: past the bound, refused", 0xFFFFFFFFu, 1000},
        {"250 MiB in 50 packets, of which one arrives", 250u << 20, 50},
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(c.why);
        ASSERT_TRUE(emu->waitListening());
        const std::uint64_t addressSpaceBefore = zel::test::statusKiB("VmSize", process);
        const auto growth = zel::test::peakResidentGrowth(
            [&] {
                auto connection = std::make_shared<zel::XLinkConnection>(bootloaderInfo(*emu), X_LINK_BOOTLOADER);
                zel::XLinkStream stream(connection, kBootloaderStreamName, kBootloaderStreamMaxWrite);
                request::UpdateFlash announce;
                announce.totalSize = c.announced;
                announce.numPackets = c.packets;
                stream.write(&announce, sizeof(announce));
                try {
                    stream.write(std::vector<std::uint8_t>(1u << 20, 0xA5));
                    // A write returns once the device took it: it now waits for the other packets.
                    const std::uint64_t now = zel::test::statusKiB("VmSize", process);
                    EXPECT_LT(now - std::min(addressSpaceBefore, now), 128u * 1024) << "the device holds more address space while it waits";
                } catch(const std::exception&) {
                    // The device ended the exchange (and the link) at the refusal.
                }
                connection->close();
            },
            process);
        EXPECT_LT(growth, 64u << 20) << "the emulator's peak resident memory grew by " << (growth >> 20) << " MiB";
    }
    EXPECT_TRUE(emu->waitListening()) << emu->log();
    DeviceBootloader bl(bootloaderInfo(*emu));
    EXPECT_EQ(bl.getVersion(), zel::Version(0, 0, 29)) << "the next host is served";
}

TEST_F(BootloaderTest, ConfigurationRoundTripsThroughTheDevice) {
    auto emu = startBootloader({{"version", "0.0.29"}, {"type", "NETWORK"}});
    DeviceBootloader bl(bootloaderInfo(*emu));
    try {
        bl.readConfigData();
        FAIL() << "no configuration is stored yet";
    } catch(const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "No configuration stored");
    }
    auto config = DeviceBootloader::Config::fromJson({{"vendorKey", "kept"}});
    config.setStaticIPv4("192.168.1.2", "255.255.255.0", "192.168.1.1");
    config.setMacAddress("02:00:00:aa:bb:cc");
    const auto [ok, message] = bl.flashConfig(config, Memory::FLASH, Type::NETWORK);
    EXPECT_TRUE(ok) << message;
    EXPECT_EQ(requests(*emu).back().substr(0, 32), "0900000000000000" "00c07f0000000000");

    const auto read = bl.readConfig(Memory::FLASH, Type::NETWORK);
    EXPECT_EQ(requests(*emu).back(), "0a00000000000000" "00c07f0000000000" "0040000000000000");
    EXPECT_EQ(read.getIPv4(), "192.168.1.2");
    EXPECT_TRUE(read.isStaticIPV4());
    EXPECT_EQ(read.getMacAddress(), "02:00:00:AA:BB:CC");
    EXPECT_EQ(read.toJson().at("vendorKey"), "kept");
    EXPECT_EQ(bl.readConfigData(Memory::AUTO, Type::AUTO), config.toJson()) << "AUTO leaves the place to the bootloader: its own layout";

    const auto [cleared, clearMessage] = bl.flashConfigClear(Memory::FLASH, Type::AUTO);
    EXPECT_TRUE(cleared) << clearMessage;
    EXPECT_EQ(requests(*emu).back(), "0900000000000000" "ffffffffffffffff" "0100000000000000" "0000000000000000");
    EXPECT_THROW(bl.readConfigData(), std::runtime_error);
    EXPECT_THROW(bl.flashConfigData(json::array({1})), json::type_error);
}

// A boot from memory with a stand-in bootloader image whose version does not read is no boot of a
// bootloader: the version would be the device's own from then on, and the device would fail every
// host after it. The image goes to the firmware (which refuses it) and the device comes back in
// its bootloader as it was.
TEST_F(BootloaderTest, ABootloaderImageWhoseVersionDoesNotReadLeavesTheDeviceAsItWas) {
    auto emu = startBootloader({{"version", "0.0.29"}, {"type", "USB"}, {"commit", "cafe"}});
    const std::string image = "MA2x\nZELVIO STAND-IN BOOTLOADER\ntype: usb\nversion: not.a.version\n\n";
    {
        DeviceBootloader bl(bootloaderInfo(*emu));
        bl.bootMemory(std::vector<std::uint8_t>(image.begin(), image.end()));
    }
    ASSERT_TRUE(emu->waitListening()) << emu->log();
    DeviceBootloader again(bootloaderInfo(*emu));
    EXPECT_EQ(again.getVersion().toString(), "0.0.29+cafe");
    EXPECT_EQ(emu->control().status().at("version"), "0.0.29");
}

// A read of half a gigabyte of eMMC is sent a packet at a time: the device never holds the whole
// read (its peak resident memory, from /proc, hardly grows), and the bytes arrive as stored.
TEST_F(BootloaderTest, ALargeMemoryReadIsSentWithoutHoldingItWhole) {
    auto emu = startBootloader({{"version", "0.0.29"}, {"type", "NETWORK"}});
    const auto process = zel::test::processNaming(emu->directory() + "/control.sock");
    ASSERT_FALSE(process.empty()) << "the emulator process is not found";
    DeviceBootloader bl(bootloaderInfo(*emu));
    const auto written = pattern(3000, 5);
    constexpr std::size_t kMarkAt = (300u << 20) - 1000;  // across a packet's edge
    ASSERT_TRUE(std::get<0>(bl.flashCustom(Memory::EMMC, kMarkAt, written)));
    const auto growth = zel::test::peakResidentGrowth(
        [&] {
            const auto [ok, message] = bl.readCustom(Memory::EMMC, 0, 512u << 20, "/dev/null");
            EXPECT_TRUE(ok) << message;
        },
        process);
    EXPECT_LT(growth, 64u << 20) << "the emulator's peak resident memory grew by " << (growth >> 20) << " MiB";
    const auto [markOk, markMessage, mark] = bl.readCustom(Memory::EMMC, kMarkAt, written.size());
    EXPECT_TRUE(markOk) << markMessage;
    EXPECT_EQ(mark, written);
}

// A configuration clear at an offset past the end of the memory clears nothing, and says so: it
// was answered as done.
TEST_F(BootloaderTest, AClearPastTheEndOfTheMemoryIsRefused) {
    auto emu = startBootloader({{"version", "0.0.29"}, {"type", "USB"}, {"watchdogMs", 0}});
    auto connection = std::make_shared<zel::XLinkConnection>(bootloaderInfo(*emu), X_LINK_BOOTLOADER);
    zel::XLinkStream stream(connection, kBootloaderStreamName, kBootloaderStreamMaxWrite);
    request::SetBootloaderConfig clear;
    clear.memory = Memory::FLASH;
    clear.offset = std::int64_t(1) << 40;
    clear.clearConfig = 1;
    stream.write(&clear, sizeof(clear));
    const auto reply = stream.read(zel::test::scaled(std::chrono::seconds(10)));
    ASSERT_EQ(reply.size(), sizeof(response::FlashComplete));
    response::FlashComplete complete;
    std::memcpy(&complete, reply.data(), sizeof(complete));
    EXPECT_EQ(complete.success, 0);
    EXPECT_STREQ(complete.errorMsg, "Clear beyond the end of the memory");
    connection->close();
}

TEST_F(BootloaderTest, UserBootloaderIsRecordedInTheConfigurationOnlyAfterATrustedRead) {
    auto emu = startBootloader({{"version", "0.0.21"}, {"type", "NETWORK"}});
    DeviceBootloader bl(bootloaderInfo(*emu));
    EXPECT_TRUE(bl.isUserBootloaderSupported());
    const auto dir = std::filesystem::path(emu->directory());
    const auto image = pattern(0x3FC000, 3);
    std::ofstream(dir / "user.bin", std::ios::binary).write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
    auto tooLarge = image;
    tooLarge.push_back(0);
    std::ofstream(dir / "large.bin", std::ios::binary).write(reinterpret_cast<const char*>(tooLarge.data()), static_cast<std::streamsize>(tooLarge.size()));
    const auto before = requests(*emu).size();
    EXPECT_THROW(bl.flashUserBootloader(nullptr, dir / "large.bin"), std::runtime_error);
    EXPECT_EQ(requests(*emu).size(), before) << "refused before anything is sent";

    // No configuration stored: the written one holds exactly the two keys.
    const auto [ok, message] = bl.flashUserBootloader(nullptr, dir / "user.bin");
    EXPECT_TRUE(ok) << message;
    const auto written = bl.readConfigData();
    EXPECT_EQ(written, json({{"userBlSize", 0x3FC000}, {"userBlChecksum", sbr_compute_checksum(image.data(), static_cast<std::uint32_t>(image.size()))}}));

    // A stored configuration whose read breaks off is never replaced.
    DeviceBootloader::Config settings;
    settings.setStaticIPv4("10.0.0.2", "255.0.0.0", "10.0.0.1");
    ASSERT_TRUE(std::get<0>(bl.flashConfig(settings)));
    emu->control().command({{"cmd", "fault"}, {"faults", {{"short", {4}}}}});
    EXPECT_THROW(bl.flashUserBootloader(nullptr, dir / "user.bin"), std::runtime_error);
    emu->control().command({{"cmd", "fault"}, {"faults", {{"short", nullptr}}}});
    EXPECT_EQ(bl.readConfig().getIPv4(), "10.0.0.2");
    EXPECT_EQ(bl.readConfig().userBlSize, 0u) << "the failed read left the configuration as it was";
}

TEST_F(BootloaderTest, DeviceFailuresEndTheExchangeWithTheirResult) {
    auto emu = startBootloader({{"version", "0.0.29"}, {"type", "USB"}, {"application", {{"firmwareVersion", "9.9.9"}}}});
    DeviceBootloader bl(bootloaderInfo(*emu));
    auto fault = [&](const json& faults) { emu->control().command({{"cmd", "fault"}, {"faults", faults}}); };

    fault({{"statusUpdateBytes", 5}});
    EXPECT_EQ(bl.flashCustom(Memory::FLASH, 0, pattern(100, 1)), std::make_tuple(false, std::string("Unknown response from bootloader while flashing")));
    fault({{"statusUpdateBytes", nullptr}, {"refuse", {{"6", "worn out"}, {"14", "busy"}, {"15", "no app table"}}}});
    EXPECT_EQ(bl.flashCustom(Memory::FLASH, 0, pattern(100, 1)), std::make_tuple(false, std::string("worn out")));
    std::vector<std::uint8_t> buffer(8, 0x11);
    EXPECT_EQ(bl.readCustom(Memory::FLASH, 0, 8, buffer), std::make_tuple(false, std::string("busy")));
    EXPECT_EQ(buffer, std::vector<std::uint8_t>(8, 0x11));
    try {
        bl.readApplicationInfo(Memory::FLASH);
        FAIL() << "refused";
    } catch(const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "no app table");
    }
    fault({{"refuse", nullptr}});
    const auto app = bl.readApplicationInfo(Memory::FLASH);
    EXPECT_EQ(app.firmwareVersion, "9.9.9");
    EXPECT_TRUE(app.applicationName.empty());

    // More bytes than asked: reported, and nothing written past the buffer (the sanitizer watches).
    fault({{"readFlashExtra", 3}});
    auto exact = std::make_unique<std::uint8_t[]>(8);
    const auto [over, overMessage] = bl.readCustom(Memory::FLASH, 0, 8, exact.get());
    EXPECT_FALSE(over);
    EXPECT_EQ(overMessage, "Bootloader sent more than the 8 bytes asked for");
    fault({{"readFlashExtra", nullptr}, {"short", {9}}});
    try {
        bl.readApplicationInfo(Memory::FLASH);
        FAIL() << "short answer";
    } catch(const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Couldn't parse ApplicationVersion response");
    }
    fault({{"short", nullptr}, {"foreign", {0}}});
    EXPECT_EQ(bl.flashGpioModeBootHeader(Memory::FLASH, 5), std::make_tuple(false, std::string()));
    fault({{"foreign", nullptr}, {"long", {0}}});
    EXPECT_EQ(bl.flashBootHeader(Memory::EMMC, 1, 2, 3, 4), std::make_tuple(true, std::string()));
    const auto headers = emu->control().status().at("bootHeaders");
    EXPECT_EQ(headers.back(), json({{"kind", 2}, {"setting1", 1}, {"setting2", 2}, {"setting3", 3}, {"setting4", 4}, {"gpioMode", 7}}));

    fault({{"long", nullptr}, {"brokenConfig", true}});
    ASSERT_TRUE(std::get<0>(bl.flashConfigData({{"a", 1}, {"b", "some text"}})));
    EXPECT_THROW(bl.readConfigData(), json::parse_error);
}

TEST_F(BootloaderTest, SilentBootloaderWithALiveWatchdogDoesNotHangTheCaller) {
    setenv("ZELVIO_BOOTLOADER_TIMEOUT", zel::test::scaledMs(1500).c_str(), 1);
    auto emu = startBootloader({{"version", "0.0.29"}, {"type", "USB"}});
    DeviceBootloader bl(bootloaderInfo(*emu));
    emu->control().command({{"cmd", "fault"}, {"faults", {{"silent", true}}}});
    EXPECT_THROW(bl.flashCustom(Memory::FLASH, 0, pattern(10, 1)), zel::XLinkReadError);
    EXPECT_THROW(bl.readConfigData(), std::exception) << "the link was dropped after the time-out";
}

TEST_F(BootloaderTest, BootMemoryLeavesForTheFirmware) {
    auto emu = startBootloader({{"version", "0.0.29"}, {"type", "USB"}});
    {
        DeviceBootloader bl(bootloaderInfo(*emu));
        zel::DeviceBaseConfig config;
        bl.bootMemory(zel::Resources::getInstance().getDeviceFirmware(config));
    }
    ASSERT_TRUE(emu->waitListening());
    const auto status = emu->control().status();
    EXPECT_TRUE(status.at("booted").get<bool>());
    zel::XLinkConnection connection(emu->deviceInfo(), X_LINK_BOOTED);
    EXPECT_EQ(connection.getDeviceInfo().state, X_LINK_BOOTED);
}

}  // namespace

namespace {

TEST_F(BootloaderTest, DeviceInTheFlashBootloaderIsBootedThroughItAndCloses) {
    auto emu = startBootloader({{"version", "0.0.25"}, {"type", "NETWORK"}, {"commit", "f00d"}});
    {
        zel::Device device(bootloaderInfo(*emu));
        EXPECT_EQ(device.getMxId(), emu->deviceId());
        ASSERT_TRUE(device.getBootloaderVersion());
        EXPECT_EQ(device.getBootloaderVersion()->toString(), "0.0.25+f00d");
        EXPECT_TRUE(emu->control().status().at("booted").get<bool>());
        device.close();
        EXPECT_TRUE(device.isClosed());
    }
}

}  // namespace

namespace {

double steadyMs() {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The watchdog's timing, one slow test (about 20 s): keep-alives every 750 ms, and the host closes
// the link itself once no keep-alive has gone out for 6 s. The device stops reading keep-alives
// after four, while the link and the bootloader stream stay up (its own watchdog judging is off):
// the host's 64-byte watchdog stream then takes 16 more 4-byte words, one per period, before its
// next write waits, so its last keep-alive went out 16 periods after the device's last read. The
// emulator stamps each keep-alive with the steady clock this process shares. Only bounds a loaded
// machine cannot break are tight: keep-alives never come faster than their period and the link is
// never closed before 6 s have passed since the last one; the upper bounds are generous.
TEST_F(BootloaderTest, WatchdogKeepsItsPeriodAndClosesTheLinkSixSecondsAfterTheLastKeepAlive) {
    constexpr int read = 4;
    constexpr double period = 750.0;
    constexpr double inFlight = 16.0;  // 64-byte stream, 4-byte words
    auto emu = startBootloader({{"version", "0.0.29"}, {"type", "USB"}, {"watchdogMs", 0}, {"faults", {{"watchdogStallAfter", read}}}});
    DeviceBootloader bl(bootloaderInfo(*emu));
    EXPECT_EQ(bl.getVersion().toStringSemver(), "0.0.29");
    ASSERT_TRUE(zel::test::waitUntil([&] { return bl.isClosed(); }, zel::test::scaled(std::chrono::seconds(60)), std::chrono::milliseconds(10)))
        << "a watchdog whose keep-alives stop going out closes the link";
    const double closedSeen = steadyMs();
    const auto status = emu->control().status();
    const auto times = status.at("keepAliveTimes").get<std::vector<double>>();
    ASSERT_EQ(times.size(), static_cast<std::size_t>(read));
    ASSERT_FALSE(status.at("watchdogStalledAt").is_null());
    // Each write is followed by a 750 ms pause, so the span of the arrivals is at least three
    // periods, less whatever delayed the first arrival alone.
    const double meanPeriod = (times.back() - times.front()) / (read - 1);
    EXPECT_GE(meanPeriod, period - 50.0);
    EXPECT_LE(meanPeriod, period + static_cast<double>(zel::test::scaled(std::chrono::milliseconds(300)).count()));
    // The host's last keep-alive went out at least 16 periods after the device's last read (less a
    // little: the host notes its keep-alive when the write comes back, the device stamps its read
    // a moment later), and the monitor, which looks every 1.5 s, must wait 6 s after that.
    const double quiet = closedSeen - times.back();
    EXPECT_GE(quiet, inFlight * period + 6000.0 - 100.0) << "closed before 6 s without a keep-alive";
    EXPECT_LE(quiet, inFlight * period + 6000.0 + 1500.0 + static_cast<double>(zel::test::scaled(std::chrono::milliseconds(2000)).count()));
    EXPECT_THROW(bl.readConfigData(), std::exception) << "the link is gone";
    bl.close();
}

}  // namespace

namespace {

// The reset request that reaches the flash-booted application's discovery responder.
std::atomic<bool> applicationResetAsked{false};

void onApplicationReset() {
    applicationResetAsked = true;
}

// A flash-booted application on the network, until a host asks it to reset: a discovery responder
// in this process answers as a sharable booted device. On the reset it stops answering and its
// flash bootloader comes up, played by the emulator in its bootloader mode under the same serial.
// The emulator is started, and stopped, by the thread that waits for the reset: an emulator ends
// with the thread that started it.
class FlashBootedApplication {
   public:
    FlashBootedApplication(std::string serial, json bootloaderSettings) : serial_(std::move(serial)), settings_(std::move(bootloaderSettings)) {
        if(!zel::test::isolateNetwork()) throw std::runtime_error("no private network namespace");
        applicationResetAsked = false;
        XLinkDiscoveryServiceSetCallbackReset(onApplicationReset);
        if(XLinkDiscoveryServiceStart(serial_.c_str(), X_LINK_BOOTED_NON_EXCLUSIVE, X_LINK_MYRIAD_X) != X_LINK_SUCCESS)
            throw std::runtime_error("the application's discovery responder did not start");
        thread_ = std::thread([this] { run(); });
    }
    ~FlashBootedApplication() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }

    /// The bootloader the reset brought up, once it listens; null when no reset came or it failed.
    zel::test::Emulator* bootloader() {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return settled_; });
        return bootloader_.get();
    }
    std::string error() {
        std::lock_guard<std::mutex> lock(mutex_);
        return error_;
    }

   private:
    void run() {
        zel::test::waitUntil([&] { return applicationResetAsked || finished(); }, zel::test::scaled(std::chrono::seconds(30)));
        XLinkDiscoveryServiceStop();
        std::unique_ptr<zel::test::Emulator> emu;
        std::string error;
        if(applicationResetAsked) {
            try {
                zel::test::EmulatorOptions options;
                options.bootloader = true;
                options.description = {{"deviceId", serial_}, {"bootloader", settings_}};
                emu = std::make_unique<zel::test::Emulator>(options);
            } catch(const std::exception& e) {
                error = e.what();
            }
        }
        std::unique_lock<std::mutex> lock(mutex_);
        bootloader_ = std::move(emu);
        error_ = error;
        settled_ = true;
        changed_.notify_all();
        changed_.wait(lock, [&] { return done_; });
        bootloader_.reset();
    }
    bool finished() {
        std::lock_guard<std::mutex> lock(mutex_);
        return done_;
    }

    const std::string serial_;
    const json settings_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool done_ = false;
    bool settled_ = false;
    std::unique_ptr<zel::test::Emulator> bootloader_;
    std::string error_;
    std::thread thread_;
};

// The set-up's branch for a flash-booted application: looked up by serial alone, the device is
// found in its booted state, sent the discovery reset request, and found again in its bootloader
// under the same address. The bootloader only exists after the reset, so reaching it at all shows
// the request went out and the wait for the bootloader took over.
TEST_F(BootloaderTest, FlashBootedApplicationIsRebootedIntoItsBootloader) {
    const std::string serial = "18443010C0FFEE4A00";
    setenv("ZELVIO_BOOTUP_TIMEOUT", zel::test::scaledMs(30000).c_str(), 1);
    FlashBootedApplication application(serial, {{"version", "0.0.25"}, {"type", "NETWORK"}, {"commit", "beef"}});

    std::unique_ptr<DeviceBootloader> bl;
    std::string setUpError;
    try {
        bl = std::make_unique<DeviceBootloader>(zel::DeviceInfo("", serial, X_LINK_ANY_STATE, X_LINK_TCP_IP, X_LINK_ANY_PLATFORM, X_LINK_SUCCESS));
    } catch(const std::exception& e) {
        setUpError = e.what();
    }
    ASSERT_TRUE(bl) << setUpError << (applicationResetAsked ? "; the reset was asked" : "; no reset was asked") << "; " << application.error();
    zel::test::Emulator* emu = application.bootloader();
    ASSERT_NE(emu, nullptr) << "the host connected without taking the application into its bootloader";
    EXPECT_TRUE(applicationResetAsked);
    EXPECT_EQ(bl->getDeviceInfo().state, X_LINK_BOOTLOADER);
    EXPECT_EQ(bl->getDeviceInfo().deviceId, serial);
    EXPECT_EQ(bl->getDeviceInfo().name, "127.0.0.1");
    EXPECT_EQ(bl->getVersion().toString(), "0.0.25+beef");
    EXPECT_EQ(bl->getType(), Type::NETWORK);
    EXPECT_FALSE(bl->isEmbeddedVersion());
    EXPECT_EQ(commands(*emu), (std::vector<int>{3, 12, 8})) << "the set-up ran on the bootloader the reset brought up";
    bl->close();
    EXPECT_TRUE(bl->isClosed());
}

// The device core on a flash-booted application: through the same reset into the bootloader, which
// then boots the firmware from memory; the device opens on the booted firmware and closes.
TEST_F(BootloaderTest, DeviceOnAFlashBootedApplicationBootsThroughItsBootloader) {
    const std::string serial = "18443010C0FFEE4B00";
    setenv("ZELVIO_BOOTUP_TIMEOUT", zel::test::scaledMs(30000).c_str(), 1);
    FlashBootedApplication application(serial, {{"version", "0.0.26"}, {"type", "NETWORK"}, {"commit", "d00d"}});
    // The responder binds its port on its own thread: search until it answers.
    zel::DeviceInfo info;
    ASSERT_TRUE(zel::test::waitUntil([&] {
        for(const auto& d : zel::XLinkConnection::getAllConnectedDevices(X_LINK_ANY_STATE, true, 200)) {
            if(d.deviceId == serial) info = d;
        }
        return !info.deviceId.empty();
    })) << "the application answers discovery";
    EXPECT_EQ(info.state, X_LINK_BOOTED_NON_EXCLUSIVE);

    zel::Device device(info);
    zel::test::Emulator* emu = application.bootloader();
    ASSERT_NE(emu, nullptr);
    EXPECT_EQ(device.getMxId(), serial);
    ASSERT_TRUE(device.getBootloaderVersion());
    EXPECT_EQ(device.getBootloaderVersion()->toString(), "0.0.26+d00d");
    EXPECT_TRUE(emu->control().status().at("booted").get<bool>()) << "the bootloader booted the firmware it was sent";
    device.close();
    EXPECT_TRUE(device.isClosed());
}

}  // namespace
