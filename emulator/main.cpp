// zelvio-emulator: one emulated camera per process (zelvio-emulator --help prints the usage).
// Without options it is a network camera just powered on: its flash bootloader answers discovery on
// 127.0.0.1, the host boots it with the firmware the host carries, and it reboots into the
// bootloader when that link ends. --booted starts with the firmware already running.
#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/Bootloader.hpp"
#include "core/ControlServer.hpp"
#include "core/Gate.hpp"
#include "core/Emulator.hpp"
#include "device/NetworkAddress.hpp"
#include "utility/InitializationDetail.hpp"
#include "xlink/XLinkLog.h"
#include "zelvio/xlink/XLink.h"

namespace {

constexpr const char* kUsage =
    "usage: zelvio-emulator [--tcp IP:PORT] [--shm PATH] [--control PATH] [--description FILE]\n"
    "                       [--booted] [--unbooted] [--gate] [--bootloader] [--no-discovery] [--print-description] [--help]\n"
    "An emulated camera: it serves the device side of the link until it is stopped. Serving TCP/IP alone\n"
    "it starts as a network camera does when powered on: in its flash bootloader, which the host boots\n"
    "with its firmware (so \"the first device found\" takes it at once); it reboots into the bootloader\n"
    "when the host's link ends.\n"
    "  --tcp IP:PORT        serve TCP/IP on this address (default 127.0.0.1:11490 when --shm is not given)\n"
    "  --shm PATH           serve the local shared-memory socket at PATH (the firmware runs from the start)\n"
    "  --booted             start with the firmware running and serve one host after the other\n"
    "  --control PATH       take control requests (JSON lines) on a Unix socket at PATH\n"
    "  --description FILE   lay the JSON object in FILE over the built-in device\n"
    "  --unbooted           start unbooted: no link until a firmware image is accepted\n"
    "  --gate               a QEL3/QEL4 device behind its gate (HTTP on the TCP address, port 11492; the description's \"gate\" object)\n"
    "  --bootloader         start in the flash bootloader (TCP/IP; the description's \"bootloader\" object sets it up;\n"
    "                       the start without options, with a network bootloader unless the object says otherwise);\n"
    "                       with --unbooted, start in the USB boot ROM, which takes a bootloader or a firmware image\n"
    "  --no-discovery       do not answer discovery requests (answered by default when serving TCP/IP)\n"
    "  --print-description  print the built-in device description and exit\n"
    "  --help               print this text and exit\n";

constexpr int kStandardPort = 11490;

int usage(const char* why) {
    std::fprintf(stderr, "zelvio-emulator: %s\n%s", why, kUsage);
    return 2;
}

// A booted device description that opens this emulator as it is, without a search.
std::string deviceInfoText(const std::string& name, const char* protocol, XLinkPlatform_t platform) {
    return std::string("zel::DeviceInfo(\"") + name + "\", \"\", X_LINK_BOOTED, " + protocol + ", " + XLinkPlatformToStr(platform) + ", X_LINK_SUCCESS)";
}

// Why the link server cannot serve TCP/IP on `address` ("IP:PORT"), or empty when it can: the address
// is read as the link layer reads it, and a socket is bound to it the way the link layer binds, so a
// taken port or an address of no interface here ends the start instead of every later accept.
std::string tcpAddressProblem(const std::string& address) {
    const auto colon = address.rfind(':');
    if(colon == std::string::npos || colon == 0) return "not of the form IP:PORT";
    // The port and the address are read as the library reads a device name.
    if(auto problem = zel::networkAddressProblem(address); !problem.empty()) return problem;
    const std::string host = address.substr(0, colon);
    const std::string portText = address.substr(colon + 1);
    const int port = std::stoi(portText);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    if(inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) return "the address is not an IPv4 address";
    const int sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if(sock < 0) return std::string("no socket: ") + std::strerror(errno);
    const int one = 1;
    std::string problem;
    if(setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) != 0 || bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        const int failure = errno;
        problem = std::strerror(failure);
        // The two a newcomer meets, with what to do about them.
        if(failure == EADDRINUSE) {
            problem += ": another program serves that port, an emulator started before perhaps; stop it, or give this one an address of its own (--tcp 127.0.0.2:" +
                       portText + ")";
        } else if(failure == EADDRNOTAVAIL) {
            problem += ": no interface of this machine has that address (loopback holds every 127.x.y.z)";
        }
    }
    close(sock);
    return problem;
}

