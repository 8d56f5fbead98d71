// TCP/IP transport: UDP discovery (search and responder), the TCP data link and its server.
#include "xlink/tcpip_host.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "xlink/PlatformDeviceFd.h"
#include "xlink/SocketReadAhead.h"
#include "xlink/XLinkPlatform.h"
#include "xlink/XLinkPrivateFields.h"
#include "zelvio/xlink/XLinkConnectCancel.h"

#define XLINK_LOG_UNIT mvLogLevel_tcpip_host
#include "xlink/XLinkLog.h"

namespace {

constexpr int kSerialField = 32;
constexpr int kMaxDatagram = 1500;

using Clock = std::chrono::steady_clock;

void putLe32(uint8_t* p, int32_t v) {
    const auto u = static_cast<uint32_t>(v);
    p[0] = static_cast<uint8_t>(u);
    p[1] = static_cast<uint8_t>(u >> 8);
    p[2] = static_cast<uint8_t>(u >> 16);
    p[3] = static_cast<uint8_t>(u >> 24);
}

int32_t getLe32(const uint8_t* p) {
    return static_cast<int32_t>(static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
                                static_cast<uint32_t>(p[3]) << 24);
}

int openUdpSocket(bool broadcast, int recvTimeoutMs) {
    const int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if(sock < 0) return -1;
    const int one = 1;
    timeval tv{recvTimeoutMs / 1000, (recvTimeoutMs % 1000) * 1000};
    if((broadcast && setsockopt(sock, SOL_SOCKET, SO_BROADCAST, &one, sizeof(one)) != 0) ||
       setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) != 0 ||
       setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)) != 0) {
        close(sock);
        return -1;
    }
    return sock;
}

int sendCommand(int sock, in_addr addr, int32_t command) {
    uint8_t request[4];
    putLe32(request, command);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(BROADCAST_UDP_PORT);
    to.sin_addr = addr;
    return sendto(sock, request, sizeof(request), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)) == sizeof(request) ? 0 : -1;
}

// One discovery request to the broadcast address of every IPv4 interface that is up and running,
// then to the limited broadcast address. Send errors are ignored.
int sendBroadcastDiscovery(int sock) {
    ifaddrs* list = nullptr;
    if(getifaddrs(&list) != 0) return -2;
    for(ifaddrs* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
        if(ifa->ifa_addr == nullptr || ifa->ifa_netmask == nullptr || ifa->ifa_addr->sa_family != AF_INET) continue;
        ifreq req{};
        std::strncpy(req.ifr_name, ifa->ifa_name, IFNAMSIZ - 1);
        if(ioctl(sock, SIOCGIFFLAGS, &req) != 0) continue;
        if(!(req.ifr_flags & IFF_UP) || !(req.ifr_flags & IFF_RUNNING)) continue;
        const auto* addr = reinterpret_cast<sockaddr_in*>(ifa->ifa_addr);
        const auto* mask = reinterpret_cast<sockaddr_in*>(ifa->ifa_netmask);
        in_addr broadcast{};
        broadcast.s_addr = addr->sin_addr.s_addr | ~mask->sin_addr.s_addr;
        sendCommand(sock, broadcast, TCPIP_HOST_CMD_DEVICE_DISCOVER);
    }
    freeifaddrs(list);
    in_addr all{};
    all.s_addr = INADDR_BROADCAST;
    sendCommand(sock, all, TCPIP_HOST_CMD_DEVICE_DISCOVER);
    return 0;
}

XLinkPlatform_t platformFromCode(int32_t code) {
    switch(code) {
        case 2: return X_LINK_MYRIAD_X;
        case 3: return X_LINK_QEL3;
        case 4: return X_LINK_QEL4;
        default: return X_LINK_ANY_PLATFORM;
    }
}

int32_t platformToCode(XLinkPlatform_t platform) {
    switch(platform) {
        case X_LINK_MYRIAD_X: return 2;
        case X_LINK_QEL3: return 3;
        case X_LINK_QEL4: return 4;
        default: return 0;
    }
}

