// A device that goes away, opened the ways a user opens one off the default path: by the description
// the emulator's ready line prints (no id, so no search) with and without its discovery answers, by
// address and port, by its shared-memory socket; its link dropped, or its emulator killed and started
// again where it was. It comes back at the same place; when it does not, the user is told what
// happened and what to do, and closing it then waits for nothing.
#include <signal.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <gmock/gmock.h>

#include "DeviceTestSupport.hpp"
#include "zelvio/device/Device.hpp"

namespace {

using devtest::DeviceTest;
using Status = zel::DeviceBase::ReconnectionStatus;
using ::testing::HasSubstr;
using ::testing::Not;

// A port of its own (each test runs in a private network namespace): a device there answers no
// search of every device, only one sent to its address, and none at all with discovery off.
constexpr int kOwnPort = 11500;

enum class Opened {
    ReadyLineDescription,  // zel::DeviceInfo("127.0.0.1:11500", "", X_LINK_BOOTED, X_LINK_TCP_IP, ...)
    AddressAndPort,        // zel::Device("127.0.0.1:11500")
    SocketDescription,     // zel::DeviceInfo(socket path, "", X_LINK_BOOTED, X_LINK_LOCAL_SHDMEM, ...)
};

enum class Lost {
    LinkDropped,         // the emulator drops the link and serves the next one
    KilledAndRestarted,  // the emulator process is killed and another is started at the same place
};

struct Journey {
    const char* name;
    Opened opened;
    bool discovery;
    Lost lost;
};

std::ostream& operator<<(std::ostream& out, const Journey& j) {
    return out << j.name;
}

zel::test::EmulatorOptions placeOf(const Journey& journey, const std::string& socketPath = {}) {
    zel::test::EmulatorOptions options;
    if(journey.opened == Opened::SocketDescription) {
        options.tcp = false;
        options.shm = true;
        options.shmPath = socketPath;
    } else {
        options.port = kOwnPort;
    }
    options.discovery = journey.discovery;
    return options;
}

std::unique_ptr<zel::Device> open(const Journey& journey, zel::test::Emulator& emu) {
    switch(journey.opened) {
        case Opened::ReadyLineDescription:
            return std::make_unique<zel::Device>(zel::DeviceInfo(emu.name(), "", X_LINK_BOOTED, X_LINK_TCP_IP, X_LINK_MYRIAD_X, X_LINK_SUCCESS));
        case Opened::AddressAndPort: return std::make_unique<zel::Device>(emu.name());
        case Opened::SocketDescription:
            return std::make_unique<zel::Device>(zel::DeviceInfo(emu.shmPath(), "", X_LINK_BOOTED, X_LINK_LOCAL_SHDMEM, X_LINK_MYRIAD_X, X_LINK_SUCCESS));
    }
    return nullptr;
}

class DeviceComesBack : public DeviceTest, public ::testing::WithParamInterface<Journey> {};

TEST_P(DeviceComesBack, AndIsReconnectedWhereItWas) {
    const Journey& journey = GetParam();
    // Long enough for a second emulator to start (a few seconds under the sanitizers).
    setenv("ZELVIO_RECONNECT_TIMEOUT", zel::test::scaledMs(30000).c_str(), 1);
    auto first = std::make_unique<zel::test::Emulator>(placeOf(journey));
    auto device = open(journey, *first);
    const std::string name = device->getDeviceInfo().name;
    ASSERT_EQ(device->getMxId(), first->deviceId());
    std::atomic<int> successes{0};
    std::atomic<int> failures{0};
    device->setMaxReconnectionAttempts(1, [&](Status status) {
        if(status == Status::SUCCESSFUL) ++successes;
        if(status == Status::UNSUCCESSFUL) ++failures;
    });

    std::unique_ptr<zel::test::Emulator> second;
    if(journey.lost == Lost::LinkDropped) {
        first->control().dropLink();
    } else {
        first->kill();
        ASSERT_TRUE(zel::test::waitUntil([&] { return device->getDeviceState() != zel::DeviceState::CONNECTED; })) << "the loss was not noticed";
        second = std::make_unique<zel::test::Emulator>(placeOf(journey, first->shmPath()));
    }
    ASSERT_TRUE(zel::test::waitUntil([&] { return successes != 0 || failures != 0; }, 4 * zel::test::patience()));
    ASSERT_EQ(successes, 1) << "not reconnected; the emulator's log:\n" << (second ? second->log() : first->log());
    EXPECT_EQ(device->getDeviceState(), zel::DeviceState::CONNECTED);
    EXPECT_EQ(device->getDeviceInfo().name, name);
    EXPECT_EQ(device->getMxId(), first->deviceId());
    EXPECT_FALSE(device->getConnectedCameras().empty());
    // Closed while its emulator still runs, so that the close finds it connected.
    device.reset();
}

INSTANTIATE_TEST_SUITE_P(
    Journeys,
    DeviceComesBack,
    ::testing::Values(
        // Opened without a search, so found again without one: the connect tells whether it is back
        // (before, the reconnection searched for it by id and address, which no answer reaches).
        Journey{"ByDescriptionNoDiscoveryDropped", Opened::ReadyLineDescription, false, Lost::LinkDropped},
        Journey{"ByDescriptionNoDiscoveryRestarted", Opened::ReadyLineDescription, false, Lost::KilledAndRestarted},
        Journey{"ByDescriptionRestarted", Opened::ReadyLineDescription, true, Lost::KilledAndRestarted},
        Journey{"ByAddressAndPortRestarted", Opened::AddressAndPort, true, Lost::KilledAndRestarted},
        Journey{"BySocketDropped", Opened::SocketDescription, false, Lost::LinkDropped},
        // The killed emulator's socket file stays behind and refuses every connect until the next
        // emulator binds it: it is no sign that the device is back.
        Journey{"BySocketRestarted", Opened::SocketDescription, false, Lost::KilledAndRestarted}),
    [](const ::testing::TestParamInfo<Journey>& info) { return std::string(info.param.name); });

// ---- when it does not come back ----

struct Gone {
    const char* name;
    /// What happens to the emulator after the device is open.
    enum class Then { Killed, RefusesItsStart, ClosedWhileReconnecting, LinkDropped } then;
    /// In the error the user reads (empty: no error at all).
    const char* says;
    /// Also in that error.
    const char* reason;
    /// Crash-dump collection on, with a time-out beyond the test's patience: a close that sat out
    /// the wait for the device's reboot would not return in time. Off: close waits for none.
    bool collectCrashDumps = true;
    /// ZELVIO_RECONNECT_TIMEOUT (empty: a time-out of 1.5 s).
    const char* reconnectTimeout = "";
};

std::ostream& operator<<(std::ostream& out, const Gone& g) {
    return out << g.name;
}

class DeviceGone : public DeviceTest, public ::testing::WithParamInterface<Gone> {};

TEST_P(DeviceGone, TheUserIsToldWhatHappenedAndCloseWaitsForNothing) {
    const Gone& gone = GetParam();
    setenv("ZELVIO_RECONNECT_TIMEOUT", *gone.reconnectTimeout ? gone.reconnectTimeout : zel::test::scaledMs(1500).c_str(), 1);
    setenv("ZELVIO_CRASHDUMP_TIMEOUT", gone.collectCrashDumps ? std::to_string(2 * zel::test::patience().count()).c_str() : "0", 1);
    zel::test::EmulatorOptions options;
    options.port = kOwnPort;
    options.discovery = false;
    auto& emu = emulator(options);
    auto device = std::make_unique<zel::Device>(zel::DeviceInfo(emu.name(), "", X_LINK_BOOTED, X_LINK_TCP_IP, X_LINK_MYRIAD_X, X_LINK_SUCCESS));
    const std::string id = device->getMxId();
    device->setMaxReconnectionAttempts(1);

    testing::internal::CaptureStdout();
    switch(gone.then) {
        case Gone::Then::Killed: emu.kill(); break;
        case Gone::Then::RefusesItsStart:
            emu.control().refuse("onInit", "the camera is overheated");
            emu.control().dropLink();
            break;
        case Gone::Then::LinkDropped: emu.control().dropLink(); break;
        case Gone::Then::ClosedWhileReconnecting:
            emu.control().command({{"cmd", "delayNextReopen"}, {"ms", -1}});
            emu.control().dropLink();
            ASSERT_TRUE(zel::test::waitUntil([&] { return device->getDeviceState() == zel::DeviceState::RECONNECTING; }));
            break;
    }
    if(gone.then != Gone::Then::ClosedWhileReconnecting) {
        EXPECT_TRUE(zel::test::waitUntil([&] { return device->getDeviceState() == zel::DeviceState::GONE; }, 2 * zel::test::patience()));
    }
    const bool closedInTime = devtest::closesInTime(*device);
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(closedInTime) << "close waited for a device known to be gone";
    EXPECT_EQ(device->getDeviceState(), zel::DeviceState::GONE);
    EXPECT_THAT(log, Not(HasSubstr("likely crashed"))) << log;
    if(*gone.says == '\0') {
        EXPECT_THAT(log, Not(HasSubstr("is gone"))) << log;
    } else {
        EXPECT_THAT(log, HasSubstr("Device " + id + " at \"" + emu.name() + "\" is gone: its link was lost and " + gone.says)) << log;
        EXPECT_THAT(log, HasSubstr("Its calls fail from now on. Open it again (a new device object) once it is back.")) << log;
        EXPECT_THAT(log, HasSubstr(gone.reason)) << log;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases,
    DeviceGone,
    ::testing::Values(
        Gone{"NeverComesBack", Gone::Then::Killed, "it did not come back within ", "ms (1 attempt(s); ZELVIO_RECONNECT_TIMEOUT and setMaxReconnectionAttempts"},
        // It answers again, so "did not come back" (what was said before) would send the user
        // looking for a cable: the reason it did not start is what helps.
        Gone{"AnswersButRefusesItsStart",
             Gone::Then::RefusesItsStart,
             "it answered again but could not be started again (1 attempt(s) of up to ",
             "ms): RPC 'onInit' failed: the camera is overheated."},
        // The application closes it: nothing went wrong that it does not know of (before, it was
        // told the device "did not come back within" the whole time-out, at once).
        Gone{"ClosedWhileReconnecting", Gone::Then::ClosedWhileReconnecting, "", "", false},
        // A time-out the 32-bit range cannot hold ends the device's monitor at the loss (the
        // device still answers: it is not reconnected on a time the user did not ask for).
        Gone{"ReconnectTimeoutOutOfRange",
             Gone::Then::LinkDropped,
             "its monitor ended on an error: ZELVIO_RECONNECT_TIMEOUT value out of range: stoi: '99999999999' is out of range",
             "should be a time-out in milliseconds (0 disables reconnection) from -2147483648 to 2147483647",
             true,
             "99999999999"}),
    [](const ::testing::TestParamInfo<Gone>& info) { return std::string(info.param.name); });

}  // namespace
