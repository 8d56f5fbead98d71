// The emulator program and the library as a new user meets them: the usage, the ready line, opening
// the emulator started without options (a camera just powered on, in its flash bootloader) by its
// address and as the first device found, every form of name the ready line of a booted emulator
// offers opening at once on the default and another port, a device held by another host or gone,
// the error when nothing answers, and the start-up log line with the version and commit (checked
// against git).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/Emulator.hpp"
#include "support/Oracle.hpp"
#include "zelvio/LibraryVersion.hpp"
#include "zelvio/device/Device.hpp"
#include "zelvio/pipeline/Pipeline.hpp"
#include "zelvio/pipeline/datatype/ImgFrame.hpp"
#include "zelvio/pipeline/node/Camera.hpp"
#include "zelvio/utility/Initialization.hpp"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

std::string runToEnd(const std::string& command, int& status) {
    std::string out;
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if(pipe == nullptr) return out;
    char buffer[512];
    while(std::fgets(buffer, sizeof(buffer), pipe) != nullptr) out += buffer;
    const int raw = ::pclose(pipe);
    status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return out;
}

// The emulator program in a process of its own with its standard output on a pipe; killed at the end.
class EmulatorProcess {
   public:
    explicit EmulatorProcess(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), zel::test::Emulator::program());
        int fds[2];
        if(::pipe(fds) != 0) throw std::runtime_error("pipe");
        pid_ = ::fork();
        if(pid_ == 0) {
            ::dup2(fds[1], STDOUT_FILENO);
            ::close(fds[0]);
            ::close(fds[1]);
            std::vector<char*> argv;
            for(auto& a : arguments) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(fds[1]);
        out_ = ::fdopen(fds[0], "r");
    }
    ~EmulatorProcess() {
        if(pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if(out_ != nullptr) ::fclose(out_);
    }
    /// Ends the process at once, as a device that loses its power.
    void kill() {
        if(pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    /// The first line the emulator prints (it prints when ready); empty when it ended first.
    std::string firstLine() {
        char buffer[1024];
        return std::fgets(buffer, sizeof(buffer), out_) != nullptr ? std::string(buffer) : std::string();
    }

   private:
    pid_t pid_ = -1;
    FILE* out_ = nullptr;
};

TEST(EmulatorProgram, HelpPrintsTheUsageAndUnknownArgumentsAreRefusedWithIt) {
    int status = -1;
    const std::string help = runToEnd(zel::test::Emulator::program() + " --help", status);
    EXPECT_EQ(status, 0);
    EXPECT_THAT(help, StartsWith("usage: zelvio-emulator "));
    EXPECT_THAT(help, HasSubstr("--no-discovery"));
    const std::string refused = runToEnd(zel::test::Emulator::program() + " --bogus", status);
    EXPECT_EQ(status, 2);
    EXPECT_THAT(refused, HasSubstr("unknown argument --bogus"));
    EXPECT_THAT(refused, HasSubstr("usage: zelvio-emulator "));
}

TEST(EmulatorProgram, StartedWithoutOptionsItOpensByAddressAndTheLogNamesVersionAndCommit) {
    ASSERT_TRUE(zel::test::isolateNetwork());
    // The start-up debug line, written to standard output by the library logger.
    setenv("ZELVIO_LEVEL", "debug", 1);
    EmulatorProcess emulator({});
    EXPECT_EQ(emulator.firstLine(),
              "zelvio-emulator: ready in the flash bootloader; open it as \"127.0.0.1\" over TCP/IP, or as the first device found (it answers "
              "discovery; the host boots it with its firmware)\n");

    ::testing::internal::CaptureStdout();
    zel::initialize();
    const std::string log = ::testing::internal::GetCapturedStdout();
    std::string commit;
    if(std::filesystem::exists(std::string(ZELVIO_SOURCE_DIR) + "/.git")) {
        int status = -1;
        commit = runToEnd("git -C '" + std::string(ZELVIO_SOURCE_DIR) + "' rev-parse HEAD", status);
        commit.erase(commit.find_last_not_of('\n') + 1);
    }
    EXPECT_THAT(log, HasSubstr("Library information - version: " ZELVIO_PROJECT_VERSION ", commit: " + commit + " from ")) << log;
    setenv("ZELVIO_LEVEL", "warn", 1);

    std::string deviceId;
    {
        zel::Device device("127.0.0.1");
        EXPECT_EQ(device.getDeviceInfo().protocol, X_LINK_TCP_IP);
        ASSERT_TRUE(device.getBootloaderVersion()) << "booted through its flash bootloader";
        deviceId = device.getDeviceId();
        EXPECT_FALSE(deviceId.empty());
    }
    // Closed, the camera reboots into its bootloader, where the next program finds it again, now as
    // the first device found.
    zel::Device device;
    EXPECT_EQ(device.getDeviceId(), deviceId);
    EXPECT_EQ(device.getDeviceInfo().state, X_LINK_BOOTED);
    ASSERT_TRUE(device.getBootloaderVersion());
}

// On another port the powered-on camera is opened by address and port. Its ready line does not offer
// it as the first device found: discovery names it by its address alone, so a host that takes it
// links to the standard port, where nothing serves (before, the line offered it, and such a host
// failed after the search time).
TEST(EmulatorProgram, InTheBootloaderOnAnotherPortItOpensByAddressAndPortAlone) {
    ASSERT_TRUE(zel::test::isolateNetwork());
    EmulatorProcess emulator({"--tcp", "127.0.0.1:11500"});
    EXPECT_EQ(emulator.firstLine(),
              "zelvio-emulator: ready in the flash bootloader; open it as \"127.0.0.1:11500\" over TCP/IP (it answers a search by its "
              "address, not a search of every device, which would list it without its port)\n");
    zel::Device device("127.0.0.1:11500");
    EXPECT_TRUE(device.getBootloaderVersion()) << "booted through its flash bootloader";
    EXPECT_EQ(device.getDeviceInfo().name, "127.0.0.1:11500");
}

TEST(EmulatorProgram, BootedItIsOpenedByAddressAndServesOneHostAfterTheOther) {
    ASSERT_TRUE(zel::test::isolateNetwork());
    EmulatorProcess emulator({"--booted"});
    EXPECT_EQ(emulator.firstLine(),
              "zelvio-emulator: ready; open it as \"127.0.0.1\" over TCP/IP (it answers discovery), or as "
              "zel::DeviceInfo(\"127.0.0.1\", \"\", X_LINK_BOOTED, X_LINK_TCP_IP, X_LINK_MYRIAD_X, X_LINK_SUCCESS)\n");
    for(int host = 0; host < 2; ++host) {
        zel::Device device("127.0.0.1");
        EXPECT_FALSE(device.getBootloaderVersion()) << "host " << host << " found the firmware running";
    }
}

TEST(EmulatorProgram, WithoutDiscoveryTheNotFoundErrorNamesAddressLinkAndSearchTime) {
    ASSERT_TRUE(zel::test::isolateNetwork());
    setenv("ZELVIO_SEARCH_TIMEOUT", "1500", 1);
    EmulatorProcess emulator({"--no-discovery"});
    EXPECT_EQ(emulator.firstLine(), "zelvio-emulator: ready in the flash bootloader; open it as \"127.0.0.1\" over TCP/IP (discovery is off)\n");
    // The device that does not answer, and an address where nothing is (only loopback is up here).
    for(const std::string address : {"127.0.0.1", "10.9.8.7"}) {
        try {
            zel::Device device(address);
            FAIL() << "opened a device at " << address << " that does not answer discovery";
        } catch(const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()),
                      "Cannot find any device with given deviceInfo: no device answered as name '" + address
                          + "' over X_LINK_TCP_IP within 1500 ms (ZELVIO_SEARCH_TIMEOUT sets the search time in ms)");
        }
    }
}

