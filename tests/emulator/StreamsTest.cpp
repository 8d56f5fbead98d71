// The emulated device's boot, discovery, pipeline start sequence, service streams, crash and
// fault injection, seen from the host side of the link layer.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <thread>

#include "HostLink.hpp"
#include "support/Emulator.hpp"
#include "support/PeakMemory.hpp"
#include "zelvio/common/Timestamp.hpp"
#include "zelvio/device/DeviceBaseConfig.hpp"
#include "zelvio/utility/Initialization.hpp"
#include "zelvio/utility/Resources.hpp"
#include "zelvio/utility/Serialization.hpp"
#include "zelvio/xlink/XLink.h"

using json = nlohmann::json;
using emutest::eventually;
using emutest::HostLink;

namespace {

// The device log record as the host reads it from "__log": six members in this order.
struct WireLogRecord {
    std::string source;
    std::int32_t level = 0;
    zel::Timestamp time;
    std::uint64_t colorBegin = 0;
    std::uint64_t colorEnd = 0;
    std::string text;
    NOP_STRUCTURE(WireLogRecord, source, level, time, colorBegin, colorEnd, text);
};

deviceDesc_t findOnLoopback(XLinkDeviceState_t state) {
    deviceDesc_t request{};
    request.protocol = X_LINK_TCP_IP;
    request.platform = X_LINK_ANY_PLATFORM;
    request.state = state;
    std::strncpy(request.name, "127.0.0.1", sizeof(request.name) - 1);
    deviceDesc_t found{};
    found.status = X_LINK_ERROR;
    for(int i = 0; i < 50; ++i) {
        if(XLinkFindFirstSuitableDevice(request, &found) == X_LINK_SUCCESS) return found;
    }
    return found;
}

// Discovery reports each platform with the reply form of its generation.
TEST(EmulatorStreams, DiscoveryReportsThePlatform) {
    zel::initialize();
    const std::pair<const char*, XLinkPlatform_t> platforms[] = {{"QEL2", X_LINK_MYRIAD_X}, {"QEL3", X_LINK_QEL3}, {"QEL4", X_LINK_QEL4}};
    for(const auto& [name, platform] : platforms) {
        SCOPED_TRACE(name);
        zel::test::EmulatorOptions options;
        options.description = {{"platform", name}, {"deviceId", std::string("EMU-") + name}};
        zel::test::Emulator emulator(options);
        const auto found = findOnLoopback(X_LINK_BOOTED);
        ASSERT_EQ(found.status, X_LINK_SUCCESS);
        EXPECT_EQ(found.platform, platform);
        EXPECT_EQ(std::string(found.mxid), std::string("EMU-") + name);
        EXPECT_EQ(found.state, X_LINK_BOOTED);
    }
}

// An unbooted device refuses a damaged image, stays unbooted, then boots with a good one and
// comes back booted with the same serial and the image's boot configuration.
TEST(EmulatorStreams, BootsFromACheckedImage) {
    zel::initialize();
    zel::test::EmulatorOptions options;
    options.unbooted = true;
    zel::test::Emulator emulator(options);
    EXPECT_EQ(findOnLoopback(X_LINK_UNBOOTED).status, X_LINK_SUCCESS);
    EXPECT_FALSE(emulator.control().status().at("listening").get<bool>());

    zel::BoardConfig config;
    config.usb.maxSpeed = zel::UsbSpeed::HIGH;
    config.watchdogTimeoutMs = 4000;
    zel::DeviceBaseConfig deviceConfig;
    deviceConfig.board = config;
    auto image = zel::Resources::getInstance().getDeviceFirmware(deviceConfig);
    auto corrupted = image;
    corrupted[60] ^= 0xFF;
    EXPECT_NE(emulator.bootWith(corrupted).find("checksum"), std::string::npos);
    auto wrongMagic = image;
    wrongMagic[1] = 'B';
    EXPECT_NE(emulator.bootWith(wrongMagic).find("MA2x"), std::string::npos);
    EXPECT_FALSE(emulator.control().status().at("booted").get<bool>());

    EXPECT_EQ(emulator.bootWith(image), "");
    const json status = emulator.control().status();
    EXPECT_TRUE(status.at("booted").get<bool>());
    EXPECT_EQ(status.at("bootConfig").at("usb").at("maxSpeed"), 3);
    EXPECT_EQ(status.at("bootConfig").at("watchdogTimeoutMs"), 4000);
    EXPECT_EQ(status.at("bootAttempts"), 3);
    EXPECT_EQ(status.at("bootOpenvino"), "universal");
    ASSERT_TRUE(emulator.waitListening());
    const auto found = findOnLoopback(X_LINK_BOOTED);
    ASSERT_EQ(found.status, X_LINK_SUCCESS);
    EXPECT_EQ(std::string(found.mxid), emulator.deviceId());
    HostLink host(emulator.deviceInfo());
    EXPECT_EQ(host.checked<std::string>("getMxId"), emulator.deviceId());
    // The boot configuration holds the link at USB 2 speed.
    EXPECT_EQ(host.checked<zel::UsbSpeed>("getUsbSpeed"), zel::UsbSpeed::HIGH);
}

// A boot configuration for a shared device shows in discovery as the non-exclusive booted state.
TEST(EmulatorStreams, NonExclusiveBootIsDiscoveredSo) {
    zel::initialize();
    zel::test::EmulatorOptions options;
    options.unbooted = true;
    zel::test::Emulator emulator(options);
    zel::DeviceBaseConfig config;
    config.board.nonExclusiveMode = true;
    ASSERT_EQ(emulator.bootWith(zel::Resources::getInstance().getDeviceFirmware(config)), "");
    const auto found = findOnLoopback(X_LINK_BOOTED_NON_EXCLUSIVE);
    ASSERT_EQ(found.status, X_LINK_SUCCESS);
    EXPECT_EQ(std::string(found.mxid), emulator.deviceId());
}

// A reset request on the discovery port takes the device's link down, as a reboot would.
TEST(EmulatorStreams, DiscoveryResetRequestDropsTheLink) {
    zel::test::Emulator emulator;
    HostLink host(emulator.deviceInfo());
    std::atomic<int> downs{0};
    const int link = host.connection->getLinkId();
    const int cb = XLinkAddLinkDownCb([&downs, link](linkId_t id) {
        if(id == link) ++downs;
    });
    EXPECT_TRUE(host.checked<bool>("isRunning"));
    deviceDesc_t device{};
    device.protocol = X_LINK_TCP_IP;
    std::strncpy(device.name, "127.0.0.1", sizeof(device.name) - 1);
    EXPECT_EQ(XLinkBootBootloader(&device), X_LINK_SUCCESS);
    EXPECT_TRUE(eventually([&] { return downs.load() > 0; }));
    XLinkRemoveLinkDownCb(cb);
    EXPECT_TRUE(emulator.waitListening());
}

// A size the host announces costs the device nothing before the data arrive: asset storage of the
// largest size the device takes (2 GiB) with 2 MiB sent leaves the emulator's memory (resident at
// its peak, and the address space it holds while it waits for the rest) where it was, and 4 GiB is
// refused at once. Before, the storage was reserved at the announced size.
TEST(EmulatorStreams, AnnouncedAssetStorageTakesNoMemoryBeforeItsDataArrive) {
    zel::test::Emulator emulator;
    HostLink host(emulator.deviceInfo());
    const auto process = zel::test::processNaming(emulator.directory() + "/control.sock");
    ASSERT_FALSE(process.empty()) << "the emulator process is not found";
    const std::string stream = "__stream_asset_storage";
    const std::uint64_t addressSpaceBefore = zel::test::statusKiB("VmSize", process);
    std::atomic<bool> answered{false};
    std::thread caller;
    const auto growth = zel::test::peakResidentGrowth(
        [&] {
            try {
                host.checkedVoid("readAssetStorageFromXLink", stream, std::uint64_t(4) << 30);
                ADD_FAILURE() << "4 GiB of asset storage was taken";
            } catch(const std::runtime_error& e) {
                EXPECT_NE(std::string(e.what()).find("Asset storage of 4294967296 bytes is larger than the device accepts"), std::string::npos) << e.what();
            }
            caller = std::thread([&] {
                try {
                    host.checkedVoid("readAssetStorageFromXLink", stream, std::uint64_t(2) << 30);
                } catch(const std::exception&) {
                    // The link closes under the call below.
                }
                answered = true;
            });
            zel::XLinkStream writer(host.connection, stream, 5 * 1024 * 1024);
            const std::vector<std::uint8_t> megabyte(1024 * 1024, 0x5A);
            // A write returns once the device took it; the second one shows the first was read.
            writer.write(megabyte);
            writer.write(megabyte);
            EXPECT_FALSE(answered) << "the call waits for the rest of the storage";
            const std::uint64_t held = zel::test::statusKiB("VmSize", process) - std::min(addressSpaceBefore, zel::test::statusKiB("VmSize", process));
            EXPECT_LT(held, 512u * 1024) << "the emulator holds " << (held >> 10) << " MiB more address space while it waits";
        },
        process);
    EXPECT_LT(growth, 64u << 20) << "the emulator's peak resident memory grew by " << (growth >> 20) << " MiB for 2 MiB of a 2 GiB announcement";
    host.connection->close();
    caller.join();
    EXPECT_TRUE(emulator.waitListening()) << "the emulator serves the next host:\n" << emulator.log();
}

// The start sequence of a pipeline: schema, assets with their storage streamed in packets of at
// most 5 MiB while the transfer call waits, ready, build, start.
TEST(EmulatorStreams, AcceptsThePipelineStartSequence) {
    zel::test::Emulator emulator;
    HostLink host(emulator.deviceInfo());
    EXPECT_FALSE(host.checked<bool>("isPipelineRunning"));
    const json schema = {{"connections", json::array()}, {"globalProperties", json::object()}, {"nodes", json::array()}, {"bridges", json::array()}};
    host.checkedVoid("setPipelineSchema", schema);
    host.checkedVoid("setAssets", json{{"map", {{"blob", {{"offset", 0}, {"size", 5242881}, {"alignment", 64}}}}}});

    const std::size_t storageSize = 5 * 1024 * 1024 + 1;
    std::vector<std::uint8_t> storage(storageSize);
    for(std::size_t i = 0; i < storage.size(); ++i) storage[i] = static_cast<std::uint8_t>(i * 7);
    std::thread writer([&] {
        zel::XLinkStream stream(host.connection, "__stream_asset_storage", 5 * 1024 * 1024);
        stream.writeSplit(storage, 5 * 1024 * 1024);
    });
    host.checkedVoid("readAssetStorageFromXLink", std::string("__stream_asset_storage"), static_cast<std::uint64_t>(storageSize));
    writer.join();
    EXPECT_EQ(emulator.control().status().at("assetPackets"), json::array({5242880, 1}));
    EXPECT_EQ(emulator.control().status().at("assetStorageSize"), storageSize);

    using Pair = std::tuple<bool, std::string>;
    EXPECT_EQ(host.checked<Pair>("waitForDeviceReady"), Pair(true, ""));
    EXPECT_EQ(host.checked<Pair>("buildPipeline"), Pair(true, ""));
    host.checkedVoid("startPipeline");
    EXPECT_TRUE(host.checked<bool>("isPipelineRunning"));
    EXPECT_THROW(host.checkedVoid("setPipelineSchema", schema), std::runtime_error);
    const std::vector<std::string> order = {"isPipelineRunning", "setPipelineSchema", "setAssets", "readAssetStorageFromXLink", "waitForDeviceReady",
                                            "buildPipeline", "startPipeline", "isPipelineRunning", "setPipelineSchema"};
    EXPECT_EQ(emulator.control().callNames(), order);
}

// Nodes the emulator cannot run make the build fail with a text that names them.
TEST(EmulatorStreams, BuildNamesTheNodeItCannotRun) {
    zel::test::Emulator emulator;
    HostLink host(emulator.deviceInfo());
    const json node = {{"id", 3}, {"name", "UnknownBlock"}, {"alias", ""}, {"properties", json::array()}};
    host.checkedVoid("setPipelineSchema", json{{"connections", json::array()}, {"nodes", json::array({json::array({3, node})})}});
    const auto built = host.checked<std::tuple<bool, std::string>>("buildPipeline");
    EXPECT_FALSE(std::get<0>(built));
    EXPECT_EQ(std::get<1>(built), "The emulated device cannot run node 'UnknownBlock' (id 3)");
    EXPECT_THROW(host.checkedVoid("startPipeline"), std::runtime_error);
    EXPECT_FALSE(host.checked<bool>("isPipelineRunning"));
}

// Log records go out at the set level as one libnop batch per packet; telemetry events as JSON.
TEST(EmulatorStreams, LogAndTelemetryStreams) {
    zel::test::Emulator emulator;
    HostLink host(emulator.deviceInfo());
    zel::XLinkStream log(host.connection, "__log", 128);
    zel::XLinkStream telemetry(host.connection, "__telemetry", 128);
    host.checkedVoid("setLogLevel", zel::LogLevel::WARN);
    emulator.control().log(static_cast<int>(zel::LogLevel::INFO), "below the level");
    emulator.control().log(static_cast<int>(zel::LogLevel::ERR), "disk on fire", "node 4");
    std::vector<WireLogRecord> batch;
    zel::utility::deserializeNop(log.read(zel::test::patience()), batch);
    ASSERT_EQ(batch.size(), 1u);
    EXPECT_EQ(batch[0].text, "disk on fire");
    EXPECT_EQ(batch[0].source, "node 4");
    EXPECT_EQ(batch[0].level, static_cast<int>(zel::LogLevel::ERR));
    EXPECT_GT(batch[0].time.sec + batch[0].time.nsec, 0);

    const json event = {{"event", "camera_started"}, {"properties", {{"socket", 1}}}};
    emulator.control().telemetry(event);
    const auto bytes = telemetry.read(zel::test::patience());
    EXPECT_EQ(json::parse(bytes.begin(), bytes.end()), event);
}

// Time-sync probes go out at the set rate and each 16-byte answer is taken.
TEST(EmulatorStreams, TimesyncProbesAreAnswered) {
    zel::test::Emulator emulator;
    HostLink host(emulator.deviceInfo());
    zel::XLinkStream timesync(host.connection, "__timesync", 128);
    std::atomic<bool> running{true};
    std::thread answer([&] {
        try {
            while(running) {
                XLinkTimespec received{};
                timesync.read(received);
                timesync.write(&received, sizeof(received));
            }
        } catch(const std::exception&) {
            // The link closed under the read.
        }
    });
    host.checkedVoid("setTimesync", 20, 3, false);
    EXPECT_TRUE(eventually([&] { return emulator.control().status().at("timesyncAnswers").get<int>() >= 6; }));
    running = false;
    emulator.control().dropLink();
    answer.join();
}

// A device whose watchdog is on drops the link once pings stop being read (or stop coming).
TEST(EmulatorStreams, WatchdogDropsTheLinkWithoutPings) {
    zel::test::EmulatorOptions options;
    options.description = {{"watchdogTimeoutMs", zel::test::scaled(std::chrono::milliseconds(1000)).count()}};
    zel::test::Emulator emulator(options);
    std::atomic<int> downs{0};
    HostLink host(emulator.deviceInfo());
    const int link = host.connection->getLinkId();
    const int cb = XLinkAddLinkDownCb([&downs, link](linkId_t id) {
        if(id == link) ++downs;
    });
    zel::XLinkStream watchdog(host.connection, "__watchdog", 128);
    std::atomic<bool> pinging{true};
    std::thread pinger([&] {
        const std::uint32_t zero = 0;
        try {
            while(pinging) {
                watchdog.write(&zero, sizeof(zero), std::chrono::milliseconds(50));
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        } catch(const std::exception&) {
            // The device dropped the link.
        }
    });
    EXPECT_TRUE(eventually([&] { return emulator.control().status().at("pingsReceived").get<int>() >= 5; }));
    EXPECT_EQ(downs.load(), 0);
    emulator.control().readPings(false);
    EXPECT_TRUE(eventually([&] { return downs.load() > 0; }));
    pinging = false;
    pinger.join();
    XLinkRemoveLinkDownCb(cb);
}

// crashDevice takes the link down without an answer; the device comes back holding a crash dump
// until it is fetched with clear.
TEST(EmulatorStreams, CrashLeavesADumpUntilFetched) {
    zel::test::Emulator emulator;
    {
        HostLink host(emulator.deviceInfo());
        host.checkedVoid("enableCrashDump", true);
        EXPECT_FALSE(host.checked<bool>("hasCrashDump"));
        EXPECT_THROW(host.checkedVoid("crashDevice"), std::exception);
    }
    ASSERT_TRUE(emulator.waitListening());
    HostLink host(emulator.deviceInfo());
    EXPECT_TRUE(host.checked<bool>("hasCrashDump"));
    const json kept = host.raw("getCrashDump", false);
    ASSERT_EQ(kept.at("crashReports").size(), 1u);
    EXPECT_EQ(kept.at("deviceId"), emulator.deviceId());
    const json& report = kept.at("crashReports")[0];
    for(const char* key : {"processor", "errorSource", "crashedThreadId", "errorSourceInfo", "threadCallstack", "prints", "uptimeNs", "timerRaw", "statusFlags"})
        EXPECT_TRUE(report.contains(key)) << key;
    EXPECT_TRUE(host.checked<bool>("hasCrashDump"));
    EXPECT_EQ(host.raw("getCrashDump", true), kept);
    EXPECT_FALSE(host.checked<bool>("hasCrashDump"));
    EXPECT_TRUE(host.raw("getCrashDump", true).at("crashReports").empty());

    // The control channel's crash does the same.
    emulator.control().crash();
    ASSERT_TRUE(emulator.waitListening());
    HostLink again(emulator.deviceInfo());
    EXPECT_TRUE(again.checked<bool>("hasCrashDump"));
    again.raw("clearCrashDump");
    EXPECT_FALSE(again.checked<bool>("hasCrashDump"));
}

// A call told never to answer leaves the host's read waiting (a time-out on its side); a delayed
// call answers normally.
TEST(EmulatorStreams, DelayedAndSilentCalls) {
    zel::test::Emulator emulator;
    HostLink host(emulator.deviceInfo());
    emulator.control().delay("getMxId", 100);
    EXPECT_EQ(host.checked<std::string>("getMxId"), emulator.deviceId());
    emulator.control().delay("isRunning", -1);
    auto stream = host.rpcStream;
    zel::rpc::Client silent([stream](std::vector<std::uint8_t> request) {
        stream->write(request.data(), request.size());
        return stream->read(std::chrono::milliseconds(300));
    });
    EXPECT_THROW(silent.call("isRunning", nanorpc::core::hash_id("isRunning")), std::exception);
}

}  // namespace