XLinkDeviceState_t stateFromWire(int32_t state) {
    return state >= 1 && state <= 7 ? static_cast<XLinkDeviceState_t>(state) : X_LINK_ANY_STATE;
}

void copySerial(char* dst, const uint8_t* field) {
    std::memset(dst, 0, XLINK_MAX_MX_ID_SIZE);
    // The field is not terminated when the serial fills it; the descriptor keeps 31 characters.
    std::memcpy(dst, field, XLINK_MAX_MX_ID_SIZE - 1);
}

bool serialMatches(const deviceDesc_t& req, const char* serial) {
    return req.mxid[0] == '\0' || std::strncmp(req.mxid, serial, XLINK_MAX_MX_ID_SIZE) == 0;
}

void removeDuplicates(deviceDesc_t* devices, unsigned& count) {
    unsigned kept = 0;
    for(unsigned i = 0; i < count; ++i) {
        bool duplicate = false;
        for(unsigned j = 0; j < kept; ++j) {
            if(std::strncmp(devices[j].name, devices[i].name, XLINK_MAX_NAME_SIZE) == 0 &&
               std::strncmp(devices[j].mxid, devices[i].mxid, XLINK_MAX_MX_ID_SIZE) == 0) {
                duplicate = true;
                break;
            }
        }
        if(!duplicate) devices[kept++] = devices[i];
    }
    count = kept;
}

bool parseIpv4(const char* name, in_addr* out) {
    return name != nullptr && inet_pton(AF_INET, name, out) == 1;
}

int socketFromKey(void* key) {
    void* value = nullptr;
    if(getPlatformDeviceFdFromKey(key, &value) != 0) return -1;
    return handleValueToFd(value);
}

// A TCP link carries no descriptors.
ssize_t receiveFromTcp(int sock, void* data, size_t size, int flags, int* /*fd*/) {
    return recv(sock, data, size, flags);
}

// ---- discovery responder ----

struct DiscoveryService {
    std::atomic<bool> running{false};
    std::thread thread;
    std::function<void()> resetCallback;
    bool (*answering)(void) = nullptr;
    std::mutex mutex;
};
DiscoveryService& discoveryService() {
    static DiscoveryService service;
    return service;
}

