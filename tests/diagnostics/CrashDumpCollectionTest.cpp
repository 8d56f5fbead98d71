// Crash-dump collection against the emulated device: QEL2 reports over the device's calls (then
// cleared), the QEL4 core dump through the gate (with and without its file name, and the two
// warnings of a gate too old to hand one over), and the device core's own collection at close and
// after a link loss from a gate that takes seconds to pack the dump.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>

#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include "support/Emulator.hpp"
#include "support/Oracle.hpp"
#include "zelvio/device/CrashDumpManager.hpp"
#include "zelvio/device/Device.hpp"
#include "zelvio/utility/Platform.hpp"

namespace {

using json = nlohmann::json;
using zel::CrashDumpManager;

class CollectionTest : public ::testing::Test {
   protected:
    void SetUp() override {
        // The last argument 0 keeps a value that is already in the environment, so a run can set
        // its own timeouts from outside.
        setenv("ZELVIO_TELEMETRY", "0", 0);
        setenv("ZELVIO_DISABLE_STARTUP_NOTIFICATIONS", "1", 0);
        setenv("ZELVIO_SEARCH_TIMEOUT", zel::test::scaledMs(3000).c_str(), 0);
        setenv("ZELVIO_RPC_READ_TIMEOUT", zel::test::scaledMs(3000).c_str(), 0);
    }
};

// The lines the process-wide default logger writes while it lives.
class DefaultLogCapture {
   public:
    // The ring keeps the last 64 messages. The logger in use so far is stored before the
    // constructor body replaces it, so that the destructor can put it back.
    DefaultLogCapture() : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64)), previous_(spdlog::default_logger()) {
        auto logger = std::make_shared<spdlog::logger>("capture", sink_);
        // Messages below warning level are dropped at the logger and take no place in the ring.
        logger->set_level(spdlog::level::warn);
        spdlog::set_default_logger(logger);
    }
    ~DefaultLogCapture() {
        spdlog::set_default_logger(previous_);
    }
    std::vector<std::string> warnings() {
        std::vector<std::string> lines;
        for(const auto& message : sink_->last_raw()) {
            // Errors also pass the logger's level, so the exact comparison leaves them out. The
            // payload is a view with a length, so it is copied into a string by pointer and size.
            if(message.level == spdlog::level::warn) lines.emplace_back(message.payload.data(), message.payload.size());
        }
        return lines;
    }

   private:
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
    std::shared_ptr<spdlog::logger> previous_;
};

// Checks the fields the library fills in for itself, which are the same for both device
// generations; only the device id differs between callers.
void expectLibraryMetadata(const zel::CrashDump& dump, const std::string& deviceId) {
    EXPECT_EQ(dump.zelvioVersion, "3.12.1");
    EXPECT_EQ(dump.zelvioVersionMajor, "3");
    EXPECT_EQ(dump.zelvioVersionMinor, "12");
    EXPECT_EQ(dump.zelvioVersionPatch, "1");
    EXPECT_EQ(dump.zelvioVersionPreReleaseType, "");
    // Without a pre-release the type is empty but its version is the text "0", so the two do not
    // go empty together.
    EXPECT_EQ(dump.zelvioVersionPreReleaseVersion, "0");
    EXPECT_EQ(dump.zelvioVersionBuildInfo, "");
    EXPECT_EQ(dump.osPlatform, "Linux");
    EXPECT_EQ(dump.deviceId, deviceId);
    // Only the start is fixed; what follows the plus sign is left open.
    EXPECT_EQ(dump.zelvioDeviceQEL4Version.rfind("0.0.1+", 0), 0u);
    EXPECT_FALSE(dump.zelvioDeviceVersion.empty());
    EXPECT_FALSE(dump.zelvioBootloaderVersion.empty());
    EXPECT_EQ(dump.zelvioBuildDatetime.size(), 25u) << dump.zelvioBuildDatetime;
    // The form is YYYY-MM-DD hh:mm:ss: 10 characters of date, a space at index 10 and 8 of time
    // make 19. The assertion comes first so that the two index checks stay inside the text.
    ASSERT_EQ(dump.crashdumpTimestamp.size(), 19u) << dump.crashdumpTimestamp;
    EXPECT_EQ(dump.crashdumpTimestamp[4], '-');
    EXPECT_EQ(dump.crashdumpTimestamp[10], ' ');
    EXPECT_EQ(dump.extra, json::object());
}

