// The per-link dispatcher: event queues, the scheduler and reader threads, waits, cancel and reset.
#include "xlink/XLinkDispatcher.h"

#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "xlink/XLinkPlatform.h"
#include "xlink/XLinkPrivateFields.h"
#include "zelvio/xlink/XLink.h"

#define XLINK_LOG_UNIT mvLogLevel_xLink
#include "xlink/XLinkLog.h"

namespace {

struct eventQueueHandler_t {
    queuedEvent_t q[MAX_EVENTS];
    int procPos;
    int addPos;
    // How many elements are in each state (setEventState, under queueMutex): the serving paths ask
    // "is anything ready, allocated, blocked?" several times an event, and a ring of 64 elements
    // scanned for a state nobody is in was most of the dispatcher's own time a round trip.
    int stateCount[EVENT_SERVED + 1];
};

struct localSem_t {
    XLink_sem_t sem;
    pthread_t threadId;
    int pending;  // the owning thread has an event queued and has not yet collected its answer
};

struct xLinkSchedulerState_t {
    xLinkDeviceHandle_t deviceHandle;
    int schedulerId;
    linkId_t linkId;
    int priorityToggle;
    std::mutex queueMutex;
    // Held by whichever thread serves an event of this link: the scheduler, a caller serving its own
    // request or the reader serving what it has just read. Events are thus served one at a time, in
    // the order the scheduler alone would serve them, and only the holder writes to the transport.
    std::mutex serveMutex;
    bool hostSentReset;  // under serveMutex
    // What the reader could not send of an answer without waiting (the socket had no room for it):
    // it leaves before anything else, sent by the next thread that may wait. Under serveMutex.
    uint8_t unsentAnswer[sizeof(eventHeader_t)];
    std::atomic<size_t> unsentAnswerSize;  // changed under serveMutex; read without it as a hint
    XLink_sem_t addEventLock;
    XLink_sem_t pendingEventsSem;
    std::atomic<int> stopRequested;
    uint32_t cachedSemaphores;
    pthread_t readerThread;
    eventQueueHandler_t lQueue;
    eventQueueHandler_t rQueue;
    std::mutex semTableMutex;  // guards threadSemaphores and cachedSemaphores
    localSem_t threadSemaphores[MAXIMUM_SEMAPHORES];
    int linkDown;
    std::atomic<int> deviceFdClosed;
    std::atomic<int> deviceFdDown;
    int serverSide;

