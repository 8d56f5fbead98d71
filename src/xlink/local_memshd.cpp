// Local shared-memory transport over a Unix socket, and the combined TCP/IP-or-shared-memory mode.
#include "xlink/local_memshd.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "xlink/PlatformDeviceFd.h"
#include "xlink/SocketReadAhead.h"
#include "xlink/XLinkPlatform.h"
#include "xlink/XLinkPrivateFields.h"
#include "xlink/tcpip_host.h"

#define XLINK_LOG_UNIT mvLogLevel_local_memshd
#include "xlink/XLinkLog.h"

namespace {

constexpr size_t kControlBufferSize = 24;

int socketFromKey(void* key) {
    void* value = nullptr;
    if(getPlatformDeviceFdFromKey(key, &value) != 0) return -1;
    return handleValueToFd(value);
}

bool fillAddress(const char* path, sockaddr_un* addr) {
    if(path == nullptr) return false;
    const size_t len = strnlen(path, sizeof(addr->sun_path));
    if(len == 0 || len >= sizeof(addr->sun_path)) return false;
    std::memset(addr, 0, sizeof(*addr));
    addr->sun_family = AF_UNIX;
    std::memcpy(addr->sun_path, path, len);
    return true;
}

// Only the same user, or root, may sit at the other end of a local link: the link carries
// descriptors of shared memory and accepts commands.
bool peerIsTrusted(int sock) {
    ucred cred{};
    socklen_t len = sizeof(cred);
    if(getsockopt(sock, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
    return cred.uid == getuid() || cred.uid == 0;
}

// Takes the descriptors a received message carries: the first one of a packet is kept in passedFd,
// every other one is closed at once (one descriptor per packet belongs to the link; the rest would
// stay open for the life of the process).
void keepFirstDescriptor(msghdr& msg, int& passedFd) {
    for(cmsghdr* cmsg = CMSG_FIRSTHDR(&msg); cmsg != nullptr; cmsg = CMSG_NXTHDR(&msg, cmsg)) {
        if(cmsg->cmsg_level != SOL_SOCKET || cmsg->cmsg_type != SCM_RIGHTS || cmsg->cmsg_len < CMSG_LEN(0)) continue;
        const size_t count = (cmsg->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for(size_t i = 0; i < count; ++i) {
            int value = -1;
            std::memcpy(&value, CMSG_DATA(cmsg) + i * sizeof(int), sizeof(int));
            if(value < 0) continue;
            if(passedFd < 0) {
                mvLog(MVLOG_DEBUG, "Received descriptor %d\n", value);
                passedFd = value;
            } else {
                close(value);
            }
        }
    }
}

// A host that waits for a local server retries its connect every few milliseconds until its
// time-out: several hundred attempts in the default 5 s. The first failure of such a run is the
// fatal line; a repeat on the same thread, to the same socket for the same cause and soon after the
// attempt before, goes to the debug level, so that a connect to nothing reads as one failure. A
// success, another socket, another cause or a pause ends the run.
struct ConnectFailure {
    std::string path;
    int error = 0;
    std::chrono::steady_clock::time_point at{};
    bool any = false;
};
thread_local ConnectFailure lastConnectFailure;

bool firstFailureOfRun(const char* path, int error) {
    constexpr auto RunGap = std::chrono::seconds(1);
    auto& last = lastConnectFailure;
    const auto now = std::chrono::steady_clock::now();
    const bool repeat = last.any && last.error == error && last.path == path && now - last.at < RunGap;
    last = ConnectFailure{path, error, now, true};
    return !repeat;
}

void endFailureRun() {
    lastConnectFailure.any = false;
}

// One receive on the link's Unix socket; a descriptor that came along goes to `fd`.
ssize_t receiveFromUnix(int sock, void* data, size_t size, int flags, int* fd) {
    iovec iov{data, size};
    alignas(cmsghdr) char control[kControlBufferSize] = {};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    const ssize_t n = recvmsg(sock, &msg, flags | MSG_CMSG_CLOEXEC);
    if(n >= 0) keepFirstDescriptor(msg, *fd);
    return n;
}

}  // namespace

const char* shdmemSocketPath(void) {
    static const std::string path = [] {
        const char* value = std::getenv("XLINK_SHDMEM_SOCKET");
        return std::string(value != nullptr && value[0] != '\0' ? value : SHARED_MEMORY_SOCKET_PATH);
    }();
    return path.c_str();
}

extern "C" {

int shdmem_initialize(void) {
    mvLog(MVLOG_DEBUG, "Shared memory initialized\n");
    return 0;
}

int shdmemGetDevices(deviceDesc_t* devices, unsigned devicesArraySize, unsigned* foundCount, deviceDesc_t req) {
    if(devicesArraySize < 1) return -2;
    const char* path = shdmemSocketPath();
    if(access(path, F_OK) != 0) return -2;
    deviceDesc_t d{};
    std::strncpy(d.name, path, sizeof(d.name) - 1);
    std::memcpy(d.mxid, req.mxid, sizeof(d.mxid));
    d.state = X_LINK_BOOTED;
    d.protocol = X_LINK_LOCAL_SHDMEM;
    d.platform = X_LINK_MYRIAD_X;
    d.status = X_LINK_SUCCESS;
    devices[0] = d;
    *foundCount = 1;
    return 0;
}

int shdmemSetProtocol(XLinkProtocol_t* protocol, const char*, const char*) {
    if(protocol != nullptr) *protocol = X_LINK_LOCAL_SHDMEM;
    return 0;
}

int shdmemPlatformConnect(const char* /*devPathRead*/, const char* devPathWrite, void** fd) {
    mvLog(MVLOG_DEBUG, "Shared memory connect invoked with socket path %s\n", devPathWrite != nullptr ? devPathWrite : "(null)");
    sockaddr_un addr{};
    if(fd == nullptr || !fillAddress(devPathWrite, &addr)) return -2;
    const int sock = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if(sock < 0) {
        mvLog(MVLOG_FATAL, "Socket creation failed");
        return -2;
    }
    if(connect(sock, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        const int error = errno;
        const int level = firstFailureOfRun(addr.sun_path, error) ? MVLOG_FATAL : MVLOG_DEBUG;
        mvLog(level, "Socket connection failed");
        mvLog(MVLOG_DEBUG, "Socket %s: %s\n", addr.sun_path, std::strerror(error));
        close(sock);
        return -2;
    }
    endFailureRun();
    if(!peerIsTrusted(sock)) {
        mvLog(MVLOG_ERROR, "Shared memory server runs as another user; connection refused");
        close(sock);
        return -2;
    }
    XLinkSocketWidenSendBuffer(sock);
    *fd = createPlatformDeviceFdKey(fdToHandleValue(sock));
    shdmemPlatformReadAhead(*fd);
    return 0;
}

int shdmemPlatformRead(void* fd, void* data, int size, long* receivedFd) {
    const int sock = socketFromKey(fd);
    if(sock < 0) {
        mvLog(MVLOG_DEBUG, "Failed\n");
        return -2;
    }
    const auto buffer = xlinkSocketReadAheadOf(fd);
    if(buffer != nullptr) {
        // An empty payload has no bytes to wait for; the next message belongs to the next event.
        if(data == nullptr || size <= 0) return 0;
        int passed = -1;
        if(buffer->read(sock, static_cast<uint8_t*>(data), static_cast<size_t>(size), &passed) != 0) return -2;
        if(passed >= 0) {
            if(receivedFd != nullptr)
                *receivedFd = passed;
            else
                close(passed);
        }
        return 0;
    }
    int passedFd = -1;
    int done = 0;
    // A message that carries a descriptor ends a receive early even with MSG_WAITALL, so the rest of
    // the bytes is collected in further receives; only end of stream means the peer closed.
    do {
        iovec iov{static_cast<uint8_t*>(data) + done, static_cast<size_t>(size > done ? size - done : 0)};
        alignas(cmsghdr) char control[kControlBufferSize] = {};
        msghdr msg{};
        if(data != nullptr && size > 0) {
            msg.msg_iov = &iov;
            msg.msg_iovlen = 1;
        }
        msg.msg_control = control;
        msg.msg_controllen = sizeof(control);
        ssize_t n;
        do {
            n = recvmsg(sock, &msg, MSG_WAITALL | MSG_CMSG_CLOEXEC);
        } while(n < 0 && errno == EINTR);
        if(n < 0) {
            mvLog(MVLOG_ERROR, "Failed to recieve message: %s", strerror(errno));
            if(passedFd >= 0) close(passedFd);
            return -2;
        }
        keepFirstDescriptor(msg, passedFd);
        if(n == 0 && size > 0) {
            // The peer closed the link; a descriptor that came along is not handed on.
            if(passedFd >= 0) close(passedFd);
            return -2;
        }
        done += static_cast<int>(n);
    } while(done < size);
    if(passedFd >= 0) {
        if(receivedFd != nullptr)
            *receivedFd = passedFd;
        else
            close(passedFd);
    }
    return 0;
}

int shdmemPlatformWrite(void* fd, const void* data, int size) {
    iovec part{const_cast<void*>(data), static_cast<size_t>(size > 0 ? size : 0)};
    return shdmemPlatformWriteParts(fd, &part, 1);
}

int shdmemPlatformWriteParts(void* fd, struct iovec* parts, int count) {
    const int sock = socketFromKey(fd);
    if(sock < 0) {
        mvLog(MVLOG_ERROR, "Failed to get the socket FD\n");
        return -2;
    }
    // A large payload can leave in several pieces; the link is a byte stream.
    if(XLinkSocketSendAll(sock, parts, count) != 0) {
        mvLog(MVLOG_ERROR, "Failed to send message: %s\n", strerror(errno));
        return -2;
    }
    return 0;
}

int shdmemPlatformWriteFd(void* fd, long sharedFd, const void* data, int size) {
    const int sock = socketFromKey(fd);
    if(sock < 0) {
        mvLog(MVLOG_ERROR, "Failed to get the socket FD\n");
        return -2;
    }
    static const uint8_t zeros[8] = {};
    const bool hasData = data != nullptr && size > 0;
    if(!hasData && sharedFd < 0) return 0;
    iovec iov{const_cast<void*>(hasData ? data : static_cast<const void*>(zeros)), hasData ? static_cast<size_t>(size) : sizeof(zeros)};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    if(sharedFd >= 0) {
        msg.msg_control = control;
        msg.msg_controllen = sizeof(control);
        cmsghdr* cmsg = CMSG_FIRSTHDR(&msg);
        cmsg->cmsg_level = SOL_SOCKET;
        cmsg->cmsg_type = SCM_RIGHTS;
        cmsg->cmsg_len = CMSG_LEN(sizeof(int));
        const int value = static_cast<int>(sharedFd);
        std::memcpy(CMSG_DATA(cmsg), &value, sizeof(int));
    }
    const ssize_t n = XLinkSocketSendMsg(sock, &msg);
    if(n < 0) {
        mvLog(MVLOG_ERROR, "Failed to send message: %s", strerror(errno));
        return -2;
    }
    // The descriptor went with the first byte; whatever the kernel did not take goes as plain data.
    if(static_cast<size_t>(n) < iov.iov_len) {
        return shdmemPlatformWrite(fd, static_cast<const uint8_t*>(iov.iov_base) + n, static_cast<int>(iov.iov_len - n));
    }
    return 0;
}

void shdmemPlatformReadAhead(void* fd) {
    xlinkAddSocketReadAhead(fd, receiveFromUnix);
}

bool shdmemPlatformHoldsInput(void* fd) {
    const auto buffer = xlinkSocketReadAheadOf(fd);
    return buffer != nullptr && buffer->holdsBytes();
}

bool shdmemPlatformInputReady(void* fd) {
    const int sock = socketFromKey(fd);
    const auto buffer = xlinkSocketReadAheadOf(fd);
    if(sock < 0 || buffer == nullptr) return true;  // the read fails, and with it the link
    return buffer->readyNow(sock);
}

int shdmemPlatformShutdown(void* fd) {
    const int sock = socketFromKey(fd);
    if(sock < 0) return -2;
    shutdown(sock, SHUT_RDWR);
    return 0;
}

int shdmemPlatformClose(void* fd) {
    const int sock = socketFromKey(fd);
    if(sock < 0) {
        mvLog(MVLOG_DEBUG, "Failed\n");
        return -2;
    }
    close(sock);
    xlinkRemoveSocketReadAhead(fd);
    destroyPlatformDeviceFdKey(fd);
    return 0;
}

int tcpipOrLocalShdmemPlatformConnect(XLinkProtocol_t* protocol, const char* devPathRead, const char* devPathWrite, void** fd) {
    if(shdmemPlatformConnect(devPathRead, shdmemSocketPath(), fd) == 0) {
        *protocol = X_LINK_LOCAL_SHDMEM;
        return 0;
    }
    if(tcpipPlatformConnect(devPathRead, devPathWrite, fd) == 0) {
        *protocol = X_LINK_TCP_IP;
        return 0;
    }
    return -2;
}

int tcpipOrLocalShdmemPlatformServer(XLinkProtocol_t* protocol, const char* devPathRead, const char* devPathWrite, void** fd) {
    struct Side {
        bool done = false;
        int result = -1;
        void* handle = nullptr;
        std::atomic<bool> abort{false};
    };
    std::mutex mutex;
    std::condition_variable cv;
    Side shm;
    Side tcp;
    std::string readPath = devPathRead != nullptr ? devPathRead : "";
    std::string writePath = devPathWrite != nullptr ? devPathWrite : "";
    auto run = [&](Side& side, bool isShm) {
        void* handle = nullptr;
        const int rc = isShm ? shdmemPlatformServer(readPath.c_str(), shdmemSocketPath(), &handle, &side.abort)
                             : tcpipPlatformServer(readPath.c_str(), writePath.c_str(), &handle, &side.abort);
        std::lock_guard<std::mutex> lock(mutex);
        side.result = rc;
        side.handle = handle;
        side.done = true;
        cv.notify_all();
    };
    std::thread shmThread(run, std::ref(shm), true);
    std::thread tcpThread(run, std::ref(tcp), false);
    {
        std::unique_lock<std::mutex> lock(mutex);
        cv.wait(lock, [&] { return shm.done || tcp.done; });
        // The side that has not finished gives up its wait for a client.
        if(!tcp.done) {
            tcp.abort = true;
            logprintf(mvLogLevel_tcpip_memshd, MVLOG_ERROR, __func__, __LINE__, "Failed to start server with TCP/IP");
        }
        if(!shm.done) {
            shm.abort = true;
            logprintf(mvLogLevel_tcpip_memshd, MVLOG_ERROR, __func__, __LINE__, "Failed to start server with SHDMEM");
        }
    }
    shmThread.join();
    tcpThread.join();
    int rc = -2;
    if(tcp.result == 0) {
        *fd = tcp.handle;
        *protocol = X_LINK_TCP_IP;
        rc = 0;
    }
    if(shm.result == 0) {
        if(tcp.result == 0) tcpipPlatformClose(tcp.handle);
        *fd = shm.handle;
        *protocol = X_LINK_LOCAL_SHDMEM;
        rc = 0;
    }
    return rc;
}

}  // extern "C"

int shdmemPlatformServer(const char* /*devPathRead*/, const char* devPathWrite, void** fd, std::atomic<bool>* abort) {
    mvLog(MVLOG_DEBUG, "Shared memory server invoked with socket path %s\n", devPathWrite != nullptr ? devPathWrite : "(null)");
    sockaddr_un addr{};
    if(fd == nullptr || !fillAddress(devPathWrite, &addr)) return -2;
    const int sock = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if(sock < 0) {
        mvLog(MVLOG_FATAL, "Socket creation failed");
        return -2;
    }
    // The socket is made ready under a name of its own and then renamed onto the well-known path, so
    // whoever finds the path finds a listening socket (a client seeing the file of a socket bound but
    // not yet listening would be refused, and a combined connect would settle on TCP). A path too
    // long for a second name is bound in place.
    static std::atomic<unsigned> staged{0};
    const std::string staging = std::string(devPathWrite) + ".new" + std::to_string(getpid()) + "." + std::to_string(staged++);
    sockaddr_un stagingAddr{};
    const bool renamed = fillAddress(staging.c_str(), &stagingAddr);
    const char* boundPath = renamed ? staging.c_str() : devPathWrite;
    if(!renamed) unlink(devPathWrite);
    unlink(boundPath);
    if(bind(sock, reinterpret_cast<sockaddr*>(renamed ? &stagingAddr : &addr), sizeof(addr)) != 0) {
        mvLog(MVLOG_FATAL, "Socket bind failed");
        close(sock);
        return -2;
    }
    // Only the owner may connect; the mode is set before listening, so nobody gets in earlier.
    if(chmod(boundPath, S_IRUSR | S_IWUSR) != 0 || listen(sock, 1) != 0 || (renamed && rename(boundPath, devPathWrite) != 0)) {
        mvLog(MVLOG_FATAL, "Socket bind failed");
        close(sock);
        unlink(boundPath);
        return -2;
    }
    mvLog(MVLOG_DEBUG, "Waiting for a connection...\n");
    int conn = -1;
    const int stoppedFd = xlinkServingStoppedFd();
    for(;;) {
        if((abort != nullptr && abort->load()) || xlinkServingStopped()) break;
        pollfd pfds[2] = {{sock, POLLIN, 0}, {stoppedFd, POLLIN, 0}};
        const int rc = poll(pfds, 2, abort != nullptr || stoppedFd < 0 ? 20 : -1);
        if(rc < 0 && errno != EINTR) break;
        if(rc <= 0 || (pfds[0].revents & POLLIN) == 0) continue;
        conn = accept4(sock, nullptr, nullptr, SOCK_CLOEXEC);
        if(conn < 0) {
            if(errno == EINTR || errno == ECONNABORTED) continue;
            break;
        }
        if(peerIsTrusted(conn)) break;
        mvLog(MVLOG_ERROR, "Shared memory client runs as another user; connection refused");
        close(conn);
        conn = -1;
    }
    close(sock);
    if(conn < 0) {
        // Quiet when the process stopped serving: then this end was asked for.
        if(!xlinkServingStopped()) mvLog(MVLOG_FATAL, "Socket accept failed");
        return -2;
    }
    XLinkSocketWidenSendBuffer(conn);
    *fd = createPlatformDeviceFdKey(fdToHandleValue(conn));
    shdmemPlatformReadAhead(*fd);
    // A library never writes to the application's standard output: the line goes to the link log.
    mvLog(MVLOG_INFO, "XLink SHDMEM connected");
    return 0;
}