// Why a Unix socket cannot be served at `path`, or empty when it can. The servers replace whatever is
// there, so this asks first: a folder that is missing (the server would fail at every accept and never
// be ready), a path too long for a socket, a file that is no socket (it would be lost), or a socket
// another process still serves (its host would be taken over). A socket nobody answers on is left
// from a process that ended, and is replaced.
std::string socketPathProblem(const std::string& path) {
    sockaddr_un addr{};
    if(path.size() >= sizeof(addr.sun_path)) return "the path is longer than a socket's " + std::to_string(sizeof(addr.sun_path) - 1) + " bytes";
    std::error_code error;
    const auto parent = std::filesystem::absolute(path, error).parent_path();
    if(!error && !std::filesystem::is_directory(parent, error)) {
        return "its folder " + parent.string() + (std::filesystem::exists(parent, error) ? " is no folder" : " does not exist");
    }
    if(!error && ::access(parent.c_str(), W_OK | X_OK) != 0) return "its folder " + parent.string() + ": " + std::strerror(errno);
    const auto status = std::filesystem::symlink_status(path, error);
    if(error || !std::filesystem::exists(status)) return {};
    if(!std::filesystem::is_socket(status)) return "a file that is no socket is there (it would be replaced)";
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    const int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if(probe < 0) return std::string("no socket: ") + std::strerror(errno);
    const bool answered = connect(probe, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    close(probe);
    return answered ? "another process serves it" : std::string();
}

bool onStandardPort(const std::string& tcpAddress) {
    return tcpAddress.substr(tcpAddress.rfind(':') + 1) == std::to_string(kStandardPort);
}

// What a host passes to open this emulator: the address alone on the standard port (the name
// discovery reports), else "address:port", or the full description (the only form that opens it
// without discovery); the shared-memory socket is reached by its description or through a variable.
std::string hostName(const std::string& tcpAddress) {
    return onStandardPort(tcpAddress) ? tcpAddress.substr(0, tcpAddress.rfind(':')) : tcpAddress;
}

std::string readyLine(const zel::emulator::Options& options, const std::string& controlPath, XLinkPlatform_t platform) {
    std::string line = "zelvio-emulator: ready";
    if(options.unbooted) {
        line += ", unbooted: waiting for a firmware image";
        if(!controlPath.empty()) line += " ({\"cmd\":\"boot\",\"path\":FILE} on the control socket " + controlPath + ")";
        return line;
    }
    if(!options.tcpAddress.empty()) {
        const std::string name = hostName(options.tcpAddress);
        const std::string described = deviceInfoText(name, "X_LINK_TCP_IP", platform);
        if(options.discovery) {
            const char* answers = onStandardPort(options.tcpAddress) ? "it answers discovery" : "it answers a search by its address";
            line += "; open it as \"" + name + "\" over TCP/IP (" + answers + "), or as " + described;
        } else {
            line += "; open it as " + described + " over TCP/IP (discovery is off: a search by address finds nothing)";
        }
    }
    if(!options.shmPath.empty()) {
        line += "; shared-memory socket " + options.shmPath + ": open " + deviceInfoText(options.shmPath, "X_LINK_LOCAL_SHDMEM", platform)
                + ", or set XLINK_SHDMEM_SOCKET=" + options.shmPath + " and leave the name empty";
    }
    return line;
}

// The line of a device in its flash bootloader: the name to open it by, or the first device found.
std::string bootloaderReadyLine(const zel::emulator::Options& options) {
    std::string line = "zelvio-emulator: ready in the flash bootloader; open it as \"" + hostName(options.tcpAddress) + "\" over TCP/IP";
    // Discovery names a device by its address alone and a host links to the standard port of a device
    // a search of every device lists: on another port only a search by its address hears it.
    if(!options.discovery) line += " (discovery is off)";
    else if(onStandardPort(options.tcpAddress)) line += ", or as the first device found (it answers discovery; the host boots it with its firmware)";
    else line += " (it answers a search by its address, not a search of every device, which would list it without its port)";
    return line;
}

// The line of a device behind its gate: it takes no link until a host starts a firmware session
// through the gate, so it is ready once the gate listens.
std::string deviceGateText(const std::string& name, XLinkPlatform_t platform) {
    return std::string("zel::DeviceInfo(\"") + name + "\", \"\", X_LINK_GATE, X_LINK_TCP_IP, " + XLinkPlatformToStr(platform) + ", X_LINK_SUCCESS)";
}

std::string gateReadyLine(const zel::emulator::Options& options, XLinkPlatform_t platform) {
    const std::string tcp = options.tcpAddress.empty() ? "127.0.0.1:" + std::to_string(kStandardPort) : options.tcpAddress;
    const std::string host = tcp.substr(0, tcp.rfind(':'));
    return "zelvio-emulator: ready behind its gate (HTTP on " + host + ":11492); open it as \"" + hostName(tcp)
           + "\" over TCP/IP (it answers discovery; the host starts the firmware through the gate), or as " + deviceGateText(hostName(tcp), platform);
}

// Prints the ready line once the link server accepts a host (or at once when unbooted). Ending it
// (the destructor) ends its wait and joins its thread.
class ReadyAnnouncer {
   public:
    ReadyAnnouncer(zel::emulator::Emulator& emulator, zel::emulator::Options options, std::string controlPath, XLinkPlatform_t platform)
        : thread_([this, &emulator, options, controlPath, platform] { announce(emulator, options, controlPath, platform); }) {}
    ~ReadyAnnouncer() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }
    ReadyAnnouncer(const ReadyAnnouncer&) = delete;
    ReadyAnnouncer& operator=(const ReadyAnnouncer&) = delete;

   private:
    void announce(zel::emulator::Emulator& emulator, const zel::emulator::Options& options, const std::string& controlPath, XLinkPlatform_t platform) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        // The status request reads the link state under the emulator's lock.
        auto listening = [&emulator] { return emulator.control({{"cmd", "status"}}).at("status").value("listening", false); };
        if(options.gate) {
            std::printf("%s\n", gateReadyLine(options, platform).c_str());
            std::fflush(stdout);
            return;
        }
        while(!options.unbooted && !listening()) {
            std::unique_lock<std::mutex> lock(mutex_);
            if(wake_.wait_for(lock, std::chrono::milliseconds(10), [this] { return stop_; })) return;
            if(std::chrono::steady_clock::now() > deadline) return;
        }
        std::printf("%s\n", readyLine(options, controlPath, platform).c_str());
        std::fflush(stdout);
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
    std::thread thread_;
};

