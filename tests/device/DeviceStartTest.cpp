// Start-up and close of a device against the emulator: the calls and their order, a start that fails
// half-way, and repeated opening without leaked threads or descriptors.
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <gmock/gmock.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include "DeviceTestSupport.hpp"
#include "support/Oracle.hpp"
#include "zelvio/calibration/CalibrationHandler.hpp"
#include "zelvio/device/Device.hpp"
#include "zelvio/utility/Platform.hpp"

namespace {

using devtest::DeviceTest;
using ::testing::ElementsAre;

const std::vector<std::string> kStartCalls = {"setLogLevel", "setSystemInformationLoggingRate", "enableCrashDump", "setTimesync", "onInit"};

nlohmann::json argsOf(const nlohmann::json& calls, const std::string& name) {
    for(const auto& call : calls) {
        if(call.at("name") == name) return call.at("args");
    }
    return nullptr;
}

TEST_F(DeviceTest, StartSendsTheFirstCallsInOrderAndCloseProbesThenDropsTheClient) {
    auto& emu = emulator();
    zel::Device device(emu.deviceInfo());
    const auto startCalls = emu.control().calls();
    EXPECT_EQ(calls(), kStartCalls);
    EXPECT_EQ(argsOf(startCalls, "setTimesync"), nlohmann::json::array({5000, 10, true}));
    EXPECT_EQ(argsOf(startCalls, "enableCrashDump"), nlohmann::json::array({true}));
    EXPECT_EQ(argsOf(startCalls, "setSystemInformationLoggingRate"), nlohmann::json::array({1.0}));
    EXPECT_FALSE(device.isClosed());
    EXPECT_EQ(device.getDeviceState(), zel::DeviceState::CONNECTED);

    emu.control().clearCalls();
    device.close();
    // A QEL2 device is asked for a crash dump and whether it still runs before the link goes.
    EXPECT_EQ(calls(), (std::vector<std::string>{"hasCrashDump", "isRunning"}));
    EXPECT_TRUE(device.isClosed());
    device.close();  // the second close does nothing

    try {
        device.getMxId();
        FAIL() << "a call on a closed device must fail";
    } catch(const std::system_error& e) {
        EXPECT_EQ(e.code().value(), 107);
        // std::system_error appends the code's own text to ours.
        EXPECT_EQ(std::string(e.what()).rfind("Device already closed or disconnected", 0), 0u) << e.what();
    }
}

TEST_F(DeviceTest, TelemetryAddsItsQueriesBetweenStartAndEnd) {
    setenv("ZELVIO_TELEMETRY", "1", 1);
    auto& emu = emulator();
    {
        zel::Device device(emu.deviceInfo());
        std::vector<std::string> expected = kStartCalls;
        // the anonymous id, the product name (factory then user record), USB speed, OS version
        for(const char* name : {"getAnonymousTelemetryId", "readFromEepromFactory", "readFromEeprom", "getUsbSpeed", "getOSVersion"}) expected.push_back(name);
        EXPECT_EQ(calls(), expected);
    }
}

TEST_F(DeviceTest, CollectionSwitchedOffMakesCloseSkipTheCrashProbe) {
    setenv("ZELVIO_CRASHDUMP", "0", 1);
    auto& emu = emulator();
    zel::Device device(emu.deviceInfo());
    EXPECT_EQ(argsOf(emu.control().calls(), "enableCrashDump"), nlohmann::json::array({false}));
    emu.control().clearCalls();
    device.close();
    EXPECT_TRUE(calls().empty());
}

TEST_F(DeviceTest, AStartThatFailsAfterItsThreadsStartedReleasesThemBeforeThrowing) {
    auto& emu = emulator();
    { zel::Device warmUp(emu.deviceInfo()); }
    ASSERT_TRUE(emu.waitListening());
    const int threads = devtest::threadCount();
    emu.control().refuse("onInit", "not today");
    try {
        zel::Device device(emu.deviceInfo());
        FAIL() << "the start must fail";
    } catch(const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "RPC 'onInit' failed: not today");
    }
    // Watchdog, monitor, time-sync and log threads were running when "onInit" failed.
    EXPECT_LE(devtest::threadCountSettlingAt(threads), threads);
}

