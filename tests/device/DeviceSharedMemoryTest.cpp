// A device reached over the local shared-memory socket alone (no TCP server, no discovery): opened by
// its description, by the default search and by a socket path other than the process-wide one; calls,
// close, a reconnection after a dropped link, and a loss with reconnection off; a socket nothing
// serves.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "DeviceTestSupport.hpp"
#include "zelvio/device/Device.hpp"

namespace {

using devtest::DeviceTest;

const std::vector<std::string> kStartCalls = {"setLogLevel", "setSystemInformationLoggingRate", "enableCrashDump", "setTimesync", "onInit"};

zel::test::EmulatorOptions sharedMemoryOnly() {
    zel::test::EmulatorOptions options;
    options.tcp = false;
    options.shm = true;
    options.discovery = false;
    return options;
}

// How the application names the device, and where the process-wide shared-memory socket points
// (read once per process; each test runs in its own process).
enum class Naming {
    Description,       // the emulator's own description: socket path, id, booted, shared memory
    DefaultSearch,     // zel::Device(): the search picks the booted shared-memory device
    OtherDefaultPath,  // the description names its socket while the process-wide path is elsewhere
};

struct Case {
    const char* name;
    Naming naming;
};

std::ostream& operator<<(std::ostream& out, const Case& c) {
    return out << c.name;
}

class SharedMemoryDevice : public DeviceTest, public ::testing::WithParamInterface<Case> {};

// Starts the emulator on its socket, points the process-wide socket path as the case says and opens
// the device the case's way.
std::unique_ptr<zel::Device> openDevice(zel::test::Emulator& emu, Naming naming) {
    const std::string elsewhere = emu.directory() + "/no-such.sock";
    setenv("XLINK_SHDMEM_SOCKET", naming == Naming::OtherDefaultPath ? elsewhere.c_str() : emu.shmPath().c_str(), 1);
    if(naming == Naming::DefaultSearch) return std::make_unique<zel::Device>();
    return std::make_unique<zel::Device>(emu.deviceInfo());
}

TEST_P(SharedMemoryDevice, OpensRunsCallsAndClosesInOrder) {
    auto& emu = emulator(sharedMemoryOnly());
    auto device = openDevice(emu, GetParam().naming);
    // Opened without its id (the socket's search names none), the device is asked for it first, so
    // its description names it as one opened by its id does.
    auto startCalls = kStartCalls;
    if(GetParam().naming == Naming::DefaultSearch) startCalls.insert(startCalls.begin(), "getMxId");
    EXPECT_EQ(calls(), startCalls);
    const auto info = device->getDeviceInfo();
    EXPECT_EQ(info.protocol, X_LINK_LOCAL_SHDMEM);
    EXPECT_EQ(info.name, emu.shmPath());
    EXPECT_EQ(info.getDeviceId(), emu.deviceId());
    EXPECT_EQ(device->getMxId(), emu.deviceId());
    EXPECT_FALSE(device->getConnectedCameras().empty());
    EXPECT_EQ(device->getDeviceState(), zel::DeviceState::CONNECTED);

    emu.control().clearCalls();
    device->close();
    EXPECT_EQ(calls(), (std::vector<std::string>{"hasCrashDump", "isRunning"}));
    EXPECT_TRUE(device->isClosed());
}

TEST_P(SharedMemoryDevice, ReconnectsToTheSameSocketAfterADroppedLink) {
    std::atomic<int> successes{0};
    std::atomic<int> failures{0};
    auto& emu = emulator(sharedMemoryOnly());
    auto device = openDevice(emu, GetParam().naming);
    device->setMaxReconnectionAttempts(1, [&](zel::DeviceBase::ReconnectionStatus status) {
        if(status == zel::DeviceBase::ReconnectionStatus::SUCCESSFUL) ++successes;
        if(status == zel::DeviceBase::ReconnectionStatus::UNSUCCESSFUL) ++failures;
    });
    emu.control().dropLink();
    zel::test::waitUntil([&] { return successes != 0 || failures != 0; });
    ASSERT_EQ(successes, 1);
    EXPECT_EQ(device->getDeviceInfo().name, emu.shmPath());
    EXPECT_EQ(device->getMxId(), emu.deviceId());
    EXPECT_FALSE(device->isClosed());
}

// With reconnection off, a lost device is waited for to reboot (by the monitor, then by close) so its
// crash dump can be fetched. A device on a local socket never comes back as a boot ROM, so neither
// wait may sit out its time-out, which here is longer than the test's own.
TEST_P(SharedMemoryDevice, LossWithoutReconnectionDoesNotWaitForAReboot) {
    setenv("ZELVIO_RECONNECT_TIMEOUT", "0", 1);
    setenv("ZELVIO_CRASHDUMP_TIMEOUT", "600000", 1);
    auto& emu = emulator(sharedMemoryOnly());
    auto device = openDevice(emu, GetParam().naming);
    emu.control().dropLink();
    zel::test::waitUntil([&] { return device->isClosed(); });
    EXPECT_TRUE(device->isClosed());
    device->close();
}

// What the process writes on its standard output (where the link layer logs) while it lives.
class StandardOutput {
   public:
    explicit StandardOutput(std::string path) : path_(std::move(path)) {
        fflush(stdout);
        saved_ = dup(STDOUT_FILENO);
        const int file = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        dup2(file, STDOUT_FILENO);
        close(file);
    }
    ~StandardOutput() {
        restore();
    }
    StandardOutput(const StandardOutput&) = delete;
    StandardOutput& operator=(const StandardOutput&) = delete;

