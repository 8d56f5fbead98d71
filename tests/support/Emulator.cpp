// Starting, steering and stopping the emulator process for tests.
#include "support/Emulator.hpp"
#include "support/FreePort.hpp"

#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <fcntl.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace zel {
namespace test {

using json = nlohmann::json;

namespace {

// Only the exact names QEL3 and QEL4 select their own platform. Any other string, and a
// description without the key, ends at X_LINK_MYRIAD_X. The value comes from the options a test
// passed, not from what the running emulator reports.
XLinkPlatform_t platformOf(const json& description) {
    const std::string name = description.value("platform", std::string("QEL2"));
    if(name == "QEL3") return X_LINK_QEL3;
    if(name == "QEL4") return X_LINK_QEL4;
    return X_LINK_MYRIAD_X;
}

}  // namespace

// The static initialiser runs the lambda once even when threads race for it, and a failure is kept
// just like a success: a process refused its namespace once gets false from then on.
bool isolateNetwork() {
    static const bool isolated = [] {
        if(unshare(CLONE_NEWNET) != 0) return false;
        // No traffic goes over this socket. The interface ioctls need a descriptor, and one opened
        // after unshare() acts on the new namespace.
        const int s = socket(AF_INET, SOCK_DGRAM, 0);
        if(s < 0) return false;
        ifreq ifr{};
        std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
        bool up = ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
        ifr.ifr_flags |= IFF_UP;
        up = up && ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
        close(s);
        return up;
    }();
    return isolated;
}

// Connects at once or throws, so an existing object has a connected socket. Emulator's constructor
// relies on this and retries the construction until the emulator's socket accepts.
EmulatorControl::EmulatorControl(std::string socketPath) : path_(std::move(socketPath)) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The path needs room for its terminating null, which the copy below includes. With Linux's
    // 108-byte sun_path, 107 characters still fit and 108 are refused.
    if(path_.size() >= sizeof(addr.sun_path)) throw std::runtime_error("control path too long");
    std::memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if(fd_ < 0 || connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        // The error text is taken before close(), which may overwrite errno. The descriptor is
        // closed here because a constructor that throws never gets its destructor run.
        const std::string reason = std::strerror(errno);
        if(fd_ >= 0) close(fd_);
        fd_ = -1;
        throw std::runtime_error("cannot reach the emulator control socket: " + reason);
    }
    // A request never waits forever: a stuck emulator fails the test instead of hanging it.
    const auto limit = scaled(std::chrono::seconds(30));
    // Splits milliseconds into seconds and microseconds: 1500 becomes 1 s and 500000 us. The limit
    // holds for each recv() rather than for a whole reply.
    timeval timeout{static_cast<time_t>(limit.count() / 1000), static_cast<suseconds_t>(limit.count() % 1000 * 1000)};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
}

EmulatorControl::~EmulatorControl() {
    if(fd_ >= 0) close(fd_);
}

// One line out, one line back. dump() without indentation escapes newlines inside strings, so the
// newline added here is the only one and marks the end of the request.
json EmulatorControl::request(const json& request) {
    const std::string line = request.dump() + "\n";
    std::size_t done = 0;
    while(done < line.size()) {
        // send() may take only part of the line, hence the loop. MSG_NOSIGNAL turns a vanished
        // emulator into an error return instead of a SIGPIPE that would end the test process.
        const ssize_t n = send(fd_, line.data() + done, line.size() - done, MSG_NOSIGNAL);
        if(n <= 0) throw std::runtime_error("emulator control channel closed");
        done += static_cast<std::size_t>(n);
    }
    for(;;) {
        // The buffer is searched before reading, since a reply may arrive in pieces or together
        // with the start of another. Bytes after the newline stay in buffer_ for the next call.
        const auto end = buffer_.find('\n');
        if(end != std::string::npos) {
            const std::string reply = buffer_.substr(0, end);
            buffer_.erase(0, end + 1);
            return json::parse(reply);
        }
        char chunk[65536];
        const ssize_t n = recv(fd_, chunk, sizeof(chunk), 0);
        // Zero means the other end closed the connection. EAGAIN is what the receive limit set in
        // the constructor reports, so a silent emulator gets its own message.
        if(n <= 0) throw std::runtime_error(n < 0 && errno == EAGAIN ? "emulator did not answer a control request" : "emulator control channel closed");
        buffer_.append(chunk, static_cast<std::size_t>(n));
    }
}