// A connect time-out beyond the 32-bit range fails the constructor with the out-of-range error
// naming the variable, and the device stays free for the next open. Before, the default 5000 ms
// was kept with a warning and the device opened as if nothing had been set.
TEST_F(DeviceTest, AConnectTimeoutOutOfRangeFailsTheConstructor) {
    setenv("ZELVIO_CONNECT_TIMEOUT", "99999999999", 1);
    auto& emu = emulator();
    try {
        zel::Device device(emu.deviceInfo());
        FAIL() << "the constructor must fail";
    } catch(const std::out_of_range& e) {
        EXPECT_THAT(e.what(), ::testing::StartsWith("ZELVIO_CONNECT_TIMEOUT value out of range: stoi: '99999999999' is out of range")) << e.what();
    }
    EXPECT_TRUE(emu.waitListening());
    EXPECT_TRUE(emu.control().callNames().empty()) << "no call reached the device";
}

TEST_F(DeviceTest, FiftyOpensAndClosesLeakNoThreadOrDescriptor) {
    auto& emu = emulator();
    { zel::Device warmUp(emu.deviceInfo()); }
    ASSERT_TRUE(emu.waitListening());
    const int threads = devtest::threadCount();
    const int fds = devtest::fdCount();
    for(int i = 0; i < 50; ++i) {
        ASSERT_TRUE(emu.waitListening()) << "round " << i;
        zel::Device device(emu.deviceInfo());
        ASSERT_EQ(device.getMxId(), emu.deviceId()) << "round " << i;
    }
    EXPECT_LE(devtest::threadCountSettlingAt(threads), threads);
    EXPECT_EQ(devtest::fdCount(), fds);
}

TEST_F(DeviceTest, SearchFindsTheDeviceByItsNameAndGivesUpWithTheNotFoundError) {
    auto& emu = emulator();
    {
        // A known state but any protocol is searched for.
        zel::DeviceInfo byName(emu.name(), "", X_LINK_BOOTED, X_LINK_ANY_PROTOCOL, X_LINK_ANY_PLATFORM, X_LINK_SUCCESS);
        zel::Device device(byName);
        EXPECT_EQ(device.getDeviceInfo().deviceId, emu.deviceId());
        EXPECT_EQ(device.getDeviceInfo().protocol, X_LINK_TCP_IP);
    }
    // The emulator answers at this address, but under another device id.
    zel::DeviceInfo nobody(emu.name(), "NOSUCH0001", X_LINK_BOOTED, X_LINK_ANY_PROTOCOL, X_LINK_ANY_PLATFORM, X_LINK_SUCCESS);
    EXPECT_THROW(
        {
            try {
                zel::Device device(nobody);
            } catch(const std::runtime_error& e) {
                // The error names what was asked for, over which link and for how long.
                const std::string text = e.what();
                EXPECT_EQ(text.rfind("Cannot find any device with given deviceInfo: ", 0), 0u) << text;
                EXPECT_NE(text.find("name '" + emu.name() + "' and device id 'NOSUCH0001' over any link within "), std::string::npos) << text;
                EXPECT_NE(text.find(" ms "), std::string::npos) << text;
                throw;
            }
        },
        std::runtime_error);
}

}  // namespace

