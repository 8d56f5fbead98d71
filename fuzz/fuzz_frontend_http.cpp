// Feeds raw HTTP requests to the front-end's HTTP server (the remote connection's, serving the
// embedded front-end archive) over loopback: the input is split by "\n@@\n" into connections, each
// sent as it is and its answer read until the server closes or goes quiet. After the run the
// start page must still be served whole: a request may be refused or left unanswered, but a crash,
// undefined behaviour, a server that stops answering or serves the start page wrongly is a fault.
// Runs in a private network namespace.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "Interrupted.hpp"
#include "LoopbackPort.hpp"
#include "zelvio/remote_connection/RemoteConnection.hpp"

namespace {

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "fuzz_frontend_http: %s\n", what.c_str());
    std::abort();
}

// Sends `request` on a new connection and returns what the server answered until it closed, or
// until `quiet` passed without a byte (a request without "Connection: close" keeps the connection
// open for the next one). The sending side stays open: the server drops a half-closed connection
// unanswered, as a browser never half-closes. A server silent for longer than the patience while it
// owes an answer has stopped answering.
std::string exchange(std::uint16_t port, std::string_view request, int quietMs) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if(fd < 0 || zel::fuzz::connectFully(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) fail("cannot connect to the server");
    std::size_t sent = 0;
    while(sent < request.size()) {
        const ssize_t n = zel::fuzz::unlessInterrupted([&] { return ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL); });
        if(n <= 0) break;  // the server may refuse and close early
        sent += static_cast<std::size_t>(n);
    }
    std::string answer;
    char buffer[16384];
    while(true) {
        pollfd ready{fd, POLLIN, 0};
        if(zel::fuzz::unlessInterrupted([&] { return ::poll(&ready, 1, quietMs); }) <= 0) break;
        const ssize_t got = zel::fuzz::unlessInterrupted([&] { return ::recv(fd, buffer, sizeof(buffer), 0); });
        if(got <= 0) break;
        answer.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return answer;
}

constexpr char kStartPageRequest[] = "GET /index.html HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
// The start page's request closes its connection once answered: a long patience only shows a server
// that stopped answering.
constexpr int kPatienceMs = 30000;
// The fuzzed requests may leave a connection open: a short quiet time ends them.
constexpr int kQuietMs = 50;

struct Harness {
    std::uint16_t httpPort = zel::fuzz::freeLoopbackPort();
    std::unique_ptr<zel::RemoteConnection> remote = std::make_unique<zel::RemoteConnection>("127.0.0.1", zel::fuzz::freeLoopbackPort(), true, httpPort);
    std::string startPage = exchange(httpPort, kStartPageRequest, kPatienceMs);

    Harness() {
        if(startPage.rfind("HTTP/1.1 200", 0) != 0) fail("the start page is not served: " + startPage.substr(0, 200));
    }
};

Harness& harness() {
    static Harness instance;
    return instance;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Harness& h = harness();
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    constexpr std::string_view separator = "\n@@\n";
    std::size_t start = 0;
    while(start < input.size()) {
        std::size_t end = input.find(separator, start);
        if(end == std::string_view::npos) end = input.size();
        (void)exchange(h.httpPort, input.substr(start, end - start), kQuietMs);
        start = end + separator.size();
    }
    // The Date header aside, the same request gets the same answer.
    const auto withoutDate = [](std::string answer) {
        const auto at = answer.find("\r\nDate:");
        if(at != std::string::npos) answer.erase(at, answer.find("\r\n", at + 2) - at);
        return answer;
    };
    const auto again = exchange(h.httpPort, kStartPageRequest, kPatienceMs);
    if(withoutDate(again) != withoutDate(h.startPage)) fail("the start page is served differently after the run");
    return 0;
}
