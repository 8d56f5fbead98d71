// Counting semaphores that count their waiters, and the registry of link-down callbacks.
#include "xlink/XLinkSemaphore.h"

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>

#include "zelvio/xlink/XLink.h"

#define XLINK_LOG_UNIT mvLogLevel_global
#include "xlink/XLinkLog.h"

namespace {
// Never destroyed: dispatcher threads of links still open at exit keep using them while the
// process's static objects are destroyed.
std::mutex& refMutex() {
    static std::mutex* m = new std::mutex;
    return *m;
}
std::condition_variable& refCond() {
    static std::condition_variable* c = new std::condition_variable;
    return *c;
}
}  // namespace

extern "C" int XLink_sem_inc(XLink_sem_t* sem) {
    XLINK_RET_IF_FAIL(sem == nullptr, -1);
    std::lock_guard<std::mutex> lock(refMutex());
    if(sem->refs < 0) return -1;
    ++sem->refs;
    return 0;
}

extern "C" int XLink_sem_dec(XLink_sem_t* sem) {
    XLINK_RET_IF_FAIL(sem == nullptr, -1);
    std::lock_guard<std::mutex> lock(refMutex());
    if(sem->refs <= 0) return -1;
    --sem->refs;
    refCond().notify_all();
    return 0;
}

extern "C" int XLink_sem_init(XLink_sem_t* sem, int pshared, unsigned int value) {
    XLINK_RET_IF_FAIL(sem == nullptr, -1);
    const int rc = sem_init(&sem->psem, pshared, value);
    if(rc != 0) {
        mvLog(MVLOG_ERROR, " %s method call failed with an error: %d", "sem_init(&sem->psem, pshared, value)", rc);
        return rc;
    }
    std::lock_guard<std::mutex> lock(refMutex());
    sem->refs = 0;
    return 0;
}

extern "C" int XLink_sem_destroy(XLink_sem_t* sem) {
    XLINK_RET_IF_FAIL(sem == nullptr, -1);
    std::unique_lock<std::mutex> lock(refMutex());
    if(sem->refs < 0) return -1;
    refCond().wait(lock, [sem] { return sem->refs <= 0; });
    sem->refs = -1;
    return sem_destroy(&sem->psem);
}

extern "C" int XLink_sem_post(XLink_sem_t* sem) {
    XLINK_RET_IF_FAIL(sem == nullptr, -1);
    // Checked under the lock so that a concurrent destroy cannot slip between check and post.
    std::lock_guard<std::mutex> lock(refMutex());
    if(sem->refs < 0) return -1;
    return sem_post(&sem->psem);
}

extern "C" int XLink_sem_wait(XLink_sem_t* sem) {
    XLINK_RET_IF_FAIL(sem == nullptr, -1);
    int rc = XLink_sem_inc(sem);
    if(rc != 0) {
        mvLog(MVLOG_DEBUG, " %s method call failed with an error: %d", "XLink_sem_inc(sem)", rc);
        return rc;
    }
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
    std::lock_guard<std::mutex> lock(refMutex());
    sem->refs = refs;
    refCond().notify_all();
    return 0;
}

extern "C" int XLink_sem_get_refs(XLink_sem_t* sem, int* sem_value) {
    XLINK_RET_IF_FAIL(sem == nullptr, -1);
    XLINK_RET_IF_FAIL(sem_value == nullptr, -1);
    std::lock_guard<std::mutex> lock(refMutex());
    *sem_value = sem->refs;
    return 0;
}

// ---- link-down callbacks -------------------------------------------------------------------

namespace {
struct LinkDownRegistry {
    std::mutex mutex;
    std::map<int, std::function<void(linkId_t)>> callbacks;
    uint16_t nextId = 0;
};
LinkDownRegistry& registry() {
    static LinkDownRegistry r;
    return r;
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
