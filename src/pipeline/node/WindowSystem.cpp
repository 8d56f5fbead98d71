// The desktop windows of the display nodes, and the check that a display is there at all.
#include "zelvio/pipeline/node/WindowSystem.hpp"

#include <netdb.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include <opencv2/highgui.hpp>

namespace zel {
namespace node {

WindowSystem::~WindowSystem() = default;

namespace {

std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

class SocketGuard {
   public:
    explicit SocketGuard(int fd) : fd_(fd) {}
    ~SocketGuard() {
        if(fd_ >= 0) ::close(fd_);
    }
    SocketGuard(const SocketGuard&) = delete;
    SocketGuard& operator=(const SocketGuard&) = delete;
    int get() const {
        return fd_;
    }

   private:
    int fd_;
};

bool connectsToLocalX(const std::string& number) {
    const std::string path = "/tmp/.X11-unix/X" + number;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if(path.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    SocketGuard fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    return fd.get() >= 0 && ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

bool connectsToRemoteX(const std::string& host, const std::string& number) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const auto port = std::to_string(6000 + std::atoi(number.c_str()));
    if(::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) return false;
    bool reached = false;
    for(auto* a = found; a && !reached; a = a->ai_next) {
        SocketGuard fd(::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol));
        reached = fd.get() >= 0 && ::connect(fd.get(), a->ai_addr, a->ai_addrlen) == 0;
    }
    ::freeaddrinfo(found);
    return reached;
}

// DISPLAY is [host]:number[.screen].
bool xServerReachable(const std::string& display) {
    const auto colon = display.rfind(':');
    if(colon == std::string::npos) return false;
    const auto host = display.substr(0, colon);
    auto number = display.substr(colon + 1);
    number = number.substr(0, number.find('.'));
    if(number.empty() || number.find_first_not_of("0123456789") != std::string::npos || number.size() > 5) return false;
    if(host.empty() || host == "unix") return connectsToLocalX(number);
    return connectsToRemoteX(host, number);
}

class DesktopWindows final : public WindowSystem {
   public:
    void show(const std::string& window, const cv::Mat& image) override {
        cv::imshow(window, image);
    }
    int pollKey(int delayMs) override {
        return cv::waitKey(delayMs);
    }
};

}  // namespace

bool desktopDisplayAvailable() {
    // Back-ends that draw off screen need no display.
    const auto platform = environment("QT_QPA_PLATFORM");
    if(platform == "offscreen" || platform == "minimal") return true;
    const auto display = environment("DISPLAY");
    return !display.empty() && xServerReachable(display);
}

std::shared_ptr<WindowSystem> desktopWindowSystem() {
    if(!desktopDisplayAvailable()) throw std::runtime_error("No display to show windows on: DISPLAY is not set or its X server cannot be reached");
    return std::make_shared<DesktopWindows>();
}

}  // namespace node
}  // namespace zel
