// Process-wide tables of the link layer and the helpers that look links and streams up.
#pragma once

#include <mutex>

#include "xlink/XLinkPrivateDefines.h"

extern linkDesc_t availableXLinks[MAX_LINKS];
extern std::mutex availableXLinksMutex;
extern XLinkGlobalHandler_t* glHandler;
extern XLink_sem_t pingSem;

extern "C" {
linkDesc_t* getLinkById(linkId_t id);
// The open link with this id and, read in the same look-up, its transport handle. A link being
// freed meanwhile (its slot maybe taken by another link) can thus never lend a handle that is
// not its own, or none. Null when no open link has this id.
linkDesc_t* getLinkAndHandleById(linkId_t id, xLinkDeviceHandle_t* handle);
linkDesc_t* getLink(void* fd);
xLinkState_t getXLinkState(linkDesc_t* link);
linkDesc_t* getNextAvailableLink(void);
void freeGivenLink(linkDesc_t* link);

streamDesc_t* getStreamById(void* fd, streamId_t id);
streamDesc_t* getStreamByName(linkDesc_t* link, const char* name);
streamId_t getStreamIdByName(linkDesc_t* link, const char* name);
void releaseStream(streamDesc_t* stream);
int getNextAvailableStreamIndex(linkDesc_t* link, int* out_id);
int XLinkStreamInitialize(streamDesc_t* stream, streamId_t id, const char* name);
void XLinkStreamReset(streamDesc_t* stream);
streamId_t XLinkAddOrUpdateStream(void* fd, const char* name, uint32_t writeSize, uint32_t readSize, streamId_t forcedId);

int mv_strncpy(char* dest, size_t destsz, const char* src, size_t count);
int mv_strcpy(char* dest, size_t destsz, const char* src);

// Resets the whole link table (every slot free, every stream free); used by XLinkInitialize.
void xlinkInitLinkTable(void);
// Frees a link record with all its packets and streams (the dispatcher's full close).
void xlinkFreeLinkRecord(linkDesc_t* link);
}

// Ends every wait of a server for its client, and of a new server link for its first ping, now and
// from then on: for a device process that is ending. Those waits then fail.
void xlinkStopServing();
// Whether xlinkStopServing was called.
bool xlinkServingStopped();
// A descriptor that becomes readable once xlinkStopServing is called (and stays so): a server's
// accept wait polls it beside its listening socket.
int xlinkServingStoppedFd();

// XLinkReadMoveData that leaves the packet's emptied slot held on the stream: its room is given
// back to the peer only by a later XLinkReleaseData (oldest held slot first), as for a packet read
// in place. For a device that answers packets but holds them unreleased.
XLinkError_t xlinkReadMoveDataHoldingSlot(streamId_t streamId, streamPacketDesc_t* packet);

// Lets the writer of a stream have at most `packets` (1 to MAX_PACKETS_PER_STREAM) unreleased at
// the peer; a write beyond waits for a release, as one beyond the stream's size does. For a device
// whose frames must not pile up in a host that stopped reading: what waits there then is a packet
// or two, not as many frames as the stream's size holds.
XLinkError_t xlinkLimitWritePackets(streamId_t streamId, unsigned int packets);

// How long XLinkConnect waits for the first ping's answer (5000 ms unless a test shortens it).
void xlinkSetConnectTimeoutForTesting(unsigned int timeoutMs);
// Called by every waiting read, write or release after its event is queued and before the wait.
void xlinkSetBeforeWaitHookForTesting(void (*hook)());