json frame(std::uint32_t n) {
    return {{"callSite", n}, {"calledTarget", n + 1}, {"framePointer", 4294967295u}, {"context", "frame " + std::to_string(n)}};
}

json report(int processor, std::size_t frames) {
    // Starts as an explicit array, because a default JSON value is null: with zero frames the
    // comparison with what the device returns needs [] and not null.
    json stack = json::array();
    for(std::size_t i = 0; i < frames; ++i) stack.push_back(frame(static_cast<std::uint32_t>(i)));
    return {{"processor", processor},
            {"errorSource", "trap"},
            {"crashedThreadId", 3},
            {"errorSourceInfo",
             {{"assertContext", {{"fileName", "a.cpp"}, {"functionName", "f"}, {"line", 10}}},
              {"trapContext", {{"trapNumber", 9}, {"trapAddress", 2148001456u}, {"trapName", "bus error"}}},
              {"errorId", 4}}},
            {"threadCallstack",
             json::array({{{"threadId", 3},
                           {"threadName", "main"},
                           {"threadStatus", "crashed"},
                           {"stackBottom", 1},
                           {"stackTop", 2},
                           {"stackPointer", 3},
                           {"instructionPointer", 4},
                           {"callStack", stack}}})},
            {"prints", json::array({"boot", "\u00e9t\u00e9"})},
            {"uptimeNs", 18446744073709551615ull},
            {"timerRaw", 5},
            {"statusFlags", 6}};
}

json collectionOf(std::vector<json> reports, const std::string& deviceId) {
    return {{"crashReports", reports}, {"zelvioCommitHash", "fedcba9876543210"}, {"deviceId", deviceId}};
}

// Reduces the emulator's call log to the two crash-dump calls, in the order they came, each as a
// pair of name and argument list. Other calls the host makes do not disturb the comparison.
std::vector<json> crashCalls(zel::test::Emulator& emu) {
    std::vector<json> found;
    for(const auto& call : emu.control().calls()) {
        const auto name = call.at("name").get<std::string>();
        if(name == "hasCrashDump" || name == "getCrashDump") found.push_back({name, call.at("args")});
    }
    return found;
}

TEST_F(CollectionTest, Qel2ReportsAreFetchedOverTheCallsThenCleared) {
    zel::test::Emulator emu;
    zel::Device device(emu.deviceInfo());
    // Covers a short stack, one of 300 frames and an empty one, and a processor value of -1, all
    // in one answer.
    const json several = collectionOf({report(0, 2), report(1, 300), report(-1, 0)}, emu.deviceId());
    const struct {
        const char* why;
        json script;  // null: the device holds nothing
        bool clear;
        std::vector<json> calls;
    } cases[] = {
        {"nothing held: no fetch, so nothing cleared", nullptr, true, {{"hasCrashDump", json::array()}}},
        {"kept on the device", several, false, {{"hasCrashDump", json::array()}, {"getCrashDump", {false}}}},
        {"fetched again and cleared", several, true, {{"hasCrashDump", json::array()}, {"getCrashDump", {true}}}},
    };
    // The collection is put on the device once. The third case finds it there again without a new
    // command, which proves that the second case, with clear off, left it in place.
    bool held = false;
    for(const auto& c : cases) {
        SCOPED_TRACE(c.why);
        if(!c.script.is_null() && !held) {
            emu.control().command({{"cmd", "holdCrashCollection"}, {"collection", c.script}});
            held = true;
        }
        // Drops the calls made while connecting and by the previous case, so the log holds just
        // what this collection does.
        emu.control().clearCalls();
        CrashDumpManager manager(&device);
        const auto dump = manager.collectCrashDump(c.clear);
        // The host asks first and fetches only on a yes; the clear wish travels as the argument of
        // getCrashDump, with no separate clearing call.
        EXPECT_EQ(crashCalls(emu), c.calls);
        const auto* qel2 = dynamic_cast<const zel::CrashDumpQEL2*>(dump.get());
        ASSERT_NE(qel2, nullptr);
        expectLibraryMetadata(*qel2, emu.deviceId());
        if(c.script.is_null()) {
            EXPECT_TRUE(qel2->crashReports.crashReports.empty());
        } else {
            EXPECT_EQ(json(qel2->crashReports), c.script);
            // The record reads back from its own archive unchanged.
            const auto back = zel::CrashDump::fromBytes(qel2->toBytes());
            EXPECT_EQ(json(dynamic_cast<const zel::CrashDumpQEL2&>(*back).crashReports), c.script);
        }
    }
    // The last case asked for clearing, so the device has to be empty now.
    EXPECT_FALSE(device.hasCrashDump());
}

