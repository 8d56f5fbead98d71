// The remote connection's two servers under connections that never finish a request: 200 idle
// ones and 100 that send their request head one byte at a time. While they stay open, a good page
// request to the HTTP server and a WebSocket opening handshake to the visualizer server are each
// answered (before this, a pool of worker threads held by idle connections kept a page waiting
// for seconds). The deadline for an answer is generous for a loaded, sanitized run yet far below
// the multi-second stall; the times measured are printed.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "RemoteFixture.hpp"
#include "support/Wait.hpp"
#include "zelvio/remote_connection/RemoteConnection.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using zel::test::remote::freePort;

struct Socket {
    int fd = -1;
    explicit Socket(std::uint16_t port) : fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if(fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ADD_FAILURE() << "cannot connect to port " << port;
        }
    }
    Socket(Socket&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
    Socket(const Socket&) = delete;
    ~Socket() {
        if(fd >= 0) ::close(fd);
    }
    // True while the peer has neither closed nor sent anything.
    bool openAndQuiet() const {
        pollfd ready{fd, POLLIN, 0};
        return ::poll(&ready, 1, 0) == 0;
    }
};

// Sends `request` on a new connection and reads until the answer holds `expected`; the time that
// took, or nothing when the connection closed first or `deadline` passed.
std::optional<std::chrono::milliseconds> timedExchange(std::uint16_t port, const std::string& request, const std::string& expected, std::chrono::milliseconds deadline) {
    const auto start = Clock::now();
    Socket socket(port);
    if(::send(socket.fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return std::nullopt;
    std::string answer;
    char buffer[4096];
    while(answer.find(expected) == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(start + deadline - Clock::now());
        pollfd ready{socket.fd, POLLIN, 0};
        if(left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
        const ssize_t got = ::recv(socket.fd, buffer, sizeof buffer, 0);
        if(got <= 0) return std::nullopt;
        answer.append(buffer, static_cast<std::size_t>(got));
    }
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

TEST(FrontendStarvation, GoodRequestsAreAnsweredWhileIdleAndSlowConnectionsStayOpen) {
    rlimit files{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
    ASSERT_GE(files.rlim_cur, 1024u) << "the test needs some 700 descriptors";

    const auto wsPort = freePort();
    const auto httpPort = freePort();
    testing::internal::CaptureStdout();
    zel::RemoteConnection connection("127.0.0.1", wsPort, true, httpPort);
    testing::internal::GetCapturedStdout();

    std::vector<Socket> idle;
    std::vector<Socket> slow;
    for(const auto port : {httpPort, wsPort}) {
        for(int i = 0; i < 200; ++i) idle.emplace_back(port);
        for(int i = 0; i < 100; ++i) slow.emplace_back(port);
    }
    // The slow connections dribble "GET / HTTP/1.1\r\n..." a byte each at a time and never end it.
    std::atomic<bool> stop{false};
    std::thread dribble([&] {
        const std::string head = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Padding: ";
        for(std::size_t at = 0; !stop; ++at) {
            const char byte = at < head.size() ? head[at] : 'a';
            for(const auto& socket : slow) ::send(socket.fd, &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
            for(int i = 0; i < 10 && !stop; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });

    const auto deadline = zel::test::scaled(std::chrono::milliseconds(500));
    const std::string page = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    const std::string handshake =
        "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Protocol: foxglove.websocket.v1\r\n\r\n";
    std::chrono::milliseconds slowestPage{0};
    std::chrono::milliseconds slowestHandshake{0};
    // A few rounds over about two seconds, so the slow connections have sent part of their heads.
    for(int round = 0; round < 5; ++round) {
        const auto pageTime = timedExchange(httpPort, page, "</html>", deadline);
        const auto handshakeTime = timedExchange(wsPort, handshake, "HTTP/1.1 101", deadline);
        ASSERT_TRUE(pageTime.has_value()) << "round " << round << ": no page within " << deadline.count() << " ms";
        ASSERT_TRUE(handshakeTime.has_value()) << "round " << round << ": no handshake answer within " << deadline.count() << " ms";
        slowestPage = std::max(slowestPage, *pageTime);
        slowestHandshake = std::max(slowestHandshake, *handshakeTime);
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
    }
    stop = true;
    dribble.join();
    const auto stillOpen = std::count_if(idle.begin(), idle.end(), [](const Socket& socket) { return socket.openAndQuiet(); });
    std::cout << "slowest page " << slowestPage.count() << " ms, slowest handshake " << slowestHandshake.count() << " ms, " << stillOpen
              << " of " << idle.size() << " idle connections open\n";
    EXPECT_GT(stillOpen, 0) << "the answers came while the idle connections were held open";
}

}  // namespace
