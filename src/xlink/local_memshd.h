// Local shared-memory transport: a Unix-domain stream socket that can carry file descriptors.
#pragma once

#include <atomic>

#include "xlink/XLinkPrivateDefines.h"

#define SHARED_MEMORY_SOCKET_PATH "/tmp/xlink.sock"

extern "C" {
int shdmem_initialize(void);
int shdmemGetDevices(deviceDesc_t* devices, unsigned devicesArraySize, unsigned* foundCount, deviceDesc_t req);
int shdmemSetProtocol(XLinkProtocol_t* protocol, const char* devPathRead, const char* devPathWrite);
int shdmemPlatformConnect(const char* devPathRead, const char* devPathWrite, void** fd);
// Reads exactly `size` bytes, read ahead as on the TCP link (tcpipPlatformRead); a descriptor that
// came with them goes to `receivedFd`, or is closed when that is null.
int shdmemPlatformRead(void* fd, void* data, int size, long* receivedFd);
// Lets the link of handle key `fd` read ahead; the connect and the server do so for their links.
void shdmemPlatformReadAhead(void* fd);
bool shdmemPlatformHoldsInput(void* fd);
bool shdmemPlatformInputReady(void* fd);
int shdmemPlatformWrite(void* fd, const void* data, int size);
int shdmemPlatformWriteParts(void* fd, struct iovec* parts, int count);
int shdmemPlatformWriteFd(void* fd, long sharedFd, const void* data, int size);
int shdmemPlatformClose(void* fd);
int shdmemPlatformShutdown(void* fd);

int tcpipOrLocalShdmemPlatformConnect(XLinkProtocol_t* protocol, const char* devPathRead, const char* devPathWrite, void** fd);
int tcpipOrLocalShdmemPlatformServer(XLinkProtocol_t* protocol, const char* devPathRead, const char* devPathWrite, void** fd);
}

int shdmemPlatformServer(const char* devPathRead, const char* devPathWrite, void** fd, std::atomic<bool>* abort = nullptr);

// The well-known socket path: "/tmp/xlink.sock" unless XLINK_SHDMEM_SOCKET names another one, which
// lets tests and emulators run side by side without touching the real one.
const char* shdmemSocketPath(void);
