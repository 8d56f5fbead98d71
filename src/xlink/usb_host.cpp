// USB transport: device search by vendor and product id, boot ROM download, bulk links, gate channel,
// and the device side over the USB gadget endpoint files. Every USB call goes through the UsbBus seam.
#include "xlink/usb_host.h"

#include <fcntl.h>
#include <libusb-1.0/libusb.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "xlink/PlatformDeviceFd.h"
#include "xlink/UsbBus.h"
#include "xlink/XLinkPlatform.h"

#define XLINK_LOG_UNIT mvLogLevel_xLinkUsb
#include "xlink/XLinkLog.h"

using zel::xlink::UsbBus;
using zel::xlink::UsbConfigDesc;
using zel::xlink::UsbDevice;
using zel::xlink::UsbDeviceDesc;
using zel::xlink::UsbDeviceHandle;

namespace {

using Clock = std::chrono::steady_clock;
using DevicePtr = std::shared_ptr<UsbDevice>;
using HandlePtr = std::unique_ptr<UsbDeviceHandle>;

constexpr uint8_t kLinkOut = 0x01;
constexpr uint8_t kLinkIn = 0x81;
constexpr uint8_t kEpLinkOut = 0x04;
constexpr uint8_t kEpLinkIn = 0x84;
constexpr uint8_t kGateOut = 0x03;
constexpr uint8_t kGateIn = 0x83;
constexpr int kGateInterface = 2;
constexpr int kEpInterface = 3;
constexpr int kMaxPorts = 7;
constexpr int kWriteChunk = 1024 * 1024;
constexpr int kServerChunk = 15 * 1024 * 1024;
constexpr int kNopFlushSize = 262160;
constexpr unsigned kBootTransferTimeoutMs = 2000;
constexpr unsigned kGateIdentityTimeoutMs = 2000;
constexpr int kGateIdentityCommand = 12;
// usb_open_device's result when interface 0 offers no bulk endpoint towards the device. It is an
// error of its own so that callers do not report it as refused access.
constexpr int kNoSuitableEndpoint = LIBUSB_ERROR_NOT_FOUND;

std::mutex usbMutex;

std::mutex busMutex;
std::shared_ptr<UsbBus>& busSlot() {
    static std::shared_ptr<UsbBus> bus = zel::xlink::makeLibusbBus();
    return bus;
}
std::shared_ptr<UsbBus> currentBus() {
    std::lock_guard<std::mutex> lock(busMutex);
    return busSlot();
}

const std::map<std::pair<uint16_t, uint16_t>, XLinkDeviceState_t>& stateTable() {
    static const std::map<std::pair<uint16_t, uint16_t>, XLinkDeviceState_t> table = {
        {{0x03E7, 0x2485}, X_LINK_UNBOOTED},
        {{0x03E7, 0xF63B}, X_LINK_BOOTED},
        {{0x03E7, 0xF63C}, X_LINK_BOOTLOADER},
        {{0x03E7, 0xF63D}, X_LINK_BOOTED_NON_EXCLUSIVE},
        {{0x05C6, 0x901D}, X_LINK_GATE},
    };
    return table;
}

bool tableState(const UsbDeviceDesc& desc, XLinkDeviceState_t& state) {
    const auto it = stateTable().find({desc.vendorId, desc.productId});
    if(it == stateTable().end()) return false;
    state = it->second;
    return true;
}

uint32_t readChunkFromEnvironment() {
    return usbReadChunkFromText(std::getenv("XLINK_USB_READ_CHUNK_MIB"));
}

}  // namespace

uint32_t usbReadChunkFromText(const char* text) {
    constexpr uint32_t MiB = 1024 * 1024;
    if(text == nullptr) return 8 * MiB;
    const long value = std::strtol(text, nullptr, 10);
    if(value <= 0 || value > 8) return 8 * MiB;
    return static_cast<uint32_t>(value) * MiB;
}

