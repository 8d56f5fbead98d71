// Records behind the public interface: links, streams, event header, events and dispatcher state.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "xlink/XLinkSemaphore.h"
#include "zelvio/xlink/XLinkPublicDefines.h"

#define MAX_EVENTS 64
#define MAX_SCHEDULERS MAX_LINKS
#define MAXIMUM_SEMAPHORES 32
#define MAX_STREAM_ID 0x00FFFFFFu  // ids must fit the 24 bits a caller's stream id has for them

typedef enum { XLINK_NOT_INIT = 0, XLINK_UP, XLINK_DOWN } xLinkState_t;

typedef struct {
    XLinkProtocol_t protocol;
    void* xLinkFD;
} xLinkDeviceHandle_t;

typedef struct {
    char name[MAX_STREAM_NAME_LENGTH];
    streamId_t id;
    uint32_t writeSize;
    uint32_t readSize;
    streamPacketDesc_t packets[MAX_PACKETS_PER_STREAM];
    uint32_t availableCount;
    uint32_t heldCount;
    int32_t heldFirst;
    int32_t availableFirst;
    int32_t freeFirst;
    uint32_t remoteFillLevel;
    uint32_t localFillLevel;
    uint32_t remoteFillPackets;
    // Packets the writer may have unreleased at the peer: MAX_PACKETS_PER_STREAM unless the
    // writing side asked for fewer.
    uint32_t writePacketLimit;
    int32_t closeInitiated;
    XLink_sem_t streamLock;  // binary: held by whoever works on the record
} streamDesc_t;

typedef struct linkDesc_t {
    uint32_t nextStreamId;
    streamDesc_t streams[MAX_STREAMS_PER_LINK];
    std::atomic<int> peerState;
    xLinkDeviceHandle_t deviceHandle;
    linkId_t id;
    XLink_sem_t dispatcherClosedSem;
    int usbSpeed;
    char mxSerial[XLINK_MAX_MX_ID_SIZE];
    XLinkProfile_t profile;
    // Guards the ids and names of the stream slots, so lookups may scan them while the dispatcher
    // creates and frees streams.
    std::mutex streamTableMutex;
} linkDesc_t;

typedef enum {
    XLINK_WRITE_REQ = 0,
    XLINK_READ_REQ,
    XLINK_READ_REL_REQ,
    XLINK_CREATE_STREAM_REQ,
    XLINK_CLOSE_STREAM_REQ,
    XLINK_PING_REQ,
    XLINK_RESET_REQ,
    XLINK_STATIC_REQUEST_LAST,
    XLINK_WRITE_RESP,
    XLINK_READ_RESP,
    XLINK_READ_REL_RESP,
    XLINK_CREATE_STREAM_RESP,
    XLINK_CLOSE_STREAM_RESP,
    XLINK_PING_RESP,
    XLINK_RESET_RESP,
    XLINK_STATIC_RESP_LAST,
    XLINK_READ_REL_SPEC_REQ = 24,
    XLINK_WRITE_FD_REQ,
    XLINK_REQUEST_LAST,
    XLINK_READ_REL_SPEC_RESP,
    XLINK_WRITE_FD_RESP,
    XLINK_RESP_LAST,
} eventType_t;

typedef enum { EVENT_LOCAL = 0, EVENT_REMOTE } eventOrigin_t;

typedef struct {
    uint32_t ack : 1;
    uint32_t nack : 1;
    uint32_t block : 1;
    uint32_t localServe : 1;
    uint32_t terminate : 1;
    uint32_t bufferFull : 1;
    uint32_t sizeTooBig : 1;
    uint32_t noSuchStream : 1;
    uint32_t moveData : 1;
    uint32_t reserved : 23;
} eventFlagBits_t;

typedef union {
    uint32_t raw;
    eventFlagBits_t bitField;
} eventFlags_t;

// The wire form of every event: 84 bytes, little-endian, no padding.
typedef struct __attribute__((packed)) {
    uint32_t id;
    uint32_t type;
    char streamName[MAX_STREAM_NAME_LENGTH];
    uint32_t timeNsec;
    uint64_t timeSec;
    uint32_t streamId;
    uint32_t size;
    eventFlags_t flags;
} eventHeader_t;

static_assert(sizeof(eventHeader_t) == 84, "the event header is 84 bytes on the wire");
static_assert(offsetof(eventHeader_t, timeNsec) == 60 && offsetof(eventHeader_t, timeSec) == 64 &&
                  offsetof(eventHeader_t, streamId) == 72 && offsetof(eventHeader_t, flags) == 80,
              "event header field offsets are fixed by the wire format");

typedef struct {
    eventHeader_t header;
    xLinkDeviceHandle_t deviceHandle;
    void* payload;  // first payload buffer; the descriptor of fd writes; the packet of answered reads
    void* payload2;
    int32_t payload2Size;
} event_t;

typedef enum {
    EVENT_ALLOCATED = 0,
    EVENT_PENDING,
    EVENT_BLOCKED,
    EVENT_READY,
    EVENT_SERVED,
} eventState_t;

typedef struct queuedEvent_t {
    event_t packet;
    event_t* callerEvent;  // the caller's event, which receives the answer
    eventState_t isServed;
    eventOrigin_t origin;
    XLinkTimespec* outTSend;
    XLink_sem_t* sem;
    int inFlight;  // being sent by the scheduler right now: its payload is still in use
    int callerServes;  // while allocated: its caller is about to serve it on its own thread
} queuedEvent_t;

static inline bool isEventTypeRequest(uint32_t type) {
    return type < XLINK_STATIC_REQUEST_LAST || type == XLINK_READ_REL_SPEC_REQ || type == XLINK_WRITE_FD_REQ;
}

// Computed in 64 bits so that a size near 4 GiB cannot wrap to a small allocation.
static inline uint64_t alignTo64(uint64_t size) {
    return (size + 63u) & ~static_cast<uint64_t>(63u);
}