// Once a quit is asked for, the process wakes, ends and joins every thread of its own and then
// exits. Should one stay blocked all the same (a peer that neither reads nor goes away), the process
// ends after this long without it, says so and exits with kStuckAtQuit.
constexpr auto kQuitBound = std::chrono::seconds(5);
constexpr int kStuckAtQuit = 5;

std::mutex quitMutex;
std::condition_variable quitDone;
bool allJoined = false;

void boundTheQuit() {
    static std::once_flag once;
    std::call_once(once, [] {
        std::thread([] {
            std::unique_lock<std::mutex> lock(quitMutex);
            if(quitDone.wait_for(lock, kQuitBound, [] { return allJoined; })) return;
            std::fprintf(stderr, "zelvio-emulator: a thread was still busy %lld ms after quit; ending without joining it\n",
                         static_cast<long long>(std::chrono::milliseconds(kQuitBound).count()));
            std::fflush(stderr);
            _exit(kStuckAtQuit);
        }).detach();
    });
}

// Every thread is joined: what is left of the exit (the sanitizers' own checks) is not bounded.
void quitJoined() {
    std::lock_guard<std::mutex> lock(quitMutex);
    allJoined = true;
    quitDone.notify_all();
}

// SIGTERM and SIGINT (a terminal's Ctrl+C) end the program as a quit does. The handler only notes
// the signal on a pipe; a thread of its own reads it once every part is up and quits them, so that
// they go down in order and a host sees its link end as on a quit.
int endSignalPipe[2] = {-1, -1};

