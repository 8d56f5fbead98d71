// Crash dumps that close collects: a dump the running device holds is fetched before the link goes and
// stored; a store that fails makes close throw but never a destructor; and a device whose firmware
// stopped is waited for until it shows up again unbooted (here on the fake USB bus), booted once more
// only to hand its dump over.
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>

#include <gtest/gtest.h>

#include "DeviceTestSupport.hpp"
#include "support/Oracle.hpp"
#include "xlink/UsbBus.h"
#include "xlink/testing/FakeUsbBus.hpp"
#include "zelvio/device/Device.hpp"
#include "zelvio/device/LogCollection.hpp"
#include "zelvio/utility/Platform.hpp"

namespace {

using devtest::DeviceTest;
using namespace zel::xlink::testing;

class DumpInbox {
   public:
    void put(std::shared_ptr<zel::CrashDump> dump) {
        std::lock_guard<std::mutex> lock(mtx_);
        dumps_.push_back(std::move(dump));
        cv_.notify_all();
    }
    std::vector<std::shared_ptr<zel::CrashDump>> dumps() {
        std::lock_guard<std::mutex> lock(mtx_);
        return dumps_;
    }

   private:
    std::mutex mtx_;
    std::condition_variable cv_;
    std::vector<std::shared_ptr<zel::CrashDump>> dumps_;
};

const zel::CrashDumpQEL2* onlyQel2Dump(DumpInbox& inbox) {
    const auto dumps = inbox.dumps();
    if(dumps.size() != 1) return nullptr;
    return dynamic_cast<const zel::CrashDumpQEL2*>(dumps[0].get());
}

std::vector<std::filesystem::path> filesIn(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> files;
    for(const auto& entry : std::filesystem::directory_iterator(folder)) files.push_back(entry.path());
    return files;
}

// GNU tar's view of a gzip-compressed archive: the member list when `member` is empty, else the
// member's text.
std::string tarText(const std::filesystem::path& archive, const std::string& member) {
    const std::string command = member.empty() ? "tar -tzf '" + archive.string() + "'" : "tar -xzOf '" + archive.string() + "' " + member;
    std::string out;
    if(FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[4096];
        for(std::size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
        pclose(pipe);
    }
    return out;
}

TEST_F(DeviceTest, CloseFetchesADumpTheRunningDeviceHoldsAndStoresIt) {
    const zel::test::ScratchDir scratch("zelvio-crashdump");
    const std::filesystem::path folder = scratch.path();
    setenv("ZELVIO_CRASHDUMP", folder.string().c_str(), 1);
    auto& emu = emulator();
    DumpInbox inbox;
    zel::Device device(emu.deviceInfo());
    device.registerCrashdumpCallback([&](std::shared_ptr<zel::CrashDump> dump) { inbox.put(std::move(dump)); });
    emu.control().holdCrash();
    emu.control().clearCalls();
    device.close();
    // Asked and fetched (and cleared on the device) before the link goes; "isRunning" is not asked.
    const auto names = calls();
    ASSERT_FALSE(names.empty());
    EXPECT_EQ(names.front(), "hasCrashDump");
    EXPECT_EQ(std::count(names.begin(), names.end(), "getCrashDump"), 1);
    EXPECT_EQ(std::count(names.begin(), names.end(), "isRunning"), 0);
    EXPECT_FALSE(emu.control().status().at("crashHeld").get<bool>());
    EXPECT_TRUE(device.hasCrashed());

    const auto* dump = onlyQel2Dump(inbox);
    ASSERT_NE(dump, nullptr);
    ASSERT_EQ(dump->crashReports.crashReports.size(), 1u);
    EXPECT_EQ(dump->crashReports.deviceId, emu.deviceId());

    // The stored archive, opened with tar: the same device and the same report.
    const auto files = filesIn(folder);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].filename().string(), zel::logCollection::getCrashDumpFilename(*dump));
    EXPECT_EQ(files[0].filename().string().rfind("crash_dump_", 0), 0u) << files[0];
    EXPECT_EQ(files[0].extension(), ".gz");
    EXPECT_EQ(tarText(files[0], ""), "metadata.json\nextra.json\ncrash_reports.json\n");
    const auto metadata = nlohmann::json::parse(tarText(files[0], "metadata.json"));
    EXPECT_EQ(metadata.at("platform"), "QEL2");
    EXPECT_EQ(metadata.at("crashdumpTimestamp"), dump->crashdumpTimestamp);
    const auto stored = nlohmann::json::parse(tarText(files[0], "crash_reports.json"));
    EXPECT_EQ(stored.at("deviceId"), emu.deviceId());
    EXPECT_EQ(stored.at("crashReports").at(0), nlohmann::json(dump->crashReports.crashReports[0]));
}

