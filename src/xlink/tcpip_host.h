// TCP/IP transport: discovery over UDP, the data link over TCP, and the discovery responder.
#pragma once

#include <atomic>

#include "xlink/XLinkPrivateDefines.h"

#define TCPIP_LINK_SOCKET_PORT 11490
#define BROADCAST_UDP_PORT 11491

typedef enum {
    TCPIP_HOST_CMD_NO_COMMAND = 0,
    TCPIP_HOST_CMD_DEVICE_DISCOVER = 1,
    TCPIP_HOST_CMD_DEVICE_INFO = 2,
    TCPIP_HOST_CMD_RESET = 3,
    TCPIP_HOST_CMD_DEVICE_DISCOVERY_EX = 4,
} tcpipHostCommand_t;

typedef struct {
    deviceDesc_t requirements;
    int socket;
} TcpipSearchContext;

extern "C" {
int tcpip_initialize(void);
int tcpip_close_socket(int socket);
int tcpip_get_devices(deviceDesc_t* devices, unsigned devicesArraySize, unsigned* foundCount, int timeoutMs, deviceDesc_t req);
int tcpip_create_search_context(TcpipSearchContext** ctx, deviceDesc_t req);
int tcpip_perform_search(TcpipSearchContext* ctx, deviceDesc_t* devices, unsigned devicesArraySize, unsigned* foundCount);
int tcpip_close_search_context(TcpipSearchContext* ctx);
/// Reads one discovery reply of `length` bytes into `device` (serial, state, protocol, platform; the
/// name and status are the caller's); -1 when it is not a whole reply of either form.
int tcpip_parse_discovery_reply(const uint8_t* reply, size_t length, deviceDesc_t* device);
int tcpip_boot_bootloader(const char* name);
int tcpipPlatformBootBootloader(const char* name);
int tcpipPlatformBootFirmware(const deviceDesc_t* deviceDesc, const char* firmware, size_t length);

int tcpipPlatformConnect(const char* devPathRead, const char* devPathWrite, void** fd);
// Reads exactly `size` bytes. The link's socket is read ahead: a receive takes whatever has come, up
// to a few kilobytes, and later reads are served from that first.
int tcpipPlatformRead(void* fd, void* data, int size);
// Whether bytes read ahead wait for the next read; a watch of the socket does not see them.
bool tcpipPlatformHoldsInput(void* fd);
// Whether a read would find something now: bytes read ahead, or data, the peer's close or an error
// on the socket. Never waits; whatever the socket has is read ahead by the same call.
bool tcpipPlatformInputReady(void* fd);
int tcpipPlatformWrite(void* fd, const void* data, int size);
int tcpipPlatformWriteParts(void* fd, struct iovec* parts, int count);
int tcpipPlatformClose(void* fd);
int tcpipPlatformShutdown(void* fd);

int tcpip_start_discovery_service(const char* id, XLinkDeviceState_t state, XLinkPlatform_t platform);
void tcpip_stop_discovery_service(void);
void tcpip_detach_discovery_service(void);
bool tcpip_is_running_discovery_service(void);
void tcpip_set_discovery_service_reset_callback(void (*cb)(void));
// Asked before each answer of a service started afterwards: false leaves the request unanswered (a
// device whose host has just gone, and which reboots, answers no search from then on, before its own
// link has wound down). Null: every request is answered.
void tcpip_set_discovery_service_answer_check(bool (*answering)(void));
}

// The responder of one device among several on a host: it answers from `address` (an IPv4 address of
// this machine; empty or null: all addresses, as tcpip_start_discovery_service does), so a search
// names each device by its own address, and it answers searches sent to a broadcast address only
// when `answerBroadcasts` is set; unset, it answers a search by its address alone (a device on a
// data port other than 11490, which a search that lists devices would name without its port).
int tcpip_start_discovery_service_at(const char* id, XLinkDeviceState_t state, XLinkPlatform_t platform, const char* address, bool answerBroadcasts);

// The server waits for one client. With `abort` given, the wait gives up (-2) once it is set, so a
// caller on another thread can withdraw it.
int tcpipPlatformServer(const char* devPathRead, const char* devPathWrite, void** fd, std::atomic<bool>* abort = nullptr);