// A network device serves one host at a time: the second program is told that another holds it, and
// its log does not call the device crashed (before, the failed start's close asked the device it
// never reached for a crash dump and logged "Device likely crashed ..."); the holder keeps it.
TEST(EmulatorProgram, ADeviceHeldByAnotherHostIsReportedAsInUse) {
    ASSERT_TRUE(zel::test::isolateNetwork());
    setenv("ZELVIO_SEARCH_TIMEOUT", zel::test::scaledMs(500).c_str(), 1);
    setenv("ZELVIO_CONNECT_TIMEOUT", zel::test::scaledMs(500).c_str(), 1);
    EmulatorProcess emulator({});
    ASSERT_FALSE(emulator.firstLine().empty());
    zel::Device holder;
    std::string error;
    ::testing::internal::CaptureStdout();
    try {
        zel::Device second;
    } catch(const std::runtime_error& e) {
        error = e.what();
    }
    const std::string log = ::testing::internal::GetCapturedStdout();
    EXPECT_THAT(error, StartsWith("Cannot connect to device with name \"127.0.0.1\", it is used by another process"));
    EXPECT_THAT(log, Not(HasSubstr("crashed"))) << log;
    EXPECT_FALSE(holder.getDeviceId().empty());
}

// A device that goes away while open: the log says which and why its queues closed.
TEST(EmulatorProgram, ADeviceThatGoesAwayIsReportedAsGone) {
    ASSERT_TRUE(zel::test::isolateNetwork());
    EmulatorProcess emulator({});
    ASSERT_FALSE(emulator.firstLine().empty());
    ::testing::internal::CaptureStdout();
    std::string deviceId;
    {
        zel::Device device;
        device.setMaxReconnectionAttempts(0);
        deviceId = device.getDeviceId();
        emulator.kill();
        EXPECT_TRUE(zel::test::waitUntil([&] { return device.getDeviceState() == zel::DeviceState::GONE; }));
    }
    const std::string log = ::testing::internal::GetCapturedStdout();
    EXPECT_THAT(log, HasSubstr("Device " + deviceId + " at \"127.0.0.1\" is gone: its link was lost and reconnection is off")) << log;
}