// The USB side of one emulated device: a boot ROM that, once booted, becomes a link to the emulator;
// when armed, the booted device falls back to a fresh boot ROM as soon as the host lets go of it, as a
// device whose firmware died re-enumerates for a new boot.
class RebootingUsbDevice {
   public:
    explicit RebootingUsbDevice(zel::test::Emulator& emu) : emu_(emu), bus_(std::make_shared<FakeUsbBus>()) {
        zel::xlink::usbSetBus(bus_);
        romSpec_.productId = 0x2485;
        romSpec_.ports = {3};
        bus_->plug(romSpec_, makeRom());
    }
    std::string serial() const {
        return serial_;
    }
    void armReboot() {
        armed_ = Armed::Reboot;
    }
    /// The booted device leaves the bus for good once the host lets go of it.
    void armUnplug() {
        armed_ = Armed::Unplug;
    }
    int boots() const {
        return boots_;
    }

   private:
    enum class Armed { No, Reboot, Unplug };

    class BootedLink final : public FakeUsbDeviceModel {
       public:
        BootedLink(RebootingUsbDevice& owner, std::shared_ptr<FakePipeDevice> link) : owner_(owner), link_(std::move(link)) {}
        void attached(FakeUsbBus& bus, int id) override {
            bus_ = &bus;
            id_ = id;
            link_->attached(bus, id);
        }
        int open() override {
            return link_->open();
        }
        void close() override {
            link_->close();
            switch(owner_.armed_.exchange(Armed::No)) {
                case Armed::Reboot:
                    bus_->replace(id_, owner_.romSpec_, owner_.makeRom());
                    break;
                case Armed::Unplug:
                    bus_->unplug(id_);
                    break;
                case Armed::No:
                    break;
            }
        }
        int bulkTransfer(uint8_t endpoint, uint8_t* data, int length, int& transferred, unsigned timeoutMs) override {
            return link_->bulkTransfer(endpoint, data, length, transferred, timeoutMs);
        }
        int controlTransfer(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index, uint8_t* data, uint16_t length) override {
            return link_->controlTransfer(requestType, request, value, index, data, length);
        }
        void shutdown() override {
            link_->shutdown();
        }

       private:
        RebootingUsbDevice& owner_;
        std::shared_ptr<FakePipeDevice> link_;
        FakeUsbBus* bus_ = nullptr;
        int id_ = 0;
    };

    std::shared_ptr<FakeBootRom> makeRom() {
        static constexpr std::array<uint8_t, 9> kSerialReply = {0x19, 0x44, 0x30, 0x11, 0x21, 0xA0, 0xC3, 0x0F, 0x0C};
        const int port = emu_.port();
        auto rom = std::make_shared<FakeBootRom>(
            kSerialReply,
            [this, port] { return std::make_shared<BootedLink>(*this, makeTcpBridgeDevice(port)); },
            [this](const std::vector<uint8_t>& image) {
                const std::string refusal = emu_.bootWith(image);
                if(refusal.empty() && !emu_.waitListening()) return std::string("emulator did not come up");
                if(refusal.empty()) ++boots_;
                return refusal;
            });
        serial_ = rom->serial();
        return rom;
    }

    zel::test::Emulator& emu_;
    std::shared_ptr<FakeUsbBus> bus_;
    FakeUsbDeviceSpec romSpec_;
    std::string serial_;
    std::atomic<Armed> armed_{Armed::No};
    std::atomic<int> boots_{0};
};

zel::test::EmulatorOptions unbootedUsbOnly() {
    zel::test::EmulatorOptions options;
    options.unbooted = true;
    options.discovery = false;  // found on the USB bus only
    return options;
}

// A device booted over the fake USB bus, with a crash-dump callback; one per process, as the link
// layer takes its USB bus once.
class UsbDeviceTest : public DeviceTest {
   protected:
    void SetUp() override {
        DeviceTest::SetUp();
        setenv("ZELVIO_BOOTUP_TIMEOUT", zel::test::scaledMs(3000).c_str(), 1);
        auto& emu = emulator(unbootedUsbOnly());
        usb = std::make_unique<RebootingUsbDevice>(emu);
        emu.control().describe({{"deviceId", usb->serial()}});
        const auto [found, unbooted] = zel::XLinkConnection::getFirstDevice(X_LINK_UNBOOTED);
        ASSERT_TRUE(found);
        device = std::make_unique<zel::Device>(unbooted);
        ASSERT_EQ(device->getDeviceInfo().protocol, X_LINK_USB_VSC);
        device->registerCrashdumpCallback([this](std::shared_ptr<zel::CrashDump> dump) { inbox.put(std::move(dump)); });
    }

