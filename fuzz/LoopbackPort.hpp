// A free TCP port on the loopback interface for the fuzz targets that start servers.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace zel {
namespace fuzz {

/// A port nobody listens on at this moment; aborts when loopback is down.
inline std::uint16_t freeLoopbackPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if(fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0
       || ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        std::fprintf(stderr, "fuzz: no loopback port (run inside a network namespace with lo up)\n");
        std::abort();
    }
    ::close(fd);
    return ntohs(address.sin_port);
}

}  // namespace fuzz
}  // namespace zel