TEST(EmulatorProgram, SharedMemoryReadyLineNamesThePathAndTheVariable) {
    // Declared before the emulator: the socket it serves again once the device closes goes with the folder.
    const zel::test::ScratchDir scratch("zel_ready");
    const std::string path = (scratch.path() / "ready.sock").string();
    EmulatorProcess emulator({"--shm", path});
    const std::string line = emulator.firstLine();
    EXPECT_THAT(line, HasSubstr("shared-memory socket " + path + ": open zel::DeviceInfo(\"" + path + "\", \"\", X_LINK_BOOTED, X_LINK_LOCAL_SHDMEM, "));
    EXPECT_THAT(line, HasSubstr("or set XLINK_SHDMEM_SOCKET=" + path + " and leave the name empty"));
    // What the line says opens the device.
    zel::Device device(zel::DeviceInfo(path, "", X_LINK_BOOTED, X_LINK_LOCAL_SHDMEM, X_LINK_MYRIAD_X, X_LINK_SUCCESS));
    EXPECT_EQ(device.getDeviceInfo().protocol, X_LINK_LOCAL_SHDMEM);
}

// Behind its gate the device takes no link until a host starts a session through the gate: its line
// comes once the gate listens, and each name it gives opens the device (before, the program waited
// for a link that only a host's session brings and printed nothing for a minute). Without discovery
// a host could not find the session's link: that start is refused.
TEST(EmulatorProgram, BehindItsGateItSaysSoOnceTheGateListensAndOpensByWhatItSays) {
    ASSERT_TRUE(zel::test::isolateNetwork());
    const zel::test::ScratchDir scratch("zel_gate");
    const auto description = scratch.path() / "gate.json";
    std::ofstream(description) << nlohmann::json{{"deviceId", "GATE0004"}, {"platform", "QEL4"}}.dump();
    const std::vector<zel::DeviceInfo> names{zel::DeviceInfo("127.0.0.2"), zel::DeviceInfo("127.0.0.2", "", X_LINK_GATE, X_LINK_TCP_IP, X_LINK_QEL4, X_LINK_SUCCESS)};
    for(const auto& asked : names) {
        SCOPED_TRACE(asked.toString());
        EmulatorProcess emulator({"--gate", "--tcp", "127.0.0.2:11490", "--description", description.string()});
        ASSERT_EQ(emulator.firstLine(),
                  "zelvio-emulator: ready behind its gate (HTTP on 127.0.0.2:11492); open it as \"127.0.0.2\" over TCP/IP (it answers discovery; "
                  "the host starts the firmware through the gate), or as zel::DeviceInfo(\"127.0.0.2\", \"\", X_LINK_GATE, X_LINK_TCP_IP, X_LINK_QEL4, "
                  "X_LINK_SUCCESS)\n");
        zel::Device device(asked);
        EXPECT_EQ(device.getDeviceId(), "GATE0004");
        EXPECT_EQ(device.getPlatform(), zel::Platform::QEL4);
    }
    int status = 0;
    const std::string out = runToEnd(zel::test::Emulator::program() + " --gate --no-discovery --description " + description.string(), status);
    EXPECT_EQ(status, 2);
    EXPECT_THAT(out, StartsWith("zelvio-emulator: --gate goes not with --no-discovery: a host finds the firmware session the gate starts by discovery\n"));
}

