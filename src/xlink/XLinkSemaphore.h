// A counting semaphore whose destruction waits until no thread is inside a wait on it.
#pragma once

#include <sched.h>
#include <semaphore.h>
#include <time.h>

extern "C" {

typedef struct {
    sem_t psem;
    int refs;    // -1: destroyed or never initialised; otherwise threads inside a wait
    int spinUs;  // how long a wait tries before it sleeps, learned from the last waits
} XLink_sem_t;

int XLink_sem_init(XLink_sem_t* sem, int pshared, unsigned int value);
int XLink_sem_destroy(XLink_sem_t* sem);
int XLink_sem_post(XLink_sem_t* sem);
int XLink_sem_wait(XLink_sem_t* sem);
int XLink_sem_timedwait(XLink_sem_t* sem, const struct timespec* abstime);
int XLink_sem_trywait(XLink_sem_t* sem);
int XLink_sem_inc(XLink_sem_t* sem);
int XLink_sem_dec(XLink_sem_t* sem);
int XLink_sem_set_refs(XLink_sem_t* sem, int refs);
int XLink_sem_get_refs(XLink_sem_t* sem, int* sem_value);

void XLinkPlatformLinkDownNotify(unsigned char linkId);
}

// The next spin bound of a waiter, in microseconds, from how long its last wait took in all. Most
// waits of a busy link end within tens of microseconds (an answer from the thread serving the
// event, a lock given back, the peer's next event): spinning that long costs less than sleeping and
// being woken. After a long wait (an idle link) the waiter spins only briefly before it sleeps.
// The measured wait includes any wake-up, which may be slow on a loaded machine, hence the margin.
static inline int nextSpinBoundUs(long waitedUs) {
    const int kBusyUs = 80;
    const int kIdleUs = 10;
    return waitedUs <= 3 * kBusyUs ? kBusyUs : kIdleUs;
}

// One round of a spinning wait: lets a sibling hardware thread run meanwhile.
static inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// Between rounds of a spinning wait: gives the core to a thread that is ready to run on it. On a
// loaded machine that is often the very thread the spinner waits for (the peer's reader, the
// serving thread), which would otherwise wait for the spin to end; on an idle core it returns at
// once, so the spin still answers quickly there.
static inline void yieldCore() {
    sched_yield();
}
