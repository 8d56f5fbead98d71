// What events mean: sending and receiving them, the local and remote answers, and flow control.
#include <sys/mman.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <memory>
#include <new>

#include "xlink/XLinkDispatcher.h"
#include "xlink/XLinkPlatform.h"
#include "xlink/XLinkPrivateFields.h"
#include "zelvio/xlink/XLink.h"

// Answers link events in two handlers: dispatcherLocalEventGetResponse serves this side's requests
// through the localRequests table, and dispatcherRemoteEventGetResponse acts on what the peer
// sent. dispatcherEventSend puts a header and its payload on the link; dispatcherEventReceive
// reads them back and files write payloads in the stream's packet ring. Flow control ties these
// together: localWrite charges remoteFillLevel before a write leaves, the peer's release gives the
// bytes back, and that release wakes blocked writes and closes. Ring indexes, fill levels and
// sizes are shared by all these paths, so they are touched under the stream's lock taken by
// getStreamById.
#define XLINK_LOG_UNIT mvLogLevel_global
#include "xlink/XLinkLog.h"

namespace {

// Values between XLINK_RESET_REQ and XLINK_WRITE_RESP, and later ones not named here, are
// rejected. A new event type therefore has to be added here as well as in localRequests and in the
// switch of dispatcherRemoteEventGetResponse.
bool isValidWireType(uint32_t type) {
    return (type <= XLINK_RESET_REQ) || (type >= XLINK_WRITE_RESP && type <= XLINK_RESET_RESP) || type == XLINK_READ_REL_SPEC_REQ ||
           type == XLINK_WRITE_FD_REQ || type == XLINK_READ_REL_SPEC_RESP || type == XLINK_WRITE_FD_RESP;
}

// Clearing data makes a second call on the same slot free nothing. A slot whose packet was moved
// to its reader already has null data, so releasing it leaves the reader's buffer alone.
void freePacket(streamPacketDesc_t* packet) {
    if(packet->data != nullptr) XLinkPlatformDeallocateData(packet->data, static_cast<uint32_t>(alignTo64(packet->length)), 64);
    packet->data = nullptr;
    // A descriptor that came with the packet belongs to whoever read it; it is not closed here.
    packet->fd = -1;
}

// Frees a stream record whose both directions are gone. The caller holds the stream's lock.
void freeStreamRecord(void* xLinkFD, streamDesc_t* stream) {
    linkDesc_t* link = getLink(xLinkFD);
    if(link == nullptr) {
        XLinkStreamReset(stream);
        return;
    }
    // Taken while the stream's lock is already held, so the order is stream first, then table.
    // Waiting for a stream's lock while holding streamTableMutex could deadlock against this.
    std::lock_guard<std::mutex> tableLock(link->streamTableMutex);
    // Both callers still pass the record to releaseStream afterwards, so the reset has to leave
    // its lock in place.
    XLinkStreamReset(stream);
}


// Holds a stream taken with getStreamById (which locks it) and releases it when the scope ends.
class StreamLock {
   public:
    StreamLock(void* xLinkFD, streamId_t id) : stream_(getStreamById(xLinkFD, id)) {}
    ~StreamLock() {
        if(stream_ != nullptr) releaseStream(stream_);
    }
    // A copy would release the same stream lock a second time.
    StreamLock(const StreamLock&) = delete;
    StreamLock& operator=(const StreamLock&) = delete;

    // False when the lookup found no stream. The two access operators do not check for null, so
    // they may be used only after this gave true.
    explicit operator bool() const {
        return stream_ != nullptr;
    }
    streamDesc_t* operator->() const {
        return stream_;
    }
    streamDesc_t& operator*() const {
        return *stream_;
    }