    /// Ends the capture and returns what was written.
    std::string text() {
        restore();
        std::ifstream in(path_);
        std::stringstream all;
        all << in.rdbuf();
        return all.str();
    }

   private:
    void restore() {
        if(saved_ < 0) return;
        fflush(stdout);
        dup2(saved_, STDOUT_FILENO);
        close(saved_);
        saved_ = -1;
    }
    std::string path_;
    int saved_ = -1;
};

int occurrences(const std::string& text, const std::string& what) {
    int n = 0;
    for(auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

// A socket file whose server has gone: bound, then closed without removing the file.
void leaveStaleSocket(const std::string& path) {
    const int sock = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0) << path;
    close(sock);
}

// A device opened on a local socket that nothing serves retries its connect for the connect
// time-out, every 10 ms. The user gets one failure that names the socket: the link layer's fatal
// line once, then the connection's error; before, each of the retries printed its own fatal line
// (about 470 in the default 5 s).
TEST_F(DeviceTest, ASocketNothingServesFailsOnceWithItsName) {
    char folder[] = "/tmp/zelvio-nothing-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string directory = folder;
    setenv("ZELVIO_CONNECT_TIMEOUT", "500", 1);
    setenv("XLINK_LEVEL", "fatal", 1);
    struct Case {
        const char* why;
        std::string path;
        bool stale;
    };
    const std::vector<Case> cases{
        {"no socket file at the path", directory + "/nothing.sock", false},
        {"a socket file its server left behind", directory + "/stale.sock", true},
    };
    for(const auto& c : cases) {
        if(c.stale) leaveStaleSocket(c.path);
        const zel::DeviceInfo info(c.path, "", X_LINK_BOOTED, X_LINK_LOCAL_SHDMEM, X_LINK_ANY_PLATFORM, X_LINK_SUCCESS);
        StandardOutput output(directory + "/stdout.txt");
        std::string error;
        try {
            zel::Device device(info);
        } catch(const std::exception& e) {
            error = e.what();
        }
        const std::string printed = output.text();
        EXPECT_EQ(error, "Failed to connect to device with name \"" + c.path + "\". Error: X_LINK_ERROR") << c.why;
        EXPECT_EQ(occurrences(printed, "Socket connection failed"), 1) << c.why << ":\n" << printed.substr(0, 2000);
        unlink(c.path.c_str());
    }
    unlink((directory + "/stdout.txt").c_str());
    rmdir(folder);
}

INSTANTIATE_TEST_SUITE_P(Naming,
                         SharedMemoryDevice,
                         ::testing::Values(Case{"Description", Naming::Description},
                                           Case{"DefaultSearch", Naming::DefaultSearch},
                                           Case{"OtherDefaultPath", Naming::OtherDefaultPath}),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