    DumpInbox inbox;
    std::unique_ptr<RebootingUsbDevice> usb;
    std::unique_ptr<zel::Device> device;
};

TEST_F(UsbDeviceTest, CloseWaitsForADeviceWhoseFirmwareStoppedAndCollectsItsDumpAfterTheReboot) {
    const zel::test::ScratchDir scratch("zelvio-crashdump");
    const std::filesystem::path folder = scratch.path();
    setenv("ZELVIO_CRASHDUMP", folder.string().c_str(), 1);
    auto& emu = emulator();
    emu.control().halt();
    usb->armReboot();
    emu.control().clearCalls();
    device->close();

    // The stopped firmware is asked for a dump (none yet) and whether it runs; after the reboot the
    // device is booted again just to hand over the dump it now holds.
    const auto names = calls();
    ASSERT_GE(names.size(), 2u);
    EXPECT_EQ(names[0], "hasCrashDump");
    EXPECT_EQ(names[1], "isRunning");
    EXPECT_EQ(std::count(names.begin(), names.end(), "getCrashDump"), 1);
    EXPECT_EQ(usb->boots(), 2);
    const auto* dump = onlyQel2Dump(inbox);
    ASSERT_NE(dump, nullptr);
    EXPECT_EQ(dump->crashReports.crashReports.size(), 1u);
    EXPECT_EQ(dump->crashReports.deviceId, usb->serial());
    EXPECT_TRUE(device->hasCrashed());
    EXPECT_EQ(filesIn(folder).size(), 1u);
}

TEST_F(UsbDeviceTest, AStoreThatFailsAfterTheRebootFailsCloseButNotTheDestructor) {
    // A folder no file can be created in, even by a privileged user.
    setenv("ZELVIO_CRASHDUMP", "/proc", 1);
    auto& emu = emulator();
    emu.control().halt();
    usb->armReboot();
    EXPECT_THROW(device->close(), std::runtime_error);
    // The callback had the dump before the store failed; the teardown itself is done.
    EXPECT_NE(onlyQel2Dump(inbox), nullptr);
    EXPECT_TRUE(device->isClosed());
    EXPECT_NO_THROW(device->close());
    EXPECT_NO_THROW(device.reset());
}

TEST_F(UsbDeviceTest, ADestructorWhoseCloseFailsAfterTheRebootDoesNotThrow) {
    setenv("ZELVIO_CRASHDUMP", "/proc", 1);
    auto& emu = emulator();
    emu.control().halt();
    usb->armReboot();
    // Were the store's failure to leave the destructor, the process would end here.
    device.reset();
    EXPECT_NE(onlyQel2Dump(inbox), nullptr);
}

struct NoReturn {
    const char* name;
    bool unplug;
    std::chrono::milliseconds atLeast;  // how long close waits for the device at least
};

std::ostream& operator<<(std::ostream& out, const NoReturn& c) {
    return out << c.name;
}

class StoppedDeviceTest : public UsbDeviceTest, public ::testing::WithParamInterface<NoReturn> {};

TEST_P(StoppedDeviceTest, CloseBootsNothingWhenTheDeviceStaysBootedOrNeverComesBack) {
    auto& emu = emulator();
    emu.control().halt();
    if(GetParam().unplug) usb->armUnplug();
    const auto start = std::chrono::steady_clock::now();
    device->close();
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(inbox.dumps().empty());
    EXPECT_EQ(usb->boots(), 1);
    EXPECT_GE(waited, GetParam().atLeast);
}

INSTANTIATE_TEST_SUITE_P(
    Cases,
    StoppedDeviceTest,
    ::testing::Values(
        // Seen again, but booted: nothing to boot, no dump to fetch, no further waiting.
        NoReturn{"StaysBooted", false, std::chrono::milliseconds(0)},
        // Never seen again: looked for until the collection time-out (at least 3000 ms in these tests).
        NoReturn{"NeverComesBack", true, std::chrono::milliseconds(3000)}),
    [](const ::testing::TestParamInfo<NoReturn>& info) { return std::string(info.param.name); });

}  // namespace
