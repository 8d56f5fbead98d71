// The emulator program and the library as a new user meets them: the usage, the ready line, opening
// the emulator started without options by its address, the error when nothing answers, and the
// start-up log line with the version and commit (checked against git).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/Emulator.hpp"
#include "zelvio/LibraryVersion.hpp"
#include "zelvio/device/Device.hpp"
#include "zelvio/utility/Initialization.hpp"

namespace {

using ::testing::HasSubstr;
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
    EXPECT_EQ(emulator.firstLine(), "zelvio-emulator: ready; open it as \"127.0.0.1\" over TCP/IP (it answers discovery)\n");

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

    zel::Device device("127.0.0.1");
    EXPECT_EQ(device.getDeviceInfo().protocol, X_LINK_TCP_IP);
    EXPECT_FALSE(device.getDeviceId().empty());
}

TEST(EmulatorProgram, WithoutDiscoveryTheNotFoundErrorNamesAddressLinkAndSearchTime) {
    ASSERT_TRUE(zel::test::isolateNetwork());
    setenv("ZELVIO_SEARCH_TIMEOUT", "1500", 1);
    EmulatorProcess emulator({"--no-discovery"});
    EXPECT_EQ(emulator.firstLine(), "zelvio-emulator: ready; open it as \"127.0.0.1\" over TCP/IP (discovery is off)\n");
    try {
        zel::Device device("127.0.0.1");
        FAIL() << "opened a device that does not answer discovery";
    } catch(const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Cannot find any device with given deviceInfo: no device answered as name '127.0.0.1' over X_LINK_TCP_IP within 1500 ms "
                  "(ZELVIO_SEARCH_TIMEOUT sets the search time in ms)");
    }
}

TEST(EmulatorProgram, SharedMemoryReadyLineNamesThePathAndTheVariable) {
    const std::string path = (std::filesystem::temp_directory_path() / ("zel_ready_" + std::to_string(::getpid()) + ".sock")).string();
    EmulatorProcess emulator({"--shm", path});
    const std::string line = emulator.firstLine();
    EXPECT_THAT(line, HasSubstr("shared-memory socket " + path + ": open zel::DeviceInfo(\"" + path + "\", \"\", X_LINK_BOOTED, X_LINK_LOCAL_SHDMEM, "));
    EXPECT_THAT(line, HasSubstr("or set XLINK_SHDMEM_SOCKET=" + path + " and leave the name empty"));
    // What the line says opens the device.
    zel::Device device(zel::DeviceInfo(path, "", X_LINK_BOOTED, X_LINK_LOCAL_SHDMEM, X_LINK_MYRIAD_X, X_LINK_SUCCESS));
    EXPECT_EQ(device.getDeviceInfo().protocol, X_LINK_LOCAL_SHDMEM);
    std::filesystem::remove(path);
}

}  // namespace
