// Quitting the emulator program, asked on its control channel or by SIGTERM or SIGINT, whatever it
// is doing: waiting for a host, serving one with its service streams and a call that never answers,
// running a pipeline for a device the host keeps open, holding a connection whose host never said a
// word, or waiting in the flash bootloader. It answers, ends and joins every thread of its own and
// exits with 0; a thread that stayed blocked makes it exit with 5 (saying so), and a process that
// does not end at all is killed after the shared deadline.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "HostLink.hpp"
#include "support/Emulator.hpp"
#include "zelvio/device/Device.hpp"
#include "zelvio/pipeline/Pipeline.hpp"
#include "zelvio/pipeline/node/Camera.hpp"

namespace {

using json = nlohmann::json;

constexpr int kPort = 11490;

// The program with a control socket, its standard output and error in a log; killed at the end if
// it is still there.
class EmulatorProgram {
   public:
    explicit EmulatorProgram(std::vector<std::string> arguments) {
        directory_ = (std::filesystem::temp_directory_path() / ("zel_quit_" + std::to_string(::getpid()))).string();
        std::filesystem::create_directories(directory_);
        arguments.insert(arguments.begin(), {zel::test::Emulator::program(), "--control", controlPath()});
        for(auto& a : arguments) {
            const auto at = a.find("@DIR@");
            if(at != std::string::npos) a.replace(at, 5, directory_);
        }
        pid_ = ::fork();
        if(pid_ == 0) {
            const int log = ::open((directory_ + "/emulator.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(log, STDOUT_FILENO);
            ::dup2(log, STDERR_FILENO);
            std::vector<char*> argv;
            for(auto& a : arguments) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        const bool up = zel::test::waitUntil([&] {
            try {
                control_ = std::make_unique<zel::test::EmulatorControl>(controlPath());
                return true;
            } catch(const std::runtime_error&) {
                return false;
            }
        });
        if(!up) throw std::runtime_error("the control channel did not come up: " + log());
    }
    ~EmulatorProgram() {
        control_.reset();
        if(pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        std::error_code ignored;
        std::filesystem::remove_all(directory_, ignored);
    }

    zel::test::EmulatorControl& control() {
        return *control_;
    }
    std::string controlPath() const {
        return directory_ + "/control.sock";
    }
    bool listening() {
        return control_->status().value("listening", false);
    }
    /// Asks it to quit and waits for the process to end: its exit status, or -1 when it had to be
    /// killed (it did not end within the deadline) or ended on a signal.
    int quit() {
        const json reply = control_->request({{"cmd", "quit"}});
        EXPECT_EQ(reply.value("ok", false), true) << reply.dump();
        return ended();
    }
    /// Sends it `signal` and waits for the process to end, as quit() does.
    int signal(int signal) {
        ::kill(pid_, signal);
        return ended();
    }
    int ended() {
        int status = 0;
        const bool ended = zel::test::waitUntil([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; });
        if(!ended) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
        }
        pid_ = -1;
        return ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::string log() const {
        std::ifstream file(directory_ + "/emulator.log");
        std::stringstream text;
        text << file.rdbuf();
        return text.str();
    }

   private:
    std::string directory_;
    pid_t pid_ = -1;
    std::unique_ptr<zel::test::EmulatorControl> control_;
};

zel::DeviceInfo tcpDevice() {
    return zel::DeviceInfo("127.0.0.1", "", X_LINK_BOOTED, X_LINK_TCP_IP, X_LINK_MYRIAD_X, X_LINK_SUCCESS);
}

// What is going on when the quit comes. Whatever it sets up lives until after the process ended
// (a host holds its end of the link while the emulator goes).
using Scene = std::function<std::shared_ptr<void>(EmulatorProgram&)>;

struct QuitCase {
    const char* name;
    std::vector<std::string> arguments;
    Scene scene;
    // The signal that asks it to quit (SIGTERM, or SIGINT as a terminal's Ctrl+C sends it); 0 for
    // the control channel's quit.
    int signal = 0;
};

std::shared_ptr<void> nothing(EmulatorProgram&) {
    return nullptr;
}

// A host with the service streams open, one of its calls held without an answer on its own thread.
std::shared_ptr<void> hostWithAHeldCall(EmulatorProgram& emulator) {
    struct Held {
        std::unique_ptr<emutest::HostLink> host;
        std::thread caller;
        ~Held() {
            if(caller.joinable()) caller.join();
        }
    };
    auto held = std::make_shared<Held>();
    held->host = std::make_unique<emutest::HostLink>(tcpDevice());
    emulator.control().delay("getMxId", -1);
    held->caller = std::thread([host = held->host.get()] {
        try {
            host->checked<std::string>("getMxId");
        } catch(const std::exception&) {
            // The link goes with the emulator.
        }
    });
    EXPECT_TRUE(emutest::eventually([&] {
        const auto names = emulator.control().callNames();
        return std::find(names.begin(), names.end(), "getMxId") != names.end();
    }));
    return held;
}

// A device the host keeps open, running a camera that sends frames.
std::shared_ptr<void> runPipeline(const std::shared_ptr<zel::Device>& device) {
    struct Running {
        std::shared_ptr<zel::Device> device;
        std::unique_ptr<zel::Pipeline> pipeline;
    };
    auto running = std::make_shared<Running>();
    running->device = device;
    // The device goes for good: the host does not wait for it to come back.
    running->device->setMaxReconnectionAttempts(0);
    running->pipeline = std::make_unique<zel::Pipeline>(running->device);
    auto camera = running->pipeline->create<zel::node::Camera>()->build(zel::CameraBoardSocket::CAM_A);
    auto frames = camera->requestOutput({320, 240})->createOutputQueue(2, false);
    running->pipeline->start();
    bool timedOut = false;
    EXPECT_TRUE(frames->get<zel::ImgFrame>(zel::test::patience(), timedOut) != nullptr && !timedOut);
    return running;
}

std::shared_ptr<void> runningPipeline(EmulatorProgram&) {
    return runPipeline(std::make_shared<zel::Device>(tcpDevice()));
}

// Powered on, the device is found first in its bootloader and booted through it.
std::shared_ptr<void> bootedThroughTheBootloader(EmulatorProgram&) {
    return runPipeline(std::make_shared<zel::Device>());
}

// A peer that opened the TCP connection and then never sent its first ping.
std::shared_ptr<void> silentConnection(EmulatorProgram& emulator) {
    auto fd = std::shared_ptr<int>(new int(::socket(AF_INET, SOCK_STREAM, 0)), [](int* s) {
        ::close(*s);
        delete s;
    });
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(kPort);
    ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    EXPECT_EQ(::connect(*fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    // Once it has taken the connection, the link server no longer listens.
    EXPECT_TRUE(emutest::eventually([&] { return !emulator.listening(); }));
    return fd;
}

const QuitCase kCases[] = {
    {"WaitingForAHostOverTcp", {"--booted", "--tcp", "127.0.0.1:11490"}, nothing},
    {"WaitingForAHostOverTcpAndSharedMemory", {"--tcp", "127.0.0.1:11490", "--shm", "@DIR@/xlink.sock"}, nothing},
    {"ServingAHostWithACallHeld", {"--booted", "--tcp", "127.0.0.1:11490"}, hostWithAHeldCall},
    {"RunningAPipeline", {"--booted", "--tcp", "127.0.0.1:11490"}, runningPipeline},
    {"HoldingAConnectionThatNeverPinged", {"--booted", "--tcp", "127.0.0.1:11490", "--no-discovery"}, silentConnection},
    {"InTheFlashBootloader", {"--bootloader", "--tcp", "127.0.0.1:11490"}, nothing},
    {"PoweredOnWaitingInItsBootloader", {}, nothing},
    {"PoweredOnRunningAPipelineItWasBootedFor", {}, bootedThroughTheBootloader},
    {"TermWhileRunningAPipeline", {"--booted", "--tcp", "127.0.0.1:11490"}, runningPipeline, SIGTERM},
    {"InterruptWhileRunningAPipeline", {"--booted", "--tcp", "127.0.0.1:11490"}, runningPipeline, SIGINT},
    {"TermWhilePoweredOnRunningAPipelineItWasBootedFor", {}, bootedThroughTheBootloader, SIGTERM},
    {"TermInTheFlashBootloader", {"--bootloader", "--tcp", "127.0.0.1:11490"}, nothing, SIGTERM},
};

void PrintTo(const QuitCase& c, std::ostream* out) {
    *out << c.name;
}

class Quit : public ::testing::TestWithParam<QuitCase> {};

TEST_P(Quit, EndsEveryThreadAndExitsWithZero) {
    ASSERT_TRUE(zel::test::isolateNetwork());
    const QuitCase& c = GetParam();
    EmulatorProgram emulator(c.arguments);
    ASSERT_TRUE(emutest::eventually([&] { return emulator.listening(); })) << emulator.log();
    const std::shared_ptr<void> scene = c.scene(emulator);
    // -1 after a signal: it ended on the signal itself, its parts not taken down.
    EXPECT_EQ(c.signal == 0 ? emulator.quit() : emulator.signal(c.signal), 0) << emulator.log();
    EXPECT_EQ(emulator.log().find("still busy"), std::string::npos) << emulator.log();
    // Its parts were taken down in order, which only happens once every session has been joined:
    // the control channel's end removed its socket.
    EXPECT_FALSE(std::filesystem::exists(emulator.controlPath()));
}

INSTANTIATE_TEST_SUITE_P(Emulator, Quit, ::testing::ValuesIn(kCases), [](const auto& info) { return std::string(info.param.name); });

}  // namespace