    // On the socket transports whoever waits reads the link: a caller waiting for its answer reads
    // and serves events itself, so that the answer wakes that caller directly instead of waking
    // the reader thread, which then has to wake the caller. The reading role is held by one thread
    // at a time, so that events are read whole and in order; see "The reading role" below.
    int sock;                        // the link's socket, or -1: the reader thread alone reads
    std::atomic<int> readingRole;    // kRoleFree, kRoleHeld or kRoleClosed
    XLink_sem_t* roleHolderSem;      // under queueMutex: the semaphore of a caller holding the role
    pthread_t roleHolderThread;      // under queueMutex, with roleHolderSem
    bool roleHolderAnsweredOther;    // under queueMutex: the holder has answered another caller
    // The reader thread's watch of the socket is on only while no caller reads the link or is about
    // to (its request going out): it would otherwise wake for events a caller reads. Under watchMutex.
    std::mutex watchMutex;
    int callersComing;     // callers whose request is going out and who will take the role
    bool callerHoldsRole;  // a caller holds the reading role
    bool watchOn;          // the one-shot watch is armed (it may have fired since)
    // Kept for the life of the slot, so that a late re-arm of a link gone meets no stranger's fd.
    bool roleFdsMade;
    int readerEpoll;  // the reader thread's one-shot watch on the socket
    int roleWakeFd;   // wakes a caller holding the role when another thread answers its event
    int roleEpoll;    // what a caller holding the role waits for: the socket and roleWakeFd
};

xLinkSchedulerState_t schedulerState[MAX_SCHEDULERS];
int numSchedulers = 0;
std::mutex num_schedulers_mutex;
XLink_sem_t addSchedulerSem;
controlFunctions_t* glControlFunc = nullptr;
std::mutex unique_id_mutex;
uint32_t eventIdCounter = 10;
// The scheduler this thread counts itself among the callers coming to read of, until its wait starts.
thread_local xLinkSchedulerState_t* comingToRead = nullptr;
// The scheduler whose answer this thread is sending without waiting (serveOnArrival).
thread_local xLinkSchedulerState_t* answeringWithoutWait = nullptr;
// This thread's next request follows the one it waits for at once (DispatcherFollowUpComes).
thread_local bool followUpComes = false;
// The request this thread queued and served itself last (DispatcherAddEventAndServe), until its
// wait ends: its wait asks whether only the peer's answer can end it (onlyPeerAnswers).
struct OwnRequest {
    xLinkSchedulerState_t* curr = nullptr;
    const queuedEvent_t* elem = nullptr;
    const event_t* event = nullptr;
};
thread_local OwnRequest ownRequest;
std::mutex reset_mutex;
std::mutex clean_mutex;

constexpr uint32_t kMaxEventId = 0x7FFFFFFE;
constexpr uint32_t kFirstEventId = 10;

constexpr int kRoleFree = 0;
constexpr int kRoleHeld = 1;
constexpr int kRoleClosed = 2;

int semWaitRetry(XLink_sem_t* sem) {
    int rc;
    while((rc = XLink_sem_wait(sem)) == 1 && errno == EINTR) {
    }
    return rc;
}

xLinkSchedulerState_t* findCorrespondingScheduler(void* xLinkFD) {
    std::lock_guard<std::mutex> lock(num_schedulers_mutex);
    if(xLinkFD == nullptr) {
        if(numSchedulers != 1) return nullptr;
        for(auto& s : schedulerState) {
            if(s.schedulerId != -1) return &s;
        }
        return nullptr;
    }
    // Most calls of a thread are for the link it used last: that slot is looked at first, so that
    // the common lookup reads one slot instead of up to 64 (each in a structure of its own).
    thread_local xLinkSchedulerState_t* lastFound = nullptr;
    if(lastFound != nullptr && lastFound->schedulerId != -1 && lastFound->deviceHandle.xLinkFD == xLinkFD) return lastFound;
    for(auto& s : schedulerState) {
        if(s.schedulerId != -1 && s.deviceHandle.xLinkFD == xLinkFD) {
            lastFound = &s;
            return &s;
        }
    }
    return nullptr;
}

// Changes an element's state, keeping its queue's count of each state. Called with queueMutex held
// (or before the dispatcher starts).
void setEventState(xLinkSchedulerState_t* curr, queuedEvent_t* elem, eventState_t state) {
    eventQueueHandler_t* q = elem >= curr->lQueue.q && elem < curr->lQueue.q + MAX_EVENTS ? &curr->lQueue : &curr->rQueue;
    --q->stateCount[elem->isServed];
    ++q->stateCount[state];
    elem->isServed = state;
}

// Whether any element of `q` is in `state`. Called with queueMutex held.
bool anyInState(const eventQueueHandler_t& q, eventState_t state) {
    return q.stateCount[state] != 0;
}

// Marks an element answered and wakes its caller. A caller that reads the link while it waits
// sleeps in a wait on the socket, so another thread answering it wakes that wait too. Called with
// queueMutex held.
void postAndMarkEventServed(xLinkSchedulerState_t* curr, queuedEvent_t* elem) {
    if(elem->callerEvent != nullptr) *elem->callerEvent = elem->packet;
    setEventState(curr, elem, EVENT_SERVED);
    elem->inFlight = 0;
    if(elem->sem == nullptr) return;
    if(XLink_sem_post(elem->sem) != 0) mvLog(MVLOG_ERROR, "can't post semaphore\n");
    if(curr->roleHolderSem == nullptr) return;
    const bool byHolder = pthread_equal(curr->roleHolderThread, pthread_self());
    if(elem->sem == curr->roleHolderSem && !byHolder) {
        const uint64_t one = 1;
        if(write(curr->roleWakeFd, &one, sizeof(one)) < 0) mvLog(MVLOG_ERROR, "can't post semaphore\n");
    } else if(elem->sem != curr->roleHolderSem && byHolder) {
        curr->roleHolderAnsweredOther = true;
    }
}

// Fails every local request in `state`: its caller gets a refusal, never the grant of credit its
// local answer carries, since the link ended before the peer's answer came. A request still being
// sent is only marked: its payload is in use until the send returns, and the sender wakes its
// caller then. Called with queueMutex held.
void dispatcherFreeEvents(xLinkSchedulerState_t* curr, eventQueueHandler_t* queue, eventState_t state) {
    for(auto& elem : queue->q) {
        if(elem.isServed == state) {
            mvLog(MVLOG_DEBUG, "Event is %s, size is %d, Mark it served\n", TypeToStr(elem.packet.header.type),
                  static_cast<int>(elem.packet.header.size));
            elem.packet.header.flags.bitField.ack = 0;
            elem.packet.header.flags.bitField.nack = 1;
            if(!elem.inFlight) postAndMarkEventServed(curr, &elem);
        }
    }
}

// A pending request whose link failed while it was being sent (see dispatcherFreeEvents).
bool failedWhileSent(const queuedEvent_t* elem) {
    const auto& f = elem->packet.header.flags.bitField;
    return elem->isServed == EVENT_PENDING && f.nack && !f.ack;
}

void failWaitingLocalEvents(xLinkSchedulerState_t* curr) {
    std::lock_guard<std::mutex> lock(curr->queueMutex);
    dispatcherFreeEvents(curr, &curr->lQueue, EVENT_PENDING);
    dispatcherFreeEvents(curr, &curr->lQueue, EVENT_BLOCKED);
}

queuedEvent_t* addNextQueueElemToProc(xLinkSchedulerState_t* curr, eventQueueHandler_t* q, event_t* event, XLink_sem_t* sem,
                                      eventOrigin_t origin, XLinkTimespec* outTSend, bool callerServes = false) {
    std::lock_guard<std::mutex> lock(curr->queueMutex);
    for(int i = 0; i < MAX_EVENTS; ++i) {
        const int idx = (q->addPos + i) % MAX_EVENTS;
        queuedEvent_t* elem = &q->q[idx];
        if(elem->isServed != EVENT_SERVED) continue;
        elem->packet = *event;
        elem->origin = origin;
        elem->sem = sem;
        elem->callerEvent = origin == EVENT_LOCAL ? event : nullptr;
        elem->outTSend = outTSend;
        elem->inFlight = 0;
        elem->callerServes = callerServes ? 1 : 0;
        setEventState(curr, elem, EVENT_ALLOCATED);
        q->addPos = (idx + 1) % MAX_EVENTS;
        mvLog(MVLOG_DEBUG, "Received event %s %d", TypeToStr(event->header.type), origin);
        return elem;
    }
    mvLog(MVLOG_ERROR, "getNextElementWithState returned NULL");
    return nullptr;
}

localSem_t* findThreadSem(xLinkSchedulerState_t* curr, pthread_t self) {
    for(auto& entry : curr->threadSemaphores) {
        int refs = -1;
        XLink_sem_get_refs(&entry.sem, &refs);
        if(refs >= 0 && pthread_equal(entry.threadId, self)) return &entry;
    }
    return nullptr;
}

// The calling thread's semaphore on this link, made (or recycled) on first use.
localSem_t* getOrCreateThreadSem(xLinkSchedulerState_t* curr, pthread_t self) {
    std::lock_guard<std::mutex> lock(curr->semTableMutex);
    localSem_t* found = findThreadSem(curr, self);
    if(found != nullptr) return found;
    if(curr->cachedSemaphores > MAXIMUM_SEMAPHORES) {
        mvLog(MVLOG_ERROR, "Error: cached semaphores %d exceeds the MAXIMUM_SEMAPHORES %d", curr->cachedSemaphores, MAXIMUM_SEMAPHORES);
        return nullptr;
    }
    for(auto& entry : curr->threadSemaphores) {
        int refs = -1;
        XLink_sem_get_refs(&entry.sem, &refs);
        // When every entry is taken, one whose thread neither waits nor has an event queued is recycled.
        if(curr->cachedSemaphores >= MAXIMUM_SEMAPHORES && refs == 0 && entry.pending == 0) {
            if(XLink_sem_destroy(&entry.sem) == 0) {
                --curr->cachedSemaphores;
                entry.threadId = 0;
                refs = -1;
            }
        }
        if(refs == -1) {
            if(XLink_sem_init(&entry.sem, 0, 0) != 0) {
                mvLog(MVLOG_ERROR, "Error: Can't create semaphore\n");
                return nullptr;
            }
            ++curr->cachedSemaphores;
            entry.threadId = self;
            entry.pending = 0;
            return &entry;
        }
    }
    return nullptr;
}

localSem_t* getCurrentThreadSem(xLinkSchedulerState_t* curr) {
    std::lock_guard<std::mutex> lock(curr->semTableMutex);
    return findThreadSem(curr, pthread_self());
}

void setThreadSemPending(xLinkSchedulerState_t* curr, localSem_t* entry, int pending) {
    std::lock_guard<std::mutex> lock(curr->semTableMutex);
    entry->pending = pending;
}

// The next event to serve, ready local events first, or nullptr when there is none (its wake-up was
// for an event that the thread which queued or read it has served itself). With `leaveResets` a
// reset that would be next is left where it is, for the scheduler, and nullptr returned. Called with
// serveMutex held.
queuedEvent_t* dispatcherGetNextEvent(xLinkSchedulerState_t* curr, bool leaveResets = false) {
    std::lock_guard<std::mutex> lock(curr->queueMutex);
    for(auto& elem : curr->lQueue.q) {
        if(!anyInState(curr->lQueue, EVENT_READY)) break;
        if(elem.isServed == EVENT_READY) {
            mvLog(MVLOG_DEBUG, "ready %s %d \n", TypeToStr(elem.packet.header.type), static_cast<int>(elem.packet.header.id));
            return &elem;
        }
    }
    eventQueueHandler_t* order[2];
    if(curr->priorityToggle == 0) {
        order[0] = &curr->rQueue;
        order[1] = &curr->lQueue;
    } else {
        order[0] = &curr->lQueue;
        order[1] = &curr->rQueue;
    }
    for(auto* q : order) {
        // The ring can wrap so that procPos == addPos while events wait; search it whole.
        for(int i = 0; i < MAX_EVENTS && anyInState(*q, EVENT_ALLOCATED); ++i) {
            const int idx = (q->procPos + i) % MAX_EVENTS;
            if(q->q[idx].isServed == EVENT_ALLOCATED) {
                if(leaveResets && q->q[idx].packet.header.type == XLINK_RESET_REQ) return nullptr;
                q->procPos = (idx + 1) % MAX_EVENTS;
                curr->priorityToggle = curr->priorityToggle == 0 ? 1 : 0;
                return &q->q[idx];
            }
        }
    }
    curr->priorityToggle = curr->priorityToggle == 0 ? 1 : 0;
    return nullptr;
}

// Whether an event waits to be served by the thread asking. A request whose caller is about to serve
// it on its own thread does not count: it was queued at the same moment as what the asking thread
// has at hand, so either may go first, and counting it made the reader hand the peer's events to
// the scheduler, whose wake-up then took the request from its caller too. Called with queueMutex held.
bool otherEventsWaiting(xLinkSchedulerState_t* curr) {
    if(!anyInState(curr->lQueue, EVENT_READY) && !anyInState(curr->lQueue, EVENT_ALLOCATED) && !anyInState(curr->rQueue, EVENT_ALLOCATED)) {
        return false;
    }
    for(auto* q : {&curr->lQueue, &curr->rQueue}) {
        for(const auto& elem : q->q) {
            if(elem.isServed == EVENT_READY || (elem.isServed == EVENT_ALLOCATED && !elem.callerServes)) return true;
        }
    }
    return false;
}

// Whether the scheduler, woken, finds something to do. Most of its wake-ups are for events that
// the thread which queued or read them has served already; it then goes back to its wait without
// taking serveMutex, which a caller about to serve its own request would otherwise find taken.
bool schedulerHasWork(xLinkSchedulerState_t* curr) {
    if(curr->stopRequested || curr->unsentAnswerSize != 0) return true;
    std::lock_guard<std::mutex> lock(curr->queueMutex);
    return otherEventsWaiting(curr);
}

// Called with queueMutex held.
int dispatcherRequestServe(xLinkSchedulerState_t* curr, queuedEvent_t* elem) {
    if(!isEventTypeRequest(elem->packet.header.type)) {
        mvLog(MVLOG_ERROR, "Condition failed: %s", "(!isEventTypeRequest(event))");
        return X_LINK_ERROR;
    }
    const auto& flags = elem->packet.header.flags.bitField;
    if(flags.block) {
        setEventState(curr, elem, EVENT_BLOCKED);
    } else if(flags.localServe || (flags.nack && !flags.ack)) {
        postAndMarkEventServed(curr, elem);
    } else if(flags.ack && !flags.nack) {
        setEventState(curr, elem, EVENT_PENDING);
        mvLog(MVLOG_DEBUG, "------------------------UNserved %s\n", TypeToStr(elem->packet.header.type));
    } else {
        return 1;
    }
    return 0;
}

// Called with queueMutex held.
int dispatcherResponseServe(xLinkSchedulerState_t* curr, event_t* response) {
    if(isEventTypeRequest(response->header.type)) {
        mvLog(MVLOG_ERROR, "Condition failed: %s", "isEventTypeRequest(event)");
        return X_LINK_ERROR;
    }
    for(auto& elem : curr->lQueue.q) {
        if(!anyInState(curr->lQueue, EVENT_PENDING)) break;
        if(elem.isServed != EVENT_PENDING || elem.packet.header.id != response->header.id) continue;
        const uint32_t t = response->header.type;
        const uint32_t reqType = t == XLINK_READ_REL_SPEC_RESP || t == XLINK_WRITE_FD_RESP ? t - 3 : t - 8;
        if(elem.packet.header.type != reqType) continue;
        elem.packet.header.flags = response->header.flags;
        elem.packet.header.timeSec = response->header.timeSec;
        elem.packet.header.timeNsec = response->header.timeNsec;
        mvLog(MVLOG_DEBUG, "----------------------ISserved %s\n", TypeToStr(elem.packet.header.type));
        postAndMarkEventServed(curr, &elem);
        return 0;
    }
    mvLog(MVLOG_FATAL, "no request for this response: %s %d\n", TypeToStr(response->header.type), static_cast<int>(response->header.id));
    return 1;
}

// Ends the dispatcher after a failure on the thread at hand; the scheduler wakes to see it.
void stopAfterFailure(xLinkSchedulerState_t* curr) {
    curr->stopRequested = 1;
    failWaitingLocalEvents(curr);
    XLink_sem_post(&curr->pendingEventsSem);
}

// The send rest keeper of an answer the reader sends (serveOnArrival): takes what did not go out,
// for the next thread that may wait in a send. Only an answer's header is ever sent that way.
bool keepUnsentAnswer(const iovec* rest, int count) {
    xLinkSchedulerState_t* curr = answeringWithoutWait;
    if(curr == nullptr) return false;
    size_t size = 0;
    for(int i = 0; i < count; ++i) size += rest[i].iov_len;
    if(size > sizeof(curr->unsentAnswer) - curr->unsentAnswerSize) return false;
    for(int i = 0; i < count; ++i) {
        std::memcpy(curr->unsentAnswer + curr->unsentAnswerSize, rest[i].iov_base, rest[i].iov_len);
        curr->unsentAnswerSize += rest[i].iov_len;
    }
    return true;
}

// Sends what the reader left of an answer, ahead of anything else; false when the link failed.
// Called with serveMutex held, by a thread that may wait in a send.
bool sendUnsentAnswer(xLinkSchedulerState_t* curr) {
    if(curr->unsentAnswerSize == 0) return true;
    const int rc = XLinkPlatformWrite(&curr->deviceHandle, curr->unsentAnswer, static_cast<int>(curr->unsentAnswerSize));
    curr->unsentAnswerSize = 0;
    if(rc < 0) mvLog(MVLOG_ERROR, "Event sending failed");
    return rc >= 0;
}

// Answers one event and sends what goes to the peer. Called with serveMutex held. `elem` is the
// event's queue element; a remote event that the reader serves as it arrives has none.
void serveEvent(xLinkSchedulerState_t* curr, queuedEvent_t* elem, eventOrigin_t origin, event_t ev) {
    if(ev.deviceHandle.xLinkFD != curr->deviceHandle.xLinkFD) {
        mvLog(MVLOG_FATAL, "The file descriptor mismatch between the event and the scheduler.\n    Event: id=%d, fd=%p    Scheduler fd=%p",
              static_cast<int>(ev.header.id), ev.deviceHandle.xLinkFD, curr->deviceHandle.xLinkFD);
        if(elem == nullptr) return;
        std::lock_guard<std::mutex> lock(curr->queueMutex);
        elem->packet.header.flags.bitField.nack = 1;
        elem->packet.header.flags.bitField.ack = 0;
        if(origin == EVENT_LOCAL)
            postAndMarkEventServed(curr, elem);
        else
            setEventState(curr, elem, EVENT_SERVED);
        return;
    }
    event_t response{};
    event_t* toSend = &ev;
    int res;
    if(origin == EVENT_LOCAL) {
        res = glControlFunc->localGetResponse(&ev, &ev, curr->serverSide != 0);
    } else {
        res = glControlFunc->remoteGetResponse(&ev, &response, curr->serverSide != 0);
        toSend = &response;
    }
    if(isEventTypeRequest(ev.header.type)) {
        bool send = false;
        XLinkTimespec* outTSend = nullptr;
        {
            std::lock_guard<std::mutex> lock(curr->queueMutex);
            if(origin == EVENT_LOCAL) {
                elem->packet = ev;
                outTSend = elem->outTSend;
                const auto& f = ev.header.flags.bitField;
                if(res != 0 && !f.ack && !f.nack) {
                    // The stream is gone: the caller must fail instead of waiting forever.
                    postAndMarkEventServed(curr, elem);
                } else if(dispatcherRequestServe(curr, elem) != 0) {
                    mvLog(MVLOG_ERROR, "Failed to serve local event. Event: id=%d, type=%s, streamId=%u, streamName=%s",
                          static_cast<int>(ev.header.id), TypeToStr(ev.header.type), ev.header.streamId, ev.header.streamName);
                }
            }
            send = res == 0 && !toSend->header.flags.bitField.localServe;
            if(send) {
                if(origin == EVENT_LOCAL) elem->inFlight = 1;
                if(!curr->serverSide && toSend->header.type == XLINK_RESET_REQ) {
                    curr->stopRequested = 1;
                    curr->hostSentReset = true;
                    mvLog(MVLOG_DEBUG, "Send XLINK_RESET_REQ, stopping sendEvents thread.");
                    if(toSend->deviceHandle.protocol == X_LINK_PCIE) {
                        toSend->header.type = XLINK_PING_REQ;
                        mvLog(MVLOG_DEBUG, "Request for reboot not sent, only ping event");
                    }
                }
            }
        }
        if(send) {
            const int rc = sendUnsentAnswer(curr) ? glControlFunc->eventSend(toSend, outTSend) : -1;
            if(origin == EVENT_LOCAL) {
                std::lock_guard<std::mutex> lock(curr->queueMutex);
                elem->inFlight = 0;
                if(failedWhileSent(elem)) postAndMarkEventServed(curr, elem);
            }
            if(rc != 0) {
                curr->hostSentReset = false;
                stopAfterFailure(curr);
                mvLog(MVLOG_ERROR, "Event sending failed");
            }
        }
    } else if(origin == EVENT_REMOTE) {
        std::lock_guard<std::mutex> lock(curr->queueMutex);
        dispatcherResponseServe(curr, &ev);
    }
    if(origin == EVENT_REMOTE && elem != nullptr) {
        std::lock_guard<std::mutex> lock(curr->queueMutex);
        setEventState(curr, elem, EVENT_SERVED);
    }
}

// Serves an event taken from a queue. Called with serveMutex held.
void serveQueuedEvent(xLinkSchedulerState_t* curr, queuedEvent_t* elem) {
    // The answer is built on a copy so that callers scanning the queue never see a half-made one.
    event_t ev;
    eventOrigin_t origin;
    {
        std::lock_guard<std::mutex> lock(curr->queueMutex);
        ev = elem->packet;
        origin = elem->origin;
    }
    serveEvent(curr, elem, origin, ev);
}

// Events made ready while the thread at hand served come before anything else, as they would for
// the scheduler. Making an event ready wakes nobody (DispatcherUnblockEvent): whichever thread served
// the event that made it ready serves it here, right after. With `readsOnly` (the reader) the first
// ready event that would write to the peer, and all after it, go to the scheduler, which is woken
// for them: a reader must never wait in a write. Called with serveMutex held.
void serveReadyEvents(xLinkSchedulerState_t* curr, bool readsOnly) {
    for(;;) {
        queuedEvent_t* ready = nullptr;
        {
            std::lock_guard<std::mutex> lock(curr->queueMutex);
            for(auto& elem : curr->lQueue.q) {
                if(!anyInState(curr->lQueue, EVENT_READY)) break;
                if(elem.isServed == EVENT_READY) {
                    ready = &elem;
                    break;
                }
            }
            if(ready != nullptr && readsOnly && ready->packet.header.type != XLINK_READ_REQ) {
                XLink_sem_post(&curr->pendingEventsSem);
                return;
            }
        }
        if(ready == nullptr || curr->stopRequested) return;
        serveQueuedEvent(curr, ready);
    }
}

// Puts an event into its queue; the caller then wakes the scheduler or serves the event itself.
// `callerServes`: the caller serves its local event itself, or hands it to the scheduler (see
// otherEventsWaiting).
queuedEvent_t* queueEvent(xLinkSchedulerState_t* curr, eventOrigin_t origin, event_t* event, XLinkTimespec* outTSend, bool callerServes = false) {
    if(curr->stopRequested) return nullptr;
    mvLog(MVLOG_DEBUG, "Receiving event %s %d\n", TypeToStr(event->header.type), origin);
    if(semWaitRetry(&curr->addEventLock) != 0) {
        mvLog(MVLOG_ERROR, "can't wait semaphore\n");
        return nullptr;
    }
    queuedEvent_t* elem = nullptr;
    if(curr->stopRequested) {
        // The dispatcher began to stop while this caller waited for its turn.
    } else if(origin == EVENT_REMOTE) {
        event_t copy = *event;
        elem = addNextQueueElemToProc(curr, &curr->rQueue, &copy, nullptr, origin, nullptr);
    } else {
        {
            std::lock_guard<std::mutex> lock(unique_id_mutex);
            eventIdCounter = eventIdCounter >= kMaxEventId ? kFirstEventId : eventIdCounter + 1;
            event->header.id = eventIdCounter;
        }
        localSem_t* entry = getOrCreateThreadSem(curr, pthread_self());
        if(entry == nullptr) {
            mvLog(MVLOG_WARN, "No more semaphores. Increase XLink or OS resources\n");
        } else {
            const uint32_t moveData = event->header.flags.bitField.moveData;
            event->header.flags.raw = 0;
            event->header.flags.bitField.moveData = moveData;
            setThreadSemPending(curr, entry, 1);
            elem = addNextQueueElemToProc(curr, &curr->lQueue, event, &entry->sem, origin, outTSend, callerServes);
            if(elem == nullptr) setThreadSemPending(curr, entry, 0);
        }
    }
    if(XLink_sem_post(&curr->addEventLock) != 0) mvLog(MVLOG_DEBUG, "can't post semaphore\n");
    return elem;
}

// Takes `lock` when its mutex comes free within a few microseconds and never waits longer: the
// reader must keep draining the transport while another thread sends.
bool lockSoon(std::unique_lock<std::mutex>& lock) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::microseconds(20);
    do {
        if(lock.try_lock()) return true;
        cpuRelax();
    } while(std::chrono::steady_clock::now() < end);
    return false;
}

