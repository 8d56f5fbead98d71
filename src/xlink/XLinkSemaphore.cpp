// Counting semaphores that count their waiters, and the registry of link-down callbacks.
#include "xlink/XLinkSemaphore.h"

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>

#include "zelvio/xlink/XLink.h"

#define XLINK_LOG_UNIT mvLogLevel_global
#include "xlink/XLinkLog.h"

namespace {
// The reference count is worked on with atomic operations of its own, so that the many waits and
// posts of busy links share no lock. A count of -1 marks a destroyed semaphore; a post counts as a
// user for its duration, so that a destroy cannot slip between its check and the post itself.
int loadRefs(const XLink_sem_t* sem) {
    return __atomic_load_n(&sem->refs, __ATOMIC_ACQUIRE);
}

bool enter(XLink_sem_t* sem) {
    int refs = loadRefs(sem);
    while(refs >= 0) {
        if(__atomic_compare_exchange_n(&sem->refs, &refs, refs + 1, true, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) return true;
    }
    return false;
}

bool leave(XLink_sem_t* sem) {
    int refs = loadRefs(sem);
    while(refs > 0) {
        if(__atomic_compare_exchange_n(&sem->refs, &refs, refs - 1, true, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) return true;
    }
    return false;
}

}  // namespace

extern "C" int XLink_sem_inc(XLink_sem_t* sem) {
    XLINK_RET_IF_FAIL(sem == nullptr, -1);
    return enter(sem) ? 0 : -1;
}

extern "C" int XLink_sem_dec(XLink_sem_t* sem) {
    XLINK_RET_IF_FAIL(sem == nullptr, -1);
    return leave(sem) ? 0 : -1;
}

extern "C" int XLink_sem_init(XLink_sem_t* sem, int pshared, unsigned int value) {
    XLINK_RET_IF_FAIL(sem == nullptr, -1);
    const int rc = sem_init(&sem->psem, pshared, value);
    if(rc != 0) {
        mvLog(MVLOG_ERROR, " %s method call failed with an error: %d", "sem_init(&sem->psem, pshared, value)", rc);
        return rc;
    }
    __atomic_store_n(&sem->refs, 0, __ATOMIC_RELEASE);
    return 0;
}

extern "C" int XLink_sem_destroy(XLink_sem_t* sem) {
    XLINK_RET_IF_FAIL(sem == nullptr, -1);
    // Destruction is rare and its waiters have been posted: polling for them to leave is enough.
    for(;;) {
        int refs = 0;
        if(__atomic_compare_exchange_n(&sem->refs, &refs, -1, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) break;
        if(refs < 0) return -1;
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    return sem_destroy(&sem->psem);
}

extern "C" int XLink_sem_post(XLink_sem_t* sem) {
    XLINK_RET_IF_FAIL(sem == nullptr, -1);
    if(!enter(sem)) return -1;
    const int rc = sem_post(&sem->psem);
    leave(sem);
    return rc;
}

extern "C" int XLink_sem_wait(XLink_sem_t* sem) {
    XLINK_RET_IF_FAIL(sem == nullptr, -1);
    int rc = XLink_sem_inc(sem);
    if(rc != 0) {
        mvLog(MVLOG_DEBUG, " %s method call failed with an error: %d", "XLink_sem_inc(sem)", rc);
        return rc;
    }
    // The wait sleeps at once: a waiter that spun for its post kept a core from the thread it waited
    // for on a loaded machine, and burnt it on an idle link.
    int waitRc;
    while((waitRc = sem_wait(&sem->psem)) == -1 && errno == EINTR) {
    }
    rc = XLink_sem_dec(sem);
    if(rc != 0) {
        mvLog(MVLOG_ERROR, " %s method call failed with an error: %d", "XLink_sem_dec(sem)", rc);
        return rc;
    }
    return waitRc == 0 ? 0 : 1;
}

extern "C" int XLink_sem_timedwait(XLink_sem_t* sem, const struct timespec* abstime) {
    XLINK_RET_IF_FAIL(sem == nullptr, -1);
    XLINK_RET_IF_FAIL(abstime == nullptr, -1);
    int rc = XLink_sem_inc(sem);
    if(rc != 0) return rc;
    int waitRc;
    int savedErrno = 0;
    while((waitRc = sem_timedwait(&sem->psem, abstime)) == -1 && errno == EINTR) {
    }
    if(waitRc != 0) savedErrno = errno;
    rc = XLink_sem_dec(sem);
    if(rc != 0) return rc;
    errno = savedErrno;
    return waitRc;
}

extern "C" int XLink_sem_trywait(XLink_sem_t* sem) {
    XLINK_RET_IF_FAIL(sem == nullptr, -1);
    int rc = XLink_sem_inc(sem);
    if(rc != 0) return rc;
    const int tryRc = sem_trywait(&sem->psem);
    rc = XLink_sem_dec(sem);
    if(rc != 0) return rc;
    return tryRc;
}

extern "C" int XLink_sem_set_refs(XLink_sem_t* sem, int refs) {
    XLINK_RET_IF_FAIL(sem == nullptr, -1);
    XLINK_RET_IF_FAIL(refs < -1, -1);
    __atomic_store_n(&sem->refs, refs, __ATOMIC_RELEASE);
    return 0;
}

extern "C" int XLink_sem_get_refs(XLink_sem_t* sem, int* sem_value) {
    XLINK_RET_IF_FAIL(sem == nullptr, -1);
    XLINK_RET_IF_FAIL(sem_value == nullptr, -1);
    *sem_value = loadRefs(sem);
    return 0;
}

// ---- link-down callbacks -------------------------------------------------------------------

namespace {
struct LinkDownRegistry {
    std::mutex mutex;
    std::map<int, std::function<void(linkId_t)>> callbacks;
    uint16_t nextId = 0;
};
// Never destroyed: a device may be closed by a thread that outlives main (a pipeline stopped from a
// detached thread), whose link-down unregistration would otherwise meet the registry's destructor at exit.
LinkDownRegistry& registry() {
    static auto* r = new LinkDownRegistry;
    return *r;
}
}  // namespace

int XLinkAddLinkDownCb(std::function<void(linkId_t)> cb) {
    auto& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    const int id = r.nextId++;
    if(r.callbacks.count(id) != 0) return -1;
    r.callbacks.emplace(id, std::move(cb));
    return id;
}

int XLinkRemoveLinkDownCb(int cbId) {
    auto& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    return r.callbacks.erase(cbId) == 1 ? 0 : -1;
}

extern "C" void XLinkPlatformLinkDownNotify(unsigned char linkId) {
    auto& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    for(auto& entry : r.callbacks) {
        if(entry.second) entry.second(linkId);
    }
}
