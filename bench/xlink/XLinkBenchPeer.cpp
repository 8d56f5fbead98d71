// The far end of the link benchmarks, in a process of its own:
//   xlink_bench_peer <tcp|shm> <link address> <raw address>
// It serves one link with the streams "sink" (packets read and released), "echo" (packets sent back)
// and "fd" (descriptor packets: the descriptor is closed, the packet released), and on the raw
// address (a TCP port on 127.0.0.1 or a Unix socket path) accepts plain connections that sink
// everything ('S'), echo messages of a size given after the mode byte ('E', 4 bytes little-endian) or
// answer each message of such a size with 84 bytes once it has been read whole ('A'), answer it and
// then release it as a link reader does ('R', see serveReleasePattern), or play the echo's part of a
// link round trip in plain messages ('L', see serveLinkPattern).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "RawSocketIo.hpp"
#include "zelvio/xlink/XLink.h"

namespace {

using zel::bench::readAll;
using zel::bench::writeAll;

// The messages of one link round trip as the echoing end sees them, on a plain socket: the write
// (84-byte header and payload) and its answer, the echo and its answer, then each end's release and
// its answer. The least a round trip of the link can cost, with no work between the messages.
void serveLinkPattern(int conn, uint32_t size) {
    std::vector<uint8_t> packet(84 + size);
    uint8_t header[84] = {};
    while(readAll(conn, packet.data(), packet.size()) && writeAll(conn, header, sizeof(header)) && writeAll(conn, packet.data(), packet.size()) &&
          readAll(conn, header, sizeof(header)) && writeAll(conn, header, sizeof(header)) && readAll(conn, header, sizeof(header)) &&
          writeAll(conn, header, sizeof(header)) && readAll(conn, header, sizeof(header))) {
    }
}

// The messages of one acknowledged link write as the reading end sees them, on a plain socket: the
// write (84-byte header and payload), its answer, then the reader's release and the release's
// answer. The least an acknowledged link write can cost, with no work between the messages.
void serveReleasePattern(int conn, uint32_t size) {
    std::vector<uint8_t> packet(84 + size);
    uint8_t header[84] = {};
    while(readAll(conn, packet.data(), packet.size()) && writeAll(conn, header, sizeof(header)) && writeAll(conn, header, sizeof(header)) &&
          readAll(conn, header, sizeof(header))) {
    }
}

void serveRaw(int conn) {
    char mode = 0;
    if(!readAll(conn, &mode, 1)) return;
    if(mode == 'S') {
        std::vector<uint8_t> buffer(1 << 20);
        while(read(conn, buffer.data(), buffer.size()) > 0) {
        }
    } else if(mode == 'L' || mode == 'R') {
        uint32_t size = 0;
        if(readAll(conn, &size, 4)) (mode == 'L' ? serveLinkPattern : serveReleasePattern)(conn, size);
    } else if(mode == 'E' || mode == 'A') {
        uint32_t size = 0;
        if(!readAll(conn, &size, 4)) return;
        std::vector<uint8_t> buffer(size);
        const uint8_t answer[84] = {};
        const uint8_t* reply = mode == 'E' ? buffer.data() : answer;
        const size_t replySize = mode == 'E' ? size : sizeof(answer);
        while(readAll(conn, buffer.data(), size) && writeAll(conn, reply, replySize)) {
        }
    }
    close(conn);
}

int listenRaw(bool tcp, const std::string& address) {
    int s = -1;
    if(tcp) {
        s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int one = 1;
        setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(std::atoi(address.c_str())));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if(bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) return -1;
    } else {
        s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, address.c_str(), sizeof(addr.sun_path) - 1);
        unlink(address.c_str());
        if(bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) return -1;
    }
    if(listen(s, 8) != 0) return -1;
    return s;
}

// An echo writes the packet back from where it was received and then releases it, as the plain
// echo writes back from the buffer it read into.
void serveStream(streamId_t id, bool echo) {
    for(;;) {
        streamPacketDesc_t* p = nullptr;
        if(XLinkReadData(id, &p) != X_LINK_SUCCESS) return;
        if(p->fd >= 0) close(static_cast<int>(p->fd));
        if(echo && XLinkWriteData(id, p->data, static_cast<int>(p->length)) != X_LINK_SUCCESS) return;
        if(XLinkReleaseData(id) != X_LINK_SUCCESS) return;
    }
}

}  // namespace

int main(int argc, char** argv) {
    if(argc < 4) return 2;
    const bool tcp = std::string(argv[1]) == "tcp";
    std::string linkAddress = argv[2];
    const int raw = listenRaw(tcp, argv[3]);
    if(raw < 0) return 3;
    std::thread([raw, tcp] {
        for(;;) {
            const int conn = accept4(raw, nullptr, nullptr, SOCK_CLOEXEC);
            if(conn < 0) return;
            if(tcp) {
                const int one = 1;
                setsockopt(conn, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
            }
            std::thread(serveRaw, conn).detach();
        }
    }).detach();

    static XLinkGlobalHandler_t handler{};
    if(XLinkInitialize(&handler) != X_LINK_SUCCESS) return 4;
    XLinkHandler_t link{};
    link.devicePath = linkAddress.data();
    link.protocol = tcp ? X_LINK_TCP_IP : X_LINK_LOCAL_SHDMEM;
    if(XLinkServerOnly(&link) != X_LINK_SUCCESS) return 5;
    const auto id = static_cast<linkId_t>(link.linkId);
    const streamId_t sink = XLinkOpenStream(id, "sink", 16 * 1024 * 1024);
    const streamId_t echo = XLinkOpenStream(id, "echo", 64 * 1024);
    const streamId_t fd = XLinkOpenStream(id, "fd", 16 * 1024 * 1024);
    if(sink == INVALID_STREAM_ID || echo == INVALID_STREAM_ID || fd == INVALID_STREAM_ID) return 6;
    std::thread fdThread(serveStream, fd, false);
    std::thread echoThread(serveStream, echo, true);
    serveStream(sink, false);
    echoThread.join();
    fdThread.join();
    return 0;
}
