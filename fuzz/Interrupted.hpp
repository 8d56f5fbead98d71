// System calls of the fuzz targets' own sockets, repeated when a signal interrupts them. libFuzzer
// arms a timer for its time-outs and memory checks: its signal lands on any thread of the process,
// and a socket call it interrupts fails with EINTR, which a target must not take for a fault of the
// code under test (a receive with a time-out is never restarted by the kernel).
#pragma once

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

namespace zel {
namespace fuzz {

/// Runs `call` again while it fails with EINTR; its last result.
template <typename Call>
auto unlessInterrupted(Call call) {
    auto result = call();
    while(result < 0 && errno == EINTR) result = call();
    return result;
}

/// connect(2) to completion: a connect interrupted by a signal goes on in the background, so its
/// outcome is read from the socket once it can be written.
inline int connectFully(int fd, const sockaddr* address, socklen_t length) {
    if(::connect(fd, address, length) == 0) return 0;
    if(errno != EINTR) return -1;
    pollfd writable{fd, POLLOUT, 0};
    if(unlessInterrupted([&] { return ::poll(&writable, 1, -1); }) < 0) return -1;
    int error = 0;
    socklen_t size = sizeof(error);
    if(::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) return -1;
    errno = error;
    return error == 0 ? 0 : -1;
}

}  // namespace fuzz
}  // namespace zel
