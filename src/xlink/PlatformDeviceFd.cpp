// Handle keys (never reused within a process) and the half-second cache of USB serial numbers.
#include "xlink/PlatformDeviceFd.h"

#include <time.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <unordered_map>

namespace {
struct KeyTable {
    std::mutex mutex;
    std::unordered_map<uint64_t, void*> map;
    uint64_t nextKey = 0x55;
    std::atomic<uint64_t> removals{0};  // keys destroyed so far: a thread's remembered answer is stale once it moves
};
// Never destroyed: a link left open at exit still closes its key from its dispatcher thread while
// the process's static objects are being destroyed.
KeyTable& keyTable() {
    static KeyTable* table = new KeyTable;
    return *table;
}

constexpr int kCacheSlots = 16;
constexpr int kSerialSize = 32;
constexpr int kPathSize = 40;
constexpr int kPathCompare = 35;
constexpr double kCacheLifetime = 0.5;

struct CacheSlot {
    char serial[kSerialSize];
    char path[kPathSize];
    double storedAt;
};
CacheSlot cacheSlots[kCacheSlots];
bool cacheCleared = false;

double monotonicSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}
double (*cacheClock)() = monotonicSeconds;

bool isLive(const CacheSlot& slot, double now) {
    return slot.path[0] != '\0' && now - slot.storedAt < kCacheLifetime;
}
}  // namespace

void usbMxIdCacheSetClockForTesting(double (*now)()) {
    cacheClock = now != nullptr ? now : monotonicSeconds;
}

extern "C" {

void* createPlatformDeviceFdKey(void* value) {
    auto& t = keyTable();
    std::lock_guard<std::mutex> lock(t.mutex);
    const uint64_t key = t.nextKey++;
    t.map[key] = value;
    return reinterpret_cast<void*>(key);
}

int getPlatformDeviceFdFromKey(void* key, void** value) {
    if(value == nullptr) return -1;
    auto& t = keyTable();
    // Every read and write of a link asks for its key, a few times an event: a thread remembers its
    // last answer, which holds while no key has been destroyed (keys are never reused, and a key's
    // value never changes). A destroy racing the lookup is the same race as with the lock: the value
    // may be used just after its key went.
    thread_local uint64_t lastKey = 0;
    thread_local void* lastValue = nullptr;
    thread_local uint64_t lastRemovals = 0;
    const auto wanted = reinterpret_cast<uint64_t>(key);
    const uint64_t removals = t.removals.load(std::memory_order_acquire);
    if(lastKey != 0 && wanted == lastKey && removals == lastRemovals) {
        *value = lastValue;
        return 0;
    }
    std::lock_guard<std::mutex> lock(t.mutex);
    const auto it = t.map.find(wanted);
    if(it == t.map.end()) return 1;
    *value = it->second;
    lastKey = wanted;
    lastValue = it->second;
    lastRemovals = removals;
    return 0;
}

int destroyPlatformDeviceFdKey(void* key) {
    auto& t = keyTable();
    std::lock_guard<std::mutex> lock(t.mutex);
    const bool erased = t.map.erase(reinterpret_cast<uint64_t>(key)) == 1;
    t.removals.fetch_add(1, std::memory_order_release);
    return erased ? 0 : -1;
}

void usb_mx_id_cache_init(void) {
    if(cacheCleared) return;
    std::memset(cacheSlots, 0, sizeof(cacheSlots));
    cacheCleared = true;
}

int usb_mx_id_cache_store_entry(const char* mx_id, const char* compat_devicePath) {
    const double now = cacheClock();
    for(int i = 0; i < kCacheSlots; ++i) {
        CacheSlot& slot = cacheSlots[i];
        if(isLive(slot, now)) continue;
        std::memset(&slot, 0, sizeof(slot));
        std::strncpy(slot.serial, mx_id, kSerialSize);
        std::strncpy(slot.path, compat_devicePath, kPathCompare);
        slot.storedAt = now;
        return i;
    }
    return -1;
}

bool usb_mx_id_cache_get_entry(const char* compat_devicePath, char* mx_id) {
    const double now = cacheClock();
    for(const CacheSlot& slot : cacheSlots) {
        if(!isLive(slot, now)) continue;
        if(std::strncmp(slot.path, compat_devicePath, kPathCompare) == 0) {
            std::strncpy(mx_id, slot.serial, kSerialSize);
            return true;
        }
    }
    return false;
}

}  // extern "C"