// Options a newcomer gets wrong, and sockets and ports the emulator cannot serve: each ends the start
// at once with the reason, before anything is served. Before, an option left without its value was
// dropped (the default address served instead), "--shm --booted" made a socket named "--booted", a
// socket path in a missing folder failed at every accept and never came ready, a file at a socket
// path was replaced by the socket, a second emulator on another's socket took that one's hosts, and a
// second gate on an address shared its HTTP port with the first (each took part of the requests).
TEST(EmulatorProgram, OptionsAndPathsItCannotUseEndTheStartWithTheReason) {
    ASSERT_TRUE(zel::test::isolateNetwork());
    namespace fs = std::filesystem;
    // Declared before the emulators, so that their sockets go with the folder after they have ended.
    const zel::test::ScratchDir scratch("zel_odd_options");
    const fs::path folder = scratch.path();
    std::ofstream(folder / "notes.txt") << "keep me\n";
    std::ofstream(folder / "qel4.json") << nlohmann::json{{"deviceId", "ODDGATE04"}, {"platform", "QEL4"}}.dump();
    const std::string served = (folder / "served.sock").string();
    EmulatorProcess first({"--shm", served, "--control", (folder / "served.ctl").string()});
    ASSERT_THAT(first.firstLine(), StartsWith("zelvio-emulator: ready"));
    EmulatorProcess gate({"--gate", "--tcp", "127.0.0.4:11490", "--description", (folder / "qel4.json").string()});
    ASSERT_THAT(gate.firstLine(), StartsWith("zelvio-emulator: ready behind its gate"));

    struct Case {
        std::string arguments;
        int status;
        std::string firstLine;  // a prefix where it ends in "..."
        const char* why;
    };
    const std::vector<Case> cases{
        {"--tcp", 2, "zelvio-emulator: --tcp needs a value (IP:PORT)", "the value left out"},
        {"--shm ''", 2, "zelvio-emulator: --shm needs a value (PATH), not ''", "an empty value"},
        {"--shm --booted", 2, "zelvio-emulator: --shm needs a value (PATH), not '--booted'", "another option in the value's place"},
        {"--booted --control", 2, "zelvio-emulator: --control needs a value (PATH)", "the value left out at the end"},
        {"--description missing.json", 2, "zelvio-emulator: cannot read the description file missing.json: No such file or directory", "no such file"},
        {"--description .", 2, "zelvio-emulator: cannot read the description file .: Is a directory", "a folder"},
        {"--description notes.txt", 2, "zelvio-emulator: the description file notes.txt is no JSON: [json.exception.parse_error...", "not JSON"},
        {"--shm missing/zelvio.sock", 6, "zelvio-emulator: cannot serve the shared-memory socket at missing/zelvio.sock: its folder " + (folder / "missing").string() + " does not exist", "a missing folder"},
        {"--shm notes.txt", 6, "zelvio-emulator: cannot serve the shared-memory socket at notes.txt: a file that is no socket is there (it would be replaced)", "a file of the user's"},
        {"--shm served.sock", 6, "zelvio-emulator: cannot serve the shared-memory socket at served.sock: another process serves it", "another emulator's socket"},
        {"--booted --tcp 127.0.0.1:11520 --control notes.txt", 6, "zelvio-emulator: cannot serve the control socket at notes.txt: a file that is no socket is there (it would be replaced)", "a file of the user's"},
        {"--booted --tcp 127.0.0.1:11521 --control served.ctl", 6, "zelvio-emulator: cannot serve the control socket at served.ctl: another process serves it", "another emulator's control socket"},
        {"--gate --tcp 127.0.0.4:11490 --description qel4.json", 2, "zelvio-emulator: the gate cannot listen on 127.0.0.4:11492", "another gate's port"},
    };
    // Only a start that goes on serving reaches this bound; a busy machine can take long to load the
    // program even when it ends at once.
    const auto seconds = std::to_string(2 * zel::test::patience().count() / 1000);
    for(const auto& c : cases) {
        SCOPED_TRACE(c.arguments + ": " + c.why);
        int status = -1;
        const std::string out = runToEnd("cd '" + folder.string() + "' && timeout " + seconds + " " + zel::test::Emulator::program() + " " + c.arguments, status);
        EXPECT_EQ(status, c.status) << out;
        const std::string line = out.substr(0, out.find('\n'));
        const bool prefix = c.firstLine.size() > 3 && c.firstLine.compare(c.firstLine.size() - 3, 3, "...") == 0;
        if(prefix) {
            EXPECT_THAT(line, StartsWith(c.firstLine.substr(0, c.firstLine.size() - 3))) << out;
        } else {
            EXPECT_EQ(line, c.firstLine) << out;
        }
    }
    std::ifstream notes(folder / "notes.txt");
    std::string kept;
    std::getline(notes, kept);
    EXPECT_EQ(kept, "keep me") << "the user's file was replaced";
    // The first emulator still has its socket: a host opens it there.
    zel::Device device(zel::DeviceInfo(served, "", X_LINK_BOOTED, X_LINK_LOCAL_SHDMEM, X_LINK_MYRIAD_X, X_LINK_SUCCESS));
    EXPECT_EQ(device.getDeviceInfo().protocol, X_LINK_LOCAL_SHDMEM);
    // A socket left by a process that ended is nobody's: the emulator takes its path.
    {
        EmulatorProcess left({"--shm", (folder / "left.sock").string()});
        ASSERT_THAT(left.firstLine(), StartsWith("zelvio-emulator: ready"));
        left.kill();
    }
    ASSERT_TRUE(fs::is_socket(folder / "left.sock")) << "the killed emulator left no socket behind";
    EmulatorProcess again({"--shm", (folder / "left.sock").string()});
    EXPECT_THAT(again.firstLine(), StartsWith("zelvio-emulator: ready"));
}