// A caller serves its request on its own thread, which saves waking the scheduler and being woken
// by it. Events queued ahead of it (a peer's event its reader could not serve at once, another
// caller's request) are served first, in the order the scheduler would serve them: leaving the
// request to the scheduler then cost its wake-up on the request's way out, and on a loaded machine
// one queued event made the next requests queue too. A reset stays with the scheduler, whose loop
// it ends. False when the event is left to the scheduler.
bool serveOnCallerThread(xLinkSchedulerState_t* curr, queuedEvent_t* elem) {
    // Never waits long for serveMutex: its holder's send may wait for room for as long as the peer
    // does not read, and the caller may have a deadline of its own.
    std::unique_lock<std::mutex> serving(curr->serveMutex, std::defer_lock);
    if(!lockSoon(serving) || curr->stopRequested) return false;
    {
        // Taken already by the scheduler, woken for another event: the wake-up the caller gives it
        // makes up for that one.
        std::lock_guard<std::mutex> lock(curr->queueMutex);
        if(elem->isServed != EVENT_ALLOCATED || elem->packet.header.type == XLINK_RESET_REQ) return false;
    }
    // What waits ahead of the request, in the scheduler's order, then the request itself; the posts
    // those events left wake the scheduler for nothing, which it sees without taking serveMutex.
    for(;;) {
        queuedEvent_t* next = dispatcherGetNextEvent(curr, true);
        if(next == nullptr) return false;
        serveQueuedEvent(curr, next);
        serveReadyEvents(curr, false);
        if(next == elem) return true;
        if(curr->stopRequested) return false;
    }
}