// The responder's socket, bound to port 11491 of `address` (all addresses for INADDR_ANY) before the
// service reports that it started: a search made as soon as the start returns is answered, and a port
// that cannot be bound fails the start itself.
int openDiscoveryResponderSocket(in_addr address) {
    const int sock = openUdpSocket(true, 500);
    if(sock < 0) {
        mvLog(MVLOG_FATAL, "Failure creating socket. Couldn't start device discovery service");
        return -1;
    }
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(BROADCAST_UDP_PORT);
    local.sin_addr = address;
    if(bind(sock, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) {
        mvLog(MVLOG_FATAL, "Failure binding. Couldn't start device discovery service");
        close(sock);
        return -1;
    }
    return sock;
}

// The sockets one responder answers on. `reply` takes the requests sent to the device's own address
// and sends every answer, so the answer comes from that address; `broadcasts`, when open, hears the
// searches sent to a broadcast address (it is bound to every address, which a socket bound to one
// address does not hear). A responder given no address has the one socket of all addresses.
struct ResponderSockets {
    int reply = -1;
    int broadcasts = -1;
};

// Whether a datagram that came in on the all-addresses socket was sent to a broadcast address: such
// a datagram names a destination that is not the local address it arrived at. A unicast to some other
// local address is another device's to answer (or no one's).
bool sentToBroadcast(const msghdr& message) {
    for(cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(const_cast<msghdr*>(&message), c)) {
        if(c->cmsg_level != IPPROTO_IP || c->cmsg_type != IP_PKTINFO) continue;
        in_pktinfo info{};
        std::memcpy(&info, CMSG_DATA(c), sizeof(info));
        return info.ipi_addr.s_addr == htonl(INADDR_BROADCAST) || info.ipi_addr.s_addr != info.ipi_spec_dst.s_addr;
    }
    return false;
}

// Waits up to one receive time-out for a request on either socket; the number of bytes read (-1 with
// errno set on failure or time-out) and the socket it came in on.
ssize_t receiveRequest(const ResponderSockets& sockets, uint8_t (&request)[4], sockaddr_in& from, socklen_t& fromLen, int& arrivedOn) {
    arrivedOn = sockets.reply;
    if(sockets.broadcasts < 0) return recvfrom(sockets.reply, request, sizeof(request), 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
    pollfd watched[2] = {{sockets.reply, POLLIN, 0}, {sockets.broadcasts, POLLIN, 0}};
    const int ready = poll(watched, 2, 500);
    if(ready <= 0) {
        if(ready == 0) errno = EAGAIN;
        return -1;
    }
    if((watched[0].revents & POLLIN) != 0) return recvfrom(sockets.reply, request, sizeof(request), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &fromLen);
    arrivedOn = sockets.broadcasts;
    iovec part{request, sizeof(request)};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))];
    msghdr message{};
    message.msg_name = &from;
    message.msg_namelen = fromLen;
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof(control);
    const ssize_t n = recvmsg(sockets.broadcasts, &message, MSG_DONTWAIT);
    fromLen = message.msg_namelen;
    if(n >= 0 && !sentToBroadcast(message)) {
        errno = EAGAIN;
        return -1;
    }
    return n;
}