extern "C" void noteEndSignal(int) {
    const char signalled = 1;
    const ssize_t written = write(endSignalPipe[1], &signalled, 1);
    (void)written;
}

bool catchEndSignals() {
    if(pipe2(endSignalPipe, O_CLOEXEC) != 0) return false;
    struct sigaction action {};
    action.sa_handler = noteEndSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    return sigaction(SIGTERM, &action, nullptr) == 0 && sigaction(SIGINT, &action, nullptr) == 0;
}

// Waits for a noted end signal; false when none can come.
bool endSignalled() {
    char signalled = 0;
    for(;;) {
        const ssize_t n = read(endSignalPipe[0], &signalled, 1);
        if(n == 1) return true;
        if(n < 0 && errno == EINTR) continue;
        return false;
    }
}

}  // namespace

int main(int argc, char** argv) {
    const bool signalsCaught = catchEndSignals();
    using namespace zel::emulator;
    Options options;
    // Like a camera on a network, it answers discovery unless told not to.
    bool discovery = true;
    std::string controlPath;
    std::string descriptionPath;
    bool bootloaderMode = false;
    bool booted = false;
    for(int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // The options that take a value: one left out, empty or another option in its place is
        // refused, where it would otherwise be dropped (the default address served instead) or taken
        // as a path ("--shm --booted" made a socket named "--booted").
        std::string* valued = a == "--tcp" ? &options.tcpAddress : a == "--shm" ? &options.shmPath : a == "--control" ? &controlPath
                              : a == "--description" ? &descriptionPath : nullptr;
        if(valued != nullptr) {
            const char* what = a == "--tcp" ? "IP:PORT" : a == "--description" ? "FILE" : "PATH";
            if(i + 1 >= argc) return usage((a + " needs a value (" + what + ")").c_str());
            const std::string given = argv[++i];
            if(given.empty() || given.rfind("--", 0) == 0) return usage((a + " needs a value (" + what + "), not '" + given + "'").c_str());
            *valued = given;
        } else if(a == "--booted") {
            booted = true;
        } else if(a == "--unbooted") {
            options.unbooted = true;
        } else if(a == "--gate") {
            options.gate = true;
        } else if(a == "--bootloader") {
            bootloaderMode = true;
        } else if(a == "--discovery") {
            discovery = true;
        } else if(a == "--no-discovery") {
            discovery = false;
        } else if(a == "--help" || a == "-h") {
            std::printf("%s", kUsage);
            return 0;
        } else if(a == "--print-description") {
            std::printf("%s\n", defaultDescriptionJson().dump(2).c_str());
            return 0;
        } else {
            return usage(("unknown argument " + a).c_str());
        }
    }
    if(options.tcpAddress.empty() && options.shmPath.empty()) options.tcpAddress = "127.0.0.1:" + std::to_string(kStandardPort);
    if(booted && (options.unbooted || bootloaderMode || options.gate)) return usage("--booted goes with neither --unbooted, --bootloader nor --gate");
    // A host finds the link of the session the gate starts by discovery: without it, nothing opens.
    if(options.gate && !discovery) return usage("--gate goes not with --no-discovery: a host finds the firmware session the gate starts by discovery");
    // A network camera just powered on runs its flash bootloader: the state a host's search takes
    // first, and boots through with its own firmware.
    const bool poweredOn = !booted && !options.unbooted && !bootloaderMode && !options.gate && options.shmPath.empty();
    bootloaderMode = bootloaderMode || poweredOn;
    // Out of its flash bootloader the camera runs the firmware for one host and reboots into the
    // bootloader when that host's link ends.
    options.rebootIntoBootloader = bootloaderMode && !options.unbooted;
    if(!options.tcpAddress.empty()) {
        const auto problem = tcpAddressProblem(options.tcpAddress);
        if(!problem.empty()) {
            std::fprintf(stderr, "zelvio-emulator: cannot serve TCP/IP on %s: %s\n", options.tcpAddress.c_str(), problem.c_str());
            return 6;
        }
    }
    for(const auto& [option, path] : {std::pair<const char*, const std::string&>{"shared-memory socket", options.shmPath}, {"control socket", controlPath}}) {
        if(path.empty()) continue;
        const auto problem = socketPathProblem(path);
        if(!problem.empty()) {
            std::fprintf(stderr, "zelvio-emulator: cannot serve the %s at %s: %s\n", option, path.c_str(), problem.c_str());
            return 6;
        }
    }
    // Discovery leads a host to TCP/IP; an emulator on the shared-memory socket alone has nothing there.
    options.discovery = discovery && !options.tcpAddress.empty();
#ifdef ZELVIO_EMULATOR_NODES
    options.runnerFactory = makeNodePipelineRunner;
#endif

    nlohmann::json overrides;
    if(!descriptionPath.empty()) {
        // A folder opens as a file here and then reads as nothing: say so instead of a parse error.
        std::error_code kind;
        if(std::filesystem::is_directory(descriptionPath, kind)) return usage(("cannot read the description file " + descriptionPath + ": " + std::strerror(EISDIR)).c_str());
        std::ifstream file(descriptionPath);
        if(!file) return usage(("cannot read the description file " + descriptionPath + ": " + std::strerror(errno)).c_str());
        try {
            overrides = nlohmann::json::parse(file);
        } catch(const std::exception& e) {
            return usage(("the description file " + descriptionPath + " is no JSON: " + e.what()).c_str());
        }
    }
    std::unique_ptr<Emulator> emulator;
    XLinkPlatform_t platform = X_LINK_ANY_PLATFORM;
    try {
        Description description = loadDescription(overrides);
        platform = description.platform;
        // Out of the bootloader the firmware comes up once the bootloader boots it.
        Options emulatorOptions = options;
        emulatorOptions.unbooted = options.unbooted || bootloaderMode || options.gate;
        emulator = std::make_unique<Emulator>(std::move(description), emulatorOptions);
    } catch(const std::exception& e) {
        return usage(e.what());
    }

    // The shared-memory server takes its socket path from the environment of this process.
    if(!options.shmPath.empty()) setenv("XLINK_SHDMEM_SOCKET", options.shmPath.c_str(), 1);
    static XLinkGlobalHandler_t handler{};
    if(XLinkInitialize(&handler) != X_LINK_SUCCESS) {
        std::fprintf(stderr, "zelvio-emulator: link layer start-up failed\n");
        return 3;
    }
    // The device's link logs at the level XLINK_LEVEL names, read as a host reads it; unset, it
    // keeps the link layer's default (errors), so the end of a host's link stays reported.
    if(const char* level = std::getenv("XLINK_LEVEL"); level != nullptr && *level != '\0') {
        __atomic_store_n(&mvLogLevel_default, zel::detail::xlinkLevelFromText(level), __ATOMIC_RELAXED);
    }

    // In the bootloader the device answers its own small set of control requests; once it boots
    // the firmware, the emulated camera answers them.
    std::unique_ptr<BootloaderDevice> bootloader;
    if(bootloaderMode) {
        if(options.tcpAddress.empty()) return usage("--bootloader serves TCP/IP only");
        try {
            Emulator* camera = emulator.get();
            const nlohmann::json settingsJson = overrides.is_object() ? overrides.value("bootloader", nlohmann::json()) : nlohmann::json();
            auto settings = BootloaderSettings::fromJson(settingsJson);
            if(poweredOn && !(settingsJson.is_object() && settingsJson.contains("type"))) settings.type = zel::bootloader::Type::NETWORK;
            settings.startInRom = options.unbooted;
            bootloader = std::make_unique<BootloaderDevice>(
                emulator->control({{"cmd", "description"}}).at("description").at("deviceId").get<std::string>(), platform, options.tcpAddress,
                options.discovery, std::move(settings), [camera](const std::vector<std::uint8_t>& image) { camera->boot(image); });
        } catch(const std::exception& e) {
            return usage(e.what());
        }
    }
    std::unique_ptr<GateService> gate;
    std::unique_ptr<GateHttpServer> gateHttp;
    if(options.gate) {
        if(platform != X_LINK_QEL3 && platform != X_LINK_QEL4) return usage("--gate needs a QEL3 or QEL4 description");
        try {
            Emulator* camera = emulator.get();
            gate = std::make_unique<GateService>(GateSettings::fromJson(overrides.is_object() ? overrides.value("gate", nlohmann::json()) : nlohmann::json()),
                                                 [camera](bool running) { camera->gateSession(running); });
            const std::string host = options.tcpAddress.empty() ? "127.0.0.1" : options.tcpAddress.substr(0, options.tcpAddress.rfind(':'));
            gateHttp = std::make_unique<GateHttpServer>(*gate, host);
        } catch(const std::exception& e) {
            return usage(e.what());
        }
    }
    std::mutex modeMutex;
    BootloaderDevice* inBootloader = bootloader.get();

    std::unique_ptr<ControlServer> control;
    if(!controlPath.empty()) {
        try {
            control = std::make_unique<ControlServer>(controlPath, [&emulator, &bootloader, &modeMutex, &inBootloader, &gate](const nlohmann::json& request) {
                nlohmann::json reply;
                if(gate) {
                    if(auto gateReply = gate->control(request)) return *gateReply;
                }
                {
                    std::lock_guard<std::mutex> lock(modeMutex);
                    reply = inBootloader != nullptr ? inBootloader->control(request) : emulator->control(request);
                }
                if(request.value("cmd", "") == "quit") {
                    // Out of the bootloader, or about to leave it for the firmware: the camera ends too,
                    // and a bootloader the camera would reboot into stays down.
                    emulator->quit();
                    if(bootloader) bootloader->quit();
                    boundTheQuit();
                }
                return reply;
            });
        } catch(const std::exception& e) {
            std::fprintf(stderr, "zelvio-emulator: %s\n", e.what());
            return 4;
        }
    }
    // Taken down once the serving below has ended: a signal after that has nothing left to quit.
    std::mutex partsMutex;
    bool partsUp = true;
    if(signalsCaught) std::thread([&] {
        if(!endSignalled()) return;
        std::lock_guard<std::mutex> lock(partsMutex);
        if(!partsUp) return;
        emulator->quit();
        if(bootloader) bootloader->quit();
        boundTheQuit();
    }).detach();
    bool serveCamera = true;
    if(bootloader) {
        if(options.unbooted) {
            std::printf("zelvio-emulator: ready in the USB boot ROM: waiting for a bootloader or firmware image ({\"cmd\":\"boot\",\"path\":FILE} on the control socket)\n");
        } else {
            std::printf("%s\n", bootloaderReadyLine(options).c_str());
        }
        std::fflush(stdout);
        for(;;) {
            {
                std::lock_guard<std::mutex> lock(modeMutex);
                inBootloader = bootloader.get();
            }
            const auto outcome = bootloader->run();
            {
                std::lock_guard<std::mutex> lock(modeMutex);
                inBootloader = nullptr;
            }
            if(outcome.kind == BootloaderDevice::Outcome::Kind::Quit) {
                serveCamera = false;
                break;
            }
            if(outcome.kind == BootloaderDevice::Outcome::Kind::BootApplication) {
                try {
                    emulator->boot(outcome.image);
                } catch(const std::exception& e) {
                    std::fprintf(stderr, "zelvio-emulator: the booted application was refused: %s\n", e.what());
                    if(options.rebootIntoBootloader) continue;
                }
            }
            if(!options.rebootIntoBootloader) break;
            // The firmware serves this host's link; when it ends the camera reboots into its bootloader.
            if(emulator->run()) {
                serveCamera = false;
                break;
            }
        }
    }
    if(serveCamera) {
        ReadyAnnouncer announcer(*emulator, options, controlPath, platform);
        emulator->run();
    }
    {
        std::lock_guard<std::mutex> lock(partsMutex);
        partsUp = false;
    }
    // Every thread of this program ends and is joined here: first the control channel's (their
    // requests reach all the other parts), then the parts' own.
    control.reset();
    gateHttp.reset();
    gate.reset();
    bootloader.reset();
    emulator.reset();
    quitJoined();
    std::fflush(stdout);
    std::fflush(stderr);
    // The link layer's process-wide state stays as it is: its detached per-link schedulers may still
    // be finishing, which the static destructors of a normal exit would pull the tables from under.
    _exit(0);
}
