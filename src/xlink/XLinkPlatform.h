// Transport dispatch: routes every platform operation by protocol to the one transport serving it.
#pragma once

#include <sys/uio.h>

#include <cstdint>

#include "xlink/XLinkPrivateDefines.h"

typedef enum {
    X_LINK_PLATFORM_SUCCESS = 0,
    X_LINK_PLATFORM_DEVICE_NOT_FOUND = -1,
    X_LINK_PLATFORM_ERROR = -2,
    X_LINK_PLATFORM_TIMEOUT = -3,
    X_LINK_PLATFORM_INVALID_PARAMETERS = -4,
    X_LINK_PLATFORM_INSUFFICIENT_PERMISSIONS = -5,
    X_LINK_PLATFORM_DEVICE_BUSY = -6,
    X_LINK_PLATFORM_FIRMWARE_READ_FAILED = -7,
    X_LINK_PLATFORM_DRIVER_NOT_LOADED = -128,
    X_LINK_PLATFORM_USB_DRIVER_NOT_LOADED = X_LINK_PLATFORM_DRIVER_NOT_LOADED + X_LINK_USB_VSC,
    X_LINK_PLATFORM_TCP_IP_DRIVER_NOT_LOADED = X_LINK_PLATFORM_DRIVER_NOT_LOADED + X_LINK_TCP_IP,
    X_LINK_PLATFORM_PCIE_DRIVER_NOT_LOADED = X_LINK_PLATFORM_DRIVER_NOT_LOADED + X_LINK_PCIE,
    X_LINK_PLATFORM_LOCAL_SHDMEM_DRIVER_NOT_LOADED = X_LINK_PLATFORM_DRIVER_NOT_LOADED + X_LINK_LOCAL_SHDMEM,
    X_LINK_PLATFORM_TCP_IP_OR_LOCAL_SHDMEM_DRIVER_NOT_LOADED = X_LINK_PLATFORM_DRIVER_NOT_LOADED + X_LINK_TCP_IP_OR_LOCAL_SHDMEM,
    X_LINK_PLATFORM_USB_EP_DRIVER_NOT_LOADED = X_LINK_PLATFORM_DRIVER_NOT_LOADED + X_LINK_USB_EP,
} xLinkPlatformErrorCode_t;

extern "C" {
int XLinkPlatformInit(XLinkGlobalHandler_t* globalHandler);

int XLinkPlatformFindDevices(deviceDesc_t in_deviceRequirements, deviceDesc_t* out_foundDevices, unsigned sizeFoundDevices,
                             unsigned int* out_amountOfFoundDevices, int timeoutMs);
int XLinkPlatformFindDevicesDynamic(deviceDesc_t in_deviceRequirements, deviceDesc_t* out_foundDevices, unsigned sizeFoundDevices,
                                    unsigned int* out_amountOfFoundDevices, int timeoutMs, bool (*cb)(deviceDesc_t*, unsigned int));
int XLinkPlatformBootRemote(const deviceDesc_t* deviceDesc, const char* binaryPath);
int XLinkPlatformBootFirmware(const deviceDesc_t* deviceDesc, const char* firmware, size_t length);
int XLinkPlatformBootBootloader(const char* name, XLinkProtocol_t protocol);
int XLinkPlatformConnect(const char* devPathRead, const char* devPathWrite, XLinkProtocol_t* protocol, void** fd);
int XLinkPlatformServer(const char* devPathRead, const char* devPathWrite, XLinkProtocol_t* protocol, void** fd);
int XLinkPlatformCloseRemote(xLinkDeviceHandle_t* deviceHandle);
// Makes a pending read or write on the link fail without freeing the handle; the close follows later.
int XLinkPlatformShutdownRemote(xLinkDeviceHandle_t* deviceHandle);

int XLinkPlatformWrite(xLinkDeviceHandle_t* deviceHandle, const void* data, int size);
// Several buffers in one write on the socket transports (TCP/IP, local shared memory), so that an
// event header and its payload leave together. Other transports cut writes into transfers of their
// own and are refused (X_LINK_PLATFORM_INVALID_PARAMETERS).
int XLinkPlatformWriteParts(xLinkDeviceHandle_t* deviceHandle, struct iovec* parts, int count);
// The socket under a link on the socket transports (TCP/IP, local shared memory), or -1 on the
// others. The dispatcher watches it for readable events and for room to write.
int XLinkPlatformSocket(xLinkDeviceHandle_t* deviceHandle);
// Sends every byte of the buffers on a socket, resuming after short writes; 0, or -1 with errno set.
int XLinkSocketSendAll(int sock, struct iovec* parts, int count);
// One sendmsg on a link's socket (MSG_NOSIGNAL added), resumed after interruptions; its result.
ssize_t XLinkSocketSendMsg(int sock, struct msghdr* msg);
// Called, once, on the calling thread when one of its sends on a link's socket is about to wait for
// room in the socket; null for none. The dispatcher sets it around a caller's own send.
void XLinkSetBeforeBlockingSend(void (*hook)());
// Called on the calling thread instead of waiting when one of its sends on a link's socket finds no
// room: it is given the bytes that did not go out and returns true once it has taken them (whoever
// sends next on the link sends them first), so that the send returns at once; false leaves the send
// to wait as any other. Null for none. The dispatcher sets it around an answer its reader sends.
void XLinkSetSendRestKeeper(bool (*keeper)(const struct iovec* rest, int count));
// Lets a link's socket hold a whole large packet in its send buffer, as far as the system allows,
// so that it leaves in one call instead of waking the reader for every few hundred kilobytes.
void XLinkSocketWidenSendBuffer(int sock);
int XLinkPlatformWriteFd(xLinkDeviceHandle_t* deviceHandle, long fd, const void* data, int size);
int XLinkPlatformRead(xLinkDeviceHandle_t* deviceHandle, void* data, int size, long* fd);
// Whether the transport holds received bytes that the next read takes without the socket (the socket
// transports read ahead): a watch of the socket does not see them, so its reader takes them first.
bool XLinkPlatformHoldsInput(xLinkDeviceHandle_t* deviceHandle);
// Whether a read of the link on socket `sock` would find something now (bytes, the peer's close or
// an error); never waits.
bool XLinkPlatformInputReady(xLinkDeviceHandle_t* deviceHandle, int sock);
// Whether the link's socket has seen its peer close (or either end shut it down, or an error), which
// shows there as soon as the peer's close is done, before any reader of this end has run; true once
// this end has closed the socket too. False for a transport without a socket. Never waits.
bool XLinkPlatformPeerClosed(xLinkDeviceHandle_t* deviceHandle);
// `moved` (may be null) receives the bytes the transfer moved, also on failure.
int XLinkPlatformGateWrite(const char* name, void* data, int size, int timeoutMs, int* moved);
int XLinkPlatformGateRead(const char* name, void* data, int size, int timeoutMs, int* moved);

void* XLinkPlatformAllocateData(uint32_t size, uint32_t alignment);
void XLinkPlatformDeallocateData(void* ptr, uint32_t size, uint32_t alignment);
bool XLinkPlatformIsDescriptionValid(const deviceDesc_t* in_deviceDesc);
const char* XLinkPlatformErrorToStr(int errorCode);
void getMonotonicTimestamp(XLinkTimespec* ts);
int get_usb_speed(void);
const char* get_mx_serial(void);
}
