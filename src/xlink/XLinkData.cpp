// The link table and the stream records: ids, lookups, creation and the printable enum names.
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "xlink/XLinkPlatform.h"
#include "xlink/XLinkPrivateFields.h"
#include "zelvio/xlink/XLink.h"

// Keeps a fixed table of links, each with its own fixed set of stream records, and hands out
// pointers into it. One global mutex guards the link slots, a mutex per link guards its stream
// table, and a semaphore per stream guards that record's data. Stream lookups return the record
// locked, and the caller gives it back with releaseStream. A thread never waits for a stream
// semaphore while it holds a stream table mutex, so lookups drop the mutex, take the semaphore and
// then check the record again. The stop flag, the enum names and the bounded string copies stand
// apart from the table.
#define XLINK_LOG_UNIT mvLogLevel_global
#include "xlink/XLinkLog.h"

// Slots are reused and never moved, so a pointer to one stays a valid address, yet after a free it
// may describe another link. A slot is free when its id is INVALID_LINK_ID.
linkDesc_t availableXLinks[MAX_LINKS];
// Guards the choice, lookup and release of link slots. The streams inside a link are covered by
// that link's streamTableMutex and their own semaphores instead.
std::mutex availableXLinksMutex;
XLinkGlobalHandler_t* glHandler = nullptr;
XLink_sem_t pingSem;

namespace {
// Goes from false to true once; nothing sets it back, so serving cannot be resumed within the
// process.
std::atomic<bool> servingStopped{false};
}  // namespace

// The descriptor is made on the first call and shared by all later ones. If eventfd fails it stays
// -1 for the life of the process, so callers have to check for a negative value.
int xlinkServingStoppedFd() {
    // Never read: once written it stays readable for every wait that polls it, now and later.
    static const int fd = eventfd(0, EFD_CLOEXEC);
    return fd;
}

// The flag is set before the descriptor is written, so a wait woken by the descriptor already sees
// xlinkServingStopped() return true.
void xlinkStopServing() {
    servingStopped = true;
    const int fd = xlinkServingStoppedFd();
    const std::uint64_t one = 1;
    if(fd >= 0 && write(fd, &one, sizeof(one)) < 0) {
        // The flag alone still ends the waits, at their next poll.
    }
}

bool xlinkServingStopped() {
    return servingStopped.load();
}

namespace {
// Where the search for the next link id starts; read and written under availableXLinksMutex.
linkId_t nextUniqueLinkId = 0;

// Link ids run from 0 to 254, which gives 255 candidates and the modulus kMaxLinkId + 1 used for
// wrapping.
constexpr linkId_t kMaxLinkId = 254;

// Setting the id to INVALID_STREAM_ID is what makes the record free for a new stream. Packet
// pointers are simply zeroed and no memory is given back, so buffers still in the ring have to be
// released first, as xlinkFreeLinkRecord does.
void resetStreamFields(streamDesc_t* stream) {
    // The lock semaphore lives as long as the table; only the data is reset.
    std::memset(stream->name, 0, sizeof(stream->name));
    stream->id = INVALID_STREAM_ID;
    stream->writeSize = 0;
    stream->readSize = 0;
    std::memset(stream->packets, 0, sizeof(stream->packets));
    stream->availableCount = 0;
    stream->heldCount = 0;
    stream->heldFirst = 0;
    stream->availableFirst = 0;
    stream->freeFirst = 0;
    stream->remoteFillLevel = 0;
    stream->localFillLevel = 0;
    stream->remoteFillPackets = 0;
    // The one limit that does not reset to zero: a fresh stream may use the whole packet ring.
    stream->writePacketLimit = MAX_PACKETS_PER_STREAM;
    stream->closeInitiated = 0;
}

// Returns false when the wait itself fails, and then the lock is not held and must not be
// released. A successful call is paired with releaseStream.
bool lockStream(streamDesc_t* stream) {
    return XLink_sem_wait(&stream->streamLock) == 0;
}
}  // namespace

