// Public functions of the link layer: search, boot, links, streams, profiling and discovery.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "zelvio/xlink/XLinkPublicDefines.h"

#ifdef __cplusplus
extern "C" {
#endif

// Start-up and protocols.
XLinkError_t XLinkInitialize(XLinkGlobalHandler_t* globalHandler);
void xlinkSetProtocolInitialized(XLinkProtocol_t protocol, int initialized);
bool XLinkIsProtocolInitialized(XLinkProtocol_t protocol);

// Search and boot.
bool XLinkIsDescriptionValid(const deviceDesc_t* in_deviceDesc);
XLinkError_t XLinkFindFirstSuitableDevice(deviceDesc_t in_deviceRequirements, deviceDesc_t* out_foundDevice);
XLinkError_t XLinkFindAllSuitableDevices(deviceDesc_t in_deviceRequirements, deviceDesc_t* out_foundDevicesPtr,
                                         unsigned int devicesArraySize, unsigned int* out_foundDevicesCount, int searchTimeoutMs);
XLinkError_t XLinkSearchForDevices(deviceDesc_t in_deviceRequirements, deviceDesc_t* out_foundDevicesPtr,
                                   unsigned int devicesArraySize, unsigned int* out_foundDevicesCount, int timeoutMs,
                                   bool (*cb)(deviceDesc_t*, unsigned int));
XLinkError_t XLinkBootBootloader(const deviceDesc_t* deviceDesc);
XLinkError_t XLinkBootMemory(const deviceDesc_t* deviceDesc, const uint8_t* buffer, unsigned long size);
XLinkError_t XLinkBootFirmware(const deviceDesc_t* deviceDesc, const char* firmware, unsigned long length);
XLinkError_t XLinkBoot(const deviceDesc_t* deviceDesc, const char* binaryPath);
XLinkError_t XLinkGateWrite(const char* name, void* buffer, int size, int timeoutMs);
XLinkError_t XLinkGateRead(const char* name, void* buffer, int size, int timeoutMs);
// The same, with the number of bytes the transfer moved (also on failure) in `moved` when not null.
XLinkError_t XLinkGateWriteMoved(const char* name, void* buffer, int size, int timeoutMs, int* moved);
XLinkError_t XLinkGateReadMoved(const char* name, void* buffer, int size, int timeoutMs, int* moved);

// Links.
XLinkError_t XLinkConnect(XLinkHandler_t* handler);
XLinkError_t XLinkServer(XLinkHandler_t* handler, const char* deviceId, XLinkDeviceState_t state, XLinkPlatform_t platform);
XLinkError_t XLinkServerOnly(XLinkHandler_t* handler);
XLinkError_t XLinkResetRemote(linkId_t id);
XLinkError_t XLinkResetRemoteTimeout(linkId_t id, int timeoutMs);
XLinkError_t XLinkResetAll(void);
int XLinkGetUSBSpeed(linkId_t id);
const char* XLinkGetMxSerial(linkId_t id);

// Streams.
streamId_t XLinkOpenStream(linkId_t id, const char* name, int stream_write_size);
XLinkError_t XLinkCloseStream(streamId_t streamId);
XLinkError_t XLinkWriteData(streamId_t streamId, const uint8_t* buffer, int size);
XLinkError_t XLinkWriteData_(streamId_t streamId, const uint8_t* buffer, int size, XLinkTimespec* outTSend);
XLinkError_t XLinkWriteData2(streamId_t streamId, const uint8_t* buffer1, int buffer1Size, const uint8_t* buffer2, int buffer2Size);
XLinkError_t XLinkWriteDataWithTimeout(streamId_t streamId, const uint8_t* buffer, int size, unsigned int timeoutMs);
XLinkError_t XLinkWriteFd(streamId_t streamId, long fd);
XLinkError_t XLinkWriteFd_(streamId_t streamId, long fd, XLinkTimespec* outTSend);
XLinkError_t XLinkWriteFdData(streamId_t streamId, long fd, const uint8_t* dataBuffer, int dataSize);
XLinkError_t XLinkReadData(streamId_t streamId, streamPacketDesc_t** packet);
XLinkError_t XLinkReadDataWithTimeout(streamId_t streamId, streamPacketDesc_t** packet, unsigned int timeoutMs);
XLinkError_t XLinkReadMoveData(streamId_t streamId, streamPacketDesc_t* packet);
XLinkError_t XLinkReadMoveDataWithTimeout(streamId_t streamId, streamPacketDesc_t* packet, unsigned int timeoutMs);
XLinkError_t XLinkReleaseData(streamId_t streamId);
XLinkError_t XLinkReleaseSpecificData(streamId_t streamId, streamPacketDesc_t* packetDesc);
void XLinkDeallocateMoveData(void* data, uint32_t length);
XLinkError_t XLinkGetFillLevel(streamId_t streamId, int isRemote, int* fillLevel);

// Profiling.
XLinkError_t XLinkProfStart(void);
XLinkError_t XLinkProfStop(void);
XLinkError_t XLinkProfPrint(void);
XLinkError_t XLinkGetGlobalProfilingData(XLinkProfile_t* prof);
XLinkError_t XLinkGetProfilingData(linkId_t id, XLinkProfile_t* prof);

// Discovery responder of the device side.
XLinkError_t XLinkDiscoveryServiceStart(const char* deviceId, XLinkDeviceState_t state, XLinkPlatform_t platform);
void XLinkDiscoveryServiceSetCallbackReset(void (*cb)(void));
bool XLinkDiscoveryServiceIsRunning(void);
void XLinkDiscoveryServiceStop(void);
void XLinkDiscoveryServiceDetach(void);

// Log level that applies to every log unit left at its default.
extern int mvLogLevel_default;

#ifdef __cplusplus
}

#include <functional>

// Link-down callbacks: told the id of a link whose dispatcher has stopped. They run on that link's
// scheduler thread while the registry is locked, so they must be short and must not (un)register.
int XLinkAddLinkDownCb(std::function<void(linkId_t)> cb);
int XLinkRemoveLinkDownCb(int cbId);
#endif