// ---- several emulators on one machine ----

/// A description naming `deviceId`, written to `scratch`.
std::string writeDescription(const zel::test::ScratchDir& scratch, const std::string& deviceId);

// Two emulators on addresses of their own (the loopback network holds all of 127.0.0.0/8) and a third
// on another port of 127.0.0.1: a search of every device lists each of the first two once, by its own
// address and id, and what it lists opens that emulator; the third is not listed (it would be listed
// without its port) but opens by address and port. Before, every answer came from 127.0.0.1, so a
// search listed both as 127.0.0.1 and a host that opened either reached whichever served port 11490
// there.
TEST(SeveralEmulators, ASearchListsEachOnceByItsOwnAddressAndWhatItListsOpensThatOne) {
    ASSERT_TRUE(zel::test::isolateNetwork());
    const zel::test::ScratchDir scratch("zel_address");
    struct Served {
        const char* id;
        const char* tcp;
        const char* listedAs;  // empty: not in a search of every device
    };
    const std::vector<Served> served{
        {"FIRST0001", "127.0.0.2:11490", "127.0.0.2"},
        {"SECOND0002", "127.0.0.3:11490", "127.0.0.3"},
        {"THIRD0003", "127.0.0.1:11500", ""},
    };
    std::vector<std::unique_ptr<EmulatorProcess>> emulators;
    for(const auto& s : served) {
        emulators.push_back(std::make_unique<EmulatorProcess>(std::vector<std::string>{"--booted", "--tcp", s.tcp, "--description", writeDescription(scratch, s.id)}));
        ASSERT_THAT(emulators.back()->firstLine(), StartsWith("zelvio-emulator: ready")) << s.id;
    }
    const auto listed = zel::Device::getAllConnectedDevices();
    for(const auto& s : served) {
        SCOPED_TRACE(s.id);
        std::vector<zel::DeviceInfo> entries;
        for(const auto& info : listed) {
            if(info.getDeviceId() == s.id) entries.push_back(info);
        }
        if(std::string(s.listedAs).empty()) {
            EXPECT_TRUE(entries.empty()) << entries.front().toString();
            zel::Device device(s.tcp);
            EXPECT_EQ(device.getDeviceId(), s.id);
            EXPECT_EQ(device.getDeviceInfo().getDeviceId(), s.id);
            continue;
        }
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries.front().name, s.listedAs);
        // Opened by what the search listed, by its id alone, and by its address alone.
        for(const auto& asked : {entries.front(), zel::DeviceInfo(s.id), zel::DeviceInfo(s.listedAs)}) {
            zel::Device device(asked);
            EXPECT_EQ(device.getDeviceId(), s.id) << asked.toString();
            EXPECT_EQ(device.getDeviceInfo().name, s.listedAs) << asked.toString();
        }
    }
}

