// The plain two-process baselines of the end-to-end benchmarks: frames of a given size moved between
// this process and a forked child over a loopback TCP socket, or as shared-memory descriptors over a
// bare Unix socket, with nothing of the library in between.
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "xlink/RawSocketIo.hpp"

namespace zel::bench {

/// What the child does with the socket it shares with this process.
enum class RawPeerMode {
    SendForever,  ///< writes frames of the given size back to back until the socket closes
    Echo,         ///< reads one frame whole, writes it back, again
};

/// One descriptor and a 4-byte tag in a message of the Unix socket `s`.
inline bool sendDescriptor(int s, int fd, std::uint32_t tag) {
    msghdr message{};
    iovec part{&tag, sizeof(tag)};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    message.msg_control = control;
    message.msg_controllen = sizeof(control);
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(header), &fd, sizeof(int));
    return sendmsg(s, &message, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof(tag));
}

/// The descriptor of the next message of `s` (the caller owns it), or -1.
inline int receiveDescriptor(int s, std::uint32_t& tag) {
    msghdr message{};
    iovec part{&tag, sizeof(tag)};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    message.msg_control = control;
    message.msg_controllen = sizeof(control);
    if(recvmsg(s, &message, MSG_CMSG_CLOEXEC) != static_cast<ssize_t>(sizeof(tag))) return -1;
    const cmsghdr* header = CMSG_FIRSTHDR(&message);
    if(header == nullptr || header->cmsg_type != SCM_RIGHTS) return -1;
    int fd = -1;
    std::memcpy(&fd, CMSG_DATA(header), sizeof(int));
    return fd;
}

/// One byte of every page of a picture, added up: what reading the picture costs at the least.
inline std::uint8_t touchPages(const std::uint8_t* bytes, std::size_t size) {
    const auto* pages = reinterpret_cast<const volatile std::uint8_t*>(bytes);
    std::uint8_t sum = 0;
    for(std::size_t at = 0; at < size; at += 4096) sum = static_cast<std::uint8_t>(sum + pages[at]);
    return sum;
}

/// Maps `fd` for reading, touches its pages and unmaps it; false when the mapping fails.
inline bool mapAndTouch(int fd, std::size_t size) {
    void* mapped = mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
    if(mapped == MAP_FAILED) return false;
    touchPages(static_cast<const std::uint8_t*>(mapped), size);
    munmap(mapped, size);
    return true;
}

/// A child process at the other end of a plain socket: a loopback TCP connection (`tcp`) or a Unix
/// socket pair carrying descriptors of shared memory, one frame of `frameSize` bytes per message.
class RawFramePeer {
   public:
    RawFramePeer(bool tcp, RawPeerMode mode, std::size_t frameSize) : mode_(mode), frameSize_(frameSize) {
        int child = -1;
        if(tcp) {
            const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            socklen_t length = sizeof(addr);
            if(listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || listen(listener, 1) != 0
               || getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
                throw std::runtime_error("no loopback socket");
            }
            pid_ = fork();
            if(pid_ == 0) {
                close(listener);
                child = ::socket(AF_INET, SOCK_STREAM, 0);
                if(connect(child, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) _exit(1);
                serveTcp(child, mode);
            }
            socket_ = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            close(listener);
            // The link's TCP sockets send without delay; the baseline's too.
            const int one = 1;
            setsockopt(socket_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        } else {
            int pair[2];
            if(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) throw std::runtime_error("no socket pair");
            pid_ = fork();
            if(pid_ == 0) {
                close(pair[0]);
                serveDescriptors(pair[1], mode);
            }
            close(pair[1]);
            socket_ = pair[0];
        }
        if(pid_ < 0 || socket_ < 0) throw std::runtime_error("no baseline peer");
    }

    ~RawFramePeer() {
        close(socket_);
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }

    RawFramePeer(const RawFramePeer&) = delete;
    RawFramePeer& operator=(const RawFramePeer&) = delete;

    int socket() const {
        return socket_;
    }

    /// One frame read whole from the TCP peer into `into` (of the frame's size).
    bool readFrame(std::uint8_t* into) const {
        return readAll(socket_, into, frameSize_);
    }

    /// One frame's descriptor from the Unix peer, mapped and read; the descriptor is closed, and a
    /// sending peer gets the frame's slot back.
    bool takeDescriptor() const {
        std::uint32_t tag = 0;
        const int fd = receiveDescriptor(socket_, tag);
        if(fd < 0) return false;
        const bool ok = mapAndTouch(fd, frameSize_);
        close(fd);
        const char credit = 1;
        return ok && (mode_ == RawPeerMode::Echo || writeAll(socket_, &credit, 1));
    }

   private:
    [[noreturn]] void serveTcp(int s, RawPeerMode mode) const {
        const int one = 1;
        setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        std::vector<std::uint8_t> frame(frameSize_, 0x5A);
        if(mode == RawPeerMode::SendForever) {
            while(writeAll(s, frame.data(), frame.size())) {
            }
        } else {
            while(readAll(s, frame.data(), frame.size()) && writeAll(s, frame.data(), frame.size())) {
            }
        }
        _exit(0);
    }

    // A ring of frames in shared memory, written once; the descriptors go out as fast as the reader
    // gives their slots back (a frame is not sent again while the reader may still hold it), or
    // each one received goes back after it was mapped.
    [[noreturn]] void serveDescriptors(int s, RawPeerMode mode) const {
        if(mode == RawPeerMode::Echo) {
            std::uint32_t tag = 0;
            for(;;) {
                const int fd = receiveDescriptor(s, tag);
                if(fd < 0 || !mapAndTouch(fd, frameSize_) || !sendDescriptor(s, fd, tag)) _exit(0);
                close(fd);
            }
        }
        std::vector<int> ring;
        for(int i = 0; i < 8; ++i) {
            const int fd = memfd_create("bench-frame", MFD_CLOEXEC);
            if(fd < 0 || ftruncate(fd, static_cast<off_t>(frameSize_)) != 0) _exit(1);
            void* mapped = mmap(nullptr, frameSize_, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
            if(mapped == MAP_FAILED) _exit(1);
            std::memset(mapped, 0x5A, frameSize_);
            munmap(mapped, frameSize_);
            ring.push_back(fd);
        }
        char credit = 0;
        for(std::uint32_t n = 0;; ++n) {
            if(n >= ring.size() && !readAll(s, &credit, 1)) _exit(0);
            if(!sendDescriptor(s, ring[n % ring.size()], n)) _exit(0);
        }
    }

    RawPeerMode mode_;
    std::size_t frameSize_;
    pid_t pid_ = -1;
    int socket_ = -1;
};

}  // namespace zel::bench
