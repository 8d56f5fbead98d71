// Read-ahead for the link's socket transports, and the table of it by link handle key.
#include "xlink/SocketReadAhead.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <sys/socket.h>
#include <unordered_map>

namespace {

// Keeps the first descriptor a read meets and closes any other: one descriptor per packet.
void keepFirst(int* kept, int fd) {
    if(fd < 0) return;
    if(*kept < 0)
        *kept = fd;
    else
        close(fd);
}

}  // namespace

SocketReadAhead::SocketReadAhead(Receive receive) : receive_(receive), data_(new uint8_t[kCapacity]) {}

SocketReadAhead::~SocketReadAhead() {
    if(heldFd_ >= 0) close(heldFd_);
}

size_t SocketReadAhead::take(uint8_t* out, size_t size, int* fd) {
    const size_t n = std::min(size, end_ - begin_);
    if(n > 0) std::memcpy(out, data_.get() + begin_, n);
    begin_ += n;
    if(n > 0 && begin_ == end_ && heldFd_ >= 0) {
        keepFirst(fd, heldFd_);
        heldFd_ = -1;
    }
    return n;
}

// One receive into the empty buffer; false with the receive's result when it brought nothing.
bool SocketReadAhead::refill(int sock, int flags, ssize_t* result) {
    int fd = -1;
    ssize_t n;
    do {
        n = receive_(sock, data_.get(), kCapacity, flags, &fd);
    } while(n < 0 && errno == EINTR);
    *result = n;
    if(n <= 0) {
        if(fd >= 0) close(fd);  // nothing for it to belong to
        return false;
    }
    begin_ = 0;
    end_ = static_cast<size_t>(n);
    heldFd_ = fd;
    return true;
}

int SocketReadAhead::read(int sock, uint8_t* out, size_t size, int* fd) {
    *fd = -1;
    // Only a read that finds nothing held reads ahead, so that what is held never outgrows one
    // receive and whoever serves it comes to its end; a part too large for the buffer is received
    // in place.
    const bool readAhead = !holdsBytes();
    size_t done = take(out, size, fd);
    while(done < size) {
        const size_t left = size - done;
        ssize_t n = 0;
        if(readAhead && left < kCapacity) {
            if(refill(sock, 0, &n)) {
                done += take(out + done, left, fd);
                continue;
            }
        } else {
            int got = -1;
            n = receive_(sock, out + done, left, MSG_WAITALL, &got);
            keepFirst(fd, got);
            if(n > 0) {
                done += static_cast<size_t>(n);
                continue;
            }
        }
        if(n < 0 && errno == EINTR) continue;
        if(*fd >= 0) close(*fd);
        *fd = -1;
        return -1;
    }
    return 0;
}

bool SocketReadAhead::readyNow(int sock) {
    if(holdsBytes()) return true;
    ssize_t n = 0;
    if(refill(sock, MSG_DONTWAIT, &n)) return true;
    return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
}

namespace {

struct ReadAheadTable {
    std::mutex mutex;
    std::unordered_map<uintptr_t, std::shared_ptr<SocketReadAhead>> map;
    std::atomic<uint64_t> changes{0};  // buffers added or removed so far (see xlinkSocketReadAheadOf)
};

ReadAheadTable& readAheadTable() {
    static auto* table = new ReadAheadTable;  // never destroyed: links may close while statics go
    return *table;
}

}  // namespace

void xlinkAddSocketReadAhead(void* key, SocketReadAhead::Receive receive) {
    auto buffer = std::make_shared<SocketReadAhead>(receive);
    auto& t = readAheadTable();
    std::lock_guard<std::mutex> lock(t.mutex);
    t.map[reinterpret_cast<uintptr_t>(key)] = std::move(buffer);
    t.changes.fetch_add(1, std::memory_order_release);
}

std::shared_ptr<SocketReadAhead> xlinkSocketReadAheadOf(void* key) {
    auto& t = readAheadTable();
    // Asked a few times an event: a thread remembers its last answer while the table is unchanged.
    // The memory is weak, so that a removed buffer is not kept alive by a thread that asked for it.
    thread_local uintptr_t lastKey = 0;
    thread_local std::weak_ptr<SocketReadAhead> lastBuffer;
    thread_local uint64_t lastChanges = 0;
    const auto wanted = reinterpret_cast<uintptr_t>(key);
    const uint64_t changes = t.changes.load(std::memory_order_acquire);
    if(lastKey != 0 && wanted == lastKey && changes == lastChanges) {
        if(auto buffer = lastBuffer.lock()) return buffer;
    }
    std::lock_guard<std::mutex> lock(t.mutex);
    const auto it = t.map.find(wanted);
    if(it == t.map.end()) return nullptr;
    lastKey = wanted;
    lastBuffer = it->second;
    lastChanges = changes;
    return it->second;
}

void xlinkRemoveSocketReadAhead(void* key) {
    std::shared_ptr<SocketReadAhead> last;  // freed outside the lock
    auto& t = readAheadTable();
    std::lock_guard<std::mutex> lock(t.mutex);
    const auto it = t.map.find(reinterpret_cast<uintptr_t>(key));
    if(it == t.map.end()) return;
    last = std::move(it->second);
    t.map.erase(it);
    t.changes.fetch_add(1, std::memory_order_release);
}