// Whether the caller's event in `elem` has its answer. Once answered the element may already hold
// another thread's event, which has another caller's record or none.
bool answered(xLinkSchedulerState_t* curr, const queuedEvent_t* elem, const event_t* event) {
    std::lock_guard<std::mutex> lock(curr->queueMutex);
    return elem->callerEvent != event || elem->isServed == EVENT_SERVED;
}

// Whether the reader may answer a request itself: only on a socket, whose send of the answer never
// waits (what finds no room is kept for the next sender), and only while no earlier answer waits
// for room. Called with serveMutex held.
bool canAnswerWithoutWaiting(const xLinkSchedulerState_t* curr) {
    return curr->sock >= 0 && curr->unsentAnswerSize == 0;
}

// The reading role, on the socket transports.
//
// Who reads. The socket is read by one thread at a time, the holder of readingRole: the reader
// thread, or a caller waiting for the answer to its own event (waitReadingLink). A caller counts as
// coming to read (callersComing) from before its request goes out until its wait has taken the role
// or passed it by, and holds it (callerHoldsRole) until it gives it back.
//
// Who watches. The reader thread sleeps in a one-shot watch of the socket (readerEpoll); a caller
// holding the role sleeps in a watch of its own (roleEpoll: the socket, level-triggered, and
// roleWakeFd), or in the socket's receive while nothing but the peer's next event can end its wait
// (onlyPeerAnswers). The invariants, all changes of callersComing, callerHoldsRole and watchOn being
// made under watchMutex:
//  1. The reader thread's watch is armed only while no caller comes or holds the role, and then
//     unless it has fired since it was last armed (watchOn). So while a caller reads, or is about
//     to, the answer and whatever comes with it wake that caller alone, never the reader thread too.
//  2. The socket is always watched: by the reader thread's armed watch, by a caller in its wait, or
//     by a caller on its way there (one whose wait gave the role back to send the request that
//     follows at once, such as a move read's release, is on its way from that moment). Whoever
//     makes the first condition of 1 true again (the last caller to give back the role or to pass
//     it by, the reader thread giving back the role) arms the watch (updateSocketWatch). Arming reports bytes that arrived meanwhile at once, so
//     nothing that came while the watch was off is missed.
//  3. A watch that fires is spent: the reader thread woken by it marks it off (watchOn false), then
//     either holds the role and reads the socket until it is empty, or leaves the socket to the
//     callers when they read; whoever ends either arms the watch again (2).
//  4. Bytes read ahead (linkHoldsInput) are in no watch's sight: the holder serves them all before it
//     gives the role back.
//  5. A caller whose own send would wait for room stops coming (XLinkSetBeforeBlockingSend), so that
//     the reader thread drains the link meanwhile; two ends that both send would stall otherwise.
//  6. Another thread that answers the holder's event wakes its wait through roleWakeFd; a holder
//     that answers another caller's event gives the role back (roleHolderAnsweredOther), so that a
//     caller waiting long for a quiet stream does not read a busy one for everybody.
//  7. Reading the role and serving are separate: whoever serves an event holds serveMutex, and only
//     that thread writes to the socket; a holder that cannot have serveMutex soon queues what it read
//     for the scheduler, so that reading never waits behind a send.
// A close shuts the socket down (which ends the holder's wait or read), waits until the role is free
// and closes it, under watchMutex, so that nobody reads the socket or changes its watch once its
// number may be reused.
//
// The two system calls that turn the reader thread's watch off and on around each caller's turn
// cost less than the alternative measured: watches that are never changed (the socket in both,
// exclusive, the callers' first) wake the reader thread for bytes that arrive while a caller is
// between its send and its wait, and those wake-ups cost more than the calls they save.

// Whether the link has something to read: data, the peer's close or an error.
bool linkReadable(xLinkSchedulerState_t* curr) {
    return XLinkPlatformInputReady(&curr->deviceHandle, curr->sock);
}

// Whether the transport holds bytes it has read ahead of the events served so far. The socket's
// watches cannot see them, so the thread holding the reading role serves them before giving it back.
bool linkHoldsInput(xLinkSchedulerState_t* curr) {
    return XLinkPlatformHoldsInput(&curr->deviceHandle);
}

// Called with watchMutex held.
void setSocketWatch(xLinkSchedulerState_t* curr, bool on) {
    epoll_event watch{};
    watch.events = on ? EPOLLIN | EPOLLONESHOT : EPOLLONESHOT;
    watch.data.fd = curr->sock;
    // Once the role is closed the socket may be closed too, and its number taken by another file.
    if(curr->readingRole == kRoleClosed) return;
    if(epoll_ctl(curr->readerEpoll, EPOLL_CTL_MOD, curr->sock, &watch) != 0 && errno != ENOENT && errno != EBADF) {
        mvLog(MVLOG_ERROR, "can't watch the link's socket: %d", errno);
    }
}

// Turns the reader thread's watch on when nobody else will read the link, off when a caller does or
// is about to. Called with watchMutex held after every change of what it depends on, so that the
// link is always watched by someone: the reader thread, or a caller in or on its way to its wait.
void updateSocketWatch(xLinkSchedulerState_t* curr) {
    const bool on = curr->callersComing == 0 && !curr->callerHoldsRole;
    if(on == curr->watchOn) return;
    setSocketWatch(curr, on);
    curr->watchOn = on;
}

// Takes the reading role when it is free; `callerSem` is the semaphore of a caller that reads while
// it waits (null for the reader thread).
bool takeReadingRole(xLinkSchedulerState_t* curr, XLink_sem_t* callerSem) {
    int expected = kRoleFree;
    if(!curr->readingRole.compare_exchange_strong(expected, kRoleHeld)) return false;
    if(callerSem != nullptr) {
        {
            std::lock_guard<std::mutex> lock(curr->queueMutex);
            curr->roleHolderSem = callerSem;
            curr->roleHolderThread = pthread_self();
            curr->roleHolderAnsweredOther = false;
        }
        std::lock_guard<std::mutex> lock(curr->watchMutex);
        curr->callerHoldsRole = true;
        updateSocketWatch(curr);
    }
    return true;
}

// Gives the role back and then lets the reader thread watch again, in this order: a reader woken
// by the watch finds the role free. A caller whose next request follows at once (`comeAgain`)
// counts as coming to read from the same moment instead, so the watch stays off for it: turning it
// on here and off again as that request goes out cost two system calls for nothing.
void releaseReadingRole(xLinkSchedulerState_t* curr, bool caller, bool comeAgain = false) {
    if(caller) {
        std::lock_guard<std::mutex> lock(curr->queueMutex);
        curr->roleHolderSem = nullptr;
    }
    // Under watchMutex, with the watch: a close waits for the role under it too, so that the watch
    // is never changed once the socket may be gone.
    std::lock_guard<std::mutex> lock(curr->watchMutex);
    curr->readingRole = kRoleFree;
    if(caller) curr->callerHoldsRole = false;
    if(caller && comeAgain) {
        ++curr->callersComing;
        comingToRead = curr;
    }
    updateSocketWatch(curr);
}

void arriveToRead(bool tookRole);

// A caller whose request is going out counts as coming to read until its wait has taken the role
// or passed it by; meanwhile the reader thread does not watch the socket, so that the answer and
// whatever comes with it wake that caller only.
void comeToRead(xLinkSchedulerState_t* curr) {
    if(curr->sock < 0) return;
    // Already coming since its last wait gave the role back (releaseReadingRole's `comeAgain`); a
    // thread counts among the callers coming of one link at a time.
    if(comingToRead == curr) return;
    arriveToRead(false);
    std::lock_guard<std::mutex> lock(curr->watchMutex);
    ++curr->callersComing;
    updateSocketWatch(curr);
    comingToRead = curr;
}

void arriveToRead(bool tookRole) {
    xLinkSchedulerState_t* curr = comingToRead;
    if(curr == nullptr) return;
    comingToRead = nullptr;
    std::lock_guard<std::mutex> lock(curr->watchMutex);
    --curr->callersComing;
    if(!tookRole) updateSocketWatch(curr);
}

void stopComingToRead() {
    arriveToRead(false);
}

// The reader thread woken by its watch, which is spent by that: whether it leaves the socket to a
// caller that reads it or is about to (which turns the watch on again once it is done).
bool readerLeavesSocketToCallers(xLinkSchedulerState_t* curr) {
    std::lock_guard<std::mutex> lock(curr->watchMutex);
    curr->watchOn = false;
    return curr->callersComing != 0 || curr->callerHoldsRole;
}