json EmulatorControl::command(const json& req) {
    json reply = request(req);
    // A reply without "ok" counts as a refusal.
    if(!reply.value("ok", false)) throw std::runtime_error("emulator refused " + req.dump() + ": " + reply.value("error", std::string()));
    return reply;
}

json EmulatorControl::status() {
    return command({{"cmd", "status"}}).at("status");
}
json EmulatorControl::calls() {
    return command({{"cmd", "calls"}}).at("calls");
}
std::vector<std::string> EmulatorControl::callNames() {
    std::vector<std::string> names;
    for(const auto& c : calls()) names.push_back(c.at("name").get<std::string>());
    return names;
}
void EmulatorControl::clearCalls() {
    command({{"cmd", "clearCalls"}});
}
void EmulatorControl::dropLink() {
    command({{"cmd", "drop"}});
}
void EmulatorControl::crash() {
    command({{"cmd", "crash"}});
}
void EmulatorControl::holdCrash() {
    // The same command as crash(), with "drop" set to false.
    command({{"cmd", "crash"}, {"drop", false}});
}
void EmulatorControl::halt() {
    command({{"cmd", "halt"}});
}
void EmulatorControl::readPings(bool read) {
    command({{"cmd", "pings"}, {"read", read}});
}
void EmulatorControl::holdRpcPackets(bool hold) {
    command({{"cmd", "holdRpc"}, {"hold", hold}});
}
void EmulatorControl::refuse(const std::string& name, const std::string& text, bool asStatus) {
    command({{"cmd", "refuse"}, {"name", name}, {"text", text}, {"status", asStatus}});
}
void EmulatorControl::delay(const std::string& name, std::int64_t ms) {
    command({{"cmd", "delay"}, {"name", name}, {"ms", ms}});
}
void EmulatorControl::clearFaults() {
    command({{"cmd", "clearFaults"}});
}
void EmulatorControl::describe(const json& description) {
    command({{"cmd", "describe"}, {"description", description}});
}
void EmulatorControl::log(int level, const std::string& text, const std::string& source) {
    command({{"cmd", "log"}, {"level", level}, {"text", text}, {"source", source}});
}
void EmulatorControl::telemetry(const json& event) {
    command({{"cmd", "telemetry"}, {"event", event}});
}
void EmulatorControl::telemetryText(const std::string& text) {
    // Shares its command with telemetry(). The key tells them apart: "event" carries JSON, "text"
    // carries a raw string.
    command({{"cmd", "telemetry"}, {"text", text}});
}
std::string EmulatorControl::boot(const std::string& path) {
    // Uses request() rather than command(), so a refusal is returned instead of thrown. A refusal
    // without an error text becomes "refused", because an empty result means acceptance. A failing
    // channel still throws.
    const json reply = request({{"cmd", "boot"}, {"path", path}});
    return reply.value("ok", false) ? std::string() : reply.value("error", std::string("refused"));
}

std::string Emulator::program() {
    return ZELVIO_EMULATOR_PROGRAM;
}