TEST_F(CollectionTest, Qel2ReportsWithBrokenTextOrAMissingKey) {
    zel::test::Emulator emu;
    zel::Device device(emu.deviceInfo());
    // The emulator adds a print with two broken bytes to the otherwise valid collection.
    emu.control().command({{"cmd", "holdCrashCollection"}, {"collection", collectionOf({report(0, 1)}, "x")}, {"badUtf8Print", true}});
    const auto dump = device.getCrashDump(false);
    const auto& qel2 = dynamic_cast<const zel::CrashDumpQEL2&>(*dump);
    // Held as the device sent it; the archive carries U+FFFD in place of the broken bytes.
    EXPECT_EQ(qel2.crashReports.crashReports.at(0).prints.back(), std::string("bad \xff\xc3 bytes"));
    // Replacement happens when the archive is written, not when the report arrives. 0xff is never
    // valid and 0xc3 is followed by a space instead of a continuation byte, so each gives one
    // U+FFFD.
    const auto back = zel::CrashDump::fromBytes(qel2.toBytes());
    EXPECT_EQ(dynamic_cast<const zel::CrashDumpQEL2&>(*back).crashReports.crashReports.at(0).prints.back(), "bad \ufffd\ufffd bytes");

    json missing = collectionOf({report(0, 1)}, "x");
    // Removes a key at the deepest level, a frame inside a thread inside a report, to show that a
    // gap there fails the whole fetch.
    missing["crashReports"][0]["threadCallstack"][0]["callStack"][0].erase("context");
    emu.control().command({{"cmd", "holdCrashCollection"}, {"collection", missing}});
    try {
        device.getCrashDump(false);
        ADD_FAILURE() << "a report without a required key was accepted";
    } catch(const json::out_of_range& e) {
        // Searches inside the message, since the JSON library puts its own error prefix in front.
        EXPECT_NE(std::string(e.what()).find("key 'context' not found"), std::string::npos) << e.what();
    }
}

TEST_F(CollectionTest, ManagerConstructionAndMove) {
    EXPECT_THROW(CrashDumpManager(nullptr), std::invalid_argument);
    zel::test::Emulator emu;
    zel::Device device(emu.deviceInfo());
    CrashDumpManager source(&device);
    CrashDumpManager moved(std::move(source));
    EXPECT_FALSE(moved.hasCrashDump());
    // The crash is set after the manager was moved, and the answer changes from false to true, so
    // the manager asks the device each time and keeps no earlier answer.
    emu.control().holdCrash();
    EXPECT_TRUE(moved.hasCrashDump());
    CrashDumpManager assigned(&device);
    assigned = std::move(moved);
    // Collects through the twice-moved manager: the assignment replaced the target's own state,
    // and the result still reaches the device.
    EXPECT_EQ(dynamic_cast<const zel::CrashDumpQEL2&>(*assigned.collectCrashDump(true)).crashReports.crashReports.size(), 1u);
}

