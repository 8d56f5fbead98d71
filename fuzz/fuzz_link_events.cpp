// Plays a device that answers the host's first ping and then sends arbitrary bytes as its side of
// a TCP link: event headers and the payloads they announce. The host's link layer may refuse them
// and end the link, never crash, hang or keep the link once the peer has gone.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "Interrupted.hpp"
#include "xlink/XLinkPrivateDefines.h"
#include "xlink/XLinkPrivateFields.h"
#include "zelvio/xlink/XLink.h"

namespace {

using namespace std::chrono_literals;
// One generous bound for anything the link layer must finish; reaching it is a hang, reported as a crash.
constexpr auto kDeadline = 20s;

struct Listener {
    int fd = -1;
    int port = 0;
};

const Listener& listener() {
    static const Listener l = [] {
        Listener made;
        made.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int one = 1;
        ::setsockopt(made.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if(::bind(made.fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || ::listen(made.fd, 4) != 0) std::abort();
        socklen_t length = sizeof(address);
        ::getsockname(made.fd, reinterpret_cast<sockaddr*>(&address), &length);
        made.port = ntohs(address.sin_port);
        return made;
    }();
    return l;
}

// Links whose dispatcher has stopped, as the link-down callback reports them.
std::mutex downMutex;
std::condition_variable downChanged;
std::set<linkId_t> downLinks;

void initializeOnce() {
    static const bool done = [] {
        ::signal(SIGPIPE, SIG_IGN);
        static XLinkGlobalHandler_t handler{};
        if(XLinkInitialize(&handler) != X_LINK_SUCCESS) std::abort();
        XLinkAddLinkDownCb([](linkId_t id) {
            std::lock_guard<std::mutex> lock(downMutex);
            downLinks.insert(id);
            downChanged.notify_all();
        });
        return true;
    }();
    (void)done;
}

bool readAll(int fd, void* data, std::size_t size) {
    auto* bytes = static_cast<std::uint8_t*>(data);
    while(size > 0) {
        pollfd p{fd, POLLIN, 0};
        if(zel::fuzz::unlessInterrupted([&] { return ::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kDeadline).count())); }) <= 0) return false;
        const ssize_t n = zel::fuzz::unlessInterrupted([&] { return ::recv(fd, bytes, size, 0); });
        if(n <= 0) return false;
        bytes += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// The device side: answer the ping that opens the link, send the input, then stop sending and
// read whatever the host answers until it closes the link.
void playDevice(const std::uint8_t* data, std::size_t size) {
    pollfd waiting{listener().fd, POLLIN, 0};
    if(zel::fuzz::unlessInterrupted([&] { return ::poll(&waiting, 1, static_cast<int>(std::chrono::milliseconds(kDeadline).count())); }) <= 0) return;
    const int fd = zel::fuzz::unlessInterrupted([&] { return ::accept4(listener().fd, nullptr, nullptr, SOCK_CLOEXEC); });
    if(fd < 0) return;
    eventHeader_t ping{};
    if(readAll(fd, &ping, sizeof(ping)) && ping.type == XLINK_PING_REQ) {
        eventHeader_t answer{};
        answer.id = ping.id;
        answer.type = XLINK_PING_RESP;
        answer.streamId = ping.streamId;
        answer.flags.bitField.ack = 1;
        ::send(fd, &answer, sizeof(answer), MSG_NOSIGNAL);
        ::send(fd, data, size, MSG_NOSIGNAL);
        ::shutdown(fd, SHUT_WR);
        std::uint8_t sink[4096];
        for(;;) {
            pollfd p{fd, POLLIN, 0};
            const int ready = zel::fuzz::unlessInterrupted([&] { return ::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kDeadline).count())); });
            if(ready <= 0) std::abort();  // the host never closed
            if(zel::fuzz::unlessInterrupted([&] { return ::recv(fd, sink, sizeof(sink), 0); }) <= 0) break;
        }
    }
    ::close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    initializeOnce();
    std::thread device(playDevice, data, size);
    std::string address = "127.0.0.1:" + std::to_string(listener().port);
    XLinkHandler_t handler{};
    handler.devicePath = address.data();
    handler.protocol = X_LINK_TCP_IP;
    if(XLinkConnect(&handler) == X_LINK_SUCCESS) {
        const auto link = static_cast<linkId_t>(handler.linkId);
        std::unique_lock<std::mutex> lock(downMutex);
        // The peer has closed its side: the host must notice and end the link.
        if(!downChanged.wait_for(lock, kDeadline, [&] { return downLinks.count(link) != 0; })) std::abort();
        downLinks.erase(link);
        lock.unlock();
        // The slot is freed right after the link-down callbacks; the next run needs it.
        const auto until = std::chrono::steady_clock::now() + kDeadline;
        while(getLinkById(link) != nullptr) {
            if(std::chrono::steady_clock::now() > until) std::abort();
            std::this_thread::sleep_for(1ms);
        }
    }
    device.join();
    return 0;
}