// One pipeline on two emulators of one address, each opened by address and port: one answering a
// search by its address, one without discovery opened by its description with no id. Each device
// knows its own id (the pipeline keys its devices by it: before, the second had none, and a search at
// 127.0.0.1 could hand either the other's), each camera streams from its own device, and the log
// names each device as it is unplugged mid-run.
TEST(SeveralEmulators, OnePipelineOnTwoEmulatorsOpenedByAddressAndPortStreamsFromEachAndNamesEachUnplugged) {
    ASSERT_TRUE(zel::test::isolateNetwork());
    const zel::test::ScratchDir scratch("zel_address");
    EmulatorProcess first({"--booted", "--tcp", "127.0.0.1:11500", "--description", writeDescription(scratch, "PIPEA0001")});
    ASSERT_THAT(first.firstLine(), StartsWith("zelvio-emulator: ready"));
    EmulatorProcess second({"--booted", "--no-discovery", "--tcp", "127.0.0.1:11501", "--description", writeDescription(scratch, "PIPEB0002")});
    ASSERT_THAT(second.firstLine(), StartsWith("zelvio-emulator: ready"));

    auto deviceA = std::make_shared<zel::Device>("127.0.0.1:11500");
    auto deviceB = std::make_shared<zel::Device>(zel::DeviceInfo("127.0.0.1:11501", "", X_LINK_BOOTED, X_LINK_TCP_IP, X_LINK_MYRIAD_X, X_LINK_SUCCESS));
    EXPECT_EQ(deviceA->getDeviceInfo().getDeviceId(), "PIPEA0001");
    EXPECT_EQ(deviceB->getDeviceInfo().getDeviceId(), "PIPEB0002");
    deviceB->setMaxReconnectionAttempts(0);

    zel::Pipeline pipeline(deviceA);
    pipeline.addDevice(deviceB);
    auto cameraA = pipeline.create<zel::node::Camera>()->build(zel::CameraBoardSocket::CAM_B);
    auto cameraB = pipeline.create<zel::node::Camera>();
    cameraB->setDevice(deviceB);
    cameraB->build(zel::CameraBoardSocket::CAM_C);
    auto queueA = cameraA->requestOutput({320, 200}, zel::ImgFrame::Type::GRAY8)->createOutputQueue(4, false);
    auto queueB = cameraB->requestOutput({160, 100}, zel::ImgFrame::Type::GRAY8)->createOutputQueue(4, false);
    pipeline.start();
    // Each size was asked of one device only: a frame of the other size would be the other's.
    const auto frameA = zel::test::nextMessage<zel::ImgFrame>(*queueA);
    const auto frameB = zel::test::nextMessage<zel::ImgFrame>(*queueB);
    ASSERT_TRUE(frameA && frameB);
    EXPECT_EQ(frameA->getWidth(), 320u);
    EXPECT_EQ(frameB->getWidth(), 160u);
    EXPECT_EQ(frameA->getInstanceNum(), static_cast<unsigned>(zel::CameraBoardSocket::CAM_B));
    EXPECT_EQ(frameB->getInstanceNum(), static_cast<unsigned>(zel::CameraBoardSocket::CAM_C));

    // Unplugged, the second device's queue closes and the first streams on; once the first goes too,
    // the pipeline stops, its last device alive gone.
    deviceA->setMaxReconnectionAttempts(0);
    ::testing::internal::CaptureStdout();
    // Failures are reported once the log is no longer captured.
    second.kill();
    const bool closed = zel::test::waitUntil([&] { return queueB->isClosed(); });
    queueA->tryGetAll<zel::ImgFrame>();
    const bool streamedOn = zel::test::nextMessage<zel::ImgFrame>(*queueA) != nullptr;
    const bool ranOn = pipeline.isRunning();
    first.kill();
    const bool stopped = zel::test::waitUntil([&] { return !pipeline.isRunning(); });
    const std::string log = ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(closed) << "the unplugged device's queue stayed open";
    EXPECT_TRUE(streamedOn) << "the device still plugged in stopped streaming";
    EXPECT_TRUE(ranOn);
    EXPECT_TRUE(stopped) << "the pipeline went on without its devices";
    EXPECT_THAT(log, HasSubstr("Device PIPEB0002 at \"127.0.0.1:11501\" is gone")) << log;
    EXPECT_THAT(log, HasSubstr("Stopping pipeline - device PIPEA0001 is gone for good and was the last device alive")) << log;
}

