// Closing a device while the library reconnects to it: the camera was lost (its emulator killed,
// frozen, its network down, its port taking no connection, or no link served again) and the user
// closes it. The close returns at once, with crash-dump collection on, and says nothing of a crash
// that did not happen; the reconnection's connect in progress, or the link it brings up meanwhile,
// does not hold it either, and nothing of the device is left behind.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>

#include <gmock/gmock.h>

#include "DeviceTestSupport.hpp"
#include "zelvio/device/Device.hpp"

namespace {

using devtest::DeviceTest;
using ::testing::HasSubstr;
using ::testing::Not;

// A port of its own for a device opened by its description (each test runs in a private network
// namespace).
constexpr int kOwnPort = 11500;

// A TCP port that takes no connection and refuses none: a listener whose queue of one is held
// full by a connection of its own, so that the kernel drops every further request and a connect
// waits for the system's time-out (about two minutes), as behind a cut cable.
class PortTakingNoConnection {
   public:
    explicit PortTakingNoConnection(int port) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        listener_ = socket(AF_INET, SOCK_STREAM, 0);
        const int one = 1;
        setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        bound_ = bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 && listen(listener_, 0) == 0;
        // Not waited for: a reconnection's connect may take the one place first, and the filler's
        // request is then dropped like every other (a blocking connect would wait minutes for it).
        filler_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        bound_ = bound_ && (connect(filler_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 || errno == EINPROGRESS);
    }
    ~PortTakingNoConnection() {
        close(filler_);
        close(listener_);
    }
    PortTakingNoConnection(const PortTakingNoConnection&) = delete;
    PortTakingNoConnection& operator=(const PortTakingNoConnection&) = delete;

    bool ready() const {
        return bound_;
    }