extern "C" {

// The value is the index into the table, so the names must stay in the enum's numeric order. The
// cast to unsigned turns a negative value into a huge one, so a single comparison rejects both
// ends: -1 and 17 both give "INVALID_ENUM_VALUE", while 16 gives the last name.
const char* XLinkErrorToStr(XLinkError_t value) {
    static const char* const names[] = {"X_LINK_SUCCESS",
                                        "X_LINK_ALREADY_OPEN",
                                        "X_LINK_COMMUNICATION_NOT_OPEN",
                                        "X_LINK_COMMUNICATION_FAIL",
                                        "X_LINK_COMMUNICATION_UNKNOWN_ERROR",
                                        "X_LINK_DEVICE_NOT_FOUND",
                                        "X_LINK_TIMEOUT",
                                        "X_LINK_ERROR",
                                        "X_LINK_OUT_OF_MEMORY",
                                        "X_LINK_INSUFFICIENT_PERMISSIONS",
                                        "X_LINK_DEVICE_ALREADY_IN_USE",
                                        "X_LINK_NOT_IMPLEMENTED",
                                        "X_LINK_INIT_USB_ERROR",
                                        "X_LINK_INIT_TCP_IP_ERROR",
                                        "X_LINK_INIT_LOCAL_SHDMEM_ERROR",
                                        "X_LINK_INIT_TCP_IP_OR_LOCAL_SHDMEM_ERROR",
                                        "X_LINK_INIT_PCIE_ERROR"};
    const unsigned v = static_cast<unsigned>(value);
    return v < sizeof(names) / sizeof(names[0]) ? names[v] : "INVALID_ENUM_VALUE";
}

const char* XLinkProtocolToStr(XLinkProtocol_t value) {
    static const char* const names[] = {"X_LINK_USB_VSC",      "X_LINK_USB_CDC",
                                        "X_LINK_PCIE",         "X_LINK_IPC",
                                        "X_LINK_TCP_IP",       "X_LINK_LOCAL_SHDMEM",
                                        "X_LINK_TCP_IP_OR_LOCAL_SHDMEM", "X_LINK_USB_EP",
                                        "X_LINK_NMB_OF_PROTOCOLS", "X_LINK_ANY_PROTOCOL"};
    const unsigned v = static_cast<unsigned>(value);
    return v < sizeof(names) / sizeof(names[0]) ? names[v] : "INVALID_ENUM_VALUE";
}

// Matches on the enumerators rather than indexing a table, so the values need not be consecutive.
const char* XLinkPlatformToStr(XLinkPlatform_t value) {
    switch(static_cast<unsigned>(value)) {
        case X_LINK_ANY_PLATFORM: return "X_LINK_ANY_PLATFORM";
        case X_LINK_MYRIAD_2: return "X_LINK_MYRIAD_2";
        case X_LINK_MYRIAD_X: return "X_LINK_MYRIAD_X";
        case X_LINK_QEL3: return "X_LINK_QEL3";
        case X_LINK_QEL4: return "X_LINK_QEL4";
        default: return "INVALID_ENUM_VALUE";
    }
}

const char* XLinkDeviceStateToStr(XLinkDeviceState_t value) {
    static const char* const names[] = {"X_LINK_ANY_STATE",  "X_LINK_BOOTED",      "X_LINK_UNBOOTED",   "X_LINK_BOOTLOADER",
                                        "X_LINK_BOOTED_NON_EXCLUSIVE", "X_LINK_GATE", "X_LINK_GATE_BOOTED", "X_LINK_GATE_SETUP"};
    const unsigned v = static_cast<unsigned>(value);
    return v < sizeof(names) / sizeof(names[0]) ? names[v] : "INVALID_ENUM_VALUE";
}

const char* XLinkPCIEBootloaderToStr(int value) {
    switch(value) {
        case X_LINK_PCIE_UNKNOWN_BOOTLOADER: return "X_LINK_PCIE_UNKNOWN_BOOTLOADER";
        case X_LINK_PCIE_SIMPLIFIED_BOOTLOADER: return "X_LINK_PCIE_SIMPLIFIED_BOOTLOADER";
        case X_LINK_PCIE_UNIFIED_BOOTLOADER: return "X_LINK_PCIE_UNIFIED_BOOTLOADER";
        default: return "INVALID_ENUM_VALUE";
    }
}

// Copies at most count characters and fills the rest of dest with zeros. Returns 0 on success, 1
// for a null pointer, 2 for a zero destsz, 3 for a size above 4096, 4 for overlapping buffers and
// 5 when the text does not fit. Results 4 and 5 leave dest as an empty string; result 3 leaves it
// untouched. With destsz 8, count 3 and src "abcdef", dest becomes "abc" followed by five zero
// bytes.
int mv_strncpy(char* dest, size_t destsz, const char* src, size_t count) {
    if(dest == nullptr) return 1;
    if(src == nullptr) {
        if(destsz != 0) std::memset(dest, 0, destsz);
        return 1;
    }
    if(destsz == 0) return 2;
    if(destsz > 4096 || count > 4096) return 3;
    if(dest == src) {
        // Copying a buffer onto itself truncates it in place.
        const size_t len = strnlen(dest, destsz);
        const size_t keep = len < count ? len : count;
        // No room is left for a terminator, which happens when dest holds no zero byte within
        // destsz and count does not shorten it enough.
        if(keep >= destsz) {
            dest[0] = '\0';
            return 5;
        }
        std::memset(dest + keep, 0, destsz - keep);
        return 0;
    }
    const size_t srcLen = strnlen(src, count);
    // Catches src starting inside dest as well as dest starting inside the source text; the + 1
    // counts the source's terminator too. This has to come before the memset below, which would
    // otherwise wipe source characters before they are copied.
    const bool overlap = (dest < src && src < dest + destsz) || (src < dest && dest < src + srcLen + 1);
    if(overlap) {
        dest[0] = '\0';
        return 4;
    }
    // When destsz is at least count + 1 the text fits whatever its length, since srcLen never
    // exceeds count. Otherwise the real length decides: with destsz 4 and count 10, "abc" is
    // copied and "abcdef" gives 5.
    if(destsz < count + 1 && srcLen >= destsz) {
        dest[0] = '\0';
        return 5;
    }
    std::memset(dest, 0, destsz);
    std::memcpy(dest, src, srcLen);
    return 0;
}

// Copies the whole string or nothing; unlike mv_strncpy it never shortens the text. The result
// codes have the same meaning.
int mv_strcpy(char* dest, size_t destsz, const char* src) {
    if(dest == nullptr) return 1;
    if(src == nullptr) {
        if(destsz != 0) std::memset(dest, 0, destsz);
        return 1;
    }
    if(destsz == 0) return 2;
    if(destsz > 4096) return 3;
    // The scan stops at destsz, so reaching it means the terminator has no room: with destsz 4,
    // "abc" gives 3 and passes, "abcd" gives 4 and is refused.
    const size_t len = strnlen(src, destsz);
    if(len == destsz) {
        dest[0] = '\0';
        return 5;
    }
    return mv_strncpy(dest, destsz, src, len);
}

// Gives each slot and stream the ids that mark it free and sets up the stream semaphores. It must
// run while no other thread uses the table, because it initialises those semaphores anew, even
// ones that are held.
void xlinkInitLinkTable(void) {
    std::lock_guard<std::mutex> lock(availableXLinksMutex);
    nextUniqueLinkId = 0;
    for(auto& link : availableXLinks) {
        link.nextStreamId = 0;
        link.peerState = XLINK_NOT_INIT;
        link.deviceHandle = {X_LINK_USB_VSC, nullptr};
        link.id = INVALID_LINK_ID;
        // No semaphore is live in a free slot; getNextAvailableLink initialises it when the slot
        // is claimed.
        XLink_sem_set_refs(&link.dispatcherClosedSem, -1);
        link.usbSpeed = 0;
        std::memset(link.mxSerial, 0, sizeof(link.mxSerial));
        link.profile = {};
        for(auto& stream : link.streams) {
            resetStreamFields(&stream);
            // A count of 1 makes the semaphore a lock: the first wait passes and the next one
            // blocks until releaseStream posts.
            XLink_sem_init(&stream.streamLock, 0, 1);
        }
    }
}

// The mutex covers only the search, so the link can be freed once the pointer is returned. Asking
// for INVALID_LINK_ID yields nullptr instead of a free slot.
linkDesc_t* getLinkById(linkId_t id) {
    std::lock_guard<std::mutex> lock(availableXLinksMutex);
    for(auto& link : availableXLinks) {
        if(link.id == id && id != INVALID_LINK_ID) return &link;
    }
    return nullptr;
}

// Copies the handle under the same lock as the lookup, so id and handle belong together. A slot
// whose xLinkFD is still null counts as not found, and *handle is left unchanged whenever nullptr
// is returned.
linkDesc_t* getLinkAndHandleById(linkId_t id, xLinkDeviceHandle_t* handle) {
    std::lock_guard<std::mutex> lock(availableXLinksMutex);
    for(auto& link : availableXLinks) {
        if(link.id == id && id != INVALID_LINK_ID && link.deviceHandle.xLinkFD != nullptr) {
            *handle = link.deviceHandle;
            return &link;
        }
    }
    return nullptr;
}

linkDesc_t* getLink(void* fd) {
    std::lock_guard<std::mutex> lock(availableXLinksMutex);
    // A thread mostly asks for the link it asked for last: that slot is looked at first.
    thread_local linkDesc_t* lastFound = nullptr;
    // The remembered slot may have been freed or given to another link since, so id and descriptor
    // are both checked again under the mutex. The pointer itself cannot dangle because it points
    // into the static table.
    if(lastFound != nullptr && lastFound->id != INVALID_LINK_ID && lastFound->deviceHandle.xLinkFD == fd) return lastFound;
    for(auto& link : availableXLinks) {
        if(link.id != INVALID_LINK_ID && link.deviceHandle.xLinkFD == fd) {
            lastFound = &link;
            return &link;
        }
    }
    return nullptr;
}

xLinkState_t getXLinkState(linkDesc_t* link) {
    // The macro's first argument is the failure condition, so it returns when the link is null,
    // not when it is valid.
    XLINK_RET_IF_FAIL(link == nullptr, XLINK_NOT_INIT);
    const int state = link->peerState.load();
    mvLog(MVLOG_DEBUG, "%s() link %p link->peerState %d\n", __func__, static_cast<void*>(link), state);
    return static_cast<xLinkState_t>(state);
}

// Claims a free slot and gives it an id no other link holds. The device handle is not filled in
// here, so the slot cannot be found by its descriptor until that is set. Returns nullptr, with no
// id used up, when ids, slots or the semaphore are unavailable.
linkDesc_t* getNextAvailableLink(void) {
    std::lock_guard<std::mutex> lock(availableXLinksMutex);
    bool used[256] = {};
    for(auto& link : availableXLinks) {
        if(link.id != INVALID_LINK_ID) used[link.id] = true;
    }
    int id = -1;
    for(int i = 0; i <= kMaxLinkId; ++i) {
        // Searching from the rotating start delays the reuse of a freed id. With nextUniqueLinkId
        // 254 and id 254 in use, the candidates are 254 and then 255 % 255 = 0.
        const int candidate = (nextUniqueLinkId + i) % (kMaxLinkId + 1);
        if(!used[candidate]) {
            id = candidate;
            break;
        }
    }
    if(id < 0) {
        mvLog(MVLOG_ERROR, "%s():- no next available unique link id!\n", __func__);
        return nullptr;
    }
    linkDesc_t* slot = nullptr;
    for(auto& link : availableXLinks) {
        if(link.id == INVALID_LINK_ID) {
            slot = &link;
            break;
        }
    }
    if(slot == nullptr) {
        mvLog(MVLOG_ERROR, "%s():- no next available link!\n", __func__);
        return nullptr;
    }
    // Initialised before the id is written: if this fails, the slot still carries INVALID_LINK_ID
    // and stays free.
    if(XLink_sem_init(&slot->dispatcherClosedSem, 0, 0) != 0) {
        mvLog(MVLOG_ERROR, "Cannot initialize semaphore\n");
        return nullptr;
    }
    nextUniqueLinkId = static_cast<linkId_t>(id == kMaxLinkId ? 0 : id + 1);
    slot->id = static_cast<linkId_t>(id);
    slot->nextStreamId = 0;
    slot->peerState = XLINK_NOT_INIT;
    slot->profile = {};
    return slot;
}

// Releases only the slot and its semaphore. Streams and packets are left alone, so a link that has
// opened streams goes through xlinkFreeLinkRecord instead.
void freeGivenLink(linkDesc_t* link) {
    if(link == nullptr) return;
    std::lock_guard<std::mutex> lock(availableXLinksMutex);
    link->id = INVALID_LINK_ID;
    link->deviceHandle.xLinkFD = nullptr;
    if(XLink_sem_destroy(&link->dispatcherClosedSem) != 0) mvLog(MVLOG_DEBUG, "Cannot destroy semaphore\n");
}

// Takes a link down in stages: the state is marked down, each stream is emptied under its own
// lock, and only then is the slot marked free. The link must not be null.
void xlinkFreeLinkRecord(linkDesc_t* link) {
    {
        std::lock_guard<std::mutex> lock(availableXLinksMutex);
        link->peerState = XLINK_DOWN;
    }
    for(auto& stream : link->streams) {
        // Waits until whoever holds the stream gives it back, so packets are not freed under a
        // thread working on the locked record. The stream lock is taken before the table mutex;
        // the opposite order could deadlock with the other functions.
        if(!lockStream(&stream)) continue;
        {
            std::lock_guard<std::mutex> tableLock(link->streamTableMutex);
            // Every packet still in the ring, handed out or not, goes back to the allocator. The
            // held ones come first; a descriptor that came with a packet nobody read has no other
            // owner, so it is closed here (a reader owns the descriptors of the packets it holds).
            for(uint32_t i = 0; i < stream.availableCount + stream.heldCount; ++i) {
                // Held packets and available ones lie one after the other in the ring. In a ring
                // of 8 with heldFirst 6, heldCount 1 and availableCount 2, the loop visits slots
                // 6, 7 and 0; slot 6 is the held one, so only the descriptors of 7 and 0 are
                // closed.
                streamPacketDesc_t& packet = stream.packets[(stream.heldFirst + i) % MAX_PACKETS_PER_STREAM];
                if(packet.data != nullptr) {
                    XLinkPlatformDeallocateData(packet.data, alignTo64(packet.length), 64);
                    packet.data = nullptr;
                }
                if(i >= stream.heldCount && packet.fd >= 0) close(packet.fd);
                packet.fd = -1;
            }
            resetStreamFields(&stream);
        }
        // A thread that was blocked on this lock now gets it, sees that the id has changed and
        // gives up.
        releaseStream(&stream);
    }
    {
        std::lock_guard<std::mutex> lock(availableXLinksMutex);
        // Cleared only after the streams are emptied, because getNextAvailableLink may claim the
        // slot as soon as the id is invalid.
        link->id = INVALID_LINK_ID;
        link->peerState = XLINK_NOT_INIT;
        link->deviceHandle.xLinkFD = nullptr;
        link->nextStreamId = 0;
    }
    // A closer still blocked on the semaphore (its post went to an earlier waiter, or never came)
    // would keep the destroy below waiting for ever: release every waiter; each then finds the
    // record freed.
    int waiting = 0;
    if(XLink_sem_get_refs(&link->dispatcherClosedSem, &waiting) == 0) {
        for(int i = 0; i < waiting; ++i) XLink_sem_post(&link->dispatcherClosedSem);
    }
    if(XLink_sem_destroy(&link->dispatcherClosedSem) != 0) mvLog(MVLOG_DEBUG, "Cannot destroy dispatcherClosedSem\n");
}

// On success the stream comes back locked and the caller must call releaseStream; on nullptr
// nothing is held. The table mutex is dropped before waiting for the stream, since the holder may
// need that mutex to finish.
streamDesc_t* getStreamById(void* fd, streamId_t id) {
    XLINK_RET_IF_FAIL(id == INVALID_STREAM_ID, nullptr);
    linkDesc_t* link = getLink(fd);
    XLINK_RET_IF_FAIL(link == nullptr, nullptr);
    streamDesc_t* found = nullptr;
    {
        std::lock_guard<std::mutex> tableLock(link->streamTableMutex);
        for(auto& stream : link->streams) {
            if(stream.id == id) {
                found = &stream;
                break;
            }
        }
    }
    if(found == nullptr) return nullptr;
    if(!lockStream(found)) {
        mvLog(MVLOG_ERROR, "can't wait semaphore\n");
        return nullptr;
    }
    // The record may have been freed between the lookup and the lock.
    if(found->id == id) return found;
    releaseStream(found);
    return nullptr;
}

// Same contract as getStreamById: a returned stream is locked, nullptr means nothing to release.
streamDesc_t* getStreamByName(linkDesc_t* link, const char* name) {
    XLINK_RET_IF_FAIL(link == nullptr, nullptr);
    for(auto& stream : link->streams) {
        {
            std::lock_guard<std::mutex> tableLock(link->streamTableMutex);
            if(stream.id == INVALID_STREAM_ID || std::strcmp(stream.name, name) != 0) continue;
        }
        if(!lockStream(&stream)) {
            mvLog(MVLOG_ERROR, "can't wait semaphore\n");
            return nullptr;
        }
        // The record may have been freed or reused while this thread waited, so id and name are
        // compared again. If they no longer match, the search ends rather than moving on to later
        // slots.
        if(stream.id != INVALID_STREAM_ID && std::strcmp(stream.name, name) == 0) return &stream;
        releaseStream(&stream);
        return nullptr;
    }
    return nullptr;
}

// The lock is given back before returning, so the id is a snapshot and the stream may be gone by
// the time it is used.
streamId_t getStreamIdByName(linkDesc_t* link, const char* name) {
    streamDesc_t* stream = getStreamByName(link, name);
    if(stream == nullptr) return INVALID_STREAM_ID;
    const streamId_t id = stream->id;
    releaseStream(stream);
    return id;
}

void releaseStream(streamDesc_t* stream) {
    if(stream == nullptr) {
        mvLog(MVLOG_DEBUG, "trying to release a semaphore for a released stream\n");
        return;
    }
    // A freed record keeps its lock, so the lock is always given back.
    XLink_sem_post(&stream->streamLock);
}

// Reports a free index without reserving it, so another thread can claim the slot after the
// return. When the table is full, *out_id is MAX_STREAMS_PER_LINK, which is not a valid index.
int getNextAvailableStreamIndex(linkDesc_t* link, int* out_id) {
    XLINK_RET_IF_FAIL(link == nullptr, X_LINK_ERROR);
    XLINK_RET_IF_FAIL(out_id == nullptr, X_LINK_ERROR);
    std::lock_guard<std::mutex> tableLock(link->streamTableMutex);
    for(int i = 0; i < MAX_STREAMS_PER_LINK; ++i) {
        if(link->streams[i].id == INVALID_STREAM_ID) {
            *out_id = i;
            return X_LINK_SUCCESS;
        }
    }
    mvLog(MVLOG_DEBUG, "No next available stream!\n");
    *out_id = MAX_STREAMS_PER_LINK;
    return X_LINK_ERROR;
}

// The caller holds the stream's lock.
int XLinkStreamInitialize(streamDesc_t* stream, streamId_t id, const char* name) {
    XLINK_RET_IF_FAIL(stream == nullptr, X_LINK_ERROR);
    mvLog(MVLOG_DEBUG, "name: %s, id: %ld\n", name, static_cast<long>(id));
    resetStreamFields(stream);
    // Passing one less than the buffer size as count means a longer name is cut to fit, with its
    // terminator, instead of being refused.
    mv_strncpy(stream->name, MAX_STREAM_NAME_LENGTH, name, MAX_STREAM_NAME_LENGTH - 1);
    stream->id = id;
    return X_LINK_SUCCESS;
}

// The caller holds the stream's lock.
void XLinkStreamReset(streamDesc_t* stream) {
    if(stream == nullptr) return;
    // The slot counts as free from here on. Buffers in the ring are forgotten, not deallocated, so
    // they have to be dealt with beforehand.
    resetStreamFields(stream);
}

}  // extern "C"