// ---- every name the ready line offers opens the emulator at once ----

// The description the ready line prints, as a host writes it down: "zel::DeviceInfo("NAME", "",
// STATE, PROTOCOL, PLATFORM, STATUS)" with the link layer's names.
std::optional<zel::DeviceInfo> describedIn(const std::string& line, const std::string& protocolName) {
    const std::regex form("zel::DeviceInfo\\(\"([^\"]*)\", \"\", X_LINK_BOOTED, " + protocolName + ", (X_LINK_[A-Z0-9_]+), X_LINK_SUCCESS\\)");
    std::smatch match;
    if(!std::regex_search(line, match, form)) return std::nullopt;
    XLinkPlatform_t platform = X_LINK_ANY_PLATFORM;
    for(const auto candidate : {X_LINK_MYRIAD_X, X_LINK_QEL3, X_LINK_QEL4}) {
        if(match[2] == XLinkPlatformToStr(candidate)) platform = candidate;
    }
    const auto protocol = protocolName == "X_LINK_TCP_IP" ? X_LINK_TCP_IP : X_LINK_LOCAL_SHDMEM;
    return zel::DeviceInfo(match[1], "", X_LINK_BOOTED, protocol, platform, X_LINK_SUCCESS);
}

enum class Form {
    Text,                // Device("...") with the case's text
    TcpDescription,      // the TCP/IP description the ready line prints
    SocketDescription,   // the shared-memory description the ready line prints
    SocketVariable,      // XLINK_SHDMEM_SOCKET set, the name left empty
};

struct AddressCase {
    const char* name;
    std::vector<std::string> arguments;
    Form form;
    const char* text;  // for Form::Text
    XLinkProtocol_t protocol;
    // A second emulator on the standard port without discovery: a host that loses the asked port
    // opens that one instead.
    bool decoyOnStandardPort;
};

std::ostream& operator<<(std::ostream& out, const AddressCase& c) {
    return out << c.name;
}

std::string writeDescription(const zel::test::ScratchDir& scratch, const std::string& deviceId) {
    return scratch.write(deviceId + ".json", nlohmann::json{{"deviceId", deviceId}}.dump());
}

class EmulatorAddress : public ::testing::TestWithParam<AddressCase> {};