namespace {

std::atomic<uint32_t>& readChunk() {
    static std::atomic<uint32_t> chunk{readChunkFromEnvironment()};
    return chunk;
}

// Server mode: the device side of a link over the gadget's endpoint files.
std::string& functionFsDir() {
    static std::string dir = "/dev/usb-ffs/device";
    return dir;
}
std::atomic<bool> serverMode{false};
int serverWriteFd = -1;
int serverReadFd = -1;

// What a USB link's handle key maps to.
struct UsbLink {
    HandlePtr handle;
    XLinkProtocol_t protocol;
};

std::string portPath(UsbDevice& device) {
    uint8_t ports[kMaxPorts] = {};
    const int n = device.portNumbers(ports, kMaxPorts);
    if(n < 0) return "<error>";
    std::string path = std::to_string(device.busNumber()) + ".";
    for(int i = 0; i < n; ++i) {
        if(i > 0) path += ".";
        path += std::to_string(ports[i]);
    }
    return path;
}

void copyText(char* dst, size_t capacity, const std::string& text) {
    std::memset(dst, 0, capacity);
    std::memcpy(dst, text.data(), std::min(text.size(), capacity - 1));
}

bool hasInterface(UsbDevice& device, int number) {
    UsbConfigDesc config;
    if(device.configDescriptor(0, config) != 0) return false;
    return std::any_of(config.interfaces.begin(), config.interfaces.end(), [&](const auto& itf) { return itf.number == number; });
}

// Finds the device at a port path; with `interfaceNumber` >= 0 it must also have that interface.
int refDeviceByName(const char* name, DevicePtr& out, int interfaceNumber, const char* logName) {
    std::vector<DevicePtr> devices;
    const int rc = currentBus()->listDevices(devices);
    if(rc != 0) {
        logprintf(mvLogLevel_xLinkUsb, MVLOG_DEBUG, logName, __LINE__, "Unable to get USB device list: %s", libusb_strerror(rc));
        return -2;
    }
    if(name[0] == '\0') return -1;
    for(auto& device : devices) {
        if(portPath(*device) != name) continue;
        if(interfaceNumber >= 0 && !hasInterface(*device, interfaceNumber)) continue;
        out = device;
        return 0;
    }
    return -1;
}

void sleepFor(std::chrono::microseconds d) {
    std::this_thread::sleep_for(d);
}

int bulkExact(UsbDeviceHandle& handle, uint8_t endpoint, const uint8_t* data, int size, unsigned timeoutMs, int& transferred) {
    int rc = handle.bulkTransfer(endpoint, const_cast<uint8_t*>(data), size, transferred, timeoutMs);
    if(rc == 0 && transferred != size) rc = LIBUSB_ERROR_IO;
    return rc;
}

// Reads a device's serial: from the cache, else through the boot ROM (unbooted) or the string
// descriptor (any other state), retried for about a second.
int readSerial(UsbDevice& device, const UsbDeviceDesc& desc, XLinkDeviceState_t state, const std::string& path, char* serial) {
    if(usb_mx_id_cache_get_entry(path.c_str(), serial)) {
        logprintf(mvLogLevel_xLinkUsb, MVLOG_DEBUG, "getLibusbDeviceMxId", __LINE__, "Found cached MX ID: %s", serial);
        return 0;
    }
    HandlePtr handle;
    int rc = LIBUSB_ERROR_OTHER;
    const auto start = Clock::now();
    for(int attempt = 1;; ++attempt) {
        rc = [&]() {
            if(!handle) {
                const int openRc = device.open(handle);
                if(openRc != 0) {
                    logprintf(mvLogLevel_xLinkUsb, MVLOG_DEBUG, "getLibusbDeviceMxId", __LINE__, "libusb_open: %s", libusb_strerror(openRc));
                    sleepFor(std::chrono::milliseconds(1));
                    return openRc;
                }
            }
            if(state == X_LINK_UNBOOTED) {
                int config = 0;
                int r = handle->getConfiguration(config);
                if(r != 0) {
                    logprintf(mvLogLevel_xLinkUsb, MVLOG_ERROR, "getLibusbDeviceMxId", __LINE__, "libusb_set_configuration: %s", libusb_strerror(r));
                    sleepFor(std::chrono::microseconds(100));
                    return r;
                }
                if(config != 1) {
                    logprintf(mvLogLevel_xLinkUsb, MVLOG_DEBUG, "getLibusbDeviceMxId", __LINE__, "Setting configuration from %d to 1\n", config);
                    r = handle->setConfiguration(1);
                    if(r != 0) {
                        logprintf(mvLogLevel_xLinkUsb, MVLOG_ERROR, "getLibusbDeviceMxId", __LINE__, "libusb_set_configuration: %s", libusb_strerror(r));
                        sleepFor(std::chrono::microseconds(100));
                        return r;
                    }
                }
                handle->setAutoDetachKernelDriver(true);
                r = handle->claimInterface(0);
                if(r != 0) {
                    logprintf(mvLogLevel_xLinkUsb, r == LIBUSB_ERROR_BUSY ? MVLOG_DEBUG : MVLOG_ERROR, "getLibusbDeviceMxId", __LINE__,
                              "libusb_claim_interface: %s", libusb_strerror(r));
                    sleepFor(std::chrono::microseconds(100));
                    return r;
                }
                int moved = 0;
                if(attempt > 1) {
                    // A previous attempt may have left the boot ROM mid-command: flush it with zeros.
                    std::vector<uint8_t> nops;
                    try {
                        nops.assign(kNopFlushSize, 0);
                    } catch(const std::bad_alloc&) {
                        nops.clear();
                    }
                    if(!nops.empty()) {
                        logprintf(mvLogLevel_xLinkUsb, MVLOG_DEBUG, "getLibusbDeviceMxId", __LINE__, "Sending NOPs to %s\n", path.c_str());
                        r = bulkExact(*handle, kLinkOut, nops.data(), kNopFlushSize, 500, moved);
                        if(r != 0) {
                            logprintf(mvLogLevel_xLinkUsb, MVLOG_ERROR, "getLibusbDeviceMxId", __LINE__, "libusb_bulk_transfer (%s), transfer: %d, expected: %d",
                                      libusb_strerror(r), moved, kNopFlushSize);
                            sleepFor(std::chrono::microseconds(100));
                            return static_cast<int>(LIBUSB_ERROR_IO);
                        }
                    }
                }
                logprintf(mvLogLevel_xLinkUsb, MVLOG_DEBUG, "getLibusbDeviceMxId", __LINE__, "Sending MXID read to %s, try %d\n", path.c_str(), attempt);
                uint8_t reply[128] = {};
                struct Step {
                    uint8_t endpoint;
                    uint8_t* data;
                    int size;
                    int expected;
                    unsigned timeout;
                };
                const Step steps[] = {
                    {kLinkOut, const_cast<uint8_t*>(usb_mx_id_get_payload()), usb_mx_id_get_payload_size(), usb_mx_id_get_payload_size(), 100},
                    {kLinkIn, reply, static_cast<int>(sizeof(reply)), 9, 100},
                    {kLinkOut, const_cast<uint8_t*>(usb_mx_id_get_payload_end()), usb_mx_id_get_payload_end_size(), usb_mx_id_get_payload_end_size(), 100},
                };
                for(const Step& step : steps) {
                    moved = 0;
                    r = handle->bulkTransfer(step.endpoint, step.data, step.size, moved, step.timeout);
                    if(r != 0 || moved != step.expected) {
                        logprintf(mvLogLevel_xLinkUsb, MVLOG_ERROR, "getLibusbDeviceMxId", __LINE__, "libusb_bulk_transfer (%s), transfer: %d, expected: %d",
                                  libusb_strerror(r), moved, step.expected);
                        sleepFor(std::chrono::microseconds(100));
                        return static_cast<int>(LIBUSB_ERROR_IO);
                    }
                }
                handle->releaseInterface(0);
                reply[8] &= 0xF0;
                char text[XLINK_MAX_MX_ID_SIZE] = {};
                for(int i = 0; i < 9; ++i) std::snprintf(text + 2 * i, 3, "%02X", reply[i]);
                std::memcpy(serial, text, XLINK_MAX_MX_ID_SIZE);
                return 0;
            }
            unsigned char text[XLINK_MAX_MX_ID_SIZE] = {};
            const int n = handle->stringDescriptorAscii(desc.serialNumberIndex, text, sizeof(text));
            if(n < 0) {
                logprintf(mvLogLevel_xLinkUsb, MVLOG_WARN, "getLibusbDeviceMxId", __LINE__, "Failed to get string descriptor");
                sleepFor(std::chrono::microseconds(100));
                return n;
            }
            std::memset(serial, 0, XLINK_MAX_MX_ID_SIZE);
            std::memcpy(serial, text, std::min<size_t>(static_cast<size_t>(n), XLINK_MAX_MX_ID_SIZE - 1));
            return 0;
        }();
        if(rc == 0) {
            handle.reset();
            const int slot = usb_mx_id_cache_store_entry(serial, path.c_str());
            if(slot >= 0) {
                logprintf(mvLogLevel_xLinkUsb, MVLOG_DEBUG, "getLibusbDeviceMxId", __LINE__, "Cached MX ID %s at index %d", serial, slot);
            } else {
                logprintf(mvLogLevel_xLinkUsb, MVLOG_DEBUG, "getLibusbDeviceMxId", __LINE__, "Couldn't cache MX ID %s", serial);
            }
            return 0;
        }
        if(Clock::now() - start > std::chrono::seconds(1)) break;
    }
    handle.reset();
    return rc;
}

// Identity of a gate device: serial, state, protocol and platform from the gate service.
bool queryGate(UsbDevice& device, deviceDesc_t& out) {
    if(!hasInterface(device, kGateInterface)) return false;
    HandlePtr handle;
    if(device.open(handle) != 0) return false;
    if(handle->claimInterface(kGateInterface) != 0) return false;
    uint8_t request[8] = {};
    request[0] = kGateIdentityCommand;
    int moved = 0;
    if(bulkExact(*handle, kGateOut, request, sizeof(request), kGateIdentityTimeoutMs, moved) != 0) return false;
    uint8_t header[8] = {};
    if(bulkExact(*handle, kGateIn, header, sizeof(header), kGateIdentityTimeoutMs, moved) != 0) return false;
    const uint32_t length = header[4] | header[5] << 8 | header[6] << 16 | static_cast<uint32_t>(header[7]) << 24;
    if(length < 12 || length > 1024 * 1024) return false;
    std::vector<uint8_t> payload(length, 0);
    if(bulkExact(*handle, kGateIn, payload.data(), static_cast<int>(length), kGateIdentityTimeoutMs, moved) != 0) return false;
    auto word = [&](size_t at) { return payload[at] | payload[at + 1] << 8 | payload[at + 2] << 16 | static_cast<uint32_t>(payload[at + 3]) << 24; };
    const size_t textEnd = length - 12;
    const size_t textLength = std::find(payload.begin(), payload.begin() + static_cast<long>(textEnd), 0) - payload.begin();
    copyText(out.mxid, sizeof(out.mxid), std::string(payload.begin(), payload.begin() + static_cast<long>(textLength)));
    out.state = static_cast<XLinkDeviceState_t>(word(textEnd));
    out.protocol = static_cast<XLinkProtocol_t>(word(textEnd + 4));
    out.platform = word(textEnd + 8) == 4 ? X_LINK_QEL4 : X_LINK_QEL3;
    out.status = X_LINK_SUCCESS;
    return true;
}

XLinkError_t statusFromLibusb(int rc) {
    switch(rc) {
        case 0: return X_LINK_SUCCESS;
        case LIBUSB_ERROR_ACCESS: return X_LINK_INSUFFICIENT_PERMISSIONS;
        case LIBUSB_ERROR_BUSY: return X_LINK_DEVICE_ALREADY_IN_USE;
        default: return X_LINK_ERROR;
    }
}

int platformFromOpenError(int rc) {
    switch(rc) {
        case 0: return 0;
        case LIBUSB_ERROR_ACCESS: return X_LINK_PLATFORM_INSUFFICIENT_PERMISSIONS;
        case LIBUSB_ERROR_BUSY: return X_LINK_PLATFORM_DEVICE_BUSY;
        default: return X_LINK_PLATFORM_ERROR;
    }
}

UsbLink* linkFromKey(void* key) {
    void* value = nullptr;
    if(getPlatformDeviceFdFromKey(key, &value) != 0) return nullptr;
    return static_cast<UsbLink*>(value);
}

int serverTransfer(int fd, uint8_t* data, int size, bool write) {
    if(size == 0) return 0;
    int done = 0;
    while(done < size) {
        const size_t want = static_cast<size_t>(std::min(size - done, kServerChunk));
        const ssize_t n = write ? ::write(fd, data + done, want) : ::read(fd, data + done, want);
        if(n <= 0) return -1;
        done += static_cast<int>(n);
    }
    return done;
}

}  // namespace