TEST_F(CollectionTest, OtherGenerationsWithoutAGateAreRefused) {
    const struct {
        const char* platform;
        const char* error;
    } cases[] = {
        {"QEL3", "QEL3 crash dumps are not supported!"},
        {"QEL4", "QEL4 device has no gate, cannot collect crashdump"},
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(c.platform);
        zel::test::EmulatorOptions options;
        options.description = {{"platform", c.platform}};
        zel::test::Emulator emu(options);
        zel::Device device(emu.deviceInfo());
        // Connecting makes calls of its own; clearing them here lets the check at the end of the
        // loop speak for the collection alone.
        emu.control().clearCalls();
        try {
            // The refusal has to come before the device is asked for a dump, even though clearing
            // is requested.
            CrashDumpManager(&device).collectCrashDump(true);
            ADD_FAILURE() << "collected";
        } catch(const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), c.error);
        }
        EXPECT_TRUE(crashCalls(emu).empty()) << "no device call besides the platform";
    }
}

// ---- QEL4 through the gate -------------------------------------------------------------------------

zel::DeviceInfo gateInfo() {
    // The id is the same one that startGate gives the emulator, and the metadata checks expect it
    // in the record as well.
    return zel::DeviceInfo("127.0.0.1", "GATE0001", X_LINK_GATE, X_LINK_TCP_IP, X_LINK_QEL4, X_LINK_SUCCESS);
}

// Has to run before a Device is built from gateInfo, since that connects to the emulator started
// here. The gate argument sets the gate's features and version for one case.
std::unique_ptr<zel::test::Emulator> startGate(const json& gate) {
    zel::test::EmulatorOptions options;
    options.gate = true;
    options.description = {{"platform", "QEL4"}, {"deviceId", "GATE0001"}, {"gate", gate}};
    return std::make_unique<zel::test::Emulator>(options);
}

TEST_F(CollectionTest, Qel4CoreDumpComesThroughTheGate) {
    // The first content has a zero byte inside, so its length is given by hand: 4 + 1 + 5 + 1 =
    // 11. An empty content stands for nothing handed over; the gate then still holds the text
    // "unseen", so an empty result cannot come from an empty dump.
    const struct {
        const char* why;
        json gate;
        json faults;
        std::string data;
        bool filename;
        std::vector<std::string> warnings;
    } cases[] = {
        {"file with its name", {{"fwpExists", true}}, json::object(), std::string("core\0bytes\x7f", 11), true, {}},
        {"file without X-Filename", {{"fwpExists", true}}, {{"noFilename", true}}, "core", false, {}},
        {"gate below 0.0.14 hands nothing over",
         {{"fwpExists", true}, {"versionGate", "0.0.13"}},
         json::object(),
         "",
         false,
         {"The gate version does not support transfering over the crash dump. Current version 0.0.13, required is 0.0.14",
          "QEL4 crash detected but gate returned no crash dump"}},
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(c.why);
        auto emu = startGate(c.gate);
        zel::Device device(gateInfo());
        emu->control().command({{"cmd", "gateFault"}, {"faults", c.faults}});
        // The link stays up: the device does not reconnect (and replace the session) meanwhile.
        emu->control().command({{"cmd", "gateCrash"}, {"dump", c.data.empty() ? std::string("unseen") : c.data}, {"drop", false}});
        // Starts after the connection and the crash command, so the warnings compared below are
        // those of the collection.
        DefaultLogCapture log;
        const auto dump = CrashDumpManager(&device).collectCrashDump(false);
        const auto& qel4 = dynamic_cast<const zel::CrashDumpQEL4&>(*dump);
        EXPECT_EQ(std::string(qel4.data.begin(), qel4.data.end()), c.data);
        // Reads as: the name is empty exactly when the case expects none. A missing name is
        // accepted and does not cost the data.
        EXPECT_EQ(qel4.originalFilename.empty(), !c.filename) << qel4.originalFilename;
        if(c.filename) {
            EXPECT_EQ(qel4.originalFilename.rfind("core-", 0), 0u);
        }
        expectLibraryMetadata(qel4, "GATE0001");
        // The first two cases expect an empty list, so an additional warning on a successful
        // collection fails the test. The old gate must give both messages, in this order.
        EXPECT_EQ(log.warnings(), c.warnings);
        // The archive keeps the file name as metadata and the bytes unchanged.
        const auto back = zel::CrashDump::fromBytes(qel4.toBytes());
        const auto& read = dynamic_cast<const zel::CrashDumpQEL4&>(*back);
        EXPECT_EQ(read.data, qel4.data);
        EXPECT_EQ(read.originalFilename, qel4.originalFilename);
    }
}