// Works in a fixed order: namespace, directory, arguments, fork, control channel, then listening.
// The namespace comes first because the child inherits the one its parent is in at the fork.
Emulator::Emulator(EmulatorOptions options) : options_(std::move(options)) {
    if(options_.isolateNetwork && !isolateNetwork()) throw std::runtime_error("cannot make a private network namespace for the emulator");
    std::string base = std::string(std::getenv("TMPDIR") != nullptr ? std::getenv("TMPDIR") : "/tmp") + "/zelvio-emulator-XXXXXX";
    if(mkdtemp(base.data()) == nullptr) throw std::runtime_error("no temporary directory for the emulator");
    directory_ = base;
    // A start that fails throws before the destructor could run: the process and the folder it made
    // go here, so that a failed start leaves nothing behind either.
    try {
        const std::string controlPath = directory_ + "/control.sock";
        const std::string descriptionPath = directory_ + "/description.json";
        // The temporary stream closes at the end of this statement, so the description is
        // completely written before the emulator starts and reads it.
        std::ofstream(descriptionPath) << options_.description.dump();

        std::vector<std::string> args = {program(), "--control", controlPath, "--description", descriptionPath};
        if(options_.tcp) {
            port_ = options_.port != 0 ? options_.port : options_.isolateNetwork ? 11490 : freeTcpPort();
            name_ = port_ == 11490 ? options_.address : options_.address + ":" + std::to_string(port_);
            args.insert(args.end(), {"--tcp", options_.address + ":" + std::to_string(port_)});
        }
        if(options_.shm) {
            shmPath_ = options_.shmPath.empty() ? directory_ + "/xlink.sock" : options_.shmPath;
            args.insert(args.end(), {"--shm", shmPath_});
        }
        if(options_.unbooted) args.push_back("--unbooted");
        if(options_.bootloader) args.push_back("--bootloader");
        if(options_.gate) args.push_back("--gate");
        // With poweredOn and no other mode, no mode flag is passed at all, which selects the
        // program's own default start.
        if(!options_.unbooted && !options_.bootloader && !options_.gate && !options_.poweredOn) args.push_back("--booted");
        args.push_back(options_.discovery ? "--discovery" : "--no-discovery");
        // The pointers refer to the strings in args, so args must not change from here on.
        // Everything that allocates is prepared before the fork: in the child, another thread's
        // heap lock could stay held forever.
        std::vector<char*> argv;
        for(auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        const std::string logPath = directory_ + "/emulator.log";

        const pid_t parent = getpid();
        pid_ = fork();
        if(pid_ < 0) throw std::runtime_error("cannot start the emulator");
        if(pid_ == 0) {
            // The emulator never outlives the test that started it.
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            // If the parent died between fork() and prctl(), no death signal would ever come, and
            // the changed parent id reveals that. The signal follows the thread that forked, so
            // the thread constructing an Emulator has to live as long as the emulator should.
            if(getppid() != parent) _exit(126);
            // dup2() copies do not carry O_CLOEXEC, so standard output and error survive execv()
            // while this extra descriptor closes.
            const int logFd = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            if(logFd >= 0) {
                dup2(logFd, STDOUT_FILENO);
                dup2(logFd, STDERR_FILENO);
            }
            execv(argv[0], argv.data());
            // _exit() skips the exit handlers and stream buffers inherited from the test process.
            // The parent finds the ended child in its start-up loop.
            _exit(127);
        }

        const auto deadline = std::chrono::steady_clock::now() + options_.startTimeout;
        while(!control_) {
            try {
                control_ = std::make_unique<EmulatorControl>(controlPath);
            } catch(const std::runtime_error&) {
                int status = 0;
                // Tells an emulator that has ended from one whose socket is not up yet. This call
                // also reaps the child, so pid_ is cleared to keep stop() from signalling an id
                // that may be reused.
                if(waitpid(pid_, &status, WNOHANG) == pid_) {
                    pid_ = -1;
                    throw std::runtime_error("the emulator ended at start-up: " + log());
                }
                if(std::chrono::steady_clock::now() > deadline) {
                    // Stopping first lets the log include the emulator's last output. The handler
                    // below calls stop() again, which then finds nothing left to end.
                    stop();
                    throw std::runtime_error("the emulator's control channel did not come up within " + std::to_string(options_.startTimeout.count()) +
                                             " ms; its log: " + log());
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
        const json description = control_->command({{"cmd", "description"}}).at("description");
        deviceId_ = description.at("deviceId").get<std::string>();
        // A host waiting for the device (reconnecting to where it was) may take the link the moment the
        // server listens, before a look at the status sees it listening.
        const auto started = [&] {
            const json status = control_->status();
            return status.value("listening", false) || status.value("links", 0) > 0;
        };
        // Unbooted and gated devices have no link yet, so they are not waited for. This wait gets
        // the full startTimeout anew, on top of the time spent reaching the control channel.
        if(!options_.unbooted && !options_.gate && !waitUntil(started, options_.startTimeout, std::chrono::milliseconds(10))) {
            stop();
            throw std::runtime_error("the emulator did not start listening: " + log());
        }
    } catch(...) {
        stop();
        std::error_code ignored;
        std::filesystem::remove_all(directory_, ignored);
        throw;
    }
}

Emulator::~Emulator() {
    // The process must end before its directory goes, since its log and sockets live there. The
    // error_code overload reports failures without throwing.
    stop();
    std::error_code ignored;
    std::filesystem::remove_all(directory_, ignored);
}

const std::string& Emulator::name() const {
    return name_;
}
int Emulator::port() const {
    return port_;
}
const std::string& Emulator::shmPath() const {
    return shmPath_;
}
const std::string& Emulator::deviceId() const {
    return deviceId_;
}
const std::string& Emulator::directory() const {
    return directory_;
}

DeviceInfo Emulator::deviceInfo() const {
    // TCP takes precedence when both links are served.
    if(!options_.tcp) return DeviceInfo(shmPath_, deviceId_, X_LINK_BOOTED, X_LINK_LOCAL_SHDMEM, platformOf(options_.description), X_LINK_SUCCESS);
    return DeviceInfo(name_, deviceId_, X_LINK_BOOTED, X_LINK_TCP_IP, platformOf(options_.description), X_LINK_SUCCESS);
}

EmulatorControl& Emulator::control() {
    if(!control_) throw std::runtime_error("the emulator is stopped");
    return *control_;
}

bool Emulator::waitListening(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for(;;) {
        // The status is checked before the deadline, so even a zero timeout looks once. control()
        // throws if the emulator was stopped.
        if(control().status().value("listening", false)) return true;
        if(std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void Emulator::stop() {
    // The guard matters beyond idempotence: kill() with -1 would signal every process this one may
    // signal.
    if(pid_ > 0) {
        // A frozen emulator answers its quit only once it runs again.
        ::kill(pid_, SIGCONT);
        if(control_) {
            try {
                control_->request({{"cmd", "quit"}});
            } catch(const std::exception&) {
                // Already gone: reaped below.
            }
        }
        // It ends within milliseconds of its reply, or at most after its own bound on a thread that
        // stays blocked; the deadline only matters when it hangs all the same.
        int status = 0;
        // Polls so that a hanging emulator cannot block the test. A successful waitpid() also
        // reaps the child, leaving no zombie.
        const bool reaped = waitUntil([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, patience(), std::chrono::milliseconds(2));
        if(!reaped) {
            ::kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
        }
        pid_ = -1;
    }
    control_.reset();
}

void Emulator::kill() {
    if(pid_ > 0) {
        ::kill(pid_, SIGKILL);
        // A blocking wait suffices because SIGKILL cannot be caught and also ends a process frozen
        // by SIGSTOP. The directory stays until the destructor.
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
    }
    control_.reset();
}

void Emulator::freeze() {
    // pid_ and control_ are kept, so a control request made now runs into the receive limit and
    // throws.
    if(pid_ > 0) ::kill(pid_, SIGSTOP);
}

std::string Emulator::bootWith(const std::vector<std::uint8_t>& image) {
    // Each image gets its own file, starting with boot-1.cmd, so a later boot does not overwrite
    // an earlier one.
    const std::string path = directory_ + "/boot-" + std::to_string(++boots_) + ".cmd";
    {
        // The stream's scope ends before the boot request, so the file is flushed and closed when
        // the emulator opens it.
        std::ofstream file(path, std::ios::binary);
        file.write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
        if(!file) return "cannot write the image for the emulator";
    }
    return control().boot(path);
}

std::string Emulator::log() const {
    // A log that does not exist yet reads as empty text, so failure messages can call this at any
    // stage of the start.
    std::ifstream file(directory_ + "/emulator.log");
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

}  // namespace test
}  // namespace zel