void discoveryServiceThread(ResponderSockets sockets, std::string serial, XLinkDeviceState_t state, XLinkPlatform_t platform, std::function<void()> resetCb,
                            bool (*answering)(void)) {
    auto& service = discoveryService();
    uint8_t serialField[kSerialField] = {};
    std::memcpy(serialField, serial.data(), serial.size() < sizeof(serialField) ? serial.size() : sizeof(serialField));
    const int32_t platformCode = platformToCode(platform);
    while(service.running) {
        uint8_t request[4] = {};
        sockaddr_in from{};
        socklen_t fromLen = sizeof(from);
        int arrivedOn = -1;
        const ssize_t n = receiveRequest(sockets, request, from, fromLen, arrivedOn);
        if(n < 0) {
            if(errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
            mvLog(MVLOG_ERROR, "Device discovery service - Error recvform - %d\n", errno);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            continue;
        }
        // A request that arrives while the service is being stopped goes unanswered: the state this
        // thread was started with may be over already (a device whose link ended and that reboots
        // into its bootloader), and a host told the old state links to what comes up next.
        if(!service.running) break;
        const int32_t command = n >= 4 ? getLe32(request) : TCPIP_HOST_CMD_NO_COMMAND;
        uint8_t reply[52] = {};
        size_t replySize = 0;
        switch(command) {
            case TCPIP_HOST_CMD_DEVICE_DISCOVER:
                mvLog(MVLOG_DEBUG, "Received device discovery request, sending back - mxid: %s, state: %u\n", serial.c_str(),
                      static_cast<unsigned>(state));
                std::memcpy(reply + 4, serialField, kSerialField);
                putLe32(reply + 36, state);
                if(platformCode == 2) {
                    putLe32(reply, TCPIP_HOST_CMD_DEVICE_DISCOVER);
                    replySize = 40;
                } else {
                    putLe32(reply, TCPIP_HOST_CMD_DEVICE_DISCOVERY_EX);
                    putLe32(reply + 40, X_LINK_TCP_IP);
                    putLe32(reply + 44, platformCode);
                    putLe32(reply + 48, 0);
                    replySize = 52;
                }
                break;
            case TCPIP_HOST_CMD_DEVICE_INFO:
                mvLog(MVLOG_DEBUG, "Received device information request, sending back - mxid: %s, speed %d?, full duplex: %d?, boot mode: 0x%02X\n",
                      serial.c_str(), 0, 0, 3);
                putLe32(reply, TCPIP_HOST_CMD_DEVICE_INFO);
                std::memcpy(reply + 4, serialField, kSerialField);
                putLe32(reply + 36, 0);
                putLe32(reply + 40, 0);
                putLe32(reply + 44, 3);
                replySize = 48;
                break;
            case TCPIP_HOST_CMD_RESET:
                if(resetCb) resetCb();
                break;
            default:
                mvLog(MVLOG_DEBUG, "Received invalid request, sending back no_command");
                putLe32(reply, TCPIP_HOST_CMD_NO_COMMAND);
                replySize = 4;
                break;
        }
        if(replySize == 0 || (answering != nullptr && !answering())) continue;
        if(sendto(sockets.reply, reply, replySize, 0, reinterpret_cast<sockaddr*>(&from), fromLen) != static_cast<ssize_t>(replySize)) {
            mvLog(MVLOG_ERROR, "Device discovery service - Error sendto...\n");
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    close(sockets.reply);
    if(sockets.broadcasts >= 0) close(sockets.broadcasts);
}

// Waits for one client; gives up when `abort` is set or the process stops serving.
int acceptWithAbort(int listenFd, std::atomic<bool>* abort) {
    const int stoppedFd = xlinkServingStoppedFd();
    for(;;) {
        if((abort != nullptr && abort->load()) || xlinkServingStopped()) return -1;
        pollfd pfds[2] = {{listenFd, POLLIN, 0}, {stoppedFd, POLLIN, 0}};
        const int rc = poll(pfds, 2, abort != nullptr || stoppedFd < 0 ? 20 : -1);
        if(rc < 0 && errno != EINTR) return -1;
        if(rc <= 0 || (pfds[0].revents & POLLIN) == 0) continue;
        const int conn = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if(conn >= 0) return conn;
        if(errno != EINTR && errno != ECONNABORTED) return -1;
    }
}

}  // namespace

// A discovery reply: the serial, the state and, in the extended form, the protocol and platform.
// Anyone on the network may answer a search, so a reply shorter than its form is refused rather
// than read for the fields it lacks.
int tcpip_parse_discovery_reply(const uint8_t* reply, size_t length, deviceDesc_t* device) {
    if(reply == nullptr || device == nullptr || length < 4) return -1;
    const int32_t command = getLe32(reply);
    if(command != TCPIP_HOST_CMD_DEVICE_DISCOVER && command != TCPIP_HOST_CMD_DEVICE_DISCOVERY_EX) return -1;
    if(length < 40 || (command == TCPIP_HOST_CMD_DEVICE_DISCOVERY_EX && length < 48)) return -1;
    deviceDesc_t d{};
    copySerial(d.mxid, reply + 4);
    d.state = stateFromWire(getLe32(reply + 36));
    if(command == TCPIP_HOST_CMD_DEVICE_DISCOVER) {
        d.protocol = X_LINK_TCP_IP;
        d.platform = X_LINK_MYRIAD_X;
    } else {
        const int32_t protocol = getLe32(reply + 40);
        d.protocol = protocol >= 0 && protocol <= 4 ? static_cast<XLinkProtocol_t>(protocol) : X_LINK_ANY_PROTOCOL;
        d.platform = platformFromCode(getLe32(reply + 44));
    }
    *device = d;
    return 0;
}

extern "C" {

int tcpip_initialize(void) {
    return 0;
}

int tcpip_close_socket(int socket) {
    if(socket == -1) return -2;
    close(socket);
    return 0;
}

int tcpip_get_devices(deviceDesc_t* devices, unsigned devicesArraySize, unsigned* foundCount, int timeoutMs, deviceDesc_t req) {
    const int sock = openUdpSocket(true, 20);
    if(sock < 0) return -2;
    bool checkSender = false;
    in_addr expected{};
    if(req.name[0] != '\0') {
        if(!parseIpv4(req.name, &expected) || sendCommand(sock, expected, TCPIP_HOST_CMD_DEVICE_DISCOVER) != 0) {
            if(!req.nameHintOnly) {
                close(sock);
                return -2;
            }
        }
        checkSender = !req.nameHintOnly;
    }
    if(req.name[0] == '\0' || req.nameHintOnly) {
        if(sendBroadcastDiscovery(sock) != 0) {
            close(sock);
            return -2;
        }
    }
    unsigned found = 0;
    const auto start = Clock::now();
    do {
        uint8_t reply[kMaxDatagram];
        sockaddr_in from{};
        socklen_t fromLen = sizeof(from);
        const ssize_t n = recvfrom(sock, reply, sizeof(reply), 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
        deviceDesc_t d{};
        if(n < 0 || tcpip_parse_discovery_reply(reply, static_cast<size_t>(n), &d) != 0) continue;
        if(req.state != X_LINK_ANY_STATE && req.state != d.state) continue;
        if(req.platform != X_LINK_ANY_PLATFORM && req.platform != d.platform) continue;
        if(checkSender && from.sin_addr.s_addr != expected.s_addr) continue;
        if(!serialMatches(req, d.mxid)) continue;
        inet_ntop(AF_INET, &from.sin_addr, d.name, sizeof(d.name));
        d.status = X_LINK_SUCCESS;
        devices[found++] = d;
    } while(found < devicesArraySize && Clock::now() - start < std::chrono::milliseconds(timeoutMs));
    close(sock);
    if(found == 0) return -1;
    removeDuplicates(devices, found);
    *foundCount = found;
    return 0;
}

int tcpip_create_search_context(TcpipSearchContext** ctx, deviceDesc_t req) {
    if(ctx == nullptr) return -4;
    auto* context = new TcpipSearchContext{req, -1};
    context->socket = openUdpSocket(true, 20);
    if(context->socket < 0) {
        delete context;
        return -2;
    }
    *ctx = context;
    return 0;
}

int tcpip_perform_search(TcpipSearchContext* ctx, deviceDesc_t* devices, unsigned devicesArraySize, unsigned* foundCount) {
    if(ctx == nullptr) return -4;
    if(ctx->socket < 0) return -2;
    const deviceDesc_t& req = ctx->requirements;
    bool checkSender = false;
    in_addr expected{};
    bool sendFailed = false;
    if(req.name[0] == '\0') {
        sendFailed = sendBroadcastDiscovery(ctx->socket) != 0;
    } else {
        const bool parsed = parseIpv4(req.name, &expected);
        if(req.nameHintOnly) {
            if(parsed) sendCommand(ctx->socket, expected, TCPIP_HOST_CMD_DEVICE_DISCOVER);
            sendFailed = sendBroadcastDiscovery(ctx->socket) != 0;
        } else {
            sendFailed = !parsed || sendCommand(ctx->socket, expected, TCPIP_HOST_CMD_DEVICE_DISCOVER) != 0;
            checkSender = true;
        }
    }
    if(sendFailed) {
        close(ctx->socket);
        ctx->socket = -1;
        return -2;
    }
    unsigned found = 0;
    const auto start = Clock::now();
    while(found < devicesArraySize && Clock::now() - start < std::chrono::milliseconds(500)) {
        uint8_t reply[40];
        sockaddr_in from{};
        socklen_t fromLen = sizeof(from);
        const ssize_t n = recvfrom(ctx->socket, reply, sizeof(reply), 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
        // This search knows the plain reply only.
        deviceDesc_t d{};
        if(n < 4 || getLe32(reply) != TCPIP_HOST_CMD_DEVICE_DISCOVER || tcpip_parse_discovery_reply(reply, static_cast<size_t>(n), &d) != 0) continue;
        if(req.state != X_LINK_ANY_STATE && req.state != d.state) continue;
        if(checkSender && from.sin_addr.s_addr != expected.s_addr) continue;
        if(!serialMatches(req, d.mxid)) continue;
        d.status = X_LINK_SUCCESS;
        inet_ntop(AF_INET, &from.sin_addr, d.name, sizeof(d.name));
        devices[found++] = d;
    }
    if(found == 0) return -1;
    *foundCount = found;
    return 0;
}

int tcpip_close_search_context(TcpipSearchContext* ctx) {
    if(ctx == nullptr) return -4;
    if(ctx->socket >= 0) close(ctx->socket);
    delete ctx;
    return 0;
}

int tcpip_boot_bootloader(const char* name) {
    if(name == nullptr || name[0] == '\0') return -1;
    const int sock = openUdpSocket(false, 100);
    if(sock < 0) return -2;
    in_addr addr{};
    const int rc = parseIpv4(name, &addr) && sendCommand(sock, addr, TCPIP_HOST_CMD_RESET) == 0 ? 0 : -2;
    close(sock);
    return rc;
}

int tcpipPlatformBootBootloader(const char* name) {
    return tcpip_boot_bootloader(name);
}

int tcpipPlatformBootFirmware(const deviceDesc_t*, const char*, size_t) {
    return -1;
}

namespace {

// The connect waits as long as a blocking one (the system's own time-out: a peer that drops the
// request is asked again for about two minutes), in steps that look whether the calling thread gave
// its connect up meanwhile, so that a device closed while it is being reconnected is let go at once.
bool connectUnlessGivenUp(int sock, const sockaddr_in& addr) {
    const int flags = fcntl(sock, F_GETFL, 0);
    if(flags < 0 || fcntl(sock, F_SETFL, flags | O_NONBLOCK) != 0) {
        return connect(sock, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0;
    }
    bool connected = connect(sock, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0;
    if(!connected && errno == EINPROGRESS) {
        constexpr int kCheckMs = 20;
        for(;;) {
            pollfd watched{sock, POLLOUT, 0};
            const int ready = poll(&watched, 1, kCheckMs);
            if(ready > 0) {
                int error = 0;
                socklen_t length = sizeof(error);
                connected = getsockopt(sock, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
                break;
            }
            if((ready < 0 && errno != EINTR) || XLinkConnectCancelled()) break;
        }
    }
    // Reads and writes of the link block.
    if(fcntl(sock, F_SETFL, flags) != 0) return false;
    return connected;
}

}  // namespace

int tcpipPlatformConnect(const char* /*devPathRead*/, const char* devPathWrite, void** fd) {
    if(devPathWrite == nullptr || fd == nullptr) return -4;
    const int sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if(sock < 0) return -2;
    const size_t len = strnlen(devPathWrite, 256);
    if(len < 1 || len > 255) {
        close(sock);
        return -4;
    }
    char host[256] = {};
    int port = TCPIP_LINK_SOCKET_PORT;
    if(std::sscanf(devPathWrite, "%255[^:]:%d", host, &port) < 1 || port <= 0 || port > 65535) {
        close(sock);
        return -1;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if(inet_pton(AF_INET, host, &addr.sin_addr) != 1) {
        close(sock);
        return -1;
    }
    const int one = 1;
    if(setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one)) != 0) {
        perror("setsockopt TCP_NODELAY");
        close(sock);
        return -1;
    }
    if(setsockopt(sock, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof(one)) != 0) mvLog(MVLOG_WARN, "TCP_QUICKACK could not be enabled");
    XLinkSocketWidenSendBuffer(sock);
    if(!connectUnlessGivenUp(sock, addr)) {
        close(sock);
        return -1;
    }
    *fd = createPlatformDeviceFdKey(fdToHandleValue(sock));
    xlinkAddSocketReadAhead(*fd, receiveFromTcp);
    return 0;
}

int tcpipPlatformRead(void* fd, void* data, int size) {
    const int sock = socketFromKey(fd);
    if(sock < 0) {
        mvLog(MVLOG_FATAL, "Cannot find file descriptor by key: %lx", reinterpret_cast<unsigned long>(fd));
        return -1;
    }
    if(size <= 0) return 0;
    // No acknowledgement mode is set per receive: with Nagle's algorithm off neither end waits for an
    // acknowledgement, and a system call on every header and payload cost a fifth of a round trip.
    const auto buffer = xlinkSocketReadAheadOf(fd);
    int unused = -1;
    if(buffer != nullptr) return buffer->read(sock, static_cast<uint8_t*>(data), static_cast<size_t>(size), &unused);
    auto* p = static_cast<uint8_t*>(data);
    int done = 0;
    while(done < size) {
        const ssize_t n = recv(sock, p + done, static_cast<size_t>(size - done), MSG_WAITALL);
        if(n <= 0) {
            if(n < 0 && errno == EINTR) continue;
            return -1;
        }
        done += static_cast<int>(n);
    }
    return 0;
}

bool tcpipPlatformHoldsInput(void* fd) {
    const auto buffer = xlinkSocketReadAheadOf(fd);
    return buffer != nullptr && buffer->holdsBytes();
}

bool tcpipPlatformInputReady(void* fd) {
    const int sock = socketFromKey(fd);
    const auto buffer = xlinkSocketReadAheadOf(fd);
    if(sock < 0 || buffer == nullptr) return true;  // the read fails, and with it the link
    return buffer->readyNow(sock);
}

int tcpipPlatformWrite(void* fd, const void* data, int size) {
    iovec part{const_cast<void*>(data), static_cast<size_t>(size > 0 ? size : 0)};
    return tcpipPlatformWriteParts(fd, &part, 1);
}

int tcpipPlatformWriteParts(void* fd, struct iovec* parts, int count) {
    const int sock = socketFromKey(fd);
    if(sock < 0) {
        mvLog(MVLOG_FATAL, "Cannot find file descriptor by key: %lx", reinterpret_cast<unsigned long>(fd));
        return -1;
    }
    return XLinkSocketSendAll(sock, parts, count);
}

int tcpipPlatformShutdown(void* fd) {
    const int sock = socketFromKey(fd);
    if(sock < 0) return -1;
    shutdown(sock, SHUT_RDWR);
    return 0;
}

int tcpipPlatformClose(void* fd) {
    const int sock = socketFromKey(fd);
    if(sock < 0) {
        mvLog(MVLOG_FATAL, "Cannot find file descriptor by key");
        return -1;
    }
    int rc = 0;
    if(shutdown(sock, SHUT_RDWR) != 0) mvLog(MVLOG_DEBUG, "Error shutting down socket: %d", errno);
    rc = close(sock);
    xlinkRemoveSocketReadAhead(fd);
    if(destroyPlatformDeviceFdKey(fd) != 0) {
        mvLog(MVLOG_FATAL, "Cannot destroy file descriptor key");
        return -1;
    }
    return rc;
}

int tcpip_start_discovery_service(const char* id, XLinkDeviceState_t state, XLinkPlatform_t platform) {
    return tcpip_start_discovery_service_at(id, state, platform, nullptr, true);
}

void tcpip_stop_discovery_service(void) {
    auto& service = discoveryService();
    std::lock_guard<std::mutex> lock(service.mutex);
    service.running = false;
    if(service.thread.joinable()) service.thread.join();
}

void tcpip_detach_discovery_service(void) {
    auto& service = discoveryService();
    std::lock_guard<std::mutex> lock(service.mutex);
    if(service.thread.joinable()) service.thread.detach();
}

bool tcpip_is_running_discovery_service(void) {
    return discoveryService().running;
}

void tcpip_set_discovery_service_answer_check(bool (*answering)(void)) {
    auto& service = discoveryService();
    std::lock_guard<std::mutex> lock(service.mutex);
    service.answering = answering;
}

void tcpip_set_discovery_service_reset_callback(void (*cb)(void)) {
    auto& service = discoveryService();
    std::lock_guard<std::mutex> lock(service.mutex);
    if(cb != nullptr)
        service.resetCallback = cb;
    else
        service.resetCallback = nullptr;
}

}  // extern "C"

int tcpip_start_discovery_service_at(const char* id, XLinkDeviceState_t state, XLinkPlatform_t platform, const char* address, bool answerBroadcasts) {
    if(id == nullptr || state < X_LINK_BOOTED || state > X_LINK_GATE_BOOTED) return -4;
    if(platform != X_LINK_MYRIAD_X && platform != X_LINK_QEL3 && platform != X_LINK_QEL4) return -4;
    in_addr own{};
    own.s_addr = htonl(INADDR_ANY);
    if(address != nullptr && address[0] != '\0' && !parseIpv4(address, &own)) return -4;
    auto& service = discoveryService();
    std::lock_guard<std::mutex> lock(service.mutex);
    if(service.running) return -2;
    if(service.thread.joinable()) service.thread.join();
    ResponderSockets sockets;
    sockets.reply = openDiscoveryResponderSocket(own);
    if(sockets.reply < 0) return -1;
    if(own.s_addr != htonl(INADDR_ANY) && answerBroadcasts) {
        in_addr any{};
        any.s_addr = htonl(INADDR_ANY);
        const int on = 1;
        sockets.broadcasts = openDiscoveryResponderSocket(any);
        if(sockets.broadcasts < 0 || setsockopt(sockets.broadcasts, IPPROTO_IP, IP_PKTINFO, &on, sizeof(on)) != 0) {
            if(sockets.broadcasts >= 0) close(sockets.broadcasts);
            close(sockets.reply);
            return -1;
        }
    }
    service.running = true;
    service.thread = std::thread(discoveryServiceThread, sockets, std::string(id), state, platform, service.resetCallback, service.answering);
    return 0;
}

int tcpipPlatformServer(const char* /*devPathRead*/, const char* devPathWrite, void** fd, std::atomic<bool>* abort) {
    const int sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if(sock < 0) {
        mvLog(MVLOG_FATAL, "Couldn't open socket for server");
        return -2;
    }
    const int one = 1;
    if(setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) != 0) {
        mvLog(MVLOG_FATAL, "Couldn't set server socket options");
        close(sock);
        return -2;
    }
    char address[17] = "0.0.0.0";
    int port = TCPIP_LINK_SOCKET_PORT;
    if(devPathWrite != nullptr && devPathWrite[0] != '\0') std::sscanf(devPathWrite, "%16[^:]:%15d", address, &port);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if(port <= 0 || port > 65535 || inet_pton(AF_INET, address, &addr.sin_addr) != 1 ||
       bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        mvLog(MVLOG_FATAL, "Couldn't bind to server socket");
        perror("bind");
        close(sock);
        return -2;
    }
    if(listen(sock, 1) != 0) {
        mvLog(MVLOG_FATAL, "Couldn't listen to server socket");
        close(sock);
        return -2;
    }
    const int conn = acceptWithAbort(sock, abort);
    close(sock);
    if(conn < 0) {
        // Quiet when the process stopped serving: then this end was asked for.
        if(!xlinkServingStopped()) mvLog(MVLOG_FATAL, "Couldn't accept a connection to server socket");
        return -2;
    }
    if(setsockopt(conn, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one)) != 0) {
        perror("setsockopt TCP_NODELAY (server)");
        close(conn);
        return -2;
    }
    XLinkSocketWidenSendBuffer(conn);
    *fd = createPlatformDeviceFdKey(fdToHandleValue(conn));
    xlinkAddSocketReadAhead(*fd, receiveFromTcp);
    return 0;
}
