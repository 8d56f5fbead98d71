// The public interface: start-up, search and boot, links, streams, transfers and profiling.
#include "zelvio/xlink/XLink.h"
#include "zelvio/xlink/XLinkConnectCancel.h"

#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <chrono>
#include <memory>
#include <optional>

#include "xlink/XLinkDispatcher.h"
#include "xlink/XLinkPlatform.h"
#include "xlink/XLinkPrivateFields.h"
#include "xlink/tcpip_host.h"

#define XLINK_LOG_UNIT mvLogLevel_global
#include "xlink/XLinkLog.h"

namespace {

std::atomic<bool> protocolInitialized[X_LINK_NMB_OF_PROTOCOLS];
std::mutex init_mutex;
bool xlinkInitialized = false;
controlFunctions_t controlFunctionTbl;
// Profiling sums are updated by every thread that completes a transfer.
std::mutex profilingMutex;
// How long the first ping of a new link may take.
unsigned int connectTimeoutMs = 5000;
// Runs between queueing an event and waiting for it; lets a test close the link in that gap.
std::atomic<void (*)()> beforeWaitHook{nullptr};
// The flag the calling thread's connects watch (XLinkSetConnectCancelFlag).
thread_local const std::atomic<bool>* connectCancelFlag = nullptr;
// How often a connect's wait looks at that flag.
constexpr unsigned int kConnectCancelCheckMs = 20;

XLinkError_t parsePlatformError(int rc) {
    switch(rc) {
        case X_LINK_PLATFORM_SUCCESS: return X_LINK_SUCCESS;
        case X_LINK_PLATFORM_DEVICE_NOT_FOUND: return X_LINK_DEVICE_NOT_FOUND;
        case X_LINK_PLATFORM_TIMEOUT: return X_LINK_TIMEOUT;
        case X_LINK_PLATFORM_INSUFFICIENT_PERMISSIONS: return X_LINK_INSUFFICIENT_PERMISSIONS;
        case X_LINK_PLATFORM_DEVICE_BUSY: return X_LINK_DEVICE_ALREADY_IN_USE;
        case X_LINK_PLATFORM_USB_DRIVER_NOT_LOADED:
        case X_LINK_PLATFORM_USB_EP_DRIVER_NOT_LOADED: return X_LINK_INIT_USB_ERROR;
        case X_LINK_PLATFORM_PCIE_DRIVER_NOT_LOADED: return X_LINK_INIT_PCIE_ERROR;
        case X_LINK_PLATFORM_TCP_IP_DRIVER_NOT_LOADED: return X_LINK_INIT_TCP_IP_ERROR;
        case X_LINK_PLATFORM_LOCAL_SHDMEM_DRIVER_NOT_LOADED: return X_LINK_INIT_LOCAL_SHDMEM_ERROR;
        default: return X_LINK_ERROR;
    }
}

bool getLinkByStreamId(streamId_t streamId, linkDesc_t** out_link, xLinkDeviceHandle_t* handle) {
    *out_link = getLinkAndHandleById(static_cast<linkId_t>(streamId >> 24), handle);
    if(*out_link == nullptr) {
        mvLog(MVLOG_ERROR, "Condition failed: %s", "*out_link == NULL");
        return false;
    }
    if(getXLinkState(*out_link) != XLINK_UP) {
        mvLog(MVLOG_ERROR, "Condition failed: %s", "getXLinkState(*out_link) != XLINK_UP");
        return false;
    }
    return true;
}

// The link a stream id names, when that link is up, with its transport handle; logs why not and
// gives nullptr otherwise.
static linkDesc_t* linkOfStream(streamId_t streamId, xLinkDeviceHandle_t* handle) {
    linkDesc_t* link = nullptr;
    if(!getLinkByStreamId(streamId, &link, handle)) {
        mvLog(MVLOG_ERROR, "Condition failed: %s", "(getLinkByStreamId(streamId, &link))");
        return nullptr;
    }
    return link;
}

streamId_t streamOnLink(streamId_t streamId) {
    return streamId & 0x00FFFFFFu;
}

void realtimeNow(timespec* ts) {
    clock_gettime(CLOCK_REALTIME, ts);
}

float secondsSince(const timespec& start) {
    timespec end{};
    realtimeNow(&end);
    return static_cast<float>(end.tv_sec - start.tv_sec) + static_cast<float>(end.tv_nsec - start.tv_nsec) / 1e9f;
}

timespec deadlineAfter(unsigned int timeoutMs) {
    timespec ts{};
    realtimeNow(&ts);
    ts.tv_sec += timeoutMs / 1000;
    ts.tv_nsec += static_cast<long>(timeoutMs % 1000) * 1000000L;
    if(ts.tv_nsec >= 1000000000L) {
        ts.tv_sec += 1;
        ts.tv_nsec -= 1000000000L;
    }
    return ts;
}

// Once an event is queued the scheduler may write the caller's copy until the wait ends, so what the
// caller needs meanwhile (the handle, the stream) is taken before queueing.
XLinkError_t addEvent(event_t* event) {
    xLinkDeviceHandle_t handle = event->deviceHandle;
    if(DispatcherAddEventAndServe(event, nullptr) == nullptr) {
        mvLog(MVLOG_ERROR, "Dispatcher failed on adding event. type: %s, id: %d, stream name: %s\n", TypeToStr(event->header.type),
              static_cast<int>(event->header.id), event->header.streamName);
        return X_LINK_ERROR;
    }
    if(DispatcherWaitEventComplete(&handle, XLINK_NO_RW_TIMEOUT) != 0) return X_LINK_TIMEOUT;
    if(event->header.flags.bitField.ack != 1) {
        mvLog(MVLOG_ERROR, "Condition failed: %s", "event->header.flags.bitField.ack != 1");
        return X_LINK_COMMUNICATION_FAIL;
    }
    return X_LINK_SUCCESS;
}

XLinkError_t addEventWithPerf_(event_t* event, float* opTime, unsigned int timeoutMs, XLinkTimespec* outTSend) {
    ASSERT_XLINK_R(opTime, X_LINK_ERROR);
    ASSERT_XLINK_R(event, X_LINK_ERROR);
    if(timeoutMs != XLINK_NO_RW_TIMEOUT && event->header.type != XLINK_READ_REQ) {
        mvLog(MVLOG_ERROR, "Assertion Failed: %s \n", "event->header.type == XLINK_READ_REQ");
        return X_LINK_ERROR;
    }
    timespec start{};
    realtimeNow(&start);
    XLinkError_t rc = X_LINK_SUCCESS;
    xLinkDeviceHandle_t handle = event->deviceHandle;
    if(DispatcherAddEventAndServe(event, outTSend) == nullptr) {
        mvLog(MVLOG_ERROR, "Dispatcher failed on adding event. type: %s, id: %d, stream name: %s\n", TypeToStr(event->header.type),
              static_cast<int>(event->header.id), event->header.streamName);
        rc = X_LINK_ERROR;
    } else {
        if(auto hook = beforeWaitHook.load()) {
            DispatcherDelayWait();
            hook();
        }
        // A wait that fails takes the event back: nothing of it stays queued once this returns.
        if(DispatcherWaitEventComplete(&handle, timeoutMs) != 0) {
            rc = X_LINK_TIMEOUT;
        } else if(event->header.flags.bitField.ack != 1) {
            mvLog(MVLOG_ERROR, "Condition failed: %s", "event->header.flags.bitField.ack != 1");
            rc = X_LINK_COMMUNICATION_FAIL;
        }
    }
    if(rc != X_LINK_SUCCESS) {
        mvLog(MVLOG_ERROR, " %s method call failed with an error: %d", "addEvent_(event, timeoutMs, outTime)", rc);
        return rc;
    }
    *opTime = secondsSince(start);
    return X_LINK_SUCCESS;
}

// Queues an event and waits until the absolute deadline; a late event is withdrawn.
XLinkError_t addEventTimeout(event_t* event, unsigned int timeoutMs, float* opTime) {
    timespec start{};
    realtimeNow(&start);
    const timespec deadline = deadlineAfter(timeoutMs);
    xLinkDeviceHandle_t handle = event->deviceHandle;
    if(DispatcherAddEvent(EVENT_LOCAL, event) == nullptr) {
        mvLog(MVLOG_ERROR, "Dispatcher failed on adding event. type: %s, id: %d, stream name: %s\n", TypeToStr(event->header.type),
              static_cast<int>(event->header.id), event->header.streamName);
        return X_LINK_ERROR;
    }
    if(DispatcherWaitEventCompleteTimeout(&handle, deadline) != 0) {
        if(DispatcherCancelEvent(&handle, event) == 1) return X_LINK_TIMEOUT;
        // The answer arrived while the wait ended: it is in the event.
    }
    if(event->header.flags.bitField.ack != 1) {
        logprintf(XLINK_LOG_UNIT, MVLOG_ERROR, "addEventTimeout", __LINE__, "Condition failed: %s", "event->header.flags.bitField.ack != 1");
        return X_LINK_ERROR;
    }
    if(opTime != nullptr) *opTime = secondsSince(start);
    return X_LINK_SUCCESS;
}

void addProfiling(linkDesc_t* link, bool read, float seconds, uint64_t bytes, bool perLink) {
    std::lock_guard<std::mutex> lock(profilingMutex);
    if(glHandler != nullptr && glHandler->profilingEnabled) {
        if(read) {
            glHandler->profilingData.readSeconds += seconds;
            glHandler->profilingData.readBytes += bytes;
        } else {
            glHandler->profilingData.writeSeconds += seconds;
            glHandler->profilingData.writeBytes += bytes;
        }
    }
    if(perLink && link != nullptr) {
        if(read) {
            link->profile.readSeconds += seconds;
            link->profile.readBytes += bytes;
        } else {
            link->profile.writeSeconds += seconds;
            link->profile.writeBytes += bytes;
        }
    }
}

event_t makeEvent(eventType_t type, streamId_t streamId, const xLinkDeviceHandle_t& handle) {
    event_t event{};
    event.header.type = type;
    event.header.streamId = streamOnLink(streamId);
    event.deviceHandle = handle;
    return event;
}

bool deadlinePassed(const timespec& deadline) {
    timespec now{};
    realtimeNow(&now);
    return now.tv_sec > deadline.tv_sec || (now.tv_sec == deadline.tv_sec && now.tv_nsec >= deadline.tv_nsec);
}

// Waits until the link's dispatcher has been torn down; a link already freed counts as closed. With
// a deadline (real-time clock) X_LINK_TIMEOUT once it has passed.
XLinkError_t waitDispatcherClosed(linkDesc_t* link, linkId_t id, const timespec* deadline = nullptr) {
    // A slot already freed (and maybe taken by a new link) has nothing left to wait for.
    const auto freed = [link, id] {
        std::lock_guard<std::mutex> lock(availableXLinksMutex);
        return link->id != id;
    };
    if(freed()) return X_LINK_SUCCESS;
    const int rc = deadline != nullptr ? XLink_sem_timedwait(&link->dispatcherClosedSem, deadline) : XLink_sem_wait(&link->dispatcherClosedSem);
    const int waitErrno = errno;
    if(rc == 0) {
        // The dispatcher posts before it frees the record; callers may rely on the record being gone.
        while(!freed()) {
            if(deadline != nullptr && deadlinePassed(*deadline)) return X_LINK_TIMEOUT;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return X_LINK_SUCCESS;
    }
    int refs = 0;
    XLink_sem_get_refs(&link->dispatcherClosedSem, &refs);
    if(refs < 0) return X_LINK_SUCCESS;
    if(deadline != nullptr && waitErrno == ETIMEDOUT) return X_LINK_TIMEOUT;
    mvLog(MVLOG_ERROR, "can't wait dispatcherClosedSem\n");
    return X_LINK_ERROR;
}

// A request on one stream: the stream's link and the event that asks.
struct StreamRequest {
    linkDesc_t* link;
    event_t event;
};

// How a request waits for its answer.
struct RequestWait {
    unsigned int timeoutMs = XLINK_NO_RW_TIMEOUT;
    // Past the time-out the request leaves the dispatcher's queue instead of being served later.
    bool withdrawLate = false;
    // Where the moment the request went on the wire is written, when wanted.
    XLinkTimespec* outTSend = nullptr;
    // Whether a failure names the request and its stream: a read that takes its packet over reports
    // only what its wait logged (a late one, withdrawn, nothing at all).
    bool nameFailure = true;
};

// Makes the request `type` on the stream's link; nothing (logged) when the link is not up.
static std::optional<StreamRequest> streamRequest(eventType_t type, streamId_t streamId) {
    xLinkDeviceHandle_t handle{};
    linkDesc_t* link = linkOfStream(streamId, &handle);
    if(link == nullptr) return std::nullopt;
    return StreamRequest{link, makeEvent(type, streamId, handle)};
}

// Submits the request, waits for its answer as `wait` says and logs a failure; `opTime` gets the
// seconds it took.
static XLinkError_t submitRequest(StreamRequest& request, const RequestWait& wait, float* opTime) {
    event_t& event = request.event;
    const XLinkError_t rc = wait.withdrawLate ? addEventTimeout(&event, wait.timeoutMs, opTime) : addEventWithPerf_(&event, opTime, wait.timeoutMs, wait.outTSend);
    if(rc != X_LINK_SUCCESS && wait.nameFailure) {
        mvLog(MVLOG_ERROR, "%s on stream %u failed with an error: %d", TypeToStr(event.header.type), static_cast<unsigned>(event.header.streamId), rc);
    }
    return rc;
}

// Submits a write as submitRequest does and adds its bytes and time to the profile (the link's too
// when `perLink`).
static XLinkError_t submitWrite(StreamRequest& request, const RequestWait& wait, bool perLink) {
    float opTime = 0;
    const XLinkError_t rc = submitRequest(request, wait, &opTime);
    if(rc != X_LINK_SUCCESS) return rc;
    addProfiling(request.link, false, opTime, request.event.header.size, perLink);
    return X_LINK_SUCCESS;
}

XLinkError_t writeData(streamId_t streamId, const uint8_t* buffer1, int size1, const uint8_t* buffer2, int size2, XLinkTimespec* outTSend,
                       bool perLink) {
    auto request = streamRequest(XLINK_WRITE_REQ, streamId);
    if(!request) return X_LINK_ERROR;
    if(size1 < 0 || size2 < 0 || static_cast<int64_t>(size1) + size2 > INT32_MAX) {
        mvLog(MVLOG_ERROR, "Condition failed: %s", "size < 0");
        return X_LINK_ERROR;
    }
    event_t& event = request->event;
    event.header.size = static_cast<uint32_t>(size1 + size2);
    event.payload = const_cast<uint8_t*>(buffer1);
    event.payload2 = const_cast<uint8_t*>(buffer2);
    event.payload2Size = buffer2 != nullptr ? size2 : 0;
    RequestWait wait;
    wait.outTSend = outTSend;
    return submitWrite(*request, wait, perLink) == X_LINK_SUCCESS ? X_LINK_SUCCESS : X_LINK_ERROR;
}

// Size of the file behind a descriptor, or 0 when it has none.
uint64_t fileSize(long fd) {
    struct stat st {};
    if(fd < 0 || fstat(static_cast<int>(fd), &st) != 0 || st.st_size <= 0) return 0;
    return static_cast<uint64_t>(st.st_size);
}

// A new server link is up once its client's first ping has come in. The wait ends without it when
// the client goes first (its dispatcher has then freed the record) or the process stops serving
// (the link is taken down here); either way the link is not served.
XLinkError_t waitFirstPing(linkDesc_t* link, linkId_t linkId) {
    for(;;) {
        const timespec slice = deadlineAfter(10);
        if(XLink_sem_timedwait(&pingSem, &slice) == 0) return X_LINK_SUCCESS;
        if(errno != ETIMEDOUT && errno != EINTR) return X_LINK_ERROR;
        xLinkDeviceHandle_t handle{};
        {
            std::lock_guard<std::mutex> lock(availableXLinksMutex);
            if(link->id != linkId) return X_LINK_COMMUNICATION_NOT_OPEN;
            handle = link->deviceHandle;
        }
        if(xlinkServingStopped()) {
            DispatcherDeviceFdDown(&handle);
            waitDispatcherClosed(link, linkId);
            return X_LINK_COMMUNICATION_NOT_OPEN;
        }
    }
}

// Waits up to `timeoutMs` for the answer to a new client link's first ping, looking between slices
// whether the calling thread gave its connect up; true when it was answered.
bool waitFirstAnswer(xLinkDeviceHandle_t& handle, unsigned int timeoutMs) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for(;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
        const unsigned int slice = left <= 0 ? 0u : std::min<unsigned int>(static_cast<unsigned int>(left), kConnectCancelCheckMs);
        if(DispatcherWaitEventCompleteTimeout(&handle, deadlineAfter(slice)) == 0) return true;
        if(errno != ETIMEDOUT && errno != EINTR) return false;
        if(left <= static_cast<long long>(kConnectCancelCheckMs) || XLinkConnectCancelled()) return false;
    }
}

XLinkError_t connectOrServe(XLinkHandler_t* handler, bool server) {
    XLINK_RET_IF_FAIL(handler == NULL, X_LINK_ERROR);
    if(handler->devicePath == nullptr || strnlen(handler->devicePath, 256) < 2) {
        mvLog(MVLOG_ERROR, "Device path is incorrect");
        return X_LINK_ERROR;
    }
    linkDesc_t* link = getNextAvailableLink();
    XLINK_RET_IF_FAIL(link == NULL, X_LINK_ERROR);
    // The peer may end the link before this call returns, which frees the record: keep the id.
    const linkId_t linkId = link->id;
    mvLog(MVLOG_DEBUG, "%s() device name %s glHandler %p protocol %d\n", server ? "XLinkServerOnly" : "XLinkConnect", handler->devicePath,
          static_cast<void*>(glHandler), handler->protocol);
    link->deviceHandle.protocol = handler->protocol;
    void* fd = nullptr;
    const int rc = server ? XLinkPlatformServer(handler->devicePath2, handler->devicePath, &link->deviceHandle.protocol, &fd)
                          : XLinkPlatformConnect(handler->devicePath2, handler->devicePath, &link->deviceHandle.protocol, &fd);
    if(rc < 0) {
        freeGivenLink(link);
        return parsePlatformError(rc);
    }
    {
        std::lock_guard<std::mutex> lock(availableXLinksMutex);
        link->deviceHandle.xLinkFD = fd;
    }
    if((server ? DispatcherStartServer(link) : DispatcherStart(link)) != X_LINK_SUCCESS) {
        mvLog(MVLOG_ERROR, "Condition failed: %s", server ? "DispatcherStartServer(link) != X_LINK_SUCCESS" : "DispatcherStart(link) != X_LINK_SUCCESS");
        xLinkDeviceHandle_t handle = link->deviceHandle;
        XLinkPlatformCloseRemote(&handle);
        freeGivenLink(link);
        return X_LINK_TIMEOUT;
    }
    if(server) {
        const XLinkError_t rc = waitFirstPing(link, linkId);
        if(rc != X_LINK_SUCCESS) return rc;
    } else {
        // Should the link go down meanwhile, its dispatcher frees the record under the lock: the
        // first ping works on a copy of the handle, taken under that lock.
        xLinkDeviceHandle_t handle{};
        {
            std::lock_guard<std::mutex> lock(availableXLinksMutex);
            handle = link->deviceHandle;
        }
        event_t event{};
        event.header.type = XLINK_PING_REQ;
        event.deviceHandle = handle;
        // The first answer may take no longer than a connect may: a silent peer must not hang us.
        bool answered = false;
        if(DispatcherAddEvent(EVENT_LOCAL, &event) != nullptr) {
            if(waitFirstAnswer(handle, connectTimeoutMs)) {
                answered = event.header.flags.bitField.ack == 1;
            } else if(DispatcherCancelEvent(&handle, &event) == 0) {
                answered = event.header.flags.bitField.ack == 1;
            }
        }
        if(!answered) {
            mvLog(MVLOG_ERROR, "Condition failed: %s", "addEvent(&event, connectTimeout)");
            // Ending the transport ends the reader, and the dispatcher then frees the link.
            DispatcherDeviceFdDown(&handle);
            waitDispatcherClosed(link, linkId);
            return X_LINK_TIMEOUT;
        }
    }
    {
        std::lock_guard<std::mutex> lock(availableXLinksMutex);
        if(link->id == linkId) link->peerState = XLINK_UP;
    }
    handler->linkId = linkId;
    return X_LINK_SUCCESS;
}

}  // namespace

