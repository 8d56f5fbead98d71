// Whole-buffer reads and writes on a plain socket, for the raw baselines of the link benchmarks.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

namespace zel::bench {

/// False when the peer closes or the socket fails before every byte is read.
inline bool readAll(int fd, void* data, size_t size) {
    auto* p = static_cast<uint8_t*>(data);
    while(size > 0) {
        const ssize_t n = read(fd, p, size);
        if(n <= 0) return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

/// False when the socket fails before every byte is sent; never raises SIGPIPE.
inline bool writeAll(int fd, const void* data, size_t size) {
    auto* p = static_cast<const uint8_t*>(data);
    while(size > 0) {
        const ssize_t n = send(fd, p, size, MSG_NOSIGNAL);
        if(n <= 0) return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace zel::bench
