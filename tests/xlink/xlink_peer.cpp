// Device-side peer for the two-process link tests: serves one link and echoes the "echo" stream.
//   xlink_peer server <tcp|shm|tcpshd|usb> <address>
//   xlink_peer duplex <tcp|shm|tcpshd> <address>
// The duplex mode runs the device's half of the exchange in XLinkDuplexExchange.hpp instead, sends
// "DONE" or "FAIL <faults>" on the "control" stream and stays until the host ends the link.
// For usb the address is the directory of the gadget endpoint files the device side serves on.
// Commands arrive as packets starting with "CMD:": DIE ends the process at once, RESET resets the
// link from this side, HOLD keeps the next packet unreleased until the following one arrives.
#include <sys/mman.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "XLinkDuplexExchange.hpp"
#include "xlink/UsbBus.h"
#include "zelvio/xlink/XLink.h"

namespace {
XLinkProtocol_t protocolFromName(const std::string& name) {
    if(name == "tcp") return X_LINK_TCP_IP;
    if(name == "shm") return X_LINK_LOCAL_SHDMEM;
    if(name == "usb") return X_LINK_USB_VSC;
    return X_LINK_TCP_IP_OR_LOCAL_SHDMEM;
}

bool startsWith(const streamPacketDesc_t* p, const char* text) {
    const size_t n = std::strlen(text);
    return p->length >= n && std::memcmp(p->data, text, n) == 0;
}

int runDuplex(linkId_t link) {
    // A stalled exchange must not leave this process behind its test.
    alarm(120);
    const auto ids = duplextest::openStreams(link);
    const streamId_t control = XLinkOpenStream(link, "control", 64 * 1024);
    if(control == INVALID_STREAM_ID) return 5;
    duplextest::Progress progress;
    const std::string faults = duplextest::runExchange(ids, duplextest::Side::Device, progress);
    const std::string verdict = (faults.empty() ? std::string("DONE") : "FAIL " + faults).substr(0, 60000);
    if(XLinkWriteData(control, reinterpret_cast<const uint8_t*>(verdict.data()), static_cast<int>(verdict.size())) != X_LINK_SUCCESS) return 9;
    streamPacketDesc_t* packet = nullptr;
    XLinkReadData(control, &packet);
    return faults.empty() ? 0 : 10;
}
}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc >= 4 ? argv[1] : "";
    if(mode != "server" && mode != "duplex") return 2;
    static XLinkGlobalHandler_t handler{};
    if(XLinkInitialize(&handler) != X_LINK_SUCCESS) return 3;
    std::string address = argv[3];
    if(std::string(argv[2]) == "usb") {
        zel::xlink::usbSetFunctionFsDirForTesting(address.c_str());
        // Named pipes stand in for the gadget's endpoint files here. A write to a pipe whose reader
        // has gone raises SIGPIPE, where the endpoint of a gadget the host left fails the write. The
        // device's last answers may cross the host's reset, since a release returns once it is sent,
        // so such a write must fail as the endpoint's would instead of ending the process.
        std::signal(SIGPIPE, SIG_IGN);
    }
    XLinkHandler_t link{};
    link.devicePath = address.data();
    link.protocol = protocolFromName(argv[2]);
    if(XLinkServerOnly(&link) != X_LINK_SUCCESS) return 4;
    if(mode == "duplex") return runDuplex(static_cast<linkId_t>(link.linkId));
    const streamId_t echo = XLinkOpenStream(static_cast<linkId_t>(link.linkId), "echo", 4 * 1024 * 1024);
    if(echo == INVALID_STREAM_ID) return 5;
    std::printf("protocol %d\n", link.protocol);
    std::fflush(stdout);
    for(;;) {
        streamPacketDesc_t* packet = nullptr;
        if(XLinkReadData(echo, &packet) != X_LINK_SUCCESS) return 0;  // the link went down
        if(startsWith(packet, "CMD:DIE")) _exit(7);
        if(startsWith(packet, "CMD:RESET")) {
            XLinkReleaseData(echo);
            return XLinkResetRemote(static_cast<linkId_t>(link.linkId)) == X_LINK_SUCCESS ? 0 : 6;
        }
        std::vector<uint8_t> reply;
        if(packet->fd >= 0) {
            // A descriptor came along: send back what the shared file holds.
            off_t size = lseek(packet->fd, 0, SEEK_END);
            reply.resize(static_cast<size_t>(size));
            if(pread(packet->fd, reply.data(), reply.size(), 0) != size) return 8;
            close(packet->fd);
        } else {
            reply.assign(packet->data, packet->data + packet->length);
        }
        if(XLinkReleaseData(echo) != X_LINK_SUCCESS) return 0;
        if(XLinkWriteData(echo, reply.data(), static_cast<int>(reply.size())) != X_LINK_SUCCESS) return 0;
    }
}