// The crashed session ends the link; the dump is collected before the reconnection replaces the
// session, or at close, whichever comes first.
TEST_F(CollectionTest, DeviceCoreCollectsTheDumpOfACrashedGateSession) {
    auto emu = startGate({{"fwpExists", true}});
    // The mutex, the condition variable and the result are declared outside the device's block, so
    // they outlive the device whose callback uses them.
    std::mutex mtx;
    std::condition_variable cv;
    std::shared_ptr<zel::CrashDump> received;
    {
        zel::Device device(gateInfo());
        device.registerCrashdumpCallback([&](std::shared_ptr<zel::CrashDump> dump) {
            std::lock_guard<std::mutex> lock(mtx);
            received = std::move(dump);
            cv.notify_all();
        });
        emu->control().command({{"cmd", "gateCrash"}, {"dump", "session core"}});
        device.close();
    }
    std::unique_lock<std::mutex> lock(mtx);
    // The callback may have run before this wait begins. The predicate is checked first, so an
    // earlier notification is not missed, and a spurious wake-up does not end the wait.
    ASSERT_TRUE(cv.wait_for(lock, zel::test::patience(), [&] { return received != nullptr; }));
    const auto& qel4 = dynamic_cast<const zel::CrashDumpQEL4&>(*received);
    EXPECT_EQ(std::string(qel4.data.begin(), qel4.data.end()), "session core");
    EXPECT_EQ(qel4.deviceId, "GATE0001");
}

// What a crashed gate session hands over, caught by the callback.
class DumpCatcher {
   public:
    // May be called from another thread than the waiting one, so the dump changes hands under the
    // lock. A second dump would replace the first.
    void put(std::shared_ptr<zel::CrashDump> dump) {
        std::lock_guard<std::mutex> lock(mtx_);
        dump_ = std::move(dump);
        cv_.notify_all();
    }
    std::shared_ptr<zel::CrashDump> wait(std::chrono::milliseconds deadline) {
        std::unique_lock<std::mutex> lock(mtx_);
        // On a timeout the result is null, and the caller has to check it. With a deadline of zero
        // this merely looks whether a dump is already there.
        cv_.wait_for(lock, deadline, [this] { return dump_ != nullptr; });
        return dump_;
    }

   private:
    std::mutex mtx_;
    std::condition_variable cv_;
    std::shared_ptr<zel::CrashDump> dump_;
};

