// Benchmark support for the visualizer server: loopback sockets, a raw protocol client that
// subscribes to channel 1, and a reader thread that counts the bytes it receives.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "zelvio/visualizer/ServerInterface.hpp"

namespace zel::bench {

using namespace zel::foxglove;

/// Bytes of a server (unmasked) WebSocket frame header for a payload of `size` bytes.
inline std::size_t frameHeaderSize(std::size_t size) {
    return size < 126 ? 2 : size < 65536 ? 4 : 10;
}

/// A socket reader counting what it receives, on its own thread.
class Reader {
   public:
    explicit Reader(int fd) : fd(fd), thread([this] { run(); }) {}
    ~Reader() {
        shutdown(fd, SHUT_RDWR);
        thread.join();
        close(fd);
    }
    std::uint64_t received() const {
        return count.load(std::memory_order_acquire);
    }
    void waitFor(std::uint64_t total) const {
        while(received() < total) std::this_thread::yield();
    }
    int socket() const {
        return fd;
    }

   private:
    void run() {
        std::vector<char> buffer(1 << 20);
        for(;;) {
            const ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
            if(n <= 0) return;
            count.fetch_add(static_cast<std::uint64_t>(n), std::memory_order_release);
        }
    }
    int fd;
    std::atomic<std::uint64_t> count{0};
    std::thread thread;
};

inline int connectLoopback(std::uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

inline bool writeAll(int fd, const char* data, std::size_t size) {
    std::size_t done = 0;
    while(done < size) {
        const ssize_t n = send(fd, data + done, size - done, MSG_NOSIGNAL);
        if(n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

/// Opens a protocol connection, subscribes to channel 1 and hands the socket to a reader.
inline std::unique_ptr<Reader> connectSubscriber(std::uint16_t port) {
    const int fd = connectLoopback(port);
    if(fd < 0) return nullptr;
    const std::string request =
        "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
        "Sec-WebSocket-Protocol: foxglove.websocket.v1\r\n\r\n";
    writeAll(fd, request.data(), request.size());
    std::string response;
    char c = 0;
    while(response.find("\r\n\r\n") == std::string::npos && recv(fd, &c, 1, 0) == 1) response.push_back(c);
    const std::string subscribe = R"({"op":"subscribe","subscriptions":[{"id":1,"channelId":1}]})";
    std::string frame{static_cast<char>(0x81), static_cast<char>(0x80 | subscribe.size())};
    frame.append(4, '\0');
    frame += subscribe;
    writeAll(fd, frame.data(), frame.size());
    return std::make_unique<Reader>(fd);
}

/// A plain server with `clients` subscribed readers (the greeting already received).
struct ServerWithReaders {
    ServerWithReaders(int clients, const ServerOptions& options) {
        server = ServerFactory::createServer<ConnHandle>("bench", NoOpLogCallback, options);
        ServerHandlers<ConnHandle> handlers;
        handlers.onSubscribe = [this](ChannelId, ConnHandle) { ++subscribed; };
        server->setHandlers(std::move(handlers));
        server->start("127.0.0.1", 0);
        server->addChannels({ChannelWithoutId{"/bench", "raw", "Bench", "", std::nullopt}});
        for(int i = 0; i < clients; ++i) readers.push_back(connectSubscriber(server->getPort()));
        while(subscribed.load() < clients) std::this_thread::yield();
        // Let the greeting arrive before the counts are taken.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ~ServerWithReaders() {
        server->stop();
        readers.clear();
    }
    std::unique_ptr<ServerInterface<ConnHandle>> server;
    std::vector<std::unique_ptr<Reader>> readers;
    std::atomic<int> subscribed{0};
};

}  // namespace zel::bench