namespace {
// Whether a stream of the link carries the id; the caller holds the stream table's lock.
bool streamIdInUse(const linkDesc_t* link, streamId_t id) {
    for(const auto& stream : link->streams) {
        if(stream.id == id) return true;
    }
    return false;
}

// A stream id that no stream of the link carries, counting upwards from the last one handed out.
streamId_t nextFreeStreamId(linkDesc_t* link) {
    // The search begins at nextStreamId itself, so that id is reused if its stream is gone. With
    // nextStreamId 5 and ids 5 and 6 in use, the result is 7; past MAX_STREAM_ID it wraps to 0.
    for(uint32_t i = 0; i <= MAX_STREAM_ID; ++i) {
        const streamId_t candidate = (link->nextStreamId + i) % (MAX_STREAM_ID + 1);
        if(!streamIdInUse(link, candidate)) return candidate;
    }
    return INVALID_STREAM_ID;
}
}  // namespace

// Finds the stream by name or creates it, and returns its id or INVALID_STREAM_ID. Both branches
// arrive at the common end with the stream locked, and it is released there. For an existing name
// forcedId is ignored and the id already stored is returned. A size of 0 means that the caller
// gives none.
extern "C" streamId_t XLinkAddOrUpdateStream(void* fd, const char* name, uint32_t writeSize, uint32_t readSize, streamId_t forcedId) {
    mvLog(MVLOG_DEBUG, "name: %s, writeSize: %ld, readSize: %ld, forcedId: %ld\n", name, static_cast<long>(writeSize),
          static_cast<long>(readSize), static_cast<long>(forcedId));
    linkDesc_t* link = getLink(fd);
    if(link == nullptr) {
        mvLog(MVLOG_ERROR, "Condition failed: %s \n", "link == NULL");
        return INVALID_STREAM_ID;
    }
    streamDesc_t* stream = getStreamByName(link, name);
    if(stream != nullptr) {
        // Growth in either direction replaces both sizes that are given. Stored 100/200 with a
        // request of 150/50 becomes 150/50, while a request of 80/200 changes nothing.
        if((writeSize > stream->writeSize && stream->writeSize != 0) || (readSize > stream->readSize && stream->readSize != 0)) {
            if(writeSize != 0) stream->writeSize = writeSize;
            if(readSize != 0) stream->readSize = readSize;
        }
    } else {
        if(forcedId != INVALID_STREAM_ID && forcedId > MAX_STREAM_ID) {
            mvLog(MVLOG_ERROR, "Condition failed: %s \n", "forcedId > MAX_STREAM_ID");
            return INVALID_STREAM_ID;
        }
        int idx = 0;
        // Created unlocked, because each pass of the loop below locks and unlocks it by hand.
        std::unique_lock<std::mutex> tableLock(link->streamTableMutex, std::defer_lock);
        // Slot choice and id assignment happen together so that two creations cannot collide.
        streamId_t id = INVALID_STREAM_ID;
        for(;;) {
            tableLock.lock();
            idx = MAX_STREAMS_PER_LINK;
            for(int i = 0; i < MAX_STREAMS_PER_LINK; ++i) {
                if(link->streams[i].id == INVALID_STREAM_ID) {
                    idx = i;
                    break;
                }
            }
            if(idx == MAX_STREAMS_PER_LINK) {
                tableLock.unlock();
                mvLog(MVLOG_ERROR, "Condition failed: %s \n", "getNextAvailableStreamIndex(link, &idx)");
                return INVALID_STREAM_ID;
            }
            if(forcedId != INVALID_STREAM_ID) {
                // A peer that names an id already in use would leave two streams behind one id.
                if(streamIdInUse(link, forcedId)) {
                    tableLock.unlock();
                    mvLog(MVLOG_ERROR, "Stream \"%s\" asks for id %ld, which is in use\n", name, static_cast<long>(forcedId));
                    return INVALID_STREAM_ID;
                }
                id = forcedId;
            } else {
                id = nextFreeStreamId(link);
                if(id == INVALID_STREAM_ID) {
                    tableLock.unlock();
                    mvLog(MVLOG_ERROR, "%s():- no next available stream unique id!\n", __func__);
                    return INVALID_STREAM_ID;
                }
            }
            // The table mutex must be dropped before waiting for the stream: xlinkFreeLinkRecord
            // takes it while holding a stream lock, and the two threads would block each other.
            tableLock.unlock();
            stream = &link->streams[idx];
            if(!lockStream(stream)) return INVALID_STREAM_ID;
            tableLock.lock();
            // The slot may have been taken while the table was unlocked, so it is tested again
            // with both locks held. Leaving the loop keeps both; otherwise they are given back and
            // the search starts over.
            if(stream->id == INVALID_STREAM_ID && (forcedId == INVALID_STREAM_ID || !streamIdInUse(link, forcedId))) break;  // still free: claim it
            tableLock.unlock();
            releaseStream(stream);
        }
        XLinkStreamInitialize(stream, id, name);
        // An id named by the caller does not move the starting point for automatic ones.
        if(forcedId == INVALID_STREAM_ID) link->nextStreamId = id;
        tableLock.unlock();
    }
    // Fills in a size that is still unset, for a new stream or one created without it: stored 0
    // with a request of 1024 becomes 1024.
    if(stream->writeSize == 0 && writeSize != 0) stream->writeSize = writeSize;
    if(stream->readSize == 0 && readSize != 0) stream->readSize = readSize;
    // Read while the stream is still locked, as the record may be freed or reused right after the
    // release.
    const streamId_t id = stream->id;
    mvLog(MVLOG_DEBUG, "The stream \"%s\"  created, id = %u, writeSize = %d, readSize = %d\n", stream->name, id,
          static_cast<int>(stream->writeSize), static_cast<int>(stream->readSize));
    releaseStream(stream);
    return id;
}

