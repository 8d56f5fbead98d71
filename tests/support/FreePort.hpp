// A loopback TCP port nothing holds, for tests that start a server on a port of their choosing.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <fstream>
#include <random>
#include <stdexcept>

namespace zel {
namespace test {

// Every test of a run shares one network namespace, and many of them open client connections. A
// port the kernel hands out for bind(0) lies in the ephemeral range, where any client connecting
// in the meantime may take it before the server binds. Ports are therefore taken below that range,
// where no client ever gets one, from a point random for each process, never the same one twice in
// a process, and only one that binds right now.
inline std::uint16_t freeTcpPort() {
    constexpr int Span = 8000;
    static std::atomic<int> next{static_cast<int>(std::random_device{}() % Span)};

    int ephemeralLow = 32768;
    std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> ephemeralLow;
    const int low = ephemeralLow - Span;
    const auto binds = [](int port) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if(fd < 0) throw std::runtime_error("no socket for a free port");
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        ::close(fd);
        return bound;
    };
    if(low >= 1024) {
        for(int tries = 0; tries < Span; ++tries) {
            const int port = low + next++ % Span;
            if(binds(port)) return static_cast<std::uint16_t>(port);
        }
    }
    // A machine whose ephemeral range leaves no room below it: the kernel's choice.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    const bool bound = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0
                       && ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
    if(fd >= 0) ::close(fd);
    if(!bound) throw std::runtime_error("no free port");
    return ntohs(address.sin_port);
}

}  // namespace test
}  // namespace zel
