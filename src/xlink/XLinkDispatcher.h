// One dispatcher per link: a scheduler thread that serves two event queues and a reader thread.
#pragma once

#include <time.h>

#include "xlink/XLinkPrivateDefines.h"

typedef struct {
    int (*eventSend)(event_t*, XLinkTimespec* outTSend);
    int (*eventReceive)(event_t*);
    int (*localGetResponse)(event_t*, event_t*, bool server);
    int (*remoteGetResponse)(event_t*, event_t*, bool server);
    void (*closeLink)(void* fd, int fullClose);
    void (*closeDeviceFd)(xLinkDeviceHandle_t* deviceHandle);
} controlFunctions_t;

extern "C" {
int DispatcherInitialize(controlFunctions_t* controlFunc);
int DispatcherStart(linkDesc_t* link);
int DispatcherStartServer(linkDesc_t* link);
queuedEvent_t* DispatcherAddEvent(eventOrigin_t origin, event_t* event);
queuedEvent_t* DispatcherAddEvent_(eventOrigin_t origin, event_t* event, XLinkTimespec* outTSend);
// Queues a local event like DispatcherAddEvent_; when the dispatcher has nothing else to serve, the
// calling thread serves it at once instead of waking the scheduler. The caller then waits as usual.
queuedEvent_t* DispatcherAddEventAndServe(event_t* event, XLinkTimespec* outTSend);
// The calling thread runs other code before it waits for the answer to the event it queued last:
// the link's reader thread then stops leaving the link to it.
void DispatcherDelayWait();
// Whether the calling thread's next request on the link follows the one it waits for now at once (a
// read that takes its packet over, then releases the slot): when that wait gives the reading role
// back the thread keeps counting as coming to read, so the reader thread's watch is not turned on
// and off between the two requests. Said before the first request and unsaid once its wait is over.
// DispatcherEndFollowUp ends the coming once the second request is done or given up, on every
// path, so that the watch is on again while the thread is away.
void DispatcherFollowUpComes(bool comes);
void DispatcherEndFollowUp();
int DispatcherWaitEventComplete(xLinkDeviceHandle_t* deviceHandle, unsigned int timeoutMs);
int DispatcherWaitEventCompleteTimeout(xLinkDeviceHandle_t* deviceHandle, struct timespec abstime);
int DispatcherCancelEvent(xLinkDeviceHandle_t* deviceHandle, event_t* event);
int DispatcherUnblockEvent(int id, eventType_t type, streamId_t stream, void* xlinkFD);
int DispatcherServeEvent(int id, eventType_t type, streamId_t stream, void* xlinkFD);
int DispatcherDeviceFdDown(xLinkDeviceHandle_t* deviceHandle);
int DispatcherClean(xLinkDeviceHandle_t* deviceHandle);
const char* TypeToStr(int type);

// The callbacks installed by XLinkInitialize.
int dispatcherEventSend(event_t* event, XLinkTimespec* outTSend);
int dispatcherEventReceive(event_t* event);
int dispatcherLocalEventGetResponse(event_t* event, event_t* response, bool server);
int dispatcherRemoteEventGetResponse(event_t* event, event_t* response, bool server);
void dispatcherCloseLink(void* fd, int fullClose);
void dispatcherCloseDeviceFd(xLinkDeviceHandle_t* deviceHandle);

int writeEventMultipart(xLinkDeviceHandle_t* deviceHandle, void* buffer, int totalSize, void* buffer2, int buffer2Size);
int writeFdEventMultipart(xLinkDeviceHandle_t* deviceHandle, long fd, int totalSize, void* buffer2, int buffer2Size);
}


// Sets the last event id handed out, so that tests can reach the wrap without 2^31 events.
void dispatcherSetNextEventIdForTesting(uint32_t lastId);