namespace {

TEST_F(DeviceTest, ThePingsAndTimeSyncProbesAreAnswered) {
    auto& emu = emulator();
    zel::Device device(emu.deviceInfo());
    nlohmann::json status;
    zel::test::waitUntil(
        [&] {
            status = emu.control().status();
            return status.at("pingsReceived").get<int>() > 1 && status.at("timesyncAnswers").get<int>() > 0;
        },
        zel::test::patience(), std::chrono::milliseconds(50));
    EXPECT_GT(status.at("pingsReceived").get<int>(), 1);
    EXPECT_GT(status.at("timesyncAnswers").get<int>(), 0);
}

// What ZELVIO_WATCHDOG says it does is what the device gets: pings, or none.
struct WatchdogSetting {
    const char* name;
    const char* value;
    const char* says;
    bool pings;
};

std::ostream& operator<<(std::ostream& out, const WatchdogSetting& w) {
    return out << w.name;
}

class WatchdogSettingTest : public DeviceTest, public ::testing::WithParamInterface<WatchdogSetting> {};

TEST_P(WatchdogSettingTest, SaysWhatTheDeviceGets) {
    setenv("ZELVIO_WATCHDOG", GetParam().value, 1);
    auto& emu = emulator();
    testing::internal::CaptureStdout();
    zel::Device device(emu.deviceInfo());
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_THAT(log, ::testing::HasSubstr(GetParam().says)) << log;
    if(GetParam().pings) {
        EXPECT_TRUE(zel::test::waitUntil([&] { return emu.control().status().at("pingsReceived").get<int>() > 0; }));
    } else {
        // The watchdog's first ping goes out as it starts, before the start's first call.
        EXPECT_FALSE(device.getConnectedCameras().empty());
        EXPECT_EQ(emu.control().status().at("pingsReceived").get<int>(), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Values,
    WatchdogSettingTest,
    ::testing::Values(
        WatchdogSetting{"Zero", "0", "Watchdog disabled! In case of unclean exit, the device needs reset or power-cycle for next run", false},
        // Below 0 is off as 0 is (before, it said "Using a custom watchdog value of -5ms").
        WatchdogSetting{"Negative", "-5", "Watchdog disabled! In case of unclean exit", false},
        // Before, the warning gave the parser's word alone: "ZELVIO_WATCHDOG value invalid: stoi".
        WatchdogSetting{"NotANumber",
                        "abc",
                        "ZELVIO_WATCHDOG value invalid: stoi: 'abc' is not a decimal integer, should be a number of milliseconds (0 disables the "
                        "watchdog); the default of 4000 ms is kept",
                        true},
        // A unit after the number: before, "2s" was read as 2 ms ("Using a custom watchdog value of 2ms").
        WatchdogSetting{"WithAUnit",
                        "2s",
                        "ZELVIO_WATCHDOG value invalid: '2s' is not a decimal integer (only digits, without a unit), should be a number of "
                        "milliseconds (0 disables the watchdog); the default of 4000 ms is kept",
                        true},
        WatchdogSetting{"Milliseconds", "2000", "Using a custom watchdog value of 2000ms", true}),
    [](const ::testing::TestParamInfo<WatchdogSetting>& info) { return std::string(info.param.name); });

// What a user writes into ZELVIO_SEARCH_TIMEOUT and the search time it gives: a whole number of
// milliseconds, or the default of 10 s with a warning that names the variable, the text and the time
// used. Before, "10s" and "1e4" were read from the start of the text: a search of 10 ms, or of 1 ms.
struct SearchTimeSetting {
    const char* name;
    const char* value;
    int milliseconds;
    const char* warning;  // empty: no warning
};

std::ostream& operator<<(std::ostream& out, const SearchTimeSetting& s) {
    return out << s.name;
}

class SearchTimeSettingTest : public ::testing::TestWithParam<SearchTimeSetting> {};

TEST_P(SearchTimeSettingTest, IsAWholeNumberOfMillisecondsOrTheDefaultWithAWarning) {
    setenv("ZELVIO_SEARCH_TIMEOUT", GetParam().value, 1);
    testing::internal::CaptureStdout();
    const auto searchTime = zel::Device::getDefaultSearchTime();
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(searchTime.count(), GetParam().milliseconds);
    if(*GetParam().warning == '\0') {
        EXPECT_EQ(log.find("ZELVIO_SEARCH_TIMEOUT"), std::string::npos) << log;
    } else {
        EXPECT_THAT(log, ::testing::HasSubstr(GetParam().warning)) << log;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Values,
    SearchTimeSettingTest,
    ::testing::Values(
        SearchTimeSetting{"Milliseconds", "2500", 2500, ""},
        // Spaces a shell script leaves around the number change nothing.
        SearchTimeSetting{"Spaced", " 750 ", 750, ""},
        SearchTimeSetting{"Seconds",
                          "10s",
                          10000,
                          "ZELVIO_SEARCH_TIMEOUT value invalid: '10s' is not a decimal integer (only digits, without a unit), should be the search "
                          "time in milliseconds; using 10000 ms"},
        SearchTimeSetting{"Exponent", "1e4", 10000, "ZELVIO_SEARCH_TIMEOUT value invalid: '1e4' is not a decimal integer"},
        SearchTimeSetting{"Word", "abc", 10000, "ZELVIO_SEARCH_TIMEOUT value invalid: stoi: 'abc' is not a decimal integer, should be the search time in "
                                                "milliseconds; using 10000 ms"},
        SearchTimeSetting{"OutOfRange", "99999999999", 10000, "ZELVIO_SEARCH_TIMEOUT value invalid: stoi: '99999999999' is out of range"}),
    [](const ::testing::TestParamInfo<SearchTimeSetting>& info) { return std::string(info.param.name); });

TEST_F(DeviceTest, ARecordingsCamerasReplaceTheDevicesOnce) {
    const zel::test::ScratchDir scratch("zelvio-replay");
    const auto folder = scratch.path();
    zel::CameraFeatures recorded;
    recorded.socket = zel::CameraBoardSocket::CAM_C;
    recorded.supportedTypes = {zel::CameraSensorType::MONO};
    {
        std::ofstream out(folder / "camera_info.json");
        out << nlohmann::json{{"calibration", zel::CalibrationHandler().eepromToJson()}, {"camera_features", {recorded}}, {"imu", "BMI270"}}.dump();
    }
    setenv("ZELVIO_REPLAY", folder.string().c_str(), 1);
    auto& emu = emulator();
    zel::Device device(emu.deviceInfo());
    const auto calls = emu.control().calls();
    int overrides = 0;
    int calibrations = 0;
    for(const auto& call : calls) {
        if(call.at("name") == "setCalibration") ++calibrations;
        if(call.at("name") != "overrideCameraFeatures") continue;
        ++overrides;
        EXPECT_EQ(call.at("args").at(1), "BMI270");
        EXPECT_EQ(call.at("args").at(0).size(), 1u);
    }
    EXPECT_EQ(overrides, 1);
    EXPECT_EQ(calibrations, 1) << "the recorded calibration is used, not flashed";
    emu.control().clearCalls();
    device.mockCameraFeatures(folder);  // already applied: nothing is sent
    EXPECT_TRUE(emu.control().calls().empty());
}

// A name written as "IP:PORT" that cannot be an address is refused at once in the not-found error's
// words with the reason: a search would wait out its whole time for an answer that cannot come (the
// old code waited the search time below and then said no device answered, for a text without a dot
// as a device id). A device opened by a full description is connected without a search, and a link
// made directly checks the name the same way.
TEST(DeviceName, ThatCannotBeAnAddressIsRefusedWithTheReasonAndNoSearch) {
    for(const char* name : {"ZELVIO_SEARCH_TIMEOUT", "ZELVIO_BOOTUP_TIMEOUT", "ZELVIO_CONNECT_TIMEOUT"}) setenv(name, "3000", 1);
    const std::string noPort = "the port is not a number from 1 to 65535";
    const std::string noAddress = "the address is not an IPv4 address";
    const std::string noIpv6 = "it is an IPv6 address, and devices are reached by IPv4 addresses only";
    const auto booted = [](const std::string& name) { return zel::DeviceInfo(name, "", X_LINK_BOOTED, X_LINK_TCP_IP, X_LINK_MYRIAD_X, X_LINK_SUCCESS); };
    struct Case {
        std::string name;
        std::string reason;
        std::function<void()> open;
        const char* why;
    };
    const auto byName = [](std::string name) { return [name] { zel::Device device(name); }; };
    const std::vector<Case> cases{
        {"127.0.0.1:99999", noPort, byName("127.0.0.1:99999"), "beyond the largest port"},
        {"127.0.0.1:0", noPort, byName("127.0.0.1:0"), "port 0 is no port a link listens on"},
        {"127.0.0.1:", noPort, byName("127.0.0.1:"), "a colon and no port"},
        {"127.0.0.1:11x90", noPort, byName("127.0.0.1:11x90"), "text in the port"},
        {"127.0.0.1:1149000000000", noPort, byName("127.0.0.1:1149000000000"), "a port too long for any integer"},
        {"300.1.2.3:11490", noAddress, byName("300.1.2.3:11490"), "an octet out of range"},
        {"127.0.0.1.5:11490", noAddress, byName("127.0.0.1.5:11490"), "five octets"},
        {"camera.local:11490", noAddress, byName("camera.local:11490"), "a host name: the link serves numeric addresses only"},
        // Without a dot the text is taken for a device id, which the search waited out in vain.
        {"localhost:11490", noAddress, byName("localhost:11490"), "a host name without a dot: not looked up"},
        {"localhost:99999", noPort, byName("localhost:99999"), "a host name and a port beyond the largest"},
        {"[::1]:11490", noIpv6, byName("[::1]:11490"), "IPv6 loopback with a port"},
        {"::1", noIpv6, byName("::1"), "IPv6 loopback alone: its colons are no port"},
        {"[::1]", noIpv6, byName("[::1]"), "IPv6 loopback in brackets"},
        {"fe80::1:11490", noIpv6, byName("fe80::1:11490"), "an IPv6 address whose last group reads as a port"},
        {"127.0.0.1:99999", noPort, [&] { zel::Device device(booted("127.0.0.1:99999")); }, "a full description, connected without a search"},
        {"127.0.0.1:99999", noPort, [&] { zel::XLinkConnection link(booted("127.0.0.1:99999"), X_LINK_BOOTED); }, "a link made directly"},
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(c.name + ": " + c.why);
        std::string error;
        try {
            c.open();
        } catch(const std::runtime_error& e) {
            error = e.what();
        }
        EXPECT_EQ(error, "Cannot find any device with given deviceInfo: name '" + c.name + "' cannot be the address of a device: " + c.reason);
    }
}

TEST(DeviceTemporaryFiles, AMissingFolderCannotBeOpenedAndSaysSo) {
    std::ostringstream log;
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(log);
    sink->set_pattern("%l %v");
    spdlog::default_logger()->sinks().push_back(sink);
    const auto saved = zel::saveFileToTemporaryDirectory({1}, "x.bin", "/nonexistent/folder/here");
    spdlog::default_logger()->sinks().pop_back();
    EXPECT_FALSE(saved.has_value());
    EXPECT_THAT(log.str(), testing::HasSubstr("error Couldn't open file /nonexistent/folder/here/x.bin for writing\n"));
    EXPECT_FALSE(std::filesystem::exists("/nonexistent/folder/here/x.bin"));
}

TEST(DeviceTemporaryFiles, SavedFilesLandInFreshFoldersOrNowhere) {
    const auto first = zel::saveFileToTemporaryDirectory({1, 2, 3}, "blob.bin");
    const auto second = zel::saveFileToTemporaryDirectory({}, "blob.bin");
    ASSERT_TRUE(first && second);
    EXPECT_NE(*first, *second);
    EXPECT_EQ(std::filesystem::file_size(*first), 3u);
    EXPECT_EQ(std::filesystem::file_size(*second), 0u);
    std::filesystem::remove_all(std::filesystem::path(*first).parent_path());
    std::filesystem::remove_all(std::filesystem::path(*second).parent_path());
}

}  // namespace
