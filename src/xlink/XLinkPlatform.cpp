// Transport dispatch, packet memory, timestamps and the device search across transports.
#include "xlink/XLinkPlatform.h"

#include <malloc.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "xlink/PlatformDeviceFd.h"
#include "xlink/local_memshd.h"
#include "xlink/pcie_host.h"
#include "xlink/tcpip_host.h"
#include "xlink/usb_host.h"
#include "zelvio/xlink/XLink.h"

#define XLINK_LOG_UNIT mvLogLevel_PlatformData
#include "xlink/XLinkLog.h"

namespace {

int notInitialized(XLinkProtocol_t protocol) {
    return X_LINK_PLATFORM_DRIVER_NOT_LOADED + static_cast<int>(protocol);
}

bool skipsNetworkSearch(const deviceDesc_t& req) {
    return req.platform == X_LINK_MYRIAD_2 || req.state == X_LINK_UNBOOTED;
}

// Runs one search pass into the free part of the array; true when the array is now full.
template <typename Search>
bool searchPass(deviceDesc_t*& pos, unsigned& room, unsigned* total, Search search) {
    unsigned count = 0;
    if(search(pos, room, &count) == 0) {
        if(count > room) count = room;
        *total += count;
        pos += count;
        room -= count;
    }
    return room == 0;
}

void removeDuplicates(deviceDesc_t* devices, unsigned int* count) {
    unsigned kept = 0;
    for(unsigned i = 0; i < *count; ++i) {
        bool duplicate = false;
        for(unsigned j = 0; j < kept; ++j) {
            if(devices[j].protocol == devices[i].protocol && std::strncmp(devices[j].name, devices[i].name, XLINK_MAX_NAME_SIZE) == 0 &&
               std::strncmp(devices[j].mxid, devices[i].mxid, XLINK_MAX_MX_ID_SIZE) == 0) {
                duplicate = true;
                break;
            }
        }
        if(!duplicate) devices[kept++] = devices[i];
    }
    *count = kept;
}

}  // namespace