const std::atomic<bool>* XLinkSetConnectCancelFlag(const std::atomic<bool>* flag) {
    const std::atomic<bool>* previous = connectCancelFlag;
    connectCancelFlag = flag;
    return previous;
}

bool XLinkConnectCancelled() {
    return connectCancelFlag != nullptr && connectCancelFlag->load();
}

void xlinkSetConnectTimeoutForTesting(unsigned int timeoutMs) {
    connectTimeoutMs = timeoutMs;
}

void xlinkSetBeforeWaitHookForTesting(void (*hook)()) {
    beforeWaitHook = hook;
}

extern "C" {

void xlinkSetProtocolInitialized(XLinkProtocol_t protocol, int initialized) {
    if(static_cast<unsigned>(protocol) < X_LINK_NMB_OF_PROTOCOLS) protocolInitialized[protocol] = initialized != 0;
}

bool XLinkIsProtocolInitialized(XLinkProtocol_t protocol) {
    return static_cast<unsigned>(protocol) < X_LINK_NMB_OF_PROTOCOLS && protocolInitialized[protocol];
}

XLinkError_t XLinkInitialize(XLinkGlobalHandler_t* globalHandler) {
    XLINK_RET_IF_FAIL(globalHandler == NULL, X_LINK_ERROR);
    std::lock_guard<std::mutex> lock(init_mutex);
    if(xlinkInitialized) return X_LINK_SUCCESS;
    glHandler = globalHandler;
    if(XLink_sem_init(&pingSem, 0, 0) != 0) mvLog(MVLOG_ERROR, "Can't create semaphore\n");
    const int rc = XLinkPlatformInit(globalHandler);
    if(rc != 0) return parsePlatformError(rc);
    const int preserved0 = globalHandler->preserved0;
    const int preserved1 = globalHandler->preserved1;
    {
        std::lock_guard<std::mutex> profLock(profilingMutex);
        std::memset(globalHandler, 0, sizeof(*globalHandler));
        globalHandler->preserved0 = preserved0;
        globalHandler->preserved1 = preserved1;
    }
    controlFunctionTbl.eventReceive = &dispatcherEventReceive;
    controlFunctionTbl.eventSend = &dispatcherEventSend;
    controlFunctionTbl.localGetResponse = &dispatcherLocalEventGetResponse;
    controlFunctionTbl.remoteGetResponse = &dispatcherRemoteEventGetResponse;
    controlFunctionTbl.closeLink = &dispatcherCloseLink;
    controlFunctionTbl.closeDeviceFd = &dispatcherCloseDeviceFd;
    if(DispatcherInitialize(&controlFunctionTbl) != 0) {
        mvLog(MVLOG_ERROR, "Condition failed: DispatcherInitialize(&controlFunctionTbl)");
        return X_LINK_ERROR;
    }
    xlinkInitLinkTable();
    xlinkInitialized = true;
    return X_LINK_SUCCESS;
}

bool XLinkIsDescriptionValid(const deviceDesc_t* in_deviceDesc) {
    return XLinkPlatformIsDescriptionValid(in_deviceDesc);
}

XLinkError_t XLinkFindFirstSuitableDevice(deviceDesc_t in_deviceRequirements, deviceDesc_t* out_foundDevice) {
    XLINK_RET_IF_FAIL(out_foundDevice == NULL, X_LINK_ERROR);
    unsigned int count = 0;
    XLinkPlatformFindDevices(in_deviceRequirements, out_foundDevice, 1, &count, 500);
    return count == 0 ? X_LINK_DEVICE_NOT_FOUND : X_LINK_SUCCESS;
}

XLinkError_t XLinkFindAllSuitableDevices(deviceDesc_t in_deviceRequirements, deviceDesc_t* out_foundDevicesPtr, unsigned int devicesArraySize,
                                         unsigned int* out_foundDevicesCount, int searchTimeoutMs) {
    XLINK_RET_IF_FAIL(out_foundDevicesPtr == NULL, X_LINK_ERROR);
    XLINK_RET_IF_FAIL(devicesArraySize <= 0, X_LINK_ERROR);
    XLINK_RET_IF_FAIL(out_foundDevicesCount == NULL, X_LINK_ERROR);
    return parsePlatformError(XLinkPlatformFindDevices(in_deviceRequirements, out_foundDevicesPtr, devicesArraySize, out_foundDevicesCount,
                                                       searchTimeoutMs));
}

XLinkError_t XLinkSearchForDevices(deviceDesc_t in_deviceRequirements, deviceDesc_t* out_foundDevicesPtr, unsigned int devicesArraySize,
                                   unsigned int* out_foundDevicesCount, int timeoutMs, bool (*cb)(deviceDesc_t*, unsigned int)) {
    XLINK_RET_IF_FAIL(out_foundDevicesPtr == NULL, X_LINK_ERROR);
    XLINK_RET_IF_FAIL(devicesArraySize <= 0, X_LINK_ERROR);
    XLINK_RET_IF_FAIL(out_foundDevicesCount == NULL, X_LINK_ERROR);
    return parsePlatformError(XLinkPlatformFindDevicesDynamic(in_deviceRequirements, out_foundDevicesPtr, devicesArraySize,
                                                              out_foundDevicesCount, timeoutMs, cb));
}

XLinkError_t XLinkBootBootloader(const deviceDesc_t* deviceDesc) {
    XLINK_RET_IF_FAIL(deviceDesc == NULL, X_LINK_ERROR);
    return parsePlatformError(XLinkPlatformBootBootloader(deviceDesc->name, deviceDesc->protocol));
}

XLinkError_t XLinkBootMemory(const deviceDesc_t* deviceDesc, const uint8_t* buffer, unsigned long size) {
    XLINK_RET_IF_FAIL(deviceDesc == NULL, X_LINK_ERROR);
    XLINK_RET_IF_FAIL(buffer == NULL, X_LINK_ERROR);
    return XLinkPlatformBootFirmware(deviceDesc, reinterpret_cast<const char*>(buffer), size) == 0 ? X_LINK_SUCCESS : X_LINK_COMMUNICATION_FAIL;
}

XLinkError_t XLinkBootFirmware(const deviceDesc_t* deviceDesc, const char* firmware, unsigned long length) {
    return XLinkBootMemory(deviceDesc, reinterpret_cast<const uint8_t*>(firmware), length);
}

XLinkError_t XLinkBoot(const deviceDesc_t* deviceDesc, const char* binaryPath) {
    XLINK_RET_IF_FAIL(deviceDesc == NULL, X_LINK_ERROR);
    XLINK_RET_IF_FAIL(binaryPath == NULL, X_LINK_ERROR);
    return XLinkPlatformBootRemote(deviceDesc, binaryPath) == 0 ? X_LINK_SUCCESS : X_LINK_COMMUNICATION_FAIL;
}

XLinkError_t XLinkGateWrite(const char* name, void* buffer, int size, int timeoutMs) {
    return XLinkGateWriteMoved(name, buffer, size, timeoutMs, nullptr);
}

XLinkError_t XLinkGateRead(const char* name, void* buffer, int size, int timeoutMs) {
    return XLinkGateReadMoved(name, buffer, size, timeoutMs, nullptr);
}

XLinkError_t XLinkGateWriteMoved(const char* name, void* buffer, int size, int timeoutMs, int* moved) {
    if(moved != nullptr) *moved = 0;
    return XLinkPlatformGateWrite(name, buffer, size, timeoutMs, moved) < 0 ? X_LINK_ERROR : X_LINK_SUCCESS;
}

XLinkError_t XLinkGateReadMoved(const char* name, void* buffer, int size, int timeoutMs, int* moved) {
    if(moved != nullptr) *moved = 0;
    return XLinkPlatformGateRead(name, buffer, size, timeoutMs, moved) < 0 ? X_LINK_ERROR : X_LINK_SUCCESS;
}

XLinkError_t XLinkConnect(XLinkHandler_t* handler) {
    return connectOrServe(handler, false);
}

XLinkError_t XLinkServerOnly(XLinkHandler_t* handler) {
    return connectOrServe(handler, true);
}

XLinkError_t XLinkServer(XLinkHandler_t* handler, const char* deviceId, XLinkDeviceState_t state, XLinkPlatform_t platform) {
    const XLinkError_t rc = XLinkDiscoveryServiceStart(deviceId, state, platform);
    if(rc != X_LINK_SUCCESS) return rc;
    XLinkDiscoveryServiceDetach();
    return XLinkServerOnly(handler);
}

// A link that is already down cannot carry a reset. Its dispatcher has closed the connection on its
// way down (a second close would hit a handle that may be freed or reused), so what is left is to let
// it finish freeing the record, until `deadline` when one is given. Nothing for a link that is up.
static std::optional<XLinkError_t> closeIfLinkDown(linkDesc_t* link, linkId_t id, const timespec* deadline = nullptr) {
    if(getXLinkState(link) == XLINK_UP) return std::nullopt;
    mvLog(MVLOG_WARN, "Link is down, close connection to device without reset");
    if(waitDispatcherClosed(link, id, deadline) == X_LINK_TIMEOUT) {
        mvLog(MVLOG_ERROR, "Link %d was not closed within the time-out of its reset", static_cast<int>(id));
        return X_LINK_TIMEOUT;
    }
    return X_LINK_COMMUNICATION_NOT_OPEN;
}

XLinkError_t XLinkResetRemote(linkId_t id) {
    xLinkDeviceHandle_t handle{};
    linkDesc_t* link = getLinkAndHandleById(id, &handle);
    XLINK_RET_IF_FAIL(link == NULL, X_LINK_ERROR);
    if(const auto down = closeIfLinkDown(link, id)) return *down;
    mvLog(MVLOG_DEBUG, "sending reset remote event\n");
    event_t event{};
    event.header.type = XLINK_RESET_REQ;
    event.deviceHandle = handle;
    if(DispatcherAddEvent(EVENT_LOCAL, &event) == nullptr) {
        mvLog(MVLOG_ERROR, "Condition failed: %s", "DispatcherWaitEventComplete(&link->deviceHandle, XLINK_NO_RW_TIMEOUT)");
        return X_LINK_TIMEOUT;
    }
    // The dispatcher may be gone already (the peer closed at once); the link is then closed anyway.
    DispatcherWaitEventComplete(&handle, XLINK_NO_RW_TIMEOUT);
    return waitDispatcherClosed(link, id);
}

XLinkError_t XLinkResetRemoteTimeout(linkId_t id, int timeoutMs) {
    xLinkDeviceHandle_t handle{};
    linkDesc_t* link = getLinkAndHandleById(id, &handle);
    XLINK_RET_IF_FAIL(link == NULL, X_LINK_ERROR);
    const unsigned int boundMs = timeoutMs < 0 ? 0u : static_cast<unsigned>(timeoutMs);
    const timespec deadline = deadlineAfter(boundMs);
    if(const auto down = closeIfLinkDown(link, id, &deadline)) return *down;
    mvLog(MVLOG_DEBUG, "sending reset remote event\n");
    event_t event{};
    event.header.type = XLINK_RESET_REQ;
    event.deviceHandle = handle;
    if(DispatcherAddEvent(EVENT_LOCAL, &event) == nullptr) {
        mvLog(MVLOG_ERROR, "Dispatcher failed on adding event. type: %s, id: %d, stream name: %s\n", TypeToStr(event.header.type),
              static_cast<int>(event.header.id), event.header.streamName);
        return X_LINK_ERROR;
    }
    const int rc = DispatcherWaitEventCompleteTimeout(&handle, deadline);
    bool shutDown = false;
    if(rc != 0) {
        DispatcherDeviceFdDown(&handle);
        shutDown = true;
        // The event must not outlive this call: take it back, or collect the answer that raced in.
        DispatcherCancelEvent(&handle, &event);
    }
    // The peer ends its side after the reset, and a transport shut down ends ours: each gets the
    // call's time-out. A peer that keeps its end open past the deadline has its transport shut down.
    const timespec closeDeadline = shutDown ? deadlineAfter(boundMs) : deadline;
    XLinkError_t closed = waitDispatcherClosed(link, id, &closeDeadline);
    if(closed == X_LINK_TIMEOUT && !shutDown) {
        DispatcherDeviceFdDown(&handle);
        const timespec more = deadlineAfter(boundMs);
        closed = waitDispatcherClosed(link, id, &more);
    }
    if(closed == X_LINK_TIMEOUT) {
        mvLog(MVLOG_ERROR, "Link %d was not closed within %d ms of its reset", static_cast<int>(id), timeoutMs);
        return X_LINK_TIMEOUT;
    }
    if(closed != X_LINK_SUCCESS) return X_LINK_ERROR;
    // An unanswered reset is a time-out; the wait's raw -1 is no value of the enumeration.
    return rc == 0 ? X_LINK_SUCCESS : X_LINK_TIMEOUT;
}

XLinkError_t XLinkResetAll(void) {
    for(int i = 0; i < MAX_LINKS; ++i) {
        linkId_t id;
        {
            std::lock_guard<std::mutex> lock(availableXLinksMutex);
            id = availableXLinks[i].id;
        }
        if(id == INVALID_LINK_ID) continue;
        linkDesc_t* link = &availableXLinks[i];
        for(int s = 0; s < MAX_STREAMS_PER_LINK; ++s) {
            streamId_t streamId;
            {
                std::lock_guard<std::mutex> lock(link->streamTableMutex);
                streamId = link->streams[s].id;
            }
            if(streamId == INVALID_STREAM_ID) continue;
            mvLog(MVLOG_DEBUG, "%s() Closing stream (stream = %d) %d on link %d\n", __func__, s, static_cast<int>(streamId), id);
            if(XLinkCloseStream((static_cast<streamId_t>(id) << 24) | streamId) != X_LINK_SUCCESS) mvLog(MVLOG_WARN, "Failed to close stream");
        }
        if(XLinkResetRemote(id) != X_LINK_SUCCESS) mvLog(MVLOG_WARN, "Failed to reset");
    }
    return X_LINK_SUCCESS;
}

int XLinkGetUSBSpeed(linkId_t id) {
    linkDesc_t* link = getLinkById(id);
    return link != nullptr ? link->usbSpeed : 0;
}

const char* XLinkGetMxSerial(linkId_t id) {
    linkDesc_t* link = getLinkById(id);
    return link != nullptr ? link->mxSerial : "";
}

streamId_t XLinkOpenStream(linkId_t id, const char* name, int stream_write_size) {
    XLINK_RET_IF_FAIL(name == NULL, INVALID_STREAM_ID);
    XLINK_RET_IF_FAIL(stream_write_size < 0, INVALID_STREAM_ID);
    xLinkDeviceHandle_t handle{};
    linkDesc_t* link = getLinkAndHandleById(id, &handle);
    mvLog(MVLOG_DEBUG, "%s() id %d link %p\n", __func__, id, static_cast<void*>(link));
    XLINK_RET_IF_FAIL(link == NULL, INVALID_STREAM_ID);
    XLINK_RET_IF_FAIL(getXLinkState(link) != XLINK_UP, INVALID_STREAM_ID);
    XLINK_RET_IF_FAIL(strlen(name) >= MAX_STREAM_NAME_LENGTH, INVALID_STREAM_ID);
    if(stream_write_size > 0) {
        event_t event{};
        event.header.type = XLINK_CREATE_STREAM_REQ;
        mv_strncpy(event.header.streamName, MAX_STREAM_NAME_LENGTH, name, MAX_STREAM_NAME_LENGTH - 1);
        event.header.size = static_cast<uint32_t>(alignTo64(static_cast<uint32_t>(stream_write_size)));
        event.header.streamId = INVALID_STREAM_ID;
        event.deviceHandle = handle;
        if(DispatcherAddEvent(EVENT_LOCAL, &event) == nullptr) {
            mvLog(MVLOG_ERROR, "Dispatcher failed on adding event. type: %s, id: %d, stream name: %s\n", TypeToStr(event.header.type),
                  static_cast<int>(event.header.id), event.header.streamName);
            return INVALID_STREAM_ID;
        }
        if(DispatcherWaitEventComplete(&handle, XLINK_NO_RW_TIMEOUT) != 0) {
            mvLog(MVLOG_ERROR, "Condition failed: %s", "DispatcherWaitEventComplete(&link->deviceHandle, XLINK_NO_RW_TIMEOUT)");
            return INVALID_STREAM_ID;
        }
        const auto& f = event.header.flags.bitField;
        mvLog(MVLOG_DEBUG, "header.flags.bitField: ack:%u, nack:%u, sizeTooBig:%u, block:%u, bufferFull:%u, localServe:%u, noSuchStream:%u, terminate:%u",
              f.ack, f.nack, f.sizeTooBig, f.block, f.bufferFull, f.localServe, f.noSuchStream, f.terminate);
        if(!f.ack) {
            if(f.nack) {
                mvLog(MVLOG_ERROR, "Got wrong package from device, error code = %s", "X_LINK_COMMUNICATION_FAIL");
                return INVALID_STREAM_ID;
            }
            if(f.sizeTooBig) {
                mvLog(MVLOG_ERROR, "Got wrong package from device, error code = %s", "X_LINK_OUT_OF_MEMORY");
                return INVALID_STREAM_ID_OUT_OF_MEMORY;
            }
            mvLog(MVLOG_ERROR, "Got wrong package from device, error code = %s", "X_LINK_ERROR");
            return INVALID_STREAM_ID;
        }
    }
    const streamId_t streamId = getStreamIdByName(link, name);
    if(streamId > 0x0FFFFFFF) {
        mvLog(MVLOG_ERROR, "Cannot find stream id by the \"%s\" name", name);
        mvLog(MVLOG_ERROR, "Max streamId reached!");
        return INVALID_STREAM_ID;
    }
    return (static_cast<streamId_t>(id) << 24) | streamId;
}

// Queues a request that carries nothing but its stream (and a payload pointer, when given) and waits for the answer.
static XLinkError_t postStreamRequest(eventType_t type, streamId_t streamId, void* payload = nullptr) {
    auto request = streamRequest(type, streamId);
    if(!request) return X_LINK_ERROR;
    request->event.payload = payload;
    if(addEvent(&request->event) != X_LINK_SUCCESS) {
        mvLog(MVLOG_ERROR, "Condition failed: %s", "(addEvent(&event, 0xFFFFFFFF))");
        return X_LINK_ERROR;
    }
    return X_LINK_SUCCESS;
}

XLinkError_t XLinkCloseStream(streamId_t streamId) {
    return postStreamRequest(XLINK_CLOSE_STREAM_REQ, streamId);
}

XLinkError_t XLinkWriteData(streamId_t streamId, const uint8_t* buffer, int size) {
    return XLinkWriteData_(streamId, buffer, size, nullptr);
}

XLinkError_t XLinkWriteData_(streamId_t streamId, const uint8_t* buffer, int size, XLinkTimespec* outTSend) {
    XLINK_RET_IF_FAIL(buffer == NULL, X_LINK_ERROR);
    return writeData(streamId, buffer, size, nullptr, 0, outTSend, true);
}

XLinkError_t XLinkWriteData2(streamId_t streamId, const uint8_t* buffer1, int buffer1Size, const uint8_t* buffer2, int buffer2Size) {
    ASSERT_XLINK_R(buffer1, X_LINK_ERROR);
    ASSERT_XLINK_R(buffer2, X_LINK_ERROR);
    return writeData(streamId, buffer1, buffer1Size, buffer2, buffer2Size, nullptr, false);
}

XLinkError_t XLinkWriteDataWithTimeout(streamId_t streamId, const uint8_t* buffer, int size, unsigned int timeoutMs) {
    XLINK_RET_IF_FAIL(buffer == NULL, X_LINK_ERROR);
    if(timeoutMs == XLINK_NO_RW_TIMEOUT) return writeData(streamId, buffer, size, nullptr, 0, nullptr, true);
    auto request = streamRequest(XLINK_WRITE_REQ, streamId);
    if(!request) return X_LINK_ERROR;
    XLINK_RET_IF_FAIL(size < 0, X_LINK_ERROR);
    request->event.header.size = static_cast<uint32_t>(size);
    request->event.payload = const_cast<uint8_t*>(buffer);
    // A write that waits for credit past its deadline is withdrawn; one already on the wire completes.
    RequestWait wait;
    wait.timeoutMs = timeoutMs;
    wait.withdrawLate = true;
    return submitWrite(*request, wait, true);
}

XLinkError_t XLinkWriteFd(streamId_t streamId, long fd) {
    return XLinkWriteFd_(streamId, fd, nullptr);
}

XLinkError_t XLinkWriteFd_(streamId_t streamId, long fd, XLinkTimespec* outTSend) {
    auto request = streamRequest(XLINK_WRITE_FD_REQ, streamId);
    if(!request) return X_LINK_ERROR;
    // Without a descriptor nothing would follow the header that announces one.
    XLINK_RET_IF_FAIL(fd < 0, X_LINK_ERROR);
    event_t& event = request->event;
    event.payload = reinterpret_cast<void*>(fd);
    event.payload2 = nullptr;
    event.payload2Size = -1;
    event.header.size = 8;
    if(event.deviceHandle.protocol != X_LINK_LOCAL_SHDMEM) {
        // Elsewhere the file's bytes travel; an empty or unmappable file has none to send.
        const uint64_t size = fileSize(fd);
        if(size == 0 || size > INT32_MAX) {
            mvLog(MVLOG_ERROR, "Condition failed: %s", "fileSize(fd) == 0");
            return X_LINK_ERROR;
        }
        event.header.size = static_cast<uint32_t>(size);
    }
    RequestWait wait;
    wait.outTSend = outTSend;
    return submitWrite(*request, wait, true) == X_LINK_SUCCESS ? X_LINK_SUCCESS : X_LINK_ERROR;
}

XLinkError_t XLinkWriteFdData(streamId_t streamId, long fd, const uint8_t* dataBuffer, int dataSize) {
    ASSERT_XLINK_R(dataBuffer, X_LINK_ERROR);
    XLINK_RET_IF_FAIL(dataSize < 0, X_LINK_ERROR);
    auto request = streamRequest(XLINK_WRITE_FD_REQ, streamId);
    if(!request) return X_LINK_ERROR;
    event_t& event = request->event;
    event.payload = reinterpret_cast<void*>(fd);
    event.payload2 = const_cast<uint8_t*>(dataBuffer);
    event.payload2Size = dataSize;
    uint64_t size = static_cast<uint64_t>(dataSize);
    if(event.deviceHandle.protocol != X_LINK_LOCAL_SHDMEM) {
        size += fileSize(fd);
    } else if(dataSize == 0 && fd >= 0) {
        // A descriptor cannot cross the socket without a byte to carry it: it travels with the
        // 8 zero bytes of a descriptor-only write, and the header has to announce them, or the peer
        // would take them for the start of the next header.
        size = 8;
    }
    XLINK_RET_IF_FAIL(size > INT32_MAX, X_LINK_ERROR);
    event.header.size = static_cast<uint32_t>(size);
    return submitWrite(*request, RequestWait{}, false) == X_LINK_SUCCESS ? X_LINK_SUCCESS : X_LINK_ERROR;
}

static XLinkError_t takeReadPacket(linkDesc_t* link, const event_t& event, streamPacketDesc_t** packet, float opTime) {
    *packet = static_cast<streamPacketDesc_t*>(event.payload);
    if(*packet == nullptr) return X_LINK_ERROR;
    addProfiling(link, true, opTime, (*packet)->length, true);
    return X_LINK_SUCCESS;
}

// A read that waits `timeoutMs` at most (a late one leaves the queue); failures other than the
// time-out are reported as `failure` when that is set.
static XLinkError_t readData(streamId_t streamId, streamPacketDesc_t** packet, unsigned int timeoutMs, std::optional<XLinkError_t> failure) {
    XLINK_RET_IF_FAIL(packet == NULL, X_LINK_ERROR);
    auto request = streamRequest(XLINK_READ_REQ, streamId);
    if(!request) return X_LINK_ERROR;
    RequestWait wait;
    wait.timeoutMs = timeoutMs;
    float opTime = 0;
    const XLinkError_t rc = submitRequest(*request, wait, &opTime);
    if(rc != X_LINK_SUCCESS) return failure.value_or(rc);
    return takeReadPacket(request->link, request->event, packet, opTime);
}

XLinkError_t XLinkReadData(streamId_t streamId, streamPacketDesc_t** packet) {
    return readData(streamId, packet, XLINK_NO_RW_TIMEOUT, X_LINK_ERROR);
}

XLinkError_t XLinkReadDataWithTimeout(streamId_t streamId, streamPacketDesc_t** packet, unsigned int timeoutMs) {
    return readData(streamId, packet, timeoutMs, std::nullopt);
}

// The record of a moved packet the dispatcher put in a read's event; the caller owns it from here.
static std::unique_ptr<streamPacketDesc_t> takeMovedRecord(event_t& event) {
    std::unique_ptr<streamPacketDesc_t> moved(static_cast<streamPacketDesc_t*>(event.payload));
    event.payload = nullptr;
    return moved;
}

// A read can be answered just before its link closes: the moved packet is then in the event while
// the wait already fails because the dispatcher is gone. Nobody else holds that packet any more.
static void discardMovedPacket(event_t& event) {
    const auto moved = takeMovedRecord(event);
    if(!moved) return;
    if(moved->data != nullptr) XLinkDeallocateMoveData(moved->data, moved->length);
    if(moved->fd >= 0) close(moved->fd);
}

static XLinkError_t takeMovedPacket(linkDesc_t* link, streamId_t streamId, event_t& event, streamPacketDesc_t* packet, float opTime, bool releaseSlot) {
    const auto moved = takeMovedRecord(event);
    if(!moved) return X_LINK_ERROR;
    *packet = *moved;
    addProfiling(link, true, opTime, packet->length, true);
    if(!releaseSlot) return X_LINK_SUCCESS;
    const XLinkError_t rc = XLinkReleaseData(streamId);
    if(rc != X_LINK_SUCCESS) {
        // The caller gets an error and no packet: nothing it holds may stay behind, the descriptor
        // of a shared-memory payload included.
        XLinkDeallocateMoveData(packet->data, packet->length);
        packet->data = nullptr;
        packet->length = 0;
        if(packet->fd >= 0) close(packet->fd);
        packet->fd = -1;
    }
    return rc;
}

// A read that takes the packet over; with a time-out a late read is withdrawn. A failure other
// than that time-out is reported as X_LINK_ERROR. Without `releaseSlot` the emptied slot stays held
// (and its room on the stream taken) until the reader releases it.
static XLinkError_t readMoveData(streamId_t streamId, streamPacketDesc_t* packet, std::optional<unsigned int> timeoutMs, bool releaseSlot) {
    XLINK_RET_IF_FAIL(packet == NULL, X_LINK_ERROR);
    auto request = streamRequest(XLINK_READ_REQ, streamId);
    if(!request) return X_LINK_ERROR;
    request->event.header.flags.bitField.moveData = 1;
    RequestWait wait;
    wait.timeoutMs = timeoutMs.value_or(XLINK_NO_RW_TIMEOUT);
    wait.withdrawLate = timeoutMs.has_value();
    wait.nameFailure = false;
    // The release of the slot goes out right after the read's answer, from this thread.
    struct FollowUp {
        explicit FollowUp(bool on) : on(on) {
            DispatcherFollowUpComes(on);
        }
        ~FollowUp() {
            if(on) DispatcherEndFollowUp();
        }
        bool on;
    } followUp(releaseSlot);
    float opTime = 0;
    const XLinkError_t rc = submitRequest(*request, wait, &opTime);
    DispatcherFollowUpComes(false);
    if(rc != X_LINK_SUCCESS) {
        discardMovedPacket(request->event);
        return rc == X_LINK_TIMEOUT && timeoutMs ? rc : X_LINK_ERROR;
    }
    return takeMovedPacket(request->link, streamId, request->event, packet, opTime, releaseSlot);
}

XLinkError_t XLinkReadMoveData(streamId_t streamId, streamPacketDesc_t* packet) {
    return readMoveData(streamId, packet, std::nullopt, true);
}

XLinkError_t XLinkReadMoveDataWithTimeout(streamId_t streamId, streamPacketDesc_t* packet, unsigned int timeoutMs) {
    return readMoveData(streamId, packet, timeoutMs, true);
}

XLinkError_t XLinkReleaseData(streamId_t streamId) {
    return postStreamRequest(XLINK_READ_REL_REQ, streamId);
}

XLinkError_t XLinkReleaseSpecificData(streamId_t streamId, streamPacketDesc_t* packetDesc) {
    XLINK_RET_IF_FAIL(packetDesc == NULL, X_LINK_ERROR);
    // The packet is named by its data.
    return postStreamRequest(XLINK_READ_REL_SPEC_REQ, streamId, packetDesc->data);
}

void XLinkDeallocateMoveData(void* data, uint32_t length) {
    XLinkPlatformDeallocateData(data, static_cast<uint32_t>(alignTo64(length)), 64);
}

XLinkError_t XLinkGetFillLevel(streamId_t streamId, int isRemote, int* fillLevel) {
    XLINK_RET_IF_FAIL(fillLevel == NULL, X_LINK_ERROR);
    xLinkDeviceHandle_t handle{};
    linkDesc_t* link = linkOfStream(streamId, &handle);
    if(link == nullptr) return X_LINK_ERROR;
    streamDesc_t* stream = getStreamById(handle.xLinkFD, streamOnLink(streamId));
    ASSERT_XLINK_R(stream, X_LINK_ERROR);
    *fillLevel = static_cast<int>(isRemote ? stream->remoteFillLevel : stream->localFillLevel);
    releaseStream(stream);
    return X_LINK_SUCCESS;
}

XLinkError_t XLinkProfStart(void) {
    XLINK_RET_IF_FAIL(glHandler == NULL, X_LINK_ERROR);
    std::lock_guard<std::mutex> lock(profilingMutex);
    glHandler->profilingEnabled = 1;
    glHandler->profilingData = XLinkProfile_t{};
    return X_LINK_SUCCESS;
}

XLinkError_t XLinkProfStop(void) {
    XLINK_RET_IF_FAIL(glHandler == NULL, X_LINK_ERROR);
    std::lock_guard<std::mutex> lock(profilingMutex);
    glHandler->profilingEnabled = 0;
    return X_LINK_SUCCESS;
}

XLinkError_t XLinkProfPrint(void) {
    XLINK_RET_IF_FAIL(glHandler == NULL, X_LINK_ERROR);
    XLinkProfile_t data;
    {
        std::lock_guard<std::mutex> lock(profilingMutex);
        data = glHandler->profilingData;
    }
    printf("XLink profiling results:\n");
    if(data.writeSeconds != 0) printf("Average write speed: %f MB/Sec\n", data.writeBytes / data.writeSeconds / 1024. / 1024.);
    if(data.readSeconds != 0) printf("Average read speed: %f MB/Sec\n", data.readBytes / data.readSeconds / 1024. / 1024.);
    if(data.bootCount != 0) printf("Average boot speed: %f sec\n", data.bootSeconds / data.bootCount);
    fflush(stdout);
    return X_LINK_SUCCESS;
}

XLinkError_t XLinkGetGlobalProfilingData(XLinkProfile_t* prof) {
    XLINK_RET_IF_FAIL(prof == NULL, X_LINK_ERROR);
    XLINK_RET_IF_FAIL(glHandler == NULL, X_LINK_ERROR);
    std::lock_guard<std::mutex> lock(profilingMutex);
    *prof = glHandler->profilingData;
    return X_LINK_SUCCESS;
}

XLinkError_t XLinkGetProfilingData(linkId_t id, XLinkProfile_t* prof) {
    XLINK_RET_IF_FAIL(prof == NULL, X_LINK_ERROR);
    linkDesc_t* link = getLinkById(id);
    XLINK_RET_IF_FAIL(link == NULL, X_LINK_ERROR);
    std::lock_guard<std::mutex> lock(profilingMutex);
    *prof = link->profile;
    return X_LINK_SUCCESS;
}

XLinkError_t XLinkDiscoveryServiceStart(const char* deviceId, XLinkDeviceState_t state, XLinkPlatform_t platform) {
    const int rc = tcpip_start_discovery_service(deviceId, state, platform);
    return rc == 0 ? X_LINK_SUCCESS : parsePlatformError(rc);
}

void XLinkDiscoveryServiceSetCallbackReset(void (*cb)(void)) {
    tcpip_set_discovery_service_reset_callback(cb);
}

bool XLinkDiscoveryServiceIsRunning(void) {
    return tcpip_is_running_discovery_service();
}

void XLinkDiscoveryServiceStop(void) {
    tcpip_stop_discovery_service();
}

void XLinkDiscoveryServiceDetach(void) {
    tcpip_detach_discovery_service();
}

}  // extern "C"

XLinkError_t xlinkReadMoveDataHoldingSlot(streamId_t streamId, streamPacketDesc_t* packet) {
    return readMoveData(streamId, packet, std::nullopt, false);
}

XLinkError_t xlinkLimitWritePackets(streamId_t streamId, unsigned int packets) {
    XLINK_RET_IF_FAIL(packets == 0 || packets > MAX_PACKETS_PER_STREAM, X_LINK_ERROR);
    xLinkDeviceHandle_t handle{};
    linkDesc_t* link = linkOfStream(streamId, &handle);
    if(link == nullptr) return X_LINK_ERROR;
    streamDesc_t* stream = getStreamById(handle.xLinkFD, streamOnLink(streamId));
    ASSERT_XLINK_R(stream, X_LINK_ERROR);
    stream->writePacketLimit = packets;
    releaseStream(stream);
    return X_LINK_SUCCESS;
}