// One member of a gzip-compressed tar archive as GNU tar extracts it.
std::string tarMember(const std::filesystem::path& archive, const std::string& member) {
    const std::string command = "tar -xzOf '" + archive.string() + "' " + member;
    std::string out;
    // A command that cannot start or fails yields an empty or short text rather than an error, and
    // the caller's comparison then reports it.
    if(FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[4096];
        for(std::size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
        pclose(pipe);
    }
    return out;
}

// The gate reads DESTROYED at once and has the dump only after packing it for longer than the
// host's first pause: only a host that counts DESTROYED as a crash and retries gets it.
TEST_F(CollectionTest, AGateThatPacksTheDumpForSecondsStillHandsItOverAfterALinkLossWithReconnectionOff) {
    const zel::test::ScratchDir scratch("zelvio-crashdump");
    const std::filesystem::path folder = scratch.path();
    // Here the last argument is 1, so these values replace whatever the fixture or the environment
    // has set. They must be in place before the device is created.
    setenv("ZELVIO_CRASHDUMP", folder.c_str(), 1);
    setenv("ZELVIO_RECONNECT_TIMEOUT", "0", 1);
    setenv("ZELVIO_WATCHDOG", zel::test::scaledMs(600).c_str(), 1);
    // The limit of 13000 ms before scaling leaves room for the 7000 ms that the gate is told to
    // spend on packing, so the host still has time to ask again after its first failed attempts.
    setenv("ZELVIO_CRASHDUMP_TIMEOUT", zel::test::scaledMs(13000).c_str(), 1);
    auto emu = startGate({{"fwpExists", true}});
    DumpCatcher catcher;
    // Capturing starts before the device exists and ends after its block, so the log covers the
    // whole life of the device, its closing included.
    testing::internal::CaptureStdout();
    std::shared_ptr<zel::CrashDump> received;
    {
        zel::Device device(gateInfo());
        device.registerCrashdumpCallback([&](std::shared_ptr<zel::CrashDump> dump) { catcher.put(std::move(dump)); });
        emu->control().command({{"cmd", "gateCrash"}, {"dump", "packed core"}, {"packMs", 7000}});
        // Waits while the device is still open: the dump has to arrive on account of the lost
        // link, without a close to trigger it.
        received = catcher.wait(3 * zel::test::patience());
        EXPECT_TRUE(device.hasCrashed());
    }
    const std::string log = testing::internal::GetCapturedStdout();
    ASSERT_NE(received, nullptr) << log;
    const auto& qel4 = dynamic_cast<const zel::CrashDumpQEL4&>(*received);
    EXPECT_EQ(std::string(qel4.data.begin(), qel4.data.end()), "packed core");
    EXPECT_NE(log.find("FW crashed - trying to get out the crash dump"), std::string::npos) << log;
    // This message belongs to the path that waits for a device to restart, so its presence would
    // mean that the gate device was sent down that path.
    EXPECT_EQ(log.find("did not reboot in time"), std::string::npos) << "a gate device takes no reboot wait: " << log;

    // The archive kept, opened with tar: the gate's core dump inside, unchanged.
    std::vector<std::filesystem::path> kept;
    for(const auto& entry : std::filesystem::directory_iterator(folder)) kept.push_back(entry.path());
    // Exactly one archive: the crash must not be saved twice, and the checks below need the first
    // entry.
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].filename().string().rfind("crash_dump_", 0), 0u) << kept[0];
    EXPECT_EQ(tarMember(kept[0], "crash_dump.tar.gz"), "packed core");
    EXPECT_EQ(json::parse(tarMember(kept[0], "metadata.json")).at("platform"), "QEL4");
}

TEST_F(CollectionTest, ACloseRightAfterTheCrashWaitsForTheGateToPackTheDump) {
    setenv("ZELVIO_CRASHDUMP", "", 1);
    // The dump is kept in the cache: a scratch folder of this test's.
    const zel::test::ScratchDir cache("zelvio-cache");
    setenv("ZELVIO_CACHE_DIR", cache.path().c_str(), 1);
    setenv("ZELVIO_CRASHDUMP_TIMEOUT", zel::test::scaledMs(13000).c_str(), 1);
    auto emu = startGate({{"fwpExists", true}});
    DumpCatcher catcher;
    {
        zel::Device device(gateInfo());
        device.registerCrashdumpCallback([&](std::shared_ptr<zel::CrashDump> dump) { catcher.put(std::move(dump)); });
        emu->control().command({{"cmd", "gateCrash"}, {"dump", "packed at close"}, {"packMs", 7000}});
        // Called straight after the crash command, with no pause, so the gate is still packing
        // when the close begins.
        device.close();
        // The crash stays on record after the close and can still be asked for.
        EXPECT_TRUE(device.hasCrashed());
    }
    // Close returned only once the dump was out.
    const auto received = catcher.wait(std::chrono::milliseconds(0));
    // The wait above had a deadline of zero, so the callback must have run before close returned;
    // a dump delivered later would fail here.
    ASSERT_NE(received, nullptr);
    const auto& qel4 = dynamic_cast<const zel::CrashDumpQEL4&>(*received);
    EXPECT_EQ(std::string(qel4.data.begin(), qel4.data.end()), "packed at close");
}

}  // namespace