TEST_P(EmulatorAddress, OpensTheEmulatorThatServesThereWellBeforeAnySearchOrConnectTimeOut) {
    const auto& c = GetParam();
    ASSERT_TRUE(zel::test::isolateNetwork());
    // Every wait the library could fall into is long, so that a form that only opens after one ran
    // out shows as too slow rather than as a pass.
    const auto waitOut = zel::test::scaledMs(8000);
    for(const char* name : {"ZELVIO_SEARCH_TIMEOUT", "ZELVIO_BOOTUP_TIMEOUT", "ZELVIO_CONNECT_TIMEOUT"}) setenv(name, waitOut.c_str(), 1);
    // Declared before the emulators: their files go once they have ended.
    const zel::test::ScratchDir scratch("zel_address");
    const std::string socket = (scratch.path() / "link.sock").string();

    std::optional<EmulatorProcess> decoy;
    if(c.decoyOnStandardPort) {
        decoy.emplace(std::vector<std::string>{"--booted", "--no-discovery", "--description", writeDescription(scratch, "DECOY0001")});
        ASSERT_THAT(decoy->firstLine(), StartsWith("zelvio-emulator: ready"));
    }
    // The firmware runs from the start: these are the names of a booted device.
    std::vector<std::string> arguments = {"--booted", "--description", writeDescription(scratch, "ASKED0001")};
    for(const auto& a : c.arguments) arguments.push_back(a == "SOCKET" ? socket : a);
    EmulatorProcess emulator(arguments);
    const std::string line = emulator.firstLine();
    ASSERT_THAT(line, StartsWith("zelvio-emulator: ready")) << line;

    std::optional<zel::DeviceInfo> info;
    switch(c.form) {
        case Form::Text: info = zel::DeviceInfo(c.text); break;
        case Form::TcpDescription: info = describedIn(line, "X_LINK_TCP_IP"); break;
        case Form::SocketDescription: info = describedIn(line, "X_LINK_LOCAL_SHDMEM"); break;
        case Form::SocketVariable:
            EXPECT_THAT(line, HasSubstr("set XLINK_SHDMEM_SOCKET=" + socket + " and leave the name empty"));
            setenv("XLINK_SHDMEM_SOCKET", socket.c_str(), 1);
            info = zel::DeviceInfo("", "", X_LINK_BOOTED, X_LINK_LOCAL_SHDMEM, X_LINK_ANY_PLATFORM, X_LINK_SUCCESS);
            break;
    }
    ASSERT_TRUE(info.has_value()) << "the ready line prints no description of this form: " << line;

    const auto start = std::chrono::steady_clock::now();
    zel::Device device(*info);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(device.getDeviceId(), "ASKED0001");
    EXPECT_EQ(device.getDeviceInfo().protocol, c.protocol);
    // A second on an idle machine; the bound leaves room for a slow run and stays far below the
    // waits above.
    EXPECT_LT(took, zel::test::scaled(std::chrono::milliseconds(3000))) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
}

INSTANTIATE_TEST_SUITE_P(
    Forms,
    EmulatorAddress,
    ::testing::Values(
        // The address alone, found by discovery on the standard port.
        AddressCase{"Address", {}, Form::Text, "127.0.0.1", X_LINK_TCP_IP, false},
        // Address and port: discovery answers from the address alone, the link is at the port.
        AddressCase{"AddressAndPort", {"--tcp", "127.0.0.1:11500"}, Form::Text, "127.0.0.1:11500", X_LINK_TCP_IP, true},
        AddressCase{"AddressAndStandardPort", {"--tcp", "127.0.0.1:11490"}, Form::Text, "127.0.0.1:11490", X_LINK_TCP_IP, false},
        // The full description, with discovery answering and without it, on either port.
        AddressCase{"Description", {}, Form::TcpDescription, "", X_LINK_TCP_IP, false},
        AddressCase{"DescriptionOnAnotherPort", {"--tcp", "127.0.0.1:11500"}, Form::TcpDescription, "", X_LINK_TCP_IP, true},
        AddressCase{"DescriptionWithoutDiscovery", {"--no-discovery"}, Form::TcpDescription, "", X_LINK_TCP_IP, false},
        AddressCase{"DescriptionOnAnotherPortWithoutDiscovery", {"--tcp", "127.0.0.1:11500", "--no-discovery"}, Form::TcpDescription, "", X_LINK_TCP_IP, true},
        // The shared-memory socket by its description and through the variable, alone and beside TCP.
        AddressCase{"SocketDescription", {"--shm", "SOCKET"}, Form::SocketDescription, "", X_LINK_LOCAL_SHDMEM, false},
        AddressCase{"SocketVariable", {"--shm", "SOCKET"}, Form::SocketVariable, "", X_LINK_LOCAL_SHDMEM, false},
        AddressCase{"SocketBesideTcp", {"--tcp", "127.0.0.1:11500", "--shm", "SOCKET"}, Form::SocketDescription, "", X_LINK_LOCAL_SHDMEM, false},
        AddressCase{"TcpBesideSocket", {"--tcp", "127.0.0.1:11500", "--shm", "SOCKET"}, Form::Text, "127.0.0.1:11500", X_LINK_TCP_IP, true}),
    [](const ::testing::TestParamInfo<AddressCase>& info) { return std::string(info.param.name); });

}  // namespace