   private:
    streamDesc_t* stream_;
};

// The local answer to one kind of request: sets the event's flags (a copy the caller writes back)
// and gives 0, or a negative value when the event cannot be served.
using LocalRequest = int (*)(event_t* event, eventFlagBits_t& flags, bool server);

// A transfer on a stream that is gone is refused here, without a word to the peer.
int refuseClosedStream(const event_t& event, eventFlagBits_t& flags) {
    mvLog(MVLOG_DEBUG, "stream %d has been closed!\n", static_cast<int>(event.header.streamId));
    flags.nack = 1;
    flags.localServe = 1;
    // The refusal counts as a served event, hence 0 and not a negative value. The block flag is
    // left as it was, which is why localRead clears it before coming here.
    return 0;
}

int localWrite(event_t* event, eventFlagBits_t& flags, bool) {
    StreamLock stream(event->deviceHandle.xLinkFD, event->header.streamId);
    if(!stream) return refuseClosedStream(*event, flags);
    // A zero write size means this side cannot write on the stream: the peer's create request
    // passes 0 for it, and the answer to our own close sets it back to 0. Unlike a missing stream,
    // this gives a negative result.
    if(stream->writeSize == 0) {
        flags.nack = 1;
        return -1;
    }
    // Set again on every run, so that flags left by an earlier run that blocked do not carry over
    // into this one.
    flags.ack = 1;
    flags.nack = 0;
    flags.localServe = 0;
    // Both limits must hold: packets below writePacketLimit and bytes within writeSize. With a
    // write size of 1000 and a fill level of 600, a write of 400 passes and one of 401 does not.
    // The sum is made in 64 bits so that a large size cannot wrap round and seem to fit.
    if(stream->remoteFillPackets < stream->writePacketLimit && static_cast<uint64_t>(stream->remoteFillLevel) + event->header.size <= stream->writeSize) {
        flags.block = 0;
        // The peer's space is charged before the data leaves, so the next write already sees it as
        // used. The charge is taken back when a release from the peer reaches
        // dispatcherRemoteEventGetResponse.
        stream->remoteFillLevel += event->header.size;
        stream->remoteFillPackets++;
        mvLog(MVLOG_DEBUG, "S%d: Got local write of %ld , remote fill level %ld out of %ld %ld\n", static_cast<int>(event->header.streamId),
              static_cast<long>(event->header.size), static_cast<long>(stream->remoteFillLevel), static_cast<long>(stream->writeSize),
              static_cast<long>(stream->readSize));
    } else if(event->header.size > stream->writeSize) {
        // It could never fit, whatever the peer releases: refuse it now instead of blocking forever.
        mvLog(MVLOG_ERROR, "S%d: write of %ld bytes is larger than the stream's write size %ld\n", static_cast<int>(event->header.streamId),
              static_cast<long>(event->header.size), static_cast<long>(stream->writeSize));
        flags.ack = 0;
        flags.nack = 1;
        flags.block = 0;
        flags.localServe = 1;
        flags.sizeTooBig = 1;
    } else {
        mvLog(MVLOG_DEBUG, "S%d: Not enough space in stream '%s' for %ld: PKT %ld, FILL %ld SIZE %ld\n", static_cast<int>(event->header.streamId), stream->name,
              static_cast<long>(event->header.size), static_cast<long>(stream->remoteFillPackets), static_cast<long>(stream->remoteFillLevel),
              static_cast<long>(stream->writeSize));
        mvLog(MVLOG_DEBUG, "local NACK RTS. stream '%s' is full (event %d)\n", stream->name, static_cast<int>(event->header.id));
        // Nothing has been charged on this path, so a later run of the same event does not count
        // its size twice. The peer's next release on this stream asks the dispatcher to unblock
        // it.
        flags.block = 1;
        flags.localServe = 1;
    }
    return 0;
}

int localRead(event_t* event, eventFlagBits_t& flags, bool) {
    StreamLock stream(event->deviceHandle.xLinkFD, event->header.streamId);
    if(!stream) {
        flags.block = 0;
        return refuseClosedStream(*event, flags);
    }
    // An empty stream parks the read. The arrival of a write wakes it through
    // DispatcherUnblockEvent in dispatcherRemoteEventGetResponse.
    if(stream->availableCount == 0) {
        flags.block = 1;
        flags.localServe = 1;
        return 0;
    }
    streamPacketDesc_t* packet = &stream->packets[stream->availableFirst];
    if(flags.moveData) {
        // The reader takes the packet over; the slot keeps neither its data nor its descriptor. The
        // copy's owner is whoever takes it from the event.
        std::unique_ptr<streamPacketDesc_t> moved(new(std::nothrow) streamPacketDesc_t(*packet));
        if(!moved) {
            mvLog(MVLOG_FATAL, "out of memory to move packet from stream\n");
            // No index or count has changed yet, so the packet stays first in line and the read
            // stays blocked instead of losing it.
            flags.block = 1;
            flags.localServe = 1;
            return 0;
        }
        // Only data and fd are cleared; the length stays in the slot, because localReleaseRead
        // still needs it to lower the fill level and to tell the peer how much was freed.
        packet->data = nullptr;
        packet->fd = -1;
        event->payload = moved.release();
    } else {
        // The event gets the address of the ring slot itself, not a copy, and the stream keeps
        // ownership of the data until the release.
        event->payload = packet;
    }
    // The ring holds the held packets first, then the available ones, then the free slots. A read
    // moves only the border between the first two: with heldFirst 2, heldCount 1 and
    // availableFirst 3, it leaves heldCount 2 and availableFirst 4. The slot stays occupied until
    // it is released.
    stream->availableFirst = (stream->availableFirst + 1) % MAX_PACKETS_PER_STREAM;
    stream->availableCount--;
    stream->heldCount++;
    flags.ack = 1;
    flags.localServe = 1;
    flags.block = 0;
    return 0;
}

// The slot of the held packet a release names: the oldest held one, or for a specific release the
// one whose data the event names; -1 when there is none.
int heldSlotToRelease(const streamDesc_t& stream, const event_t& event) {
    // heldFirst is returned without looking at the count, so the caller must first make sure that
    // at least one packet is held, as localReleaseRead does.
    if(event.header.type != XLINK_READ_REL_SPEC_REQ) return stream.heldFirst;
    for(uint32_t i = 0; i < stream.heldCount; ++i) {
        const int candidate = (stream.heldFirst + static_cast<int>(i)) % MAX_PACKETS_PER_STREAM;
        // Packets are told apart by the address of their data. A slot whose packet was moved to
        // its reader has null data, so it cannot be found by the address the reader now owns.
        if(stream.packets[candidate].data == event.payload) return candidate;
    }
    mvLog(MVLOG_ERROR, "Assertion Failed: %s \n", "found");
    return -1;
}

int localReleaseRead(event_t* event, eventFlagBits_t& flags, bool) {
    StreamLock stream(event->deviceHandle.xLinkFD, event->header.streamId);
    if(!stream) {
        mvLog(MVLOG_ERROR, "Assertion Failed: %s \n", "stream");
        return X_LINK_ERROR;
    }
    flags.ack = 1;
    // A release with nothing held is no error for the caller: it is acknowledged with size 0,
    // which takes no bytes off the peer's fill level.
    if(stream->heldCount == 0) {
        mvLog(MVLOG_ERROR, "There is no packet to release\n");
        event->header.size = 0;
        return 0;
    }
    const int index = heldSlotToRelease(*stream, *event);
    if(index < 0) {
        event->header.size = 0;
        return 0;
    }
    streamPacketDesc_t* packet = &stream->packets[index];
    if(packet->length == 0) mvLog(MVLOG_DEBUG, "Packet with ID %d is empty\n", index);
    // Kept in a local because the slot may be overwritten below, while the length is still needed
    // for the header at the end.
    const uint32_t length = packet->length;
    // Takes back what dispatcherEventReceive added when the packet came in. A close request from
    // the peer is acknowledged only once this level is 0.
    stream->localFillLevel -= length;
    mvLog(MVLOG_DEBUG, "S%d: Got release of %ld , current local fill level is %ld out of %ld %ld\n", static_cast<int>(event->header.streamId),
          static_cast<long>(length), static_cast<long>(stream->localFillLevel), static_cast<long>(stream->readSize), static_cast<long>(stream->writeSize));
    freePacket(packet);
    // Releasing the oldest held packet needs no copying: the slot simply drops off the front of
    // the ring.
    if(index == stream->heldFirst) {
        stream->heldFirst = (stream->heldFirst + 1) % MAX_PACKETS_PER_STREAM;
    } else {
        // Close the gap: every later slot up to the free one moves one place back.
        int cur = index;
        while(cur != stream->freeFirst) {
            const int next = (cur + 1) % MAX_PACKETS_PER_STREAM;
            stream->packets[cur] = stream->packets[next];
            cur = next;
        }
        stream->packets[stream->freeFirst] = streamPacketDesc_t{};
        stream->availableFirst = (stream->availableFirst + MAX_PACKETS_PER_STREAM - 1) % MAX_PACKETS_PER_STREAM;
        stream->freeFirst = (stream->freeFirst + MAX_PACKETS_PER_STREAM - 1) % MAX_PACKETS_PER_STREAM;
    }
    stream->heldCount--;
    // The size field of the release now carries the freed byte count. The peer subtracts it from
    // its remoteFillLevel and can then let a blocked write go.
    event->header.size = length;
    return 0;
}

// Stream ids are chosen by the side that is not the server. That side opens the stream here and
// sends the id along in the header; the server only forwards the name and size, and opens its
// record when XLINK_CREATE_STREAM_RESP brings the id.
int localCreateStream(event_t* event, eventFlagBits_t& flags, bool server) {
    flags.ack = 1;
    if(server) {
        mvLog(MVLOG_DEBUG, "XLINK_CREATE_STREAM_REQ - do nothing. Stream will be opened with forced id accordingly to response from the host\n");
        return 0;
    }
    // The event's size is what this side wants to write, so it goes in as the write size and the
    // read size is 0. The peer does the reverse and takes the same number as its read size.
    event->header.streamId = XLinkAddOrUpdateStream(event->deviceHandle.xLinkFD, event->header.streamName, event->header.size, 0, INVALID_STREAM_ID);
    if(event->header.streamId == INVALID_STREAM_ID) {
        flags.ack = 0;
        flags.nack = 1;
        // With no id there is nothing the peer could open, so the failure ends on this side.
        flags.localServe = 1;
        return 0;
    }
    mvLog(MVLOG_DEBUG, "XLINK_CREATE_STREAM_REQ - stream has been just opened with id %ld\n", static_cast<long>(event->header.streamId));
    return 0;
}

int localCloseStream(event_t* event, eventFlagBits_t& flags, bool) {
    StreamLock stream(event->deviceHandle.xLinkFD, event->header.streamId);
    if(!stream) {
        mvLog(MVLOG_ERROR, "Assertion Failed: %s \n", "stream");
        return X_LINK_ERROR;
    }
    flags.ack = 1;
    // closeInitiated makes the release handler wake this close. It then runs again and passes only
    // when the fill level has reached 0.
    if(stream->remoteFillLevel != 0) {
        // The peer still holds data of ours: the close waits until it has released it.
        stream->closeInitiated = 1;
        flags.block = 1;
        flags.localServe = 1;
    } else {
        flags.block = 0;
        // The request goes on to the peer. writeSize is not cleared here but when
        // XLINK_CLOSE_STREAM_RESP arrives.
        flags.localServe = 0;
    }
    return 0;
}

// Ping and reset go to the peer as they are.
int localAcknowledge(event_t* event, eventFlagBits_t& flags, bool) {
    flags.ack = 1;
    mvLog(MVLOG_DEBUG, "%s - do nothing\n", TypeToStr(event->header.type));
    return 0;
}

int localResetResponse(event_t*, eventFlagBits_t& flags, bool) {
    flags.localServe = 1;
    return 0;
}

// Responses of our own need no local answer.
int localNothing(event_t*, eventFlagBits_t&, bool) {
    return 0;
}

// Ties an event type to the handler that gives its local answer.
struct LocalRequestEntry {
    eventType_t type;
    LocalRequest answer;
};

// Searched from the top by localRequestOf. A type without a row makes
// dispatcherLocalEventGetResponse fail with X_LINK_ERROR, so types that need no work are listed
// too, with localNothing.
constexpr LocalRequestEntry localRequests[] = {
    {XLINK_WRITE_REQ, localWrite},
    {XLINK_WRITE_FD_REQ, localWrite},
    {XLINK_READ_REQ, localRead},
    {XLINK_READ_REL_REQ, localReleaseRead},
    {XLINK_READ_REL_SPEC_REQ, localReleaseRead},
    {XLINK_CREATE_STREAM_REQ, localCreateStream},
    {XLINK_CLOSE_STREAM_REQ, localCloseStream},
    {XLINK_PING_REQ, localAcknowledge},
    {XLINK_RESET_REQ, localAcknowledge},
    {XLINK_RESET_RESP, localResetResponse},
    {XLINK_WRITE_RESP, localNothing},
    {XLINK_READ_RESP, localNothing},
    {XLINK_READ_REL_RESP, localNothing},
    {XLINK_READ_REL_SPEC_RESP, localNothing},
    {XLINK_CREATE_STREAM_RESP, localNothing},
    {XLINK_CLOSE_STREAM_RESP, localNothing},
    {XLINK_PING_RESP, localNothing},
    {XLINK_WRITE_FD_RESP, localNothing},
};

LocalRequest localRequestOf(uint32_t type) {
    for(const auto& entry : localRequests) {
        if(static_cast<uint32_t>(entry.type) == type) return entry.answer;
    }
    return nullptr;
}

}  // namespace

