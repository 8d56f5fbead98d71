// A small device for the connection tests, built from the link layer's server side.
//   connection_device <tcp|shm> <address> <deviceId> <links>
// It answers discovery as a booted device with that id (TCP), serves `links` links one after the
// other, and on each link serves these streams:
//   "echo"  sends every packet back;
//   "sizes" answers every packet with its length as 4 little-endian bytes;
//   "shm"   answers a 4-byte size N with the packet "HEAD" carrying a shared-memory object of N
//           bytes (byte i holds i % 251);
//   "ctl"   "RESET" resets the link from this side, "DIE" ends the process at once.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "zelvio/xlink/XLink.h"

namespace {

std::atomic<bool> linkDown{false};

void serveEcho(streamId_t id) {
    for(;;) {
        streamPacketDesc_t* p = nullptr;
        if(XLinkReadData(id, &p) != X_LINK_SUCCESS) return;
        std::vector<uint8_t> copy(p->data, p->data + p->length);
        XLinkReleaseData(id);
        if(XLinkWriteData(id, copy.data(), static_cast<int>(copy.size())) != X_LINK_SUCCESS) return;
    }
}

void serveSizes(streamId_t id) {
    for(;;) {
        streamPacketDesc_t* p = nullptr;
        if(XLinkReadData(id, &p) != X_LINK_SUCCESS) return;
        const uint32_t n = p->length;
        XLinkReleaseData(id);
        uint8_t le[4] = {static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 24)};
        if(XLinkWriteData(id, le, 4) != X_LINK_SUCCESS) return;
    }
}

void serveShm(streamId_t id) {
    for(;;) {
        streamPacketDesc_t* p = nullptr;
        if(XLinkReadData(id, &p) != X_LINK_SUCCESS) return;
        uint32_t n = 0;
        if(p->length >= 4) n = p->data[0] | p->data[1] << 8 | p->data[2] << 16 | static_cast<uint32_t>(p->data[3]) << 24;
        XLinkReleaseData(id);
        const int fd = memfd_create("connection-test", 0);
        std::vector<uint8_t> content(n);
        for(uint32_t i = 0; i < n; ++i) content[i] = static_cast<uint8_t>(i % 251);
        if(fd < 0 || ftruncate(fd, n) != 0 || (n > 0 && pwrite(fd, content.data(), n, 0) != static_cast<ssize_t>(n))) return;
        const uint8_t head[4] = {'H', 'E', 'A', 'D'};
        const auto rc = XLinkWriteFdData(id, fd, head, 4);
        close(fd);
        if(rc != X_LINK_SUCCESS) return;
    }
}

}  // namespace

int main(int argc, char** argv) {
    if(argc < 5) return 2;
    const std::string transport = argv[1];
    std::string address = argv[2];
    const std::string deviceId = argv[3];
    const int links = std::atoi(argv[4]);
    static XLinkGlobalHandler_t handler{};
    if(XLinkInitialize(&handler) != X_LINK_SUCCESS) return 3;
    const XLinkProtocol_t protocol = transport == "shm" ? X_LINK_LOCAL_SHDMEM : X_LINK_TCP_IP;
    if(protocol == X_LINK_TCP_IP && XLinkDiscoveryServiceStart(deviceId.c_str(), X_LINK_BOOTED, X_LINK_MYRIAD_X) != X_LINK_SUCCESS) return 4;
    std::printf("ready\n");
    std::fflush(stdout);
    // The harness stops listening after "ready"; later output (the link layer announces each shared-memory
    // peer) would otherwise end this device with SIGPIPE.
    const int devNull = open("/dev/null", O_WRONLY);
    if(devNull >= 0) {
        dup2(devNull, STDOUT_FILENO);
        close(devNull);
    }

    for(int served = 0; served < links; ++served) {
        XLinkHandler_t link{};
        link.devicePath = address.data();
        link.protocol = protocol;
        if(XLinkServerOnly(&link) != X_LINK_SUCCESS) return 5;
        const auto linkId = static_cast<linkId_t>(link.linkId);
        std::vector<std::thread> workers;
        const streamId_t echo = XLinkOpenStream(linkId, "echo", 8 * 1024 * 1024);
        const streamId_t sizes = XLinkOpenStream(linkId, "sizes", 1024);
        const streamId_t shm = XLinkOpenStream(linkId, "shm", 1024);
        const streamId_t ctl = XLinkOpenStream(linkId, "ctl", 1024);
        if(echo == INVALID_STREAM_ID || sizes == INVALID_STREAM_ID || shm == INVALID_STREAM_ID || ctl == INVALID_STREAM_ID) return 6;
        workers.emplace_back(serveEcho, echo);
        workers.emplace_back(serveSizes, sizes);
        workers.emplace_back(serveShm, shm);
        for(;;) {
            streamPacketDesc_t* p = nullptr;
            if(XLinkReadData(ctl, &p) != X_LINK_SUCCESS) break;  // the host reset or closed the link
            const std::string command(reinterpret_cast<const char*>(p->data), p->length);
            XLinkReleaseData(ctl);
            if(command == "DIE") _exit(7);
            if(command == "RESET") {
                XLinkResetRemote(linkId);
                break;
            }
        }
        for(auto& w : workers) w.join();
    }
    XLinkDiscoveryServiceStop();
    return 0;
}