namespace zel {
namespace xlink {

std::shared_ptr<UsbBus> usbBus() {
    return currentBus();
}

void usbSetBus(std::shared_ptr<UsbBus> bus) {
    std::lock_guard<std::mutex> lock(busMutex);
    busSlot() = bus ? std::move(bus) : makeLibusbBus();
}

void usbSetFunctionFsDirForTesting(const char* directory) {
    functionFsDir() = directory != nullptr ? directory : "/dev/usb-ffs/device";
}

}  // namespace xlink
}  // namespace zel

uint32_t usbReadChunkForTesting() {
    return readChunk().load();
}

extern "C" {

int usbInitialize(void* options) {
    return currentBus()->init(options);
}

int getUSBDevices(const deviceDesc_t in_deviceRequirements, deviceDesc_t* out_foundDevices, int sizeFoundDevices, unsigned int* out_amountOfFoundDevices) {
    std::lock_guard<std::mutex> lock(usbMutex);
    std::vector<DevicePtr> devices;
    const int rc = currentBus()->listDevices(devices);
    if(rc != 0) {
        logprintf(mvLogLevel_PlatformDeviceSearch, MVLOG_DEBUG, __func__, __LINE__, "Unable to get USB device list: %s", libusb_strerror(rc));
        return X_LINK_PLATFORM_ERROR;
    }
    usb_mx_id_cache_init();
    const deviceDesc_t& req = in_deviceRequirements;
    int found = 0;
    for(auto& device : devices) {
        if(found >= sizeFoundDevices) break;
        UsbDeviceDesc desc;
        const int descRc = device->deviceDescriptor(desc);
        if(descRc != 0) {
            logprintf(mvLogLevel_PlatformDeviceSearch, MVLOG_DEBUG, __func__, __LINE__, "Unable to get USB device descriptor: %s", libusb_strerror(descRc));
            continue;
        }
        XLinkDeviceState_t state = X_LINK_ANY_STATE;
        if(!tableState(desc, state)) continue;
        if(req.state != X_LINK_ANY_STATE && req.state != state) continue;
        const std::string path = portPath(*device);
        if(!req.nameHintOnly && req.name[0] != '\0' && std::strncmp(req.name, path.c_str(), XLINK_MAX_NAME_SIZE) != 0) continue;

        deviceDesc_t entry{};
        if(state == X_LINK_GATE || req.platform == X_LINK_QEL3 || req.platform == X_LINK_QEL4) {
            if(!queryGate(*device, entry)) continue;
        } else {
            char serial[XLINK_MAX_MX_ID_SIZE] = {};
            const int serialRc = readSerial(*device, desc, state, path, serial);
            logprintf(mvLogLevel_PlatformDeviceSearch, MVLOG_DEBUG, __func__, __LINE__, "getLibusbDeviceMxId returned: %s", libusb_strerror(serialRc));
            if(state == X_LINK_BOOTED && serialRc == LIBUSB_ERROR_NO_DEVICE) {
                logprintf(mvLogLevel_PlatformDeviceSearch, MVLOG_WARN, __func__, __LINE__,
                          "Skipping temporarily booted device %s during USB search because it disappeared while reading MXID (libusb rc: %d, msg: %s)",
                          path.c_str(), serialRc, libusb_strerror(serialRc));
                continue;
            }
            entry.protocol = X_LINK_USB_VSC;
            entry.platform = X_LINK_MYRIAD_X;
            entry.state = state;
            entry.status = statusFromLibusb(serialRc);
            if(serialRc == 0) std::memcpy(entry.mxid, serial, sizeof(entry.mxid));
        }
        if(req.mxid[0] != '\0' && std::strncmp(req.mxid, entry.mxid, XLINK_MAX_MX_ID_SIZE) != 0) continue;
        if(req.platform != X_LINK_ANY_PLATFORM && req.platform != entry.platform) continue;
        copyText(entry.name, sizeof(entry.name), path);
        entry.mxid[XLINK_MAX_MX_ID_SIZE - 1] = '\0';
        out_foundDevices[found++] = entry;
    }
    *out_amountOfFoundDevices = static_cast<unsigned>(found);
    return 0;
}

int refLibusbDeviceByName(const char* name, void* out) {
    if(name == nullptr || out == nullptr) return -2;
    return refDeviceByName(name, *static_cast<DevicePtr*>(out), -1, "refLibusbDeviceByNameWithInterface");
}

int refLibusbDeviceByNameWithInterface(const char* name, void* out) {
    if(name == nullptr || out == nullptr) return -2;
    return refDeviceByName(name, *static_cast<DevicePtr*>(out), kGateInterface, "refLibusbDeviceByNameWithInterface");
}

int usb_open_device(XLinkProtocol_t protocol, void* device, uint8_t* endpoint, void* handleOut) {
    auto& dev = *static_cast<DevicePtr*>(device);
    HandlePtr handle;
    int rc = dev->open(handle);
    if(rc != 0) {
        mvLog(MVLOG_DEBUG, "cannot open device: %s\n", libusb_strerror(rc));
        return rc;
    }
    int config = 0;
    rc = handle->getConfiguration(config);
    if(rc != 0) {
        mvLog(MVLOG_DEBUG, "setting config 1 failed: %s\n", libusb_strerror(rc));
        return rc;
    }
    if(config != 1) {
        mvLog(MVLOG_DEBUG, "Setting configuration from %d to 1\n", config);
        rc = handle->setConfiguration(1);
        if(rc != 0) {
            mvLog(MVLOG_ERROR, "libusb_set_configuration: %s\n", libusb_strerror(rc));
            return rc;
        }
    }
    handle->setAutoDetachKernelDriver(true);
    const int itf = protocol == X_LINK_USB_EP ? kEpInterface : 0;
    rc = handle->claimInterface(itf);
    if(rc != 0) {
        mvLog(MVLOG_DEBUG, "claiming interface %d failed: %s\n", itf, libusb_strerror(rc));
        return rc;
    }
    UsbConfigDesc configDesc;
    rc = dev->configDescriptor(0, configDesc);
    if(rc != 0) {
        mvLog(MVLOG_DEBUG, "Unable to get USB config descriptor: %s\n", libusb_strerror(rc));
        return rc;
    }
    for(const auto& alt : configDesc.interfaces) {
        if(alt.number != 0 || alt.alternateSetting != 0) continue;
        for(const auto& ep : alt.endpoints) {
            mvLog(MVLOG_DEBUG, "Found EP 0x%02x : max packet size is %u bytes", ep.address, ep.maxPacketSize);
            const bool bulk = (ep.attributes & LIBUSB_TRANSFER_TYPE_MASK) == LIBUSB_TRANSFER_TYPE_BULK;
            if(bulk && (ep.address & LIBUSB_ENDPOINT_DIR_MASK) == LIBUSB_ENDPOINT_OUT) {
                if(endpoint != nullptr) *endpoint = ep.address;
                *static_cast<HandlePtr*>(handleOut) = std::move(handle);
                return 0;
            }
        }
        break;
    }
    mvLog(MVLOG_ERROR, "no suitable endpoint: interface 0 has no bulk endpoint towards the device");
    return kNoSuitableEndpoint;
}

int send_file(void* handlePtr, uint8_t endpoint, const uint8_t* data, unsigned size) {
    auto& handle = *static_cast<UsbDeviceHandle*>(handlePtr);
    const auto start = Clock::now();
    mvLog(MVLOG_DEBUG, "Performing bulk write of %u bytes...", size);
    const bool zeroLengthPacket = size % 512 == 0;
    unsigned done = 0;
    auto timedOut = [&]() { return Clock::now() - start > std::chrono::seconds(10); };
    while(done < size) {
        const int want = static_cast<int>(std::min<unsigned>(size - done, kWriteChunk));
        int moved = 0;
        const int rc = handle.bulkTransfer(endpoint, const_cast<uint8_t*>(data) + done, want, moved, kBootTransferTimeoutMs);
        if(rc != 0 || moved != want) {
            done += static_cast<unsigned>(std::max(moved, 0));
            if(rc == LIBUSB_ERROR_NO_DEVICE) {
                if(done == size) return 0;
                mvLog(MVLOG_ERROR, "bulk write: device disconnected after %d of %u bytes", static_cast<int>(done), size);
                return 1;
            }
            mvLog(MVLOG_WARN, "bulk write: %s (%d bytes written, %d bytes to write)", libusb_strerror(rc), static_cast<int>(done), static_cast<int>(size - done));
            return rc == LIBUSB_ERROR_TIMEOUT ? 3 : 1;
        }
        done += static_cast<unsigned>(moved);
        if(timedOut()) return 3;
    }
    if(zeroLengthPacket) {
        int moved = 0;
        static uint8_t none = 0;
        handle.bulkTransfer(endpoint, &none, 0, moved, kBootTransferTimeoutMs);
        if(timedOut()) return 3;
    }
    return 0;
}

int usb_boot(const char* name, const uint8_t* image, unsigned size) {
    DevicePtr device;
    auto start = Clock::now();
    for(;;) {
        if(refDeviceByName(name, device, -1, "refLibusbDeviceByNameWithInterface") == 0) break;
        if(Clock::now() - start > std::chrono::seconds(20)) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    HandlePtr handle;
    uint8_t endpoint = 0;
    start = Clock::now();
    for(;;) {
        const int rc = usb_open_device(X_LINK_USB_VSC, &device, &endpoint, &handle);
        if(rc == 0) break;
        if(Clock::now() - start > std::chrono::seconds(20)) return platformFromOpenError(rc);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    int rc = send_file(handle.get(), endpoint, usb_boot_preamble(), static_cast<unsigned>(usb_boot_preamble_size()));
    if(rc == 0) rc = send_file(handle.get(), endpoint, image, size);
    handle->releaseInterface(0);
    handle.reset();
    return rc;
}

int usbLinkOpen(XLinkProtocol_t protocol, const char* name, void* handleOut) {
    if(name == nullptr) return X_LINK_PLATFORM_INVALID_PARAMETERS;
    auto& out = *static_cast<HandlePtr*>(handleOut);
    out.reset();
    const auto start = Clock::now();
    DevicePtr device;
    const int interfaceNumber = protocol == X_LINK_USB_EP ? kEpInterface : -1;
    for(;;) {
        if(refDeviceByName(name, device, interfaceNumber, "refLibusbDeviceByNameWithInterface") == 0) break;
        if(Clock::now() - start > std::chrono::seconds(5)) return X_LINK_PLATFORM_DEVICE_NOT_FOUND;
    }
    const int rc = usb_open_device(protocol, &device, nullptr, &out);
    return platformFromOpenError(rc);
}

int usbLinkBootBootloader(const char* path) {
    if(path == nullptr) return -2;
    DevicePtr device;
    const int found = refDeviceByName(path, device, -1, "refLibusbDeviceByNameWithInterface");
    if(found != 0) return found;
    HandlePtr handle;
    const int rc = device->open(handle);
    if(rc != 0) return platformFromOpenError(rc);
    const int sent = handle->controlTransfer(0x00, 0xF5, 0x0DA1, 0, nullptr, 0, 1000);
    return sent < 0 ? X_LINK_PLATFORM_ERROR : 0;
}

int usbLinkClose(XLinkProtocol_t protocol, void* linkPtr) {
    auto* link = static_cast<UsbLink*>(linkPtr);
    if(link->handle) link->handle->releaseInterface(protocol == X_LINK_USB_EP ? kEpInterface : 0);
    link->handle.reset();
    return 0;
}

int usbPlatformConnect(XLinkProtocol_t protocol, const char* /*devPathRead*/, const char* devPathWrite, void** fd) {
    std::lock_guard<std::mutex> lock(usbMutex);
    HandlePtr handle;
    const int rc = usbLinkOpen(protocol, devPathWrite, &handle);
    if(rc != 0) return rc;
    auto* link = new UsbLink{std::move(handle), protocol};
    *fd = createPlatformDeviceFdKey(link);
    serverMode = false;
    return 0;
}

int usbPlatformServer(const char* /*devPathRead*/, const char* /*devPathWrite*/, void** fd) {
    const std::string writePath = functionFsDir() + "/ep1";
    const std::string readPath = functionFsDir() + "/ep2";
    const int writeFd = open(writePath.c_str(), O_WRONLY | O_CLOEXEC);
    if(writeFd < 0) return -1;
    const int readFd = open(readPath.c_str(), O_RDONLY | O_CLOEXEC);
    if(readFd < 0) {
        close(writeFd);
        return -1;
    }
    serverWriteFd = writeFd;
    serverReadFd = readFd;
    serverMode = true;
    *fd = createPlatformDeviceFdKey(fdToHandleValue(readFd));
    return 0;
}

int usbPlatformShutdown(XLinkProtocol_t /*protocol*/, void* fd) {
    if(serverMode) {
        // The endpoint files are pipes or gadget files: shutting them is closing them, later.
        return -1;
    }
    UsbLink* link = linkFromKey(fd);
    if(link == nullptr || !link->handle) return -1;
    return link->handle->shutdown() ? 0 : -1;
}

int usbPlatformClose(XLinkProtocol_t protocol, void* fd) {
    std::lock_guard<std::mutex> lock(usbMutex);
    if(serverMode) {
        if(serverWriteFd >= 0) close(serverWriteFd);
        if(serverReadFd >= 0) close(serverReadFd);
        serverWriteFd = -1;
        serverReadFd = -1;
    } else {
        UsbLink* link = linkFromKey(fd);
        if(link == nullptr) {
            mvLog(MVLOG_FATAL, "Cannot find USB Handle by key: %lx", reinterpret_cast<unsigned long>(fd));
            return -1;
        }
        usbLinkClose(protocol, link);
        delete link;
    }
    if(destroyPlatformDeviceFdKey(fd) != 0) {
        mvLog(MVLOG_FATAL, "Cannot destroy USB Handle key: %lx", reinterpret_cast<unsigned long>(fd));
        return -1;
    }
    return 0;
}

int usbPlatformBootFirmware(const deviceDesc_t* deviceDesc, const char* firmware, size_t length) {
    if(length > UINT32_MAX) return X_LINK_PLATFORM_INVALID_PARAMETERS;
    const int rc = usb_boot(deviceDesc->name, reinterpret_cast<const uint8_t*>(firmware), static_cast<unsigned>(length));
    if(rc == 0) logprintf(mvLogLevel_PlatformDeviceControl, MVLOG_DEBUG, __func__, __LINE__, "Boot successful, device address %s", deviceDesc->name);
    return rc;
}

int usb_read(void* handlePtr, void* data, int size, uint8_t endpoint) {
    auto& handle = *static_cast<UsbDeviceHandle*>(handlePtr);
    auto* p = static_cast<uint8_t*>(data);
    int done = 0;
    while(done < size) {
        uint32_t chunk = readChunk().load();
        const int want = static_cast<int>(std::min<uint32_t>(static_cast<uint32_t>(size - done), chunk));
        int moved = 0;
        const int rc = handle.bulkTransfer(endpoint, p + done, want, moved, 0);
        if(rc == LIBUSB_ERROR_NO_MEM && moved == 0 && chunk > 1024 * 1024) {
            const uint32_t lower = chunk > 4 * 1024 * 1024 ? 4 * 1024 * 1024 : 1024 * 1024;
            if(readChunk().compare_exchange_strong(chunk, lower)) {
                mvLog(MVLOG_WARN, "bulk read of %d bytes: %s, using reads of %d bytes", want, libusb_strerror(rc), static_cast<int>(lower));
            }
            continue;
        }
        if(rc != 0) return rc;
        // A transfer that moves nothing would make this loop spin for ever.
        if(moved <= 0) return LIBUSB_ERROR_IO;
        done += moved;
    }
    return 0;
}

int usb_write(void* handlePtr, const void* data, int size, uint8_t endpoint) {
    auto& handle = *static_cast<UsbDeviceHandle*>(handlePtr);
    auto* p = const_cast<uint8_t*>(static_cast<const uint8_t*>(data));
    int done = 0;
    while(done < size) {
        const int want = std::min(size - done, kWriteChunk);
        int moved = 0;
        const int rc = handle.bulkTransfer(endpoint, p + done, want, moved, 0);
        if(rc != 0) return rc;
        if(moved <= 0) return LIBUSB_ERROR_IO;
        done += moved;
    }
    return 0;
}

int usbPlatformRead(XLinkProtocol_t protocol, void* fd, void* data, int size) {
    if(serverMode) return serverTransfer(serverReadFd, static_cast<uint8_t*>(data), size, false);
    UsbLink* link = linkFromKey(fd);
    if(link == nullptr || !link->handle) {
        mvLog(MVLOG_FATAL, "Cannot find file descriptor by key: %lx", reinterpret_cast<unsigned long>(fd));
        return -1;
    }
    return usb_read(link->handle.get(), data, size, protocol == X_LINK_USB_EP ? kEpLinkIn : kLinkIn);
}

int usbPlatformWrite(XLinkProtocol_t protocol, void* fd, const void* data, int size) {
    if(serverMode) return serverTransfer(serverWriteFd, static_cast<uint8_t*>(const_cast<void*>(data)), size, true);
    UsbLink* link = linkFromKey(fd);
    if(link == nullptr || !link->handle) {
        mvLog(MVLOG_FATAL, "Cannot find file descriptor by key: %lx", reinterpret_cast<unsigned long>(fd));
        return -1;
    }
    return usb_write(link->handle.get(), data, size, protocol == X_LINK_USB_EP ? kEpLinkOut : kLinkOut);
}

static int gateTransfer(const char* name, void* data, int size, int timeoutMs, bool write, int* movedOut) {
    std::lock_guard<std::mutex> lock(usbMutex);
    if(!currentBus()->initialized()) return -1;
    if(name == nullptr) return X_LINK_PLATFORM_INVALID_PARAMETERS;
    DevicePtr device;
    if(refDeviceByName(name, device, kGateInterface, "refLibusbDeviceByNameWithInterface") != 0) return X_LINK_PLATFORM_INVALID_PARAMETERS;
    HandlePtr handle;
    if(device->open(handle) != 0) return X_LINK_PLATFORM_INVALID_PARAMETERS;
    int rc = handle->setAutoDetachKernelDriver(true);
    if(rc != 0 && rc != LIBUSB_ERROR_NOT_SUPPORTED) return rc;
    rc = handle->claimInterface(kGateInterface);
    if(rc != 0) return rc;
    int moved = 0;
    rc = handle->bulkTransfer(write ? kGateOut : kGateIn, static_cast<uint8_t*>(data), size, moved, static_cast<unsigned>(timeoutMs));
    if(movedOut != nullptr) *movedOut = moved;
    return rc;
}

int usbPlatformGateWrite(const char* name, void* data, int size, int timeoutMs, int* moved) {
    return gateTransfer(name, data, size, timeoutMs, true, moved);
}

int usbPlatformGateRead(const char* name, void* data, int size, int timeoutMs, int* moved) {
    return gateTransfer(name, data, size, timeoutMs, false, moved);
}

}  // extern "C"
