// A counting semaphore whose destruction waits until no thread is inside a wait on it.
#pragma once

#include <sched.h>
#include <semaphore.h>
#include <time.h>

extern "C" {

typedef struct {
    sem_t psem;
    int refs;  // -1: destroyed or never initialised; otherwise threads inside a wait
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

// One round of a spinning wait: lets a sibling hardware thread run meanwhile.
static inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