extern "C" {

int XLinkPlatformInit(XLinkGlobalHandler_t* globalHandler) {
    for(int p = X_LINK_USB_VSC; p <= X_LINK_USB_EP; ++p) xlinkSetProtocolInitialized(static_cast<XLinkProtocol_t>(p), 1);
    if(usbInitialize(globalHandler != nullptr ? globalHandler->platformOptions : nullptr) != 0) {
        xlinkSetProtocolInitialized(X_LINK_USB_VSC, 0);
        xlinkSetProtocolInitialized(X_LINK_USB_EP, 0);
    }
    if(tcpip_initialize() != 0) xlinkSetProtocolInitialized(X_LINK_TCP_IP, 0);
    if(shdmem_initialize() != 0) xlinkSetProtocolInitialized(X_LINK_LOCAL_SHDMEM, 0);
    xlinkSetProtocolInitialized(X_LINK_TCP_IP_OR_LOCAL_SHDMEM, 1);
    return 0;
}

int XLinkPlatformFindDevices(deviceDesc_t req, deviceDesc_t* out, unsigned size, unsigned int* outCount, int timeoutMs) {
    std::memset(out, 0, sizeof(deviceDesc_t) * size);
    *outCount = 0;
    switch(req.protocol) {
        case X_LINK_USB_VSC:
        case X_LINK_USB_CDC:
        case X_LINK_USB_EP:
            if(!XLinkIsProtocolInitialized(req.protocol)) return notInitialized(req.protocol);
            return getUSBDevices(req, out, static_cast<int>(size), outCount);
        case X_LINK_TCP_IP:
            if(!XLinkIsProtocolInitialized(X_LINK_TCP_IP)) return X_LINK_PLATFORM_TCP_IP_DRIVER_NOT_LOADED;
            if(req.platform == X_LINK_MYRIAD_2) return X_LINK_PLATFORM_ERROR;
            if(req.state == X_LINK_UNBOOTED) return X_LINK_PLATFORM_DEVICE_NOT_FOUND;
            return tcpip_get_devices(out, size, outCount, timeoutMs, req);
        case X_LINK_LOCAL_SHDMEM:
            if(!XLinkIsProtocolInitialized(X_LINK_LOCAL_SHDMEM)) return X_LINK_PLATFORM_LOCAL_SHDMEM_DRIVER_NOT_LOADED;
            if(req.platform == X_LINK_MYRIAD_2) return X_LINK_PLATFORM_ERROR;
            if(req.state == X_LINK_UNBOOTED) return X_LINK_PLATFORM_DEVICE_NOT_FOUND;
            return shdmemGetDevices(out, size, outCount, req);
        case X_LINK_TCP_IP_OR_LOCAL_SHDMEM:
        case X_LINK_ANY_PROTOCOL:
            break;
        default:
            mvLog(MVLOG_WARN, "Unknown protocol");
            return X_LINK_PLATFORM_INVALID_PARAMETERS;
    }
    deviceDesc_t* pos = out;
    unsigned room = size;
    if(req.protocol == X_LINK_ANY_PROTOCOL && XLinkIsProtocolInitialized(X_LINK_USB_VSC)) {
        if(searchPass(pos, room, outCount, [&](deviceDesc_t* p, unsigned r, unsigned* c) { return getUSBDevices(req, p, static_cast<int>(r), c); }))
            return 0;
    }
    const auto sharedMemoryPass = [&] {
        return XLinkIsProtocolInitialized(X_LINK_LOCAL_SHDMEM) && !skipsNetworkSearch(req) &&
               searchPass(pos, room, outCount, [&](deviceDesc_t* p, unsigned r, unsigned* c) { return shdmemGetDevices(p, r, c, req); });
    };
    // The shared-memory socket cannot tell its device's id: it answers with the id asked for. A
    // search for one id therefore asks the transports whose devices tell their own first, so that
    // the socket's echo does not stand in for the device that really has it (a search that takes the
    // first found would open the local device under another's id).
    const bool idAsked = req.mxid[0] != '\0';
    if(!idAsked && sharedMemoryPass()) return 0;
    if(XLinkIsProtocolInitialized(X_LINK_TCP_IP) && !skipsNetworkSearch(req)) {
        if(searchPass(pos, room, outCount, [&](deviceDesc_t* p, unsigned r, unsigned* c) { return tcpip_get_devices(p, r, c, timeoutMs, req); }))
            return 0;
    }
    if(idAsked && sharedMemoryPass()) return 0;
    return 0;
}

int XLinkPlatformFindDevicesDynamic(deviceDesc_t req, deviceDesc_t* out, unsigned size, unsigned int* outCount, int timeoutMs,
                                    bool (*cb)(deviceDesc_t*, unsigned int)) {
    using Clock = std::chrono::steady_clock;
    std::memset(out, 0, sizeof(deviceDesc_t) * size);
    *outCount = 0;
    const auto searchStart = Clock::now();
    TcpipSearchContext* ctx = nullptr;
    const bool tcpAvailable = XLinkIsProtocolInitialized(X_LINK_TCP_IP) && tcpip_create_search_context(&ctx, req) == 0;
    const bool usbAvailable = XLinkIsProtocolInitialized(X_LINK_USB_VSC);
    struct CloseContext {
        TcpipSearchContext*& ctx;
        ~CloseContext() {
            if(ctx != nullptr) tcpip_close_search_context(ctx);
        }
    } closeContext{ctx};

    switch(req.protocol) {
        case X_LINK_USB_VSC:
        case X_LINK_USB_CDC:
            if(!usbAvailable) return notInitialized(req.protocol);
            return getUSBDevices(req, out, static_cast<int>(size), outCount);
        case X_LINK_TCP_IP:
            if(!tcpAvailable) return X_LINK_PLATFORM_TCP_IP_DRIVER_NOT_LOADED;
            return tcpip_perform_search(ctx, out, size, outCount);
        case X_LINK_TCP_IP_OR_LOCAL_SHDMEM:
        case X_LINK_ANY_PROTOCOL:
            break;
        default:
            mvLog(MVLOG_WARN, "Unknown protocol");
            return X_LINK_PLATFORM_INVALID_PARAMETERS;
    }
    for(;;) {
        const auto cycleStart = Clock::now();
        bool full = false;
        if(req.protocol == X_LINK_ANY_PROTOCOL && usbAvailable && *outCount < size) {
            unsigned count = 0;
            if(getUSBDevices(req, out + *outCount, static_cast<int>(size - *outCount), &count) == 0) *outCount += count;
            full = *outCount >= size;
        }
        if(!full && tcpAvailable && *outCount < size) {
            unsigned count = 0;
            if(tcpip_perform_search(ctx, out + *outCount, size - *outCount, &count) == 0) *outCount += count;
        }
        removeDuplicates(out, outCount);
        if(cb != nullptr && cb(out, *outCount)) return 0;
        const auto cycleEnd = cycleStart + std::chrono::milliseconds(330);
        const auto now = Clock::now();
        if(cycleEnd - now > std::chrono::nanoseconds(999999)) std::this_thread::sleep_until(cycleEnd);
        if(timeoutMs != -1 && Clock::now() - searchStart >= std::chrono::milliseconds(timeoutMs)) return X_LINK_PLATFORM_TIMEOUT;
    }
}

int XLinkPlatformBootRemote(const deviceDesc_t* deviceDesc, const char* binaryPath) {
    FILE* file = std::fopen(binaryPath, "rbe");
    if(file == nullptr) {
        logprintf(mvLogLevel_PlatformDeviceControl, MVLOG_ERROR, __func__, __LINE__, "Cannot open file by path: %s", binaryPath);
        return X_LINK_PLATFORM_FIRMWARE_READ_FAILED;
    }
    std::fseek(file, 0, SEEK_END);
    const long fileSize = std::ftell(file);
    std::rewind(file);
    std::vector<char> image;
    if(fileSize <= 0) {
        logprintf(mvLogLevel_PlatformDeviceControl, MVLOG_ERROR, __func__, __LINE__, "cannot allocate image_buffer. file_size = %ld", fileSize);
        std::fclose(file);
        return X_LINK_PLATFORM_TIMEOUT;
    }
    image.resize(static_cast<size_t>(fileSize));
    if(std::fread(image.data(), 1, image.size(), file) != image.size()) {
        logprintf(mvLogLevel_PlatformDeviceControl, MVLOG_ERROR, __func__, __LINE__, "cannot read file to image_buffer");
        std::fclose(file);
        return X_LINK_PLATFORM_FIRMWARE_READ_FAILED;
    }
    std::fclose(file);
    return XLinkPlatformBootFirmware(deviceDesc, image.data(), image.size()) == 0 ? 0 : -1;
}

int XLinkPlatformBootFirmware(const deviceDesc_t* deviceDesc, const char* firmware, size_t length) {
    switch(deviceDesc->protocol) {
        case X_LINK_USB_VSC:
        case X_LINK_USB_CDC:
            if(!XLinkIsProtocolInitialized(deviceDesc->protocol)) return notInitialized(deviceDesc->protocol);
            return usbPlatformBootFirmware(deviceDesc, firmware, length);
        case X_LINK_PCIE: {
            if(!XLinkIsProtocolInitialized(X_LINK_PCIE)) return X_LINK_PLATFORM_PCIE_DRIVER_NOT_LOADED;
            void* fd = nullptr;
            if(pcie_init(deviceDesc->name, &fd) != 0) return X_LINK_PLATFORM_ERROR;
            const int rc = pcie_boot_device(*static_cast<int*>(fd), firmware, length);
            pcie_close(fd);
            return rc;
        }
        case X_LINK_TCP_IP:
            if(!XLinkIsProtocolInitialized(X_LINK_TCP_IP)) return X_LINK_PLATFORM_TCP_IP_DRIVER_NOT_LOADED;
            return tcpipPlatformBootFirmware(deviceDesc, firmware, length);
        default:
            return X_LINK_PLATFORM_INVALID_PARAMETERS;
    }
}

int XLinkPlatformBootBootloader(const char* name, XLinkProtocol_t protocol) {
    switch(protocol) {
        case X_LINK_USB_VSC:
        case X_LINK_USB_CDC:
            if(!XLinkIsProtocolInitialized(protocol)) return notInitialized(protocol);
            return usbLinkBootBootloader(name);
        case X_LINK_PCIE: return X_LINK_PLATFORM_DEVICE_NOT_FOUND;
        case X_LINK_TCP_IP:
            if(!XLinkIsProtocolInitialized(X_LINK_TCP_IP)) return X_LINK_PLATFORM_TCP_IP_DRIVER_NOT_LOADED;
            return tcpipPlatformBootBootloader(name);
        default: return X_LINK_PLATFORM_INVALID_PARAMETERS;
    }
}

int XLinkPlatformConnect(const char* devPathRead, const char* devPathWrite, XLinkProtocol_t* protocol, void** fd) {
    const XLinkProtocol_t p = *protocol;
    if(p < X_LINK_NMB_OF_PROTOCOLS && !XLinkIsProtocolInitialized(p)) return notInitialized(p);
    switch(p) {
        case X_LINK_USB_VSC:
        case X_LINK_USB_CDC:
        case X_LINK_USB_EP: return usbPlatformConnect(p, devPathRead, devPathWrite, fd);
        case X_LINK_PCIE: return pcie_init(devPathWrite, fd);
        case X_LINK_TCP_IP: return tcpipPlatformConnect(devPathRead, devPathWrite, fd);
        case X_LINK_LOCAL_SHDMEM: return shdmemPlatformConnect(devPathRead, devPathWrite, fd);
        case X_LINK_TCP_IP_OR_LOCAL_SHDMEM: return tcpipOrLocalShdmemPlatformConnect(protocol, devPathRead, devPathWrite, fd);
        default: return X_LINK_PLATFORM_INVALID_PARAMETERS;
    }
}

int XLinkPlatformServer(const char* devPathRead, const char* devPathWrite, XLinkProtocol_t* protocol, void** fd) {
    switch(*protocol) {
        case X_LINK_USB_VSC:
        case X_LINK_USB_CDC:
        case X_LINK_USB_EP: return usbPlatformServer(devPathRead, devPathWrite, fd);
        case X_LINK_TCP_IP: return tcpipPlatformServer(devPathRead, devPathWrite, fd);
        case X_LINK_LOCAL_SHDMEM: return shdmemPlatformServer(devPathRead, devPathWrite, fd);
        case X_LINK_TCP_IP_OR_LOCAL_SHDMEM: return tcpipOrLocalShdmemPlatformServer(protocol, devPathRead, devPathWrite, fd);
        default: return X_LINK_PLATFORM_INVALID_PARAMETERS;
    }
}

int XLinkPlatformCloseRemote(xLinkDeviceHandle_t* deviceHandle) {
    const XLinkProtocol_t p = deviceHandle->protocol;
    if(p == X_LINK_NMB_OF_PROTOCOLS || p == X_LINK_ANY_PROTOCOL) return X_LINK_PLATFORM_ERROR;
    if(p < X_LINK_NMB_OF_PROTOCOLS && !XLinkIsProtocolInitialized(p)) return notInitialized(p);
    switch(p) {
        case X_LINK_USB_VSC:
        case X_LINK_USB_CDC:
        case X_LINK_USB_EP: return usbPlatformClose(p, deviceHandle->xLinkFD);
        case X_LINK_PCIE: return pciePlatformClose(deviceHandle->xLinkFD);
        case X_LINK_TCP_IP: return tcpipPlatformClose(deviceHandle->xLinkFD);
        case X_LINK_LOCAL_SHDMEM: return shdmemPlatformClose(deviceHandle->xLinkFD);
        default: return X_LINK_PLATFORM_INVALID_PARAMETERS;
    }
}

int XLinkPlatformShutdownRemote(xLinkDeviceHandle_t* deviceHandle) {
    switch(deviceHandle->protocol) {
        case X_LINK_TCP_IP: return tcpipPlatformShutdown(deviceHandle->xLinkFD);
        case X_LINK_LOCAL_SHDMEM: return shdmemPlatformShutdown(deviceHandle->xLinkFD);
        case X_LINK_USB_VSC:
        case X_LINK_USB_CDC:
        case X_LINK_USB_EP:
            if(XLinkIsProtocolInitialized(deviceHandle->protocol) && usbPlatformShutdown(deviceHandle->protocol, deviceHandle->xLinkFD) == 0) return 0;
            return XLinkPlatformCloseRemote(deviceHandle) == 0 ? 1 : -1;
        case X_LINK_PCIE:
            // A reset ends the card's pending transfers; the handle is freed by the close once the
            // reader has left it. Should the reset fail, the close is the only way left.
            if(XLinkIsProtocolInitialized(deviceHandle->protocol) && pciePlatformShutdown(deviceHandle->xLinkFD) == 0) return 0;
            return XLinkPlatformCloseRemote(deviceHandle) == 0 ? 1 : -1;
        default: return XLinkPlatformCloseRemote(deviceHandle) == 0 ? 1 : -1;
    }
}

int XLinkPlatformWrite(xLinkDeviceHandle_t* deviceHandle, const void* data, int size) {
    const XLinkProtocol_t p = deviceHandle->protocol;
    if(p < X_LINK_NMB_OF_PROTOCOLS && !XLinkIsProtocolInitialized(p)) return notInitialized(p);
    switch(p) {
        case X_LINK_USB_VSC:
        case X_LINK_USB_CDC:
        case X_LINK_USB_EP: return usbPlatformWrite(p, deviceHandle->xLinkFD, data, size);
        case X_LINK_PCIE: {
            int done = 0;
            while(done < size) {
                const int rc = pcie_write(deviceHandle->xLinkFD, const_cast<uint8_t*>(static_cast<const uint8_t*>(data)) + done,
                                          static_cast<size_t>(size - done));
                if(rc < 0) return rc;
                done += rc;
            }
            return 0;
        }
        case X_LINK_TCP_IP: return tcpipPlatformWrite(deviceHandle->xLinkFD, data, size);
        case X_LINK_LOCAL_SHDMEM: return shdmemPlatformWrite(deviceHandle->xLinkFD, data, size);
        case X_LINK_TCP_IP_OR_LOCAL_SHDMEM:
            mvLog(MVLOG_ERROR, "Failed to write with TCP_IP_OR_LOCAL_SHDMEM\n");
            return X_LINK_PLATFORM_INVALID_PARAMETERS;
        default: return X_LINK_PLATFORM_INVALID_PARAMETERS;
    }
}

int XLinkPlatformWriteParts(xLinkDeviceHandle_t* deviceHandle, struct iovec* parts, int count) {
    const XLinkProtocol_t p = deviceHandle->protocol;
    if(p < X_LINK_NMB_OF_PROTOCOLS && !XLinkIsProtocolInitialized(p)) return notInitialized(p);
    switch(p) {
        case X_LINK_TCP_IP: return tcpipPlatformWriteParts(deviceHandle->xLinkFD, parts, count);
        case X_LINK_LOCAL_SHDMEM: return shdmemPlatformWriteParts(deviceHandle->xLinkFD, parts, count);
        default: return X_LINK_PLATFORM_INVALID_PARAMETERS;
    }
}

int XLinkPlatformSocket(xLinkDeviceHandle_t* deviceHandle) {
    if(deviceHandle->protocol != X_LINK_TCP_IP && deviceHandle->protocol != X_LINK_LOCAL_SHDMEM) return -1;
    void* value = nullptr;
    if(getPlatformDeviceFdFromKey(deviceHandle->xLinkFD, &value) != 0) return -1;
    return handleValueToFd(value);
}

void XLinkSocketWidenSendBuffer(int sock) {
    // The system caps the value at its own maximum; a refusal leaves the default, which works too.
    const int bytes = 8 * 1024 * 1024;
    setsockopt(sock, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof(bytes));
}

namespace {
thread_local void (*beforeBlockingSend)() = nullptr;
thread_local bool (*sendRestKeeper)(const struct iovec*, int) = nullptr;

bool wouldWait(ssize_t n) {
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}
}  // namespace

void XLinkSetBeforeBlockingSend(void (*hook)()) {
    beforeBlockingSend = hook;
}

void XLinkSetSendRestKeeper(bool (*keeper)(const struct iovec* rest, int count)) {
    sendRestKeeper = keeper;
}

ssize_t XLinkSocketSendMsg(int sock, struct msghdr* msg) {
    for(;;) {
        // With a hook or a keeper the send first tries without waiting, so that they act before any
        // wait; a send that would wait is the keeper's to decide (XLinkSocketSendAll).
        const bool first = beforeBlockingSend != nullptr || sendRestKeeper != nullptr;
        const ssize_t n = sendmsg(sock, msg, MSG_NOSIGNAL | (first ? MSG_DONTWAIT : 0));
        if(n >= 0) return n;
        if(errno == EINTR) continue;
        if(!wouldWait(n) || !first || sendRestKeeper != nullptr) return n;
        void (*hook)() = beforeBlockingSend;
        beforeBlockingSend = nullptr;
        hook();
    }
}

int XLinkSocketSendAll(int sock, struct iovec* parts, int count) {
    for(;;) {
        while(count > 0 && parts->iov_len == 0) {
            ++parts;
            --count;
        }
        if(count == 0) return 0;
        msghdr msg{};
        msg.msg_iov = parts;
        msg.msg_iovlen = static_cast<size_t>(count);
        ssize_t n = XLinkSocketSendMsg(sock, &msg);
        if(wouldWait(n) && sendRestKeeper != nullptr) {
            bool (*keeper)(const struct iovec*, int) = sendRestKeeper;
            if(keeper(parts, count)) return 0;
            // Refused: the rest waits for room as any send does.
            sendRestKeeper = nullptr;
            n = XLinkSocketSendMsg(sock, &msg);
            sendRestKeeper = keeper;
        }
        if(n <= 0) return -1;
        // A short write leaves off inside some buffer: step past what went out.
        while(count > 0 && static_cast<size_t>(n) >= parts->iov_len) {
            n -= static_cast<ssize_t>(parts->iov_len);
            ++parts;
            --count;
        }
        if(count > 0) {
            parts->iov_base = static_cast<uint8_t*>(parts->iov_base) + n;
            parts->iov_len -= static_cast<size_t>(n);
        }
    }
}

int XLinkPlatformWriteFd(xLinkDeviceHandle_t* deviceHandle, long fd, const void* data, int size) {
    const XLinkProtocol_t p = deviceHandle->protocol;
    if(p < X_LINK_NMB_OF_PROTOCOLS && !XLinkIsProtocolInitialized(p)) return notInitialized(p);
    switch(p) {
        case X_LINK_LOCAL_SHDMEM: return shdmemPlatformWriteFd(deviceHandle->xLinkFD, fd, data, size);
        case X_LINK_TCP_IP_OR_LOCAL_SHDMEM:
            mvLog(MVLOG_ERROR, "Failed to write FD with TCP_IP_OR_LOCAL_SHDMEM\n");
            return X_LINK_PLATFORM_INVALID_PARAMETERS;
        default: return X_LINK_PLATFORM_INVALID_PARAMETERS;
    }
}

int XLinkPlatformRead(xLinkDeviceHandle_t* deviceHandle, void* data, int size, long* fd) {
    const XLinkProtocol_t p = deviceHandle->protocol;
    if(p < X_LINK_NMB_OF_PROTOCOLS && !XLinkIsProtocolInitialized(p)) return notInitialized(p);
    switch(p) {
        case X_LINK_USB_VSC:
        case X_LINK_USB_CDC:
        case X_LINK_USB_EP: return usbPlatformRead(p, deviceHandle->xLinkFD, data, size);
        case X_LINK_PCIE: {
            int done = 0;
            while(done < size) {
                const int rc = pcie_read(deviceHandle->xLinkFD, static_cast<uint8_t*>(data) + done, static_cast<size_t>(size - done));
                if(rc < 0) return rc;
                if(rc == 0) return X_LINK_PLATFORM_ERROR;
                done += rc;
            }
            return 0;
        }
        case X_LINK_TCP_IP: return tcpipPlatformRead(deviceHandle->xLinkFD, data, size);
        case X_LINK_LOCAL_SHDMEM: return shdmemPlatformRead(deviceHandle->xLinkFD, data, size, fd);
        case X_LINK_TCP_IP_OR_LOCAL_SHDMEM:
            mvLog(MVLOG_ERROR, "Failed to read with TCP_IP_OR_LOCAL_SHDMEM\n");
            return X_LINK_PLATFORM_INVALID_PARAMETERS;
        default: return X_LINK_PLATFORM_INVALID_PARAMETERS;
    }
}

bool XLinkPlatformHoldsInput(xLinkDeviceHandle_t* deviceHandle) {
    switch(deviceHandle->protocol) {
        case X_LINK_TCP_IP: return tcpipPlatformHoldsInput(deviceHandle->xLinkFD);
        case X_LINK_LOCAL_SHDMEM: return shdmemPlatformHoldsInput(deviceHandle->xLinkFD);
        default: return false;
    }
}

bool XLinkPlatformInputReady(xLinkDeviceHandle_t* deviceHandle, int sock) {
    if(deviceHandle->protocol == X_LINK_TCP_IP) return tcpipPlatformInputReady(deviceHandle->xLinkFD);
    if(deviceHandle->protocol == X_LINK_LOCAL_SHDMEM) return shdmemPlatformInputReady(deviceHandle->xLinkFD);
    pollfd p{sock, POLLIN, 0};
    return poll(&p, 1, 0) == 1 && p.revents != 0;
}

bool XLinkPlatformPeerClosed(xLinkDeviceHandle_t* deviceHandle) {
    if(deviceHandle->protocol != X_LINK_TCP_IP && deviceHandle->protocol != X_LINK_LOCAL_SHDMEM) return false;
    // A socket link whose socket is gone has been closed on this end already.
    const int sock = XLinkPlatformSocket(deviceHandle);
    if(sock < 0) return true;
    pollfd p{sock, POLLRDHUP, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

int XLinkPlatformGateWrite(const char* name, void* data, int size, int timeoutMs, int* moved) {
    if(!XLinkIsProtocolInitialized(X_LINK_USB_EP)) return X_LINK_PLATFORM_USB_EP_DRIVER_NOT_LOADED;
    return usbPlatformGateWrite(name, data, size, timeoutMs, moved);
}

int XLinkPlatformGateRead(const char* name, void* data, int size, int timeoutMs, int* moved) {
    if(!XLinkIsProtocolInitialized(X_LINK_USB_EP)) return X_LINK_PLATFORM_USB_EP_DRIVER_NOT_LOADED;
    return usbPlatformGateRead(name, data, size, timeoutMs, moved);
}

}  // extern "C"

namespace {

// Received payloads are large and come and go at the pace of their stream. A large block given back
// is kept for the next payload of about its size, so that its pages stay mapped: handing it back to
// the system and receiving into fresh memory costs a page fault for every page of every payload.
class PayloadBlockCache {
   public:
    PayloadBlockCache() {
        blocks_.reserve(kMaxBlocks);
    }

    // A kept block of at least `size` bytes (and at most twice that) on the given alignment.
    void* take(size_t size, size_t alignment) {
        if(size < kSmallestBlock) return nullptr;
        std::lock_guard<std::mutex> lock(mutex_);
        auto best = blocks_.end();
        for(auto it = blocks_.begin(); it != blocks_.end(); ++it) {
            const bool fits = it->size >= size && it->size / 2 <= size && reinterpret_cast<uintptr_t>(it->ptr) % alignment == 0;
            if(fits && (best == blocks_.end() || it->size < best->size)) best = it;
        }
        if(best == blocks_.end()) return nullptr;
        void* ptr = best->ptr;
        bytes_ -= best->size;
        blocks_.erase(best);
        return ptr;
    }

    // False when the block is not worth keeping; the oldest kept blocks make room for it.
    bool keep(void* ptr) {
        // The block's real size, whatever size the caller names: a block freed under a larger size
        // than it has must never be handed out for that size.
        const size_t size = malloc_usable_size(ptr);
        if(size < kSmallestBlock || size > kMaxBytes) return false;
        std::vector<void*> evicted;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            while(!blocks_.empty() && (blocks_.size() >= kMaxBlocks || bytes_ + size > kMaxBytes)) {
                evicted.push_back(blocks_.front().ptr);
                bytes_ -= blocks_.front().size;
                blocks_.erase(blocks_.begin());
            }
            blocks_.push_back({ptr, size});
            bytes_ += size;
        }
        for(void* old : evicted) free(old);
        return true;
    }

   private:
    // From 16 KiB up: the allocator does not keep blocks of 64 KiB warm either (freed, their pages
    // went back to the system with the top of its heap, and every acknowledged 64 KiB write cost a
    // page fault per page on the receiving side); below that the faults are few against the call.
    static constexpr size_t kSmallestBlock = 16 * 1024;
    static constexpr size_t kMaxBlocks = 8;
    static constexpr size_t kMaxBytes = 64 * 1024 * 1024;

    struct Block {
        void* ptr;
        size_t size;
    };
    std::mutex mutex_;
    std::vector<Block> blocks_;
    size_t bytes_ = 0;
};

// Never destroyed: link threads may still give blocks back while the process's statics go.
PayloadBlockCache& payloadBlocks() {
    static auto* cache = new PayloadBlockCache;
    return *cache;
}

}  // namespace

extern "C" {

void* XLinkPlatformAllocateData(uint32_t size, uint32_t alignment) {
    void* ptr = nullptr;
    // Checked here so that a bad alignment is a null result on every allocator, sanitizers included.
    const bool validAlignment = alignment >= sizeof(void*) && (alignment & (alignment - 1)) == 0;
    if(validAlignment && (ptr = payloadBlocks().take(size, alignment)) != nullptr) return ptr;
    if(!validAlignment || posix_memalign(&ptr, alignment, size) != 0) {
        errno = EINVAL;
        perror("memalign failed");
        return nullptr;
    }
    return ptr;
}

void XLinkPlatformDeallocateData(void* ptr, uint32_t /*size*/, uint32_t /*alignment*/) {
    if(ptr != nullptr && !payloadBlocks().keep(ptr)) free(ptr);
}

bool XLinkPlatformIsDescriptionValid(const deviceDesc_t* in_deviceDesc) {
    return in_deviceDesc != nullptr;
}

const char* XLinkPlatformErrorToStr(int errorCode) {
    switch(errorCode) {
        case X_LINK_PLATFORM_SUCCESS: return "X_LINK_PLATFORM_SUCCESS";
        case X_LINK_PLATFORM_DEVICE_NOT_FOUND: return "X_LINK_PLATFORM_DEVICE_NOT_FOUND";
        case X_LINK_PLATFORM_ERROR: return "X_LINK_PLATFORM_ERROR";
        case X_LINK_PLATFORM_TIMEOUT: return "X_LINK_PLATFORM_TIMEOUT";
        case X_LINK_PLATFORM_INVALID_PARAMETERS: return "X_LINK_PLATFORM_INVALID_PARAMETERS";
        case X_LINK_PLATFORM_USB_DRIVER_NOT_LOADED: return "X_LINK_PLATFORM_USB_DRIVER_NOT_LOADED";
        case X_LINK_PLATFORM_PCIE_DRIVER_NOT_LOADED: return "X_LINK_PLATFORM_PCIE_DRIVER_NOT_LOADED";
        case X_LINK_PLATFORM_TCP_IP_DRIVER_NOT_LOADED: return "X_LINK_PLATFORM_TCP_IP_DRIVER_NOT_LOADED";
        case X_LINK_PLATFORM_LOCAL_SHDMEM_DRIVER_NOT_LOADED:
        case X_LINK_PLATFORM_TCP_IP_OR_LOCAL_SHDMEM_DRIVER_NOT_LOADED: return "X_LINK_PLATFORM_LOCAL_SHDMEM_DRIVER_NOT_LOADED";
        default: return "";
    }
}

void getMonotonicTimestamp(XLinkTimespec* ts) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
    ts->tv_sec = static_cast<uint64_t>(ns / 1000000000);
    ts->tv_nsec = static_cast<uint64_t>(ns % 1000000000);
}

int get_usb_speed(void) {
    return 0;
}

const char* get_mx_serial(void) {
    return "";
}

}  // extern "C"