// Before the transport closes: nobody may read the socket once its number can be reused. The socket
// is shut down first, which ends the read or wait of whoever holds the role.
void closeReadingRole(xLinkSchedulerState_t* curr) {
    if(curr->sock < 0) return;
    if(curr->deviceFdClosed == 0) shutdown(curr->sock, SHUT_RDWR);
    for(;;) {
        {
            std::lock_guard<std::mutex> lock(curr->watchMutex);
            int expected = kRoleFree;
            if(curr->readingRole.compare_exchange_strong(expected, kRoleClosed) || expected == kRoleClosed) {
                epoll_ctl(curr->readerEpoll, EPOLL_CTL_DEL, curr->sock, nullptr);
                epoll_ctl(curr->roleEpoll, EPOLL_CTL_DEL, curr->sock, nullptr);
                return;
            }
        }
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
}

// The reader serves what it has read at once when nothing else waits: the scheduler would serve it
// next anyway. A request's answer is sent without waiting: a reader blocked in a write would stop
// draining the transport, and with the peer's reader doing the same, both ends of the link would
// stall. What of it finds no room in the socket is kept, and the scheduler, woken for it, sends it
// before anything else. A reset stays with the scheduler, whose loop it ends.
bool serveOnArrival(xLinkSchedulerState_t* curr, const event_t& event) {
    if(event.header.type == XLINK_RESET_REQ) return false;
    std::unique_lock<std::mutex> serving(curr->serveMutex, std::defer_lock);
    if(!lockSoon(serving) || curr->stopRequested) return false;
    {
        std::lock_guard<std::mutex> lock(curr->queueMutex);
        if(otherEventsWaiting(curr)) return false;
    }
    const bool request = isEventTypeRequest(event.header.type);
    if(request && !canAnswerWithoutWaiting(curr)) return false;
    if(request) {
        answeringWithoutWait = curr;
        XLinkSetSendRestKeeper(keepUnsentAnswer);
    }
    serveEvent(curr, nullptr, EVENT_REMOTE, event);
    if(request) {
        XLinkSetSendRestKeeper(nullptr);
        answeringWithoutWait = nullptr;
        if(curr->unsentAnswerSize != 0) XLink_sem_post(&curr->pendingEventsSem);
    }
    serveReadyEvents(curr, true);
    return true;
}

int dispatcherClean(xLinkSchedulerState_t* curr);

int dispatcherReset(xLinkSchedulerState_t* curr) {
    std::lock_guard<std::mutex> resetLock(reset_mutex);
    if(curr->linkDown) {
        mvLog(MVLOG_WARN, "Scheduler has already been reset");
        return 1;
    }
    curr->linkDown = 1;
    xLinkDeviceHandle_t handle = curr->deviceHandle;
    closeReadingRole(curr);
    if(curr->deviceFdClosed.exchange(1) == 0) glControlFunc->closeDeviceFd(&handle);
    if(dispatcherClean(curr) != 0) mvLog(MVLOG_INFO, "Failed to clean dispatcher");
    linkDesc_t* link = getLink(handle.xLinkFD);
    if(link == nullptr || XLink_sem_post(&link->dispatcherClosedSem) != 0) mvLog(MVLOG_DEBUG, "can't post dispatcherClosedSem\n");
    glControlFunc->closeLink(handle.xLinkFD, 1);
    mvLog(MVLOG_DEBUG, "Reset Successfully\n");
    return 0;
}

int dispatcherClean(xLinkSchedulerState_t* curr) {
    std::lock_guard<std::mutex> cleanLock(clean_mutex);
    // A thread still serving an event finishes first; the transport is closed by now, so it cannot
    // wait long in a send.
    std::lock_guard<std::mutex> serving(curr->serveMutex);
    {
        std::lock_guard<std::mutex> lock(num_schedulers_mutex);
        if(curr->schedulerId == -1) {
            mvLog(MVLOG_WARN, "Scheduler has already been reset or cleaned");
            return 1;
        }
    }
    mvLog(MVLOG_INFO, "Start Clean Dispatcher...");
    curr->stopRequested = 1;
    // Wakes a scheduler that waits for events, so that it sees the stop and the destroy below ends.
    XLink_sem_post(&curr->pendingEventsSem);
    {
        std::lock_guard<std::mutex> lock(curr->queueMutex);
        for(auto* q : {&curr->lQueue, &curr->rQueue}) {
            for(auto& elem : q->q) {
                if(elem.isServed == EVENT_SERVED) continue;
                mvLog(MVLOG_INFO, "dropped event is %s, status %d\n", TypeToStr(elem.packet.header.type), elem.isServed);
                postAndMarkEventServed(curr, &elem);
            }
        }
    }
    {
        std::lock_guard<std::mutex> lock(num_schedulers_mutex);
        curr->schedulerId = -1;
        --numSchedulers;
    }
    XLink_sem_destroy(&curr->addEventLock);
    XLink_sem_destroy(&curr->pendingEventsSem);
    {
        std::lock_guard<std::mutex> lock(curr->semTableMutex);
        for(auto& entry : curr->threadSemaphores) {
            int refs = -1;
            XLink_sem_get_refs(&entry.sem, &refs);
            if(refs < 0) continue;
            XLink_sem_post(&entry.sem);
            XLink_sem_destroy(&entry.sem);
            entry.threadId = 0;
            entry.pending = 0;
        }
        curr->cachedSemaphores = 0;
    }
    mvLog(MVLOG_INFO, "Clean Dispatcher Successfully...");
    return 0;
}

// One pass of withdrawLocalEvents under queueMutex. With `unserved` (serveMutex held, so nobody is
// answering or sending) events not yet served are taken back too. Sets `busy` when one of them is
// being served, `withdrawn` when one was taken back.
template <typename Mine>
void withdrawPass(xLinkSchedulerState_t* curr, Mine& mine, bool unserved, bool& busy, bool& withdrawn) {
    std::lock_guard<std::mutex> lock(curr->queueMutex);
    for(auto& elem : curr->lQueue.q) {
        if(elem.isServed == EVENT_SERVED || !mine(elem)) continue;
        // An element being answered or sent still uses the caller's event and buffers.
        const bool beingServed = elem.isServed == EVENT_ALLOCATED || elem.isServed == EVENT_READY || elem.inFlight;
        if(beingServed && !unserved) {
            busy = true;
            continue;
        }
        mvLog(MVLOG_DEBUG, "cancelled %d %s, status %d\n", static_cast<int>(elem.packet.header.id), TypeToStr(elem.packet.header.type), elem.isServed);
        elem.callerEvent = nullptr;
        elem.sem = nullptr;
        // A pending request stays queued for the peer's answer, which then writes and wakes nobody.
        if(elem.isServed != EVENT_PENDING) setEventState(curr, &elem, EVENT_SERVED);
        withdrawn = true;
    }
}

// Takes back the local events of `curr` that `mine` picks, as soon as none of them is being answered
// or sent; a blocked one is freed. True when one was taken back, false when none was queued any more
// (answered). A stopping dispatcher may never serve what is still queued: once nobody serves,
// its unserved events are taken back at once.
template <typename Mine>
bool withdrawLocalEvents(xLinkSchedulerState_t* curr, Mine mine) {
    for(;;) {
        bool busy = false;
        bool withdrawn = false;
        withdrawPass(curr, mine, false, busy, withdrawn);
        if(!busy) return withdrawn;
        if(curr->stopRequested) {
            std::unique_lock<std::mutex> serving(curr->serveMutex, std::try_to_lock);
            if(serving.owns_lock()) {
                withdrawPass(curr, mine, true, busy, withdrawn);
                return withdrawn;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Whether `entry` is still the calling thread's semaphore on `curr`; a clean of the dispatcher
// destroys it (after answering every event), and a new link may have given the slot to another thread.
bool ownsThreadSem(xLinkSchedulerState_t* curr, localSem_t* entry) {
    std::lock_guard<std::mutex> lock(curr->semTableMutex);
    int refs = -1;
    XLink_sem_get_refs(&entry->sem, &refs);
    return refs >= 0 && pthread_equal(entry->threadId, pthread_self());
}

// After a wait that ended without an answer: the calling thread's event must not stay queued once
// its caller has returned, or its answer would be written into a stack frame that is gone. Takes it
// back; true when its answer came after all (its post is taken, the answer is in the caller's event).
bool answeredAfterFailedWait(xLinkSchedulerState_t* curr, localSem_t* entry) {
    if(!ownsThreadSem(curr, entry)) return false;
    XLink_sem_t* sem = &entry->sem;
    const bool withdrawn = withdrawLocalEvents(curr, [sem](const queuedEvent_t& elem) { return elem.sem == sem; });
    const bool answered = !withdrawn && XLink_sem_trywait(sem) == 0;
    setThreadSemPending(curr, entry, 0);
    return answered;
}

// Host side: a failed wait resets the device and with it the link. The failed event has been taken
// back (answeredAfterFailedWait), so the one answer the thread's semaphore gets next is the reset's.
void resetAfterFailedWait(xLinkSchedulerState_t* curr, xLinkDeviceHandle_t* deviceHandle) {
    mvLog(MVLOG_ERROR, "waiting is timeout, sending reset remote event");
    event_t event{};
    event.header.type = XLINK_RESET_REQ;
    event.deviceHandle = *deviceHandle;
    if(DispatcherAddEvent(EVENT_LOCAL, &event) == nullptr) {
        // The dispatcher is stopping, or already gone: a slot freed meanwhile may serve a new link.
        if(findCorrespondingScheduler(deviceHandle->xLinkFD) == curr) dispatcherReset(curr);
        return;
    }
    localSem_t* entry = getCurrentThreadSem(curr);
    if(entry != nullptr && semWaitRetry(&entry->sem) == 0) {
        setThreadSemPending(curr, entry, 0);
        return;
    }
    // The wait fails once a clean of the dispatcher has destroyed the semaphore, after answering the
    // reset; should anything else end it, the reset is taken back before `event` goes out of scope.
    withdrawLocalEvents(curr, [&event](const queuedEvent_t& elem) { return elem.callerEvent == &event; });
    if(findCorrespondingScheduler(deviceHandle->xLinkFD) == curr) dispatcherReset(curr);
}

struct SchedulerArgs {
    int schedulerId;
    linkId_t linkId;
};

// An event record for receiving into.
event_t receivingEvent(const xLinkSchedulerState_t* curr) {
    event_t event{};
    event.deviceHandle = curr->deviceHandle;
    event.header.id = static_cast<uint32_t>(-1);
    return event;
}

// Reads one event and serves it, or queues it for the scheduler. False when the receive failed: the
// position in the byte stream is then unknown (a payload could be taken for headers), so the link
// ends. Called by the holder of the reading role (or the reader thread where there is no socket).
bool receiveAndServeEvent(xLinkSchedulerState_t* curr, event_t& event) {
    const int sc = glControlFunc->eventReceive(&event);
    mvLog(MVLOG_DEBUG, "Reading %s (scheduler %d, fd %p, event id %d, event stream_id %u, event size %u)\n", TypeToStr(event.header.type),
          curr->schedulerId, event.deviceHandle.xLinkFD, static_cast<int>(event.header.id), event.header.streamId, event.header.size);
    if(sc != 0) {
        mvLog(MVLOG_DEBUG, "Failed to receive event (err %d)", sc);
        failWaitingLocalEvents(curr);
        curr->stopRequested = 1;
        XLink_sem_post(&curr->pendingEventsSem);
        return false;
    }
    if(serveOnArrival(curr, event)) return true;
    // Dropping a peer's event would lose its credit or its answer, so wait for room instead.
    while(DispatcherAddEvent(EVENT_REMOTE, &event) == nullptr) {
        if(curr->stopRequested) break;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    if(event.header.type == XLINK_RESET_REQ) {
        mvLog(MVLOG_DEBUG, "Read XLINK_RESET_REQ, stopping eventReader thread.");
        curr->stopRequested = 1;
        // The scheduler may already wait for the next event; it must wake to see the stop.
        XLink_sem_post(&curr->pendingEventsSem);
    }
    return true;
}

// The reader thread on a socket: sleeps until the socket has something while no caller reads it,
// then reads what is there.
void readSocketEvents(xLinkSchedulerState_t* curr) {
    event_t event = receivingEvent(curr);
    while(!curr->stopRequested) {
        epoll_event ready{};
        const int n = epoll_wait(curr->readerEpoll, &ready, 1, -1);
        if(n < 0 && errno != EINTR) {
            mvLog(MVLOG_ERROR, "can't wait for the link's socket: %d", errno);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if(n <= 0) continue;
        if(readerLeavesSocketToCallers(curr)) continue;
        if(!takeReadingRole(curr, nullptr)) {
            // The holder re-arms the watch when it gives the role back; a closed role ends the link.
            if(curr->readingRole == kRoleClosed) return;
            continue;
        }
        // The first ask receives what the watch reported; after it only bytes read ahead are served
        // here. Asking the socket once more found it empty most times, and the watch armed again as
        // the role goes back reports at once whatever came meanwhile.
        bool failed = false;
        for(bool first = true; !failed && !curr->stopRequested && (first ? linkReadable(curr) : linkHoldsInput(curr)); first = false) {
            failed = !receiveAndServeEvent(curr, event);
        }
        releaseReadingRole(curr, false);
        if(failed) return;
    }
}

void* eventReader(void* ctx) {
    auto* curr = static_cast<xLinkSchedulerState_t*>(ctx);
    mvLog(MVLOG_INFO, "eventReader thread started");
    if(curr->sock >= 0) {
        readSocketEvents(curr);
        return nullptr;
    }
    event_t event = receivingEvent(curr);
    while(!curr->stopRequested && receiveAndServeEvent(curr, event)) {
    }
    return nullptr;
}

// Whether the holder of the reading role has answered another caller's event: the role then goes to
// whoever waits next. A thread that waits long for a quiet stream would otherwise keep it and hand
// every answer of a busy stream to its caller through a wake-up.
bool holderAnsweredOther(xLinkSchedulerState_t* curr) {
    std::lock_guard<std::mutex> lock(curr->queueMutex);
    return curr->roleHolderAnsweredOther;
}

// Whether nothing but an event still in the socket can end the calling thread's wait: no peer's
// event read already waits to be served by another thread (queued for the scheduler, whose serving
// may answer this request or unblock it), and the request is on the wire (the holder of the reading
// role reads every answer itself) or blocked (a read waiting for its packet, a write for credit)
// with nothing made ready that another thread serves: only a peer's event unblocks a request, and
// the holder reads those too. A link that fails is shut down, which ends a receive as it ends a
// watch. The holder then waits in the receive itself, not in its watch of the socket and its
// wake-up and then a receive: one system call fewer a wait. Otherwise it keeps the watch, which
// the thread that answers its request wakes.
bool onlyPeerAnswers(xLinkSchedulerState_t* curr) {
    const OwnRequest own = ownRequest;
    if(own.curr != curr || own.elem == nullptr) return false;
    std::lock_guard<std::mutex> lock(curr->queueMutex);
    const queuedEvent_t& elem = *own.elem;
    if(elem.callerEvent != own.event || anyInState(curr->rQueue, EVENT_ALLOCATED)) return false;
    if(elem.isServed == EVENT_PENDING) return !elem.inFlight;
    return elem.isServed == EVENT_BLOCKED && !anyInState(curr->lQueue, EVENT_READY);
}

// Waits for the answer to the calling thread's event by reading the link itself while nobody else
// does: the answer then wakes this thread from its wait on the socket. Another thread answering the
// event (the scheduler, or a failing link) wakes the wait through roleWakeFd. The wait is on a watch
// set up once per link, so that it costs no setting up of its own. True when the answer came; false
// leaves the wait to the thread's semaphore.
bool waitReadingLink(xLinkSchedulerState_t* curr, localSem_t* entry) {
    if(curr->sock < 0) return false;
    if(XLink_sem_trywait(&entry->sem) == 0) {
        arriveToRead(false);
        return true;
    }
    const bool took = takeReadingRole(curr, &entry->sem);
    arriveToRead(took);
    if(!took) return false;
    event_t event = receivingEvent(curr);
    bool answered = false;
    for(;;) {
        if(XLink_sem_trywait(&entry->sem) == 0) {
            answered = true;
            break;
        }
        if(curr->stopRequested || holderAnsweredOther(curr)) break;
        if(linkHoldsInput(curr) || onlyPeerAnswers(curr)) {
            if(!receiveAndServeEvent(curr, event)) break;
            continue;
        }
        epoll_event ready[2];
        const int n = epoll_wait(curr->roleEpoll, ready, 2, -1);
        if(n < 0) {
            if(errno == EINTR) continue;
            break;
        }
        bool woken = false;
        bool input = false;
        for(int i = 0; i < n; ++i) (ready[i].data.fd == curr->roleWakeFd ? woken : input) = true;
        if(woken) {
            uint64_t count = 0;
            if(read(curr->roleWakeFd, &count, sizeof(count)) < 0) {
                // Drained by an earlier holder: nothing to clear.
            }
            continue;
        }
        if(input && !receiveAndServeEvent(curr, event)) break;
    }
    // What arrived with the answer is read before the role goes back: it is most often the next
    // event this caller waits for (the reply that follows the answer to a request), which would
    // otherwise wake the reader thread and reach this caller through it. A few events at most, so
    // that a busy link cannot keep the caller from returning. A caller whose next request follows
    // at once sees them in that request's wait, and does not ask the socket here.
    const bool comeAgain = answered && followUpComes;
    constexpr int kMostEventsAfterAnswer = 4;
    bool failed = false;
    for(int i = 0; answered && !comeAgain && i < kMostEventsAfterAnswer && !curr->stopRequested && linkReadable(curr); ++i) {
        failed = !receiveAndServeEvent(curr, event);
        if(failed) break;
    }
    // Bytes read ahead go with the role or nobody would serve them: they are at most a few
    // kilobytes, the rest of an event that has begun included.
    while(!failed && !curr->stopRequested && linkHoldsInput(curr)) failed = !receiveAndServeEvent(curr, event);
    releaseReadingRole(curr, true, comeAgain && !failed && !curr->stopRequested);
    return answered;
}

// The socket watches of a scheduler slot, made once for the life of the process.
bool makeReadingRoleFds(xLinkSchedulerState_t* curr) {
    if(curr->roleFdsMade) return true;
    curr->readerEpoll = epoll_create1(EPOLL_CLOEXEC);
    if(curr->readerEpoll < 0) return false;
    curr->roleWakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    curr->roleEpoll = epoll_create1(EPOLL_CLOEXEC);
    epoll_event wake{};
    wake.events = EPOLLIN;
    wake.data.fd = curr->roleWakeFd;
    if(curr->roleWakeFd < 0 || curr->roleEpoll < 0 || epoll_ctl(curr->roleEpoll, EPOLL_CTL_ADD, curr->roleWakeFd, &wake) != 0) {
        for(const int fd : {curr->readerEpoll, curr->roleWakeFd, curr->roleEpoll})
            if(fd >= 0) close(fd);
        return false;
    }
    curr->roleFdsMade = true;
    return true;
}

// Adds the link's socket to the reader thread's one-shot watch and to the role holder's watch;
// false (neither holds it) when either refuses.
bool watchSocket(xLinkSchedulerState_t* curr) {
    epoll_event readerWatch{};
    readerWatch.events = EPOLLIN | EPOLLONESHOT;
    readerWatch.data.fd = curr->sock;
    if(epoll_ctl(curr->readerEpoll, EPOLL_CTL_ADD, curr->sock, &readerWatch) != 0) return false;
    epoll_event holderWatch{};
    holderWatch.events = EPOLLIN;
    holderWatch.data.fd = curr->sock;
    if(epoll_ctl(curr->roleEpoll, EPOLL_CTL_ADD, curr->sock, &holderWatch) == 0) return true;
    epoll_ctl(curr->readerEpoll, EPOLL_CTL_DEL, curr->sock, nullptr);
    return false;
}

// Sets up the reading role for the link's socket; without one (or without the watches) the reader
// thread alone reads, in blocking reads.
void startReadingRole(xLinkSchedulerState_t* curr, xLinkDeviceHandle_t* handle) {
    curr->sock = XLinkPlatformSocket(handle);
    curr->readingRole = kRoleFree;
    curr->roleHolderSem = nullptr;
    {
        std::lock_guard<std::mutex> lock(curr->watchMutex);
        curr->callersComing = 0;
        curr->callerHoldsRole = false;
        curr->watchOn = true;
    }
    if(curr->sock < 0) return;
    if(!makeReadingRoleFds(curr) || !watchSocket(curr)) {
        mvLog(MVLOG_WARN, "The link's socket cannot be watched; its reader thread alone reads it");
        curr->sock = -1;
    }
}

void* eventSchedulerRun(void* ctx) {
    SchedulerArgs args = *static_cast<SchedulerArgs*>(ctx);
    delete static_cast<SchedulerArgs*>(ctx);
    mvLog(MVLOG_DEBUG, "%s() schedulerId %d\n", __func__, args.schedulerId);
    if(args.schedulerId < 0 || args.schedulerId >= MAX_SCHEDULERS) {
        mvLog(MVLOG_ERROR, "schedulerId >= MAX_SCHEDULERS");
        return nullptr;
    }
    xLinkSchedulerState_t* curr = &schedulerState[args.schedulerId];
    if(pthread_create(&curr->readerThread, nullptr, eventReader, curr) != 0) {
        mvLog(MVLOG_ERROR, "Thread creation failed");
        return nullptr;
    }
    char name[16];
    snprintf(name, sizeof(name), "EventRead%.2dThr", args.schedulerId);
    if(pthread_setname_np(curr->readerThread, name) != 0) perror("Setting name for event reader thread failed");
    mvLog(MVLOG_INFO, "Scheduler thread started");

    {
        std::lock_guard<std::mutex> serving(curr->serveMutex);
        curr->hostSentReset = false;
    }
    while(!curr->stopRequested) {
        if(semWaitRetry(&curr->pendingEventsSem) != 0) mvLog(MVLOG_ERROR, "can't wait semaphore\n");
        if(!schedulerHasWork(curr)) continue;
        std::lock_guard<std::mutex> serving(curr->serveMutex);
        if(!curr->stopRequested && !sendUnsentAnswer(curr)) {
            stopAfterFailure(curr);
            continue;
        }
        queuedEvent_t* elem = dispatcherGetNextEvent(curr);
        if(elem == nullptr) {
            if(curr->stopRequested) break;
            continue;
        }
        serveQueuedEvent(curr, elem);
        serveReadyEvents(curr, false);
    }
    bool hostSentReset;
    {
        std::lock_guard<std::mutex> serving(curr->serveMutex);
        hostSentReset = curr->hostSentReset;
    }

    // After a reset request the peer closes its end, which ends our reader; in every other case the
    // reader may sit in a read that nothing will complete, so the transport is shut down under it.
    if(!hostSentReset) {
        xLinkDeviceHandle_t handle = curr->deviceHandle;
        if(curr->deviceFdDown.exchange(1) == 0 && XLinkPlatformShutdownRemote(&handle) == 1) curr->deviceFdClosed = 1;
    }
    if(pthread_join(curr->readerThread, nullptr) != 0) mvLog(MVLOG_ERROR, "Waiting for thread failed");
    XLinkPlatformLinkDownNotify(args.linkId);
    if(dispatcherReset(curr) != 0) mvLog(MVLOG_WARN, "Failed to reset or was already reset");
    mvLog(MVLOG_INFO, "Scheduler thread stopped");
    return nullptr;
}

int dispatcherStartImpl(linkDesc_t* link, int serverSide) {
    ASSERT_XLINK_R(link, X_LINK_ERROR);
    ASSERT_XLINK_R(link->deviceHandle.xLinkFD != nullptr, X_LINK_ERROR);
    if(semWaitRetry(&addSchedulerSem) != 0) return -1;
    struct Release {
        ~Release() {
            XLink_sem_post(&addSchedulerSem);
        }
    } release;
    int idx = -1;
    {
        std::lock_guard<std::mutex> lock(num_schedulers_mutex);
        if(numSchedulers >= MAX_SCHEDULERS) {
            mvLog(MVLOG_ERROR, "Max number Schedulers reached!\n");
            return -1;
        }
        for(int i = 0; i < MAX_SCHEDULERS; ++i) {
            if(schedulerState[i].schedulerId == -1) {
                idx = i;
                break;
            }
        }
    }
    if(idx < 0) {
        mvLog(MVLOG_ERROR, "Max number Schedulers reached!\n");
        return -1;
    }
    xLinkSchedulerState_t* curr = &schedulerState[idx];
    curr->priorityToggle = 0;
    curr->cachedSemaphores = 0;
    curr->linkDown = 0;
    curr->deviceFdClosed = 0;
    curr->deviceFdDown = 0;
    curr->serverSide = serverSide;
    curr->stopRequested = 0;
    curr->unsentAnswerSize = 0;
    curr->linkId = link->id;
    for(auto* q : {&curr->lQueue, &curr->rQueue}) {
        for(auto& elem : q->q) {
            elem = queuedEvent_t{};
            elem.isServed = EVENT_SERVED;
        }
        for(auto& count : q->stateCount) count = 0;
        q->stateCount[EVENT_SERVED] = MAX_EVENTS;
        q->procPos = 0;
        q->addPos = 0;
    }
    if(XLink_sem_init(&curr->addEventLock, 0, 1) != 0) {
        perror("Can't create semaphore\n");
        return -1;
    }
    if(XLink_sem_init(&curr->pendingEventsSem, 0, 0) != 0) perror("Can't create semaphore\n");
    {
        std::lock_guard<std::mutex> lock(curr->semTableMutex);
        for(auto& entry : curr->threadSemaphores) {
            XLink_sem_set_refs(&entry.sem, -1);
            entry.threadId = 0;
            entry.pending = 0;
        }
    }
    startReadingRole(curr, &link->deviceHandle);
    {
        std::lock_guard<std::mutex> lock(num_schedulers_mutex);
        curr->deviceHandle = link->deviceHandle;
        curr->schedulerId = idx;
        ++numSchedulers;
    }
    mvLog(MVLOG_DEBUG, "%s() starting a new thread - schedulerId %d \n", __func__, idx);
    pthread_attr_t attr;
    if(pthread_attr_init(&attr) != 0) {
        mvLog(MVLOG_ERROR, "pthread_attr_init error");
        return X_LINK_ERROR;
    }
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    auto* args = new SchedulerArgs{idx, link->id};
    const int rc = pthread_create(&thread, &attr, eventSchedulerRun, args);
    pthread_attr_destroy(&attr);
    if(rc != 0) {
        delete args;
        mvLog(MVLOG_ERROR, "Thread creation failed with error: %d", rc);
        std::lock_guard<std::mutex> lock(num_schedulers_mutex);
        curr->schedulerId = -1;
        --numSchedulers;
        return X_LINK_ERROR;
    }
    char name[16];
    snprintf(name, sizeof(name), "Scheduler%.2dThr", idx);
    if(pthread_setname_np(thread, name) != 0) perror("Setting name for indexed scheduler thread failed");
    return 0;
}

}  // namespace

extern "C" {

const char* TypeToStr(int type) {
    switch(type) {
        case XLINK_WRITE_REQ: return "XLINK_WRITE_REQ";
        case XLINK_READ_REQ: return "XLINK_READ_REQ";
        case XLINK_READ_REL_REQ: return "XLINK_READ_REL_REQ";
        case XLINK_CREATE_STREAM_REQ: return "XLINK_CREATE_STREAM_REQ";
        case XLINK_CLOSE_STREAM_REQ: return "XLINK_CLOSE_STREAM_REQ";
        case XLINK_PING_REQ: return "XLINK_PING_REQ";
        case XLINK_RESET_REQ: return "XLINK_RESET_REQ";
        case XLINK_STATIC_REQUEST_LAST: return "XLINK_STATIC_REQUEST_LAST";
        case XLINK_WRITE_RESP: return "XLINK_WRITE_RESP";
        case XLINK_READ_RESP: return "XLINK_READ_RESP";
        case XLINK_READ_REL_RESP: return "XLINK_READ_REL_RESP";
        case XLINK_CREATE_STREAM_RESP: return "XLINK_CREATE_STREAM_RESP";
        case XLINK_CLOSE_STREAM_RESP: return "XLINK_CLOSE_STREAM_RESP";
        case XLINK_PING_RESP: return "XLINK_PING_RESP";
        case XLINK_RESET_RESP: return "XLINK_RESET_RESP";
        case XLINK_STATIC_RESP_LAST: return "XLINK_STATIC_RESP_LAST";
        case XLINK_READ_REL_SPEC_REQ: return "XLINK_READ_REL_SPEC_REQ";
        case XLINK_WRITE_FD_REQ: return "XLINK_WRITE_FD_REQ";
        case XLINK_REQUEST_LAST: return "XLINK_REQUEST_LAST";
        case XLINK_READ_REL_SPEC_RESP: return "XLINK_READ_REL_SPEC_RESP";
        case XLINK_WRITE_FD_RESP: return "XLINK_WRITE_FD_REQ";
        case XLINK_RESP_LAST: return "XLINK_RESP_LAST";
        default: return "";
    }
}

int DispatcherInitialize(controlFunctions_t* controlFunc) {
    ASSERT_XLINK_R(controlFunc != NULL, X_LINK_ERROR);
    if(!controlFunc->eventReceive || !controlFunc->eventSend || !controlFunc->localGetResponse || !controlFunc->remoteGetResponse) {
        return X_LINK_ERROR;
    }
    glControlFunc = controlFunc;
    {
        std::lock_guard<std::mutex> lock(num_schedulers_mutex);
        numSchedulers = 0;
        for(auto& s : schedulerState) {
            s.schedulerId = -1;
            s.deviceHandle = {X_LINK_USB_VSC, nullptr};
        }
    }
    if(XLink_sem_init(&addSchedulerSem, 0, 1) != 0) {
        mvLog(MVLOG_ERROR, "Can't create semaphore\n");
        return X_LINK_ERROR;
    }
    for(auto& s : schedulerState) {
        for(auto& entry : s.threadSemaphores) XLink_sem_set_refs(&entry.sem, -1);
        XLink_sem_set_refs(&s.addEventLock, -1);
        XLink_sem_set_refs(&s.pendingEventsSem, -1);
    }
    return X_LINK_SUCCESS;
}

int DispatcherStart(linkDesc_t* link) {
    return dispatcherStartImpl(link, 0);
}

int DispatcherStartServer(linkDesc_t* link) {
    return dispatcherStartImpl(link, 1);
}

queuedEvent_t* DispatcherAddEvent(eventOrigin_t origin, event_t* event) {
    return DispatcherAddEvent_(origin, event, nullptr);
}

void DispatcherDelayWait() {
    arriveToRead(false);
}

void DispatcherFollowUpComes(bool comes) {
    followUpComes = comes;
}

void DispatcherEndFollowUp() {
    followUpComes = false;
    arriveToRead(false);
}

queuedEvent_t* DispatcherAddEvent_(eventOrigin_t origin, event_t* event, XLinkTimespec* outTSend) {
    if(origin == EVENT_LOCAL) ownRequest = OwnRequest{};
    xLinkSchedulerState_t* curr = findCorrespondingScheduler(event->deviceHandle.xLinkFD);
    XLINK_RET_IF_FAIL(curr == NULL, nullptr);
    queuedEvent_t* elem = queueEvent(curr, origin, event, outTSend);
    if(elem != nullptr && XLink_sem_post(&curr->pendingEventsSem) != 0) mvLog(MVLOG_ERROR, "can't post semaphore\n");
    return elem;
}

queuedEvent_t* DispatcherAddEventAndServe(event_t* event, XLinkTimespec* outTSend) {
    xLinkSchedulerState_t* curr = findCorrespondingScheduler(event->deviceHandle.xLinkFD);
    XLINK_RET_IF_FAIL(curr == NULL, nullptr);
    // A read is answered on this side, never by the peer, so nothing comes for it while it is served;
    // one that finds its packet waiting is answered at once and needs no watch of the link at all.
    // (Taken before the event is queued: from then on the dispatcher may write the caller's record.)
    const bool answeredHere = event->header.type == XLINK_READ_REQ;
    queuedEvent_t* elem = queueEvent(curr, EVENT_LOCAL, event, outTSend, true);
    if(elem == nullptr) return nullptr;
    ownRequest = OwnRequest{curr, elem, event};
    // The caller counts as coming to read while it sends, as the answer may come at once; a send
    // that has to wait for room stops that, since a caller blocked in its own send must not keep
    // the reader thread from draining the link. It comes again once its send is out.
    if(!answeredHere) comeToRead(curr);
    XLinkSetBeforeBlockingSend(stopComingToRead);
    const bool served = serveOnCallerThread(curr, elem);
    XLinkSetBeforeBlockingSend(nullptr);
    if(!served) {
        {
            std::lock_guard<std::mutex> lock(curr->queueMutex);
            if(elem->isServed == EVENT_ALLOCATED && elem->callerEvent == event) elem->callerServes = 0;
        }
        if(XLink_sem_post(&curr->pendingEventsSem) != 0) mvLog(MVLOG_ERROR, "can't post semaphore\n");
    }
    if(comingToRead == nullptr && !(answeredHere && served && answered(curr, elem, event))) comeToRead(curr);
    return elem;
}

int DispatcherWaitEventComplete(xLinkDeviceHandle_t* deviceHandle, unsigned int timeoutMs) {
    // The request is done with once its wait ends, on every path: its element may serve another.
    struct ForgetOwnRequest {
        ~ForgetOwnRequest() {
            ownRequest = OwnRequest{};
        }
    } forget;
    xLinkSchedulerState_t* curr = findCorrespondingScheduler(deviceHandle->xLinkFD);
    localSem_t* entry = curr != nullptr ? getCurrentThreadSem(curr) : nullptr;
    if(entry == nullptr || timeoutMs != XLINK_NO_RW_TIMEOUT || curr->sock < 0) arriveToRead(false);
    ASSERT_XLINK_R(curr != NULL, X_LINK_ERROR);
    if(entry == nullptr) return -1;
    int rc;
    if(timeoutMs == XLINK_NO_RW_TIMEOUT) {
        rc = waitReadingLink(curr, entry) ? 0 : semWaitRetry(&entry->sem);
    } else {
        // A time-out of T counts T rounds of 1 ms; T = 0 is one non-blocking try.
        rc = -1;
        for(unsigned int round = 0;; ++round) {
            if(XLink_sem_trywait(&entry->sem) == 0) {
                rc = 0;
                break;
            }
            if(round >= timeoutMs) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    if(rc != 0 && answeredAfterFailedWait(curr, entry)) rc = 0;
    if(rc == 0) {
        setThreadSemPending(curr, entry, 0);
        return 0;
    }
    if(curr->serverSide) return rc;
    resetAfterFailedWait(curr, deviceHandle);
    return rc;
}

int DispatcherWaitEventCompleteTimeout(xLinkDeviceHandle_t* deviceHandle, struct timespec abstime) {
    xLinkSchedulerState_t* curr = findCorrespondingScheduler(deviceHandle->xLinkFD);
    ASSERT_XLINK_R(curr != NULL, X_LINK_ERROR);
    localSem_t* entry = getCurrentThreadSem(curr);
    if(entry == nullptr) return -1;
    const int rc = XLink_sem_timedwait(&entry->sem, &abstime);
    const int savedErrno = errno;
    if(rc == 0) {
        setThreadSemPending(curr, entry, 0);
        return 0;
    }
    // Past the deadline the caller withdraws its event itself (DispatcherCancelEvent).
    if(!curr->serverSide) return rc;
    if(savedErrno == ETIMEDOUT) return X_LINK_TIMEOUT;
    if(answeredAfterFailedWait(curr, entry)) return 0;
    resetAfterFailedWait(curr, deviceHandle);
    return rc;
}

int DispatcherCancelEvent(xLinkDeviceHandle_t* deviceHandle, event_t* event) {
    if(deviceHandle == nullptr) {
        mvLog(MVLOG_ERROR, "Condition failed: %s", "deviceHandle == NULL");
        return 1;
    }
    if(event == nullptr) {
        mvLog(MVLOG_ERROR, "Condition failed: %s", "event == NULL");
        return 1;
    }
    xLinkSchedulerState_t* curr = findCorrespondingScheduler(deviceHandle->xLinkFD);
    if(curr == nullptr) return 0;
    const bool withdrawn = withdrawLocalEvents(curr, [event](const queuedEvent_t& elem) { return elem.callerEvent == event; });
    localSem_t* entry = getCurrentThreadSem(curr);
    if(entry == nullptr) return withdrawn ? 1 : 0;
    // The answer came first: take the post it left behind.
    if(!withdrawn) XLink_sem_trywait(&entry->sem);
    setThreadSemPending(curr, entry, 0);
    return withdrawn ? 1 : 0;
}

int DispatcherUnblockEvent(int id, eventType_t type, streamId_t stream, void* xlinkFD) {
    xLinkSchedulerState_t* curr = findCorrespondingScheduler(xlinkFD);
    if(curr == nullptr) return 7;
    mvLog(MVLOG_DEBUG, "unblock\n");
    std::lock_guard<std::mutex> lock(curr->queueMutex);
    if(!anyInState(curr->lQueue, EVENT_BLOCKED)) return 0;
    for(auto& elem : curr->lQueue.q) {
        if(elem.isServed == EVENT_BLOCKED && (id == -1 || static_cast<int>(elem.packet.header.id) == id) &&
           elem.packet.header.type == static_cast<uint32_t>(type) && elem.packet.header.streamId == stream) {
            mvLog(MVLOG_DEBUG, "unblocked**************** %d %s\n", static_cast<int>(elem.packet.header.id), TypeToStr(elem.packet.header.type));
            // Served next by the thread serving the event that unblocked it (serveReadyEvents).
            setEventState(curr, &elem, EVENT_READY);
            return 1;
        }
    }
    return 0;
}

int DispatcherServeEvent(int id, eventType_t type, streamId_t stream, void* xlinkFD) {
    xLinkSchedulerState_t* curr = findCorrespondingScheduler(xlinkFD);
    if(curr == nullptr) return 7;
    std::lock_guard<std::mutex> lock(curr->queueMutex);
    for(auto& elem : curr->lQueue.q) {
        if(elem.isServed != EVENT_SERVED && (id == -1 || static_cast<int>(elem.packet.header.id) == id) &&
           elem.packet.header.type == static_cast<uint32_t>(type) && elem.packet.header.streamId == stream) {
            mvLog(MVLOG_DEBUG, "served**************** %d %s\n", static_cast<int>(elem.packet.header.id), TypeToStr(elem.packet.header.type));
            setEventState(curr, &elem, EVENT_SERVED);
            elem.callerEvent = nullptr;
            return 1;
        }
    }
    return 0;
}

int DispatcherDeviceFdDown(xLinkDeviceHandle_t* deviceHandle) {
    XLINK_RET_IF_FAIL(deviceHandle == NULL, X_LINK_ERROR);
    xLinkSchedulerState_t* curr = findCorrespondingScheduler(deviceHandle->xLinkFD);
    XLINK_RET_IF_FAIL(curr == NULL, X_LINK_ERROR);
    std::lock_guard<std::mutex> resetLock(reset_mutex);
    // The handle is shut down here and freed by the dispatcher's reset once its reader has left it.
    if(curr->deviceFdDown.exchange(1) != 0) return 1;
    xLinkDeviceHandle_t handle = curr->deviceHandle;
    if(XLinkPlatformShutdownRemote(&handle) == 1) curr->deviceFdClosed = 1;
    return 0;
}

int DispatcherClean(xLinkDeviceHandle_t* deviceHandle) {
    XLINK_RET_IF_FAIL(deviceHandle == NULL, X_LINK_ERROR);
    xLinkSchedulerState_t* curr = findCorrespondingScheduler(deviceHandle->xLinkFD);
    XLINK_RET_IF_FAIL(curr == NULL, X_LINK_ERROR);
    return dispatcherClean(curr);
}

}  // extern "C"

void dispatcherSetNextEventIdForTesting(uint32_t lastId) {
    std::lock_guard<std::mutex> lock(unique_id_mutex);
    eventIdCounter = lastId;
}
