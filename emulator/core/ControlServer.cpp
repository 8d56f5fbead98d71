// Line-delimited JSON over a Unix-domain socket, one thread per client.
#include "ControlServer.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace zel {
namespace emulator {

namespace {

// A request line longer than this is not a control request.
constexpr std::size_t kMaxLine = 16 * 1024 * 1024;

bool writeAll(int fd, const std::string& text) {
    std::size_t done = 0;
    while(done < text.size()) {
        const ssize_t n = send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if(n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

ControlServer::ControlServer(std::string path, Handler handler) : path_(std::move(path)), handler_(std::move(handler)) {
    sockaddr_un addr{};
    if(path_.empty() || path_.size() >= sizeof(addr.sun_path)) throw std::runtime_error("control socket path is empty or too long");
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
    listenFd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if(listenFd_ < 0) throw std::runtime_error("control socket: " + std::string(std::strerror(errno)));
    unlink(path_.c_str());
    // Only this user may steer the device.
    const mode_t previous = umask(0077);
    const bool bound = bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    umask(previous);
    if(!bound || listen(listenFd_, 8) != 0 || pipe2(wakeFd_, O_CLOEXEC) != 0) {
        const std::string reason = std::strerror(errno);
        close(listenFd_);
        throw std::runtime_error("control socket " + path_ + ": " + reason);
    }
    acceptThread_ = std::thread([this] { acceptLoop(); });
}

ControlServer::~ControlServer() {
    if(write(wakeFd_[1], "x", 1) < 0) {
        // Nothing more to do: the accept loop then ends on the closed descriptor.
    }
    acceptThread_.join();
    close(listenFd_);
    unlink(path_.c_str());
    {
        // Wakes every client still waiting for a request; each then ends on its own. The sending side
        // stays open, so that a reply being written (the one to "quit") still goes out.
        std::lock_guard<std::mutex> lock(clientsMutex_);
        for(auto& client : clients_) {
            if(client.fd >= 0) shutdown(client.fd, SHUT_RD);
        }
    }
    for(auto& client : clients_) client.thread.join();
    close(wakeFd_[0]);
    close(wakeFd_[1]);
}

void ControlServer::acceptLoop() {
    for(;;) {
        pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeFd_[0], POLLIN, 0}};
        if(poll(fds, 2, -1) < 0) {
            if(errno == EINTR) continue;
            return;
        }
        if(fds[1].revents != 0) return;
        const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if(fd < 0) continue;
        std::lock_guard<std::mutex> lock(clientsMutex_);
        // Clients that ended are joined here, so a long run with many short connections keeps no threads.
        for(auto it = clients_.begin(); it != clients_.end();) {
            if(!it->done) {
                ++it;
                continue;
            }
            it->thread.join();
            it = clients_.erase(it);
        }
        Client& client = clients_.emplace_back();
        client.fd = fd;
        client.thread = std::thread([this, &client] { serveClient(client); });
    }
}

void ControlServer::serveClient(Client& client) {
    const int fd = client.fd;
    std::string buffer;
    char chunk[65536];
    bool connected = true;
    while(connected) {
        const ssize_t n = recv(fd, chunk, sizeof(chunk), 0);
        if(n <= 0) break;
        buffer.append(chunk, static_cast<std::size_t>(n));
        std::size_t end;
        while(connected && (end = buffer.find('\n')) != std::string::npos) {
            const std::string line = buffer.substr(0, end);
            buffer.erase(0, end + 1);
            nlohmann::json reply;
            try {
                reply = handler_(nlohmann::json::parse(line));
            } catch(const std::exception& e) {
                reply = {{"ok", false}, {"error", e.what()}};
            }
            connected = writeAll(fd, reply.dump() + "\n");
        }
        if(buffer.size() > kMaxLine) break;
    }
    std::lock_guard<std::mutex> lock(clientsMutex_);
    close(fd);
    client.fd = -1;
    client.done = true;
}

}  // namespace emulator
}  // namespace zel