extern "C" {

// Writes two buffers as one run of bytes; totalSize counts both, so the first buffer holds
// totalSize - buffer2Size. Over USB each write but the last is a multiple of 1024 bytes, which
// needs a bounce buffer where the two meet. Success gives totalSize, not 0.
int writeEventMultipart(xLinkDeviceHandle_t* deviceHandle, void* buffer, int totalSize, void* buffer2, int buffer2Size) {
    if(buffer2 == nullptr || buffer2Size <= 0) {
        const int rc = XLinkPlatformWrite(deviceHandle, buffer, totalSize);
        return rc < 0 ? rc : totalSize;
    }
    const int unit = deviceHandle->protocol == X_LINK_USB_VSC ? 1024 : 1;
    alignas(64) uint8_t bounce[1024];
    const int firstSize = totalSize - buffer2Size;
    auto* first = static_cast<const uint8_t*>(buffer);
    auto* second = static_cast<const uint8_t*>(buffer2);
    int secondOffset = 0;
    if(firstSize > 0) {
        // For a total of 2500 with a second buffer of 1000, the first part is 1500 over USB: 1024
        // go out directly and 476 are left as the tail. With a unit of 1 the whole part goes out
        // here and no tail remains.
        const int whole = (firstSize / unit) * unit;
        if(whole > 0) {
            const int rc = XLinkPlatformWrite(deviceHandle, first, whole);
            if(rc < 0) return rc;
        }
        const int tail = firstSize - whole;
        if(tail > 0) {
            // Fills the bounce block up from the second buffer, or takes all of it if it is
            // shorter. In the example above, 548 bytes join the 476 to make 1024, and the last 452
            // go out in the final write.
            const int head = buffer2Size < unit - tail ? buffer2Size : unit - tail;
            if(tail > unit || head > unit) {
                mvLog(MVLOG_ERROR, "Assertion Failed: %s \n", "0");
                return X_LINK_ERROR;
            }
            std::memcpy(bounce, first + whole, tail);
            std::memcpy(bounce + tail, second, head);
            const int rc = XLinkPlatformWrite(deviceHandle, bounce, tail + head);
            if(rc < 0) return rc;
            secondOffset = head;
        }
    }
    if(buffer2Size - secondOffset > 0) {
        const int rc = XLinkPlatformWrite(deviceHandle, second + secondOffset, buffer2Size - secondOffset);
        if(rc < 0) return rc;
    }
    return totalSize;
}

// Over shared memory the descriptor itself is handed to the platform layer. On other protocols the
// peer cannot use it, so the file's contents are mapped and sent as ordinary bytes, followed by
// the second buffer.
int writeFdEventMultipart(xLinkDeviceHandle_t* deviceHandle, long fd, int totalSize, void* buffer2, int buffer2Size) {
    if(deviceHandle->protocol == X_LINK_LOCAL_SHDMEM) {
        if(buffer2 == nullptr || buffer2Size <= 0) return XLinkPlatformWriteFd(deviceHandle, fd, nullptr, -1);
        return XLinkPlatformWriteFd(deviceHandle, fd, buffer2, buffer2Size);
    }
    const int secondSize = (buffer2 == nullptr || buffer2Size <= 0) ? 0 : buffer2Size;
    // totalSize covers both parts: with 300 in total and a second buffer of 100, the first 200
    // bytes of the file are mapped.
    const int firstSize = totalSize - secondSize;
    void* mapping = nullptr;
    // mmap refuses a length of 0, so an event that has only a second buffer skips the mapping and
    // leaves it null.
    if(firstSize > 0) {
        // The mapping starts at offset 0 of the file, whatever the descriptor's current file
        // position is.
        mapping = mmap(nullptr, static_cast<size_t>(firstSize), PROT_READ, MAP_SHARED, static_cast<int>(fd), 0);
        if(mapping == MAP_FAILED) {
            mvLog(MVLOG_ERROR, "Failed to mmap file to stream it over\n");
            return X_LINK_ERROR;
        }
    }
    int rc;
    if(secondSize == 0) {
        rc = XLinkPlatformWrite(deviceHandle, mapping, totalSize);
    } else if(mapping == nullptr) {
        rc = XLinkPlatformWrite(deviceHandle, buffer2, secondSize);
    } else {
        rc = writeEventMultipart(deviceHandle, mapping, totalSize, buffer2, secondSize);
    }
    if(mapping != nullptr) munmap(mapping, static_cast<size_t>(firstSize));
    // writeEventMultipart gives the byte count on success; here that becomes 0.
    return rc < 0 ? rc : 0;
}

int dispatcherEventSend(event_t* event, XLinkTimespec* outTSend) {
    mvLog(MVLOG_DEBUG, "Send event: %s, size %d, streamId %ld.\n", TypeToStr(event->header.type), static_cast<int>(event->header.size),
          static_cast<long>(event->header.streamId));
    XLinkTimespec now{};
    getMonotonicTimestamp(&now);
    // The caller gets the same time that travels in the header. It is taken before the write, so
    // it is set even when the write then fails.
    if(outTSend != nullptr) *outTSend = now;
    event->header.timeSec = now.tv_sec;
    event->header.timeNsec = static_cast<uint32_t>(now.tv_nsec);
    const XLinkProtocol_t protocol = event->deviceHandle.protocol;
    const int64_t second = event->payload2 != nullptr && event->payload2Size > 0 ? event->payload2Size : 0;
    // The header's size covers both payloads, so the first one's length is what the second leaves
    // over: 500 in all with a second payload of 200 gives 300.
    const int64_t first = static_cast<int64_t>(event->header.size) - second;
    if(event->header.type == XLINK_WRITE_REQ && (protocol == X_LINK_TCP_IP || protocol == X_LINK_LOCAL_SHDMEM) && first >= 0) {
        // Header and payload leave in one write: one system call, and the peer finds them together.
        iovec parts[3] = {{&event->header, sizeof(eventHeader_t)},
                          {event->payload, static_cast<size_t>(first)},
                          {event->payload2, static_cast<size_t>(second)}};
        const int rc = XLinkPlatformWriteParts(&event->deviceHandle, parts, 3);
        if(rc < 0) mvLog(MVLOG_ERROR, "Write failed %d\n", rc);
        return rc < 0 ? rc : 0;
    }
    // The remaining cases send the header by itself first. Events other than the two write
    // requests end there, as they carry no payload.
    int rc = XLinkPlatformWrite(&event->deviceHandle, &event->header, sizeof(eventHeader_t));
    if(rc < 0) {
        mvLog(MVLOG_ERROR, "Write failed (header) (err %d) | event %s\n", rc, TypeToStr(event->header.type));
        return rc;
    }
    if(event->header.type == XLINK_WRITE_REQ) {
        rc = writeEventMultipart(&event->deviceHandle, event->payload, static_cast<int>(event->header.size), event->payload2, event->payload2Size);
    } else if(event->header.type == XLINK_WRITE_FD_REQ) {
        // For this type the payload field holds a descriptor number stored as a pointer value, so
        // it must not be dereferenced.
        rc = writeFdEventMultipart(&event->deviceHandle, reinterpret_cast<long>(event->payload), static_cast<int>(event->header.size),
                                   event->payload2, event->payload2Size);
    } else {
        rc = 0;
    }
    if(rc < 0) {
        mvLog(MVLOG_ERROR, "Write failed %d\n", rc);
        return rc;
    }
    return 0;
}

int dispatcherEventReceive(event_t* event) {
    long headerFd = -1;
    int rc = XLinkPlatformRead(&event->deviceHandle, &event->header, sizeof(eventHeader_t), &headerFd);
    XLinkTimespec receivedTime{};
    // Taken once the header is in and before any payload is read, so receivedTime does not include
    // the time a large payload takes.
    getMonotonicTimestamp(&receivedTime);
    if(headerFd >= 0) close(static_cast<int>(headerFd));  // a descriptor never belongs to a header
    if(rc < 0) {
        mvLog(MVLOG_WARN, "%s() Read failed %d\n", __func__, rc);
        return rc;
    }
    mvLog(MVLOG_DEBUG, "%s, size %u, streamId %u.\n", TypeToStr(event->header.type), event->header.size, event->header.streamId);
    if(!isValidWireType(event->header.type)) {
        mvLog(MVLOG_ERROR, "Assertion Failed: %s \n",
              "(event->header.type >= XLINK_WRITE_REQ && event->header.type != XLINK_STATIC_REQUEST_LAST && event->header.type < "
              "XLINK_STATIC_RESP_LAST) || (event->header.type >= XLINK_READ_REL_SPEC_REQ && event->header.type != XLINK_REQUEST_LAST && "
              "event->header.type < XLINK_RESP_LAST)");
        return X_LINK_ERROR;
    }
    // The name comes from the peer and may fill the whole field; ending it here keeps later copies
    // and log lines within the array.
    event->header.streamName[MAX_STREAM_NAME_LENGTH - 1] = '\0';
    if(event->header.type != XLINK_WRITE_REQ && event->header.type != XLINK_WRITE_FD_REQ) return 0;

    // The stream stays locked from here until the payload has been read and filed, so local
    // requests on the same stream wait meanwhile. Every return below has to release it.
    streamDesc_t* stream = getStreamById(event->deviceHandle.xLinkFD, event->header.streamId);
    // The payload is still unread on the link at this point, and the next header read would take
    // its bytes for a header. The event therefore has to fail and cannot just be skipped.
    if(stream == nullptr) {
        mvLog(MVLOG_ERROR, "Assertion Failed: %s \n", "stream");
        return X_LINK_ERROR;
    }
    const uint32_t size = event->header.size;
    // The peer may send no more than it announced when it opened the stream; anything else would
    // overrun what this side is prepared to hold, so the link ends.
    if(stream->readSize == 0 || size > stream->readSize) {
        mvLog(MVLOG_ERROR, "S%u: write of %u bytes exceeds the announced size %u\n", event->header.streamId, size, stream->readSize);
        releaseStream(stream);
        event->header.flags.bitField.nack = 1;
        return -1;
    }
    // An empty write is counted as one byte, so that the allocation is never asked for zero bytes.
    const uint64_t allocSize = alignTo64(size == 0 ? 1 : size);
    // Rounding up can push a size close to the 32-bit limit past it, and the allocator is given a
    // 32-bit size.
    if(allocSize > UINT32_MAX) {
        releaseStream(stream);
        event->header.flags.bitField.nack = 1;
        return -1;
    }
    // Counted before the payload is read. Each path below that gives up on the packet must
    // subtract the same size again, or the stream would never look empty to a close.
    stream->localFillLevel += size;
    mvLog(MVLOG_DEBUG, "S%u: Got write of %u, current local fill level is %u out of %u %u\n", event->header.streamId, size,
          stream->localFillLevel, stream->readSize, stream->writeSize);
    void* buffer = XLinkPlatformAllocateData(static_cast<uint32_t>(allocSize), 64);
    if(buffer == nullptr) {
        mvLog(MVLOG_FATAL, "out of memory to receive data of size = %zu\n", static_cast<size_t>(size));
        stream->localFillLevel -= size;
        releaseStream(stream);
        event->header.flags.bitField.nack = 1;
        return -1;
    }
    long receivedFd = -1;
    rc = XLinkPlatformRead(&event->deviceHandle, buffer, static_cast<int>(size), &receivedFd);
    if(rc < 0) {
        mvLog(MVLOG_ERROR, "%s() Read failed %d\n", __func__, rc);
        stream->localFillLevel -= size;
        XLinkPlatformDeallocateData(buffer, static_cast<uint32_t>(allocSize), 64);
        releaseStream(stream);
        event->header.flags.bitField.nack = 1;
        return -1;
    }
    if(stream->availableCount + stream->heldCount >= MAX_PACKETS_PER_STREAM) {
        // The payload has been read in full, so the headers stay in step; only the packet is lost.
        mvLog(MVLOG_WARN, "No more place in stream. release packet\n");
        stream->localFillLevel -= size;
        XLinkPlatformDeallocateData(buffer, static_cast<uint32_t>(allocSize), 64);
        if(receivedFd >= 0) close(static_cast<int>(receivedFd));
        releaseStream(stream);
        return 0;
    }
    // The slot takes over both the buffer and the received descriptor. They stay with it until a
    // moving read takes them or localReleaseRead frees the slot.
    streamPacketDesc_t& packet = stream->packets[stream->freeFirst];
    packet.data = static_cast<uint8_t*>(buffer);
    packet.length = size;
    packet.fd = static_cast<int32_t>(receivedFd);
    packet.remoteSentTime = {event->header.timeSec, event->header.timeNsec};
    packet.receivedTime = receivedTime;
    stream->freeFirst = (stream->freeFirst + 1) % MAX_PACKETS_PER_STREAM;
    // Makes the packet visible to localRead but wakes nobody. A read that is already blocked is
    // woken later, when dispatcherRemoteEventGetResponse handles this same write.
    stream->availableCount++;
    releaseStream(stream);
    return 0;
}

int dispatcherLocalEventGetResponse(event_t* event, event_t* response, bool server) {
    (void)response;
    mvLog(MVLOG_DEBUG, "%s\n", TypeToStr(event->header.type));
    // The header is packed, so its flags are worked on in a copy that goes back on every return.
    struct FlagsWriteBack {
        // Handlers get a reference to this copy, and the destructor stores it over the header's
        // flags. A handler that changed event->header.flags directly would have its change
        // overwritten on return.
        event_t* event;
        eventFlags_t copy;
        ~FlagsWriteBack() {
            event->header.flags = copy;
        }
    } writeBack{event, event->header.flags};
    const LocalRequest request = localRequestOf(event->header.type);
    if(request == nullptr) {
        mvLog(MVLOG_ERROR, "Fail to get response for local event. type: %d, stream name: %s\n", static_cast<int>(event->header.type), event->header.streamName);
        mvLog(MVLOG_ERROR, "Assertion Failed: %s \n", "0");
        return X_LINK_ERROR;
    }
    return request(event, writeBack.copy.bitField, server);
}

int dispatcherRemoteEventGetResponse(event_t* event, event_t* response, bool server) {
    response->header.flags.raw = 0;
    // The answer carries the id of the request, which lets the peer match the two.
    response->header.id = event->header.id;
    response->header.timeSec = event->header.timeSec;
    response->header.timeNsec = event->header.timeNsec;
    response->deviceHandle = event->deviceHandle;
    mvLog(MVLOG_DEBUG, "%s\n", TypeToStr(event->header.type));
    switch(event->header.type) {
        case XLINK_WRITE_REQ:
        case XLINK_WRITE_FD_REQ: {
            response->header.type = event->header.type == XLINK_WRITE_REQ ? XLINK_WRITE_RESP : XLINK_WRITE_FD_RESP;
            response->header.flags.bitField.ack = 1;
            response->header.streamId = event->header.streamId;
            response->header.size = event->header.size;
            // The packet was filed by dispatcherEventReceive before this point, so a woken read
            // finds it. No event id is known here, so -1 is passed along with the type and stream.
            const int unblocked = DispatcherUnblockEvent(-1, XLINK_READ_REQ, event->header.streamId, event->deviceHandle.xLinkFD);
            mvLog(MVLOG_DEBUG, "unblocked from stream %d %d\n", static_cast<int>(event->header.streamId), unblocked == 1);
            return 0;
        }
        case XLINK_READ_REL_REQ:
        case XLINK_READ_REL_SPEC_REQ: {
            response->header.type = event->header.type == XLINK_READ_REL_REQ ? XLINK_READ_REL_RESP : XLINK_READ_REL_SPEC_RESP;
            response->header.flags.bitField.ack = 1;
            streamDesc_t* stream = getStreamById(event->deviceHandle.xLinkFD, event->header.streamId);
            if(stream == nullptr) {
                mvLog(MVLOG_ERROR, "Assertion Failed: %s \n", "stream");
                return X_LINK_ERROR;
            }
            // A peer cannot give back more than it was given.
            stream->remoteFillLevel = event->header.size > stream->remoteFillLevel ? 0 : stream->remoteFillLevel - event->header.size;
            if(stream->remoteFillPackets > 0) stream->remoteFillPackets--;
            mvLog(MVLOG_DEBUG, "S%d: Got remote release of %ld, remote fill level %ld out of %ld %ld\n", static_cast<int>(event->header.streamId),
                  static_cast<long>(event->header.size), static_cast<long>(stream->remoteFillLevel), static_cast<long>(stream->writeSize),
                  static_cast<long>(stream->readSize));
            // Read while the lock is held, then the lock is dropped before the wake calls, because
            // localWrite and localCloseStream need the same lock to serve the events being woken.
            const int closeInitiated = stream->closeInitiated;
            releaseStream(stream);
            // A blocked descriptor write is tried only if no plain write was unblocked, so one
            // release does not wake one of each kind.
            if(DispatcherUnblockEvent(-1, XLINK_WRITE_REQ, event->header.streamId, event->deviceHandle.xLinkFD) == 0) {
                DispatcherUnblockEvent(-1, XLINK_WRITE_FD_REQ, event->header.streamId, event->deviceHandle.xLinkFD);
            }
            if(closeInitiated) {
                // The close re-checks the remote fill level whenever it runs, so waking it is always safe.
                mvLog(MVLOG_DEBUG, "%s() Unblock close STREAM\n", __func__);
                DispatcherUnblockEvent(-1, XLINK_CLOSE_STREAM_REQ, event->header.streamId, event->deviceHandle.xLinkFD);
            }
            return 0;
        }
        case XLINK_CREATE_STREAM_REQ: {
            response->header.type = XLINK_CREATE_STREAM_RESP;
            response->header.flags.bitField.ack = 1;
            // The server takes over the id the peer has already chosen. The other side passes
            // INVALID_STREAM_ID, so that the id comes from its own table and goes back in the
            // answer.
            const streamId_t forced = server ? event->header.streamId : INVALID_STREAM_ID;
            // What the peer will write is what this side reads, so the size goes in as the read
            // size. dispatcherEventReceive later holds each write against it.
            const streamId_t id = XLinkAddOrUpdateStream(event->deviceHandle.xLinkFD, event->header.streamName, 0, event->header.size, forced);
            // The answer still goes out, with an invalid id. A server that receives it fails with
            // X_LINK_ERROR in the XLINK_CREATE_STREAM_RESP case.
            if(id == INVALID_STREAM_ID) {
                response->header.flags.bitField.ack = 0;
                response->header.flags.bitField.sizeTooBig = 1;
                response->header.streamId = INVALID_STREAM_ID;
            } else {
                response->header.streamId = id;
                mv_strncpy(response->header.streamName, MAX_STREAM_NAME_LENGTH, event->header.streamName, MAX_STREAM_NAME_LENGTH - 1);
                // Sent back because the server opens its own record only from this answer and
                // takes its write size from here.
                response->header.size = event->header.size;
                mvLog(MVLOG_DEBUG, "creating stream %x\n", id);
            }
            return 0;
        }
        // The peer is closing its writing direction, which is the reading one here. The two
        // directions close separately, and the record goes only when both sizes are 0.
        case XLINK_CLOSE_STREAM_REQ: {
            response->header.type = XLINK_CLOSE_STREAM_RESP;
            response->header.streamId = event->header.streamId;
            streamDesc_t* stream = getStreamById(event->deviceHandle.xLinkFD, event->header.streamId);
            if(stream == nullptr) {
                response->header.flags.bitField.ack = 1;
                mvLog(MVLOG_DEBUG, "%s() got a close stream on aready closed stream\n", __func__);
                return 0;
            }
            // Packets that were received but not yet released still count, including those the
            // reader holds, so the close is refused until they are all given back.
            if(stream->localFillLevel != 0) {
                mvLog(MVLOG_DEBUG, "%s():fifo is NOT empty returning NACK \n", __func__);
                response->header.flags.bitField.nack = 1;
                stream->closeInitiated = 1;
            } else {
                response->header.flags.bitField.ack = 1;
                if(stream->readSize != 0) {
                    stream->readSize = 0;
                    stream->closeInitiated = 0;
                }
                // A write size other than 0 means this side can still write, so the record stays
                // for that direction.
                if(stream->writeSize == 0) freeStreamRecord(event->deviceHandle.xLinkFD, stream);
            }
            releaseStream(stream);
            return 0;
        }
        case XLINK_PING_REQ:
            response->header.type = XLINK_PING_RESP;
            response->header.flags.bitField.ack = 1;
            XLink_sem_post(&pingSem);
            return 0;
        case XLINK_RESET_REQ:
            mvLog(MVLOG_DEBUG, "reset request - received! Sending ACK *****\n");
            response->header.type = XLINK_RESET_RESP;
            response->header.flags.bitField.ack = 1;
            return 0;
        case XLINK_CREATE_STREAM_RESP:
            // Only the server has work to do: the other side opened its record in
            // localCreateStream before the request was sent.
            if(server) {
                if(event->header.streamId == INVALID_STREAM_ID) {
                    mvLog(MVLOG_ERROR, "Condition failed: %s", "(response->header.streamId == 0xDEADDEAD)");
                    return X_LINK_ERROR;
                }
                XLinkAddOrUpdateStream(event->deviceHandle.xLinkFD, event->header.streamName, event->header.size, 0, event->header.streamId);
                mvLog(MVLOG_DEBUG, "XLINK_CREATE_STREAM_REQ - stream has been just opened with forced id=%ld accordingly to response from the host\n",
                      static_cast<long>(event->header.streamId));
            }
            return 0;
        case XLINK_CLOSE_STREAM_RESP: {
            // A stream that is already gone is accepted here, as there is nothing left to close.
            streamDesc_t* stream = getStreamById(event->deviceHandle.xLinkFD, event->header.streamId);
            if(stream != nullptr) {
                // Ends the writing direction: from now on localWrite refuses the stream, and the
                // record is freed if the reading direction has ended too.
                stream->writeSize = 0;
                if(stream->readSize == 0) freeStreamRecord(event->deviceHandle.xLinkFD, stream);
                releaseStream(stream);
            }
            return 0;
        }
        // These answers change no stream state on this side.
        case XLINK_WRITE_RESP:
        case XLINK_READ_RESP:
        case XLINK_READ_REL_RESP:
        case XLINK_READ_REL_SPEC_RESP:
        case XLINK_PING_RESP:
        case XLINK_RESET_RESP:
        case XLINK_WRITE_FD_RESP:
            return 0;
        // XLINK_READ_REQ ends up here as well: reads are answered from the local ring, so one
        // coming from the peer is an error.
        default:
            mvLog(MVLOG_ERROR, "Fail to get response for remote event. type: %d, stream name: %s\n", static_cast<int>(event->header.type),
                  event->header.streamName);
            mvLog(MVLOG_ERROR, "Assertion Failed: %s \n", "0");
            return X_LINK_ERROR;
    }
}

void dispatcherCloseLink(void* fd, int fullClose) {
    linkDesc_t* link = getLink(fd);
    if(link == nullptr) {
        mvLog(MVLOG_WARN, "Dispatcher link is null");
        return;
    }
    // A partial close only marks the peer as down and keeps the record, so getLink can still find
    // it. A full close frees the record, and pointers to it must not be used afterwards.
    if(!fullClose) {
        link->peerState = XLINK_DOWN;
        return;
    }
    xlinkFreeLinkRecord(link);
}

void dispatcherCloseDeviceFd(xLinkDeviceHandle_t* deviceHandle) {
    XLinkPlatformCloseRemote(deviceHandle);
}

}  // extern "C"