   private:
    int listener_ = -1;
    int filler_ = -1;
    bool bound_ = false;
};

enum class Opened {
    ByDiscovery,    // the description a search returns (with its id); found again by a search
    ByDescription,  // "127.0.0.1:11500" booted, no id, discovery off: connected again where it was
};

enum class Lost {
    Killed,             // kill -9: nothing answers, the port refuses
    Frozen,             // SIGSTOP: the pings go unanswered, nothing serves a new link
    NetworkDown,        // the loopback interface goes down under the link
    TakesNoConnection,  // killed, and its port then drops every connect request
    NotServedAgain,     // the link dropped, and the emulator serves no further link
};

struct Away {
    const char* name;
    Opened opened;
    Lost lost;
};

std::ostream& operator<<(std::ostream& out, const Away& a) {
    return out << a.name;
}

class DeviceClosedWhileAway : public DeviceTest, public ::testing::WithParamInterface<Away> {};

TEST_P(DeviceClosedWhileAway, ReturnsAtOnceAndTellsOfNoCrash) {
    const Away& away = GetParam();
    // Each of these waits, sat out by the close, would take it past the deadline below: the
    // reconnection still goes on when the close comes, a reboot waited for as after a crash, and one
    // connect of the reconnection retried until its time-out.
    const auto beyond = std::to_string(2 * zel::test::patience().count());
    setenv("ZELVIO_RECONNECT_TIMEOUT", std::to_string(4 * zel::test::patience().count()).c_str(), 1);
    setenv("ZELVIO_CRASHDUMP_TIMEOUT", beyond.c_str(), 1);
    setenv("ZELVIO_CONNECT_TIMEOUT", beyond.c_str(), 1);
    setenv("ZELVIO_RPC_READ_TIMEOUT", beyond.c_str(), 1);
    zel::test::EmulatorOptions options;
    if(away.opened == Opened::ByDescription) {
        options.port = kOwnPort;
        options.discovery = false;
    }
    auto& emu = emulator(options);
    ASSERT_TRUE(zel::test::isolateNetwork()) << "the test changes its network: it needs a namespace of its own";
    const auto open = [&] {
        return away.opened == Opened::ByDiscovery
                   ? std::make_unique<zel::Device>(emu.deviceInfo())
                   : std::make_unique<zel::Device>(zel::DeviceInfo(emu.name(), "", X_LINK_BOOTED, X_LINK_TCP_IP, X_LINK_MYRIAD_X, X_LINK_SUCCESS));
    };
    // The library's own threads (its log pool, the archive extraction) start with the first device.
    open().reset();
    ASSERT_TRUE(emu.waitListening());
    const int threads = devtest::threadCount();
    const int fds = devtest::fdCount();
    auto device = open();
    ASSERT_EQ(device->getMxId(), emu.deviceId());
    device->setMaxReconnectionAttempts(1);

    // A failed step ends the capture first, or its message and the log would never be printed.
    testing::internal::CaptureStdout();
    const auto failWithLog = [](const std::string& why) {
        const std::string log = testing::internal::GetCapturedStdout();
        FAIL() << why << "\n" << log;
    };
    std::unique_ptr<PortTakingNoConnection> silentPort;
    switch(away.lost) {
        case Lost::Killed: emu.kill(); break;
        case Lost::Frozen: emu.freeze(); break;
        case Lost::NetworkDown:
            if(std::system("ip link set lo down") != 0) return failWithLog("the loopback interface did not go down");
            break;
        case Lost::TakesNoConnection:
            emu.kill();
            silentPort = std::make_unique<PortTakingNoConnection>(emu.port());
            if(!silentPort->ready()) return failWithLog("the port of the killed emulator could not be held");
            break;
        case Lost::NotServedAgain:
            emu.control().command({{"cmd", "delayNextReopen"}, {"ms", -1}});
            emu.control().dropLink();
            break;
    }
    if(!zel::test::waitUntil([&] { return device->getDeviceState() == zel::DeviceState::RECONNECTING; })) return failWithLog("the loss was not noticed");

    const bool closedInTime = devtest::closesInTime(*device);
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(closedInTime) << "close waited for the reconnection or for a reboot\n" << log;
    EXPECT_TRUE(device->isClosed());
    EXPECT_EQ(device->getDeviceState(), zel::DeviceState::GONE);
    EXPECT_THAT(log, Not(HasSubstr("likely crashed"))) << log;
    EXPECT_THAT(log, Not(HasSubstr("is gone"))) << log;
    EXPECT_THAT(log, Not(HasSubstr("Reconnection attempt failed"))) << log;
    if(away.lost == Lost::NetworkDown) {
        EXPECT_EQ(std::system("ip link set lo up"), 0);
    }
    if(away.lost == Lost::Frozen) emu.kill();
    device.reset();
    silentPort.reset();
    EXPECT_LE(devtest::threadCountSettlingAt(threads), threads) << "a thread of the device outlived it";
    // An emulator ended here takes its own descriptors with it.
    EXPECT_LE(devtest::fdCount(), fds) << "a descriptor of the device outlived it";
}

INSTANTIATE_TEST_SUITE_P(
    Cases,
    DeviceClosedWhileAway,
    ::testing::Values(
        // Before, each of these closes waited out the crash-dump time-out for a reboot and then said
        // "Device likely crashed": the question whether it crashed failed on the lost link.
        Away{"ByDiscoveryKilled", Opened::ByDiscovery, Lost::Killed},
        Away{"ByDiscoveryFrozen", Opened::ByDiscovery, Lost::Frozen},
        Away{"ByDiscoveryNetworkDown", Opened::ByDiscovery, Lost::NetworkDown},
        Away{"ByDiscoveryTakesNoConnection", Opened::ByDiscovery, Lost::TakesNoConnection},
        Away{"ByDiscoveryNotServedAgain", Opened::ByDiscovery, Lost::NotServedAgain},
        // Connected again where it was without a search, the reconnection sits in a connect: before,
        // the close also waited for that connect's time-out (retried refusals, or one connect request
        // that nobody answers, for the system's two minutes).
        Away{"ByDescriptionKilled", Opened::ByDescription, Lost::Killed},
        Away{"ByDescriptionFrozen", Opened::ByDescription, Lost::Frozen},
        Away{"ByDescriptionNetworkDown", Opened::ByDescription, Lost::NetworkDown},
        Away{"ByDescriptionTakesNoConnection", Opened::ByDescription, Lost::TakesNoConnection},
        Away{"ByDescriptionNotServedAgain", Opened::ByDescription, Lost::NotServedAgain}),
    [](const ::testing::TestParamInfo<Away>& info) { return std::string(info.param.name); });

// The device comes back at once, and the close begins while the reconnection's link comes up: the
// close closed the link it found (the lost one) and waited for the reconnection's start, which went
// on over the new link and waited for an answer the device never gives ("onInit" here) until its
// read time-out. Whether the close lands in that moment is a race, so a few rounds are run.
TEST_F(DeviceTest, ACloseWhileTheReconnectionsLinkComesUpLetsThatLinkGo) {
    const auto beyond = std::to_string(2 * zel::test::patience().count());
    setenv("ZELVIO_RECONNECT_TIMEOUT", std::to_string(4 * zel::test::patience().count()).c_str(), 1);
    setenv("ZELVIO_RPC_READ_TIMEOUT", beyond.c_str(), 1);
    auto& emu = emulator();
    for(int round = 0; round < 6; ++round) {
        ASSERT_TRUE(emu.waitListening()) << "round " << round;
        emu.control().clearFaults();
        auto device = std::make_unique<zel::Device>(emu.deviceInfo());
        device->setMaxReconnectionAttempts(1);
        emu.control().delay("onInit", -1);
        emu.control().dropLink();
        ASSERT_TRUE(zel::test::waitUntil([&] { return device->getDeviceState() == zel::DeviceState::RECONNECTING; })) << "round " << round;
        const bool closedInTime = devtest::closesInTime(*device);
        ASSERT_TRUE(closedInTime) << "round " << round << ": the close waited for the reconnection's start on its new link";
        EXPECT_EQ(device->getDeviceState(), zel::DeviceState::GONE) << "round " << round;
    }
}

}  // namespace
