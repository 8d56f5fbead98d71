// Records, result codes and limits shared by every user of the link layer.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Gives the link layer's functions their shared C vocabulary: limits, result codes, enumerations
// and the plain records passed in and out by pointer. One deviceDesc_t record serves both as the
// requirements of a search and as the description of a found device, which is why its enumerations
// have "any" values beside the concrete ones. The records hold fixed arrays or bare pointers, so
// copying one copies the pointers and not what they point to.
#define MAX_STREAM_NAME_LENGTH 52
#define MAX_LINKS 64
#define MAX_STREAMS_PER_LINK 32
#define MAX_PACKETS_PER_STREAM 64
// streamId_t is unsigned, so a failed open cannot be found by testing for a negative id; compare
// with this value and with the out-of-memory one below.
#define INVALID_STREAM_ID 0xDEADDEAD
#define INVALID_STREAM_ID_OUT_OF_MEMORY 0xDEADFFFF
#define INVALID_LINK_ID 0xFF
#define XLINK_NO_RW_TIMEOUT 0xFFFFFFFF
#define XLINK_MAX_NAME_SIZE 64
#define XLINK_MAX_MX_ID_SIZE 32

typedef uint32_t streamId_t;
typedef uint8_t linkId_t;

// Success is zero, so a plain truth test on a result means failure. The values count up from
// there, and a code inserted in the middle renumbers those after it.
typedef enum {
    X_LINK_SUCCESS = 0,
    X_LINK_ALREADY_OPEN,
    X_LINK_COMMUNICATION_NOT_OPEN,
    X_LINK_COMMUNICATION_FAIL,
    X_LINK_COMMUNICATION_UNKNOWN_ERROR,
    X_LINK_DEVICE_NOT_FOUND,
    X_LINK_TIMEOUT,
    X_LINK_ERROR,
    X_LINK_OUT_OF_MEMORY,
    X_LINK_INSUFFICIENT_PERMISSIONS,
    X_LINK_DEVICE_ALREADY_IN_USE,
    X_LINK_NOT_IMPLEMENTED,
    X_LINK_INIT_USB_ERROR,
    X_LINK_INIT_TCP_IP_ERROR,
    X_LINK_INIT_LOCAL_SHDMEM_ERROR,
    X_LINK_INIT_TCP_IP_OR_LOCAL_SHDMEM_ERROR,
    X_LINK_INIT_PCIE_ERROR,
} XLinkError_t;

typedef enum {
    X_LINK_USB_VSC = 0,
    X_LINK_USB_CDC,
    X_LINK_PCIE,
    X_LINK_IPC,
    X_LINK_TCP_IP,
    X_LINK_LOCAL_SHDMEM,
    X_LINK_TCP_IP_OR_LOCAL_SHDMEM,
    X_LINK_USB_EP,
    // Equals 8, the number of protocols listed before it, so a new protocol belongs above this
    // entry. X_LINK_ANY_PROTOCOL is 9 and must not index a table of this size.
    X_LINK_NMB_OF_PROTOCOLS,
    X_LINK_ANY_PROTOCOL,
} XLinkProtocol_t;

typedef enum {
    X_LINK_ANY_PLATFORM = 0,
    X_LINK_MYRIAD_2 = 2450,
    X_LINK_MYRIAD_X = 2480,
    X_LINK_QEL3 = 3000,
    X_LINK_QEL4 = 4000,
} XLinkPlatform_t;

typedef enum {
    X_LINK_ANY_STATE = 0,
    X_LINK_BOOTED,
    X_LINK_UNBOOTED,
    X_LINK_BOOTLOADER,
    X_LINK_BOOTED_NON_EXCLUSIVE,
    X_LINK_GATE,
    X_LINK_GATE_BOOTED,
    X_LINK_GATE_SETUP,
} XLinkDeviceState_t;

typedef enum {
    X_LINK_PCIE_UNKNOWN_BOOTLOADER = 0,
    X_LINK_PCIE_SIMPLIFIED_BOOTLOADER = 1,
    X_LINK_PCIE_UNIFIED_BOOTLOADER = 2,
} XLinkPCIEBootloader;

// A zeroed record means any platform and any state, but its protocol is then X_LINK_USB_VSC; a
// search over all protocols has to set X_LINK_ANY_PROTOCOL itself.
typedef struct {
    XLinkProtocol_t protocol;
    XLinkPlatform_t platform;
    char name[XLINK_MAX_NAME_SIZE];
    XLinkDeviceState_t state;
    char mxid[XLINK_MAX_MX_ID_SIZE];
    XLinkError_t status;
    bool nameHintOnly;
} deviceDesc_t;

typedef struct {
    char* devicePath;
    char* devicePath2;
    int linkId;
    XLinkProtocol_t protocol;
} XLinkHandler_t;

typedef struct {
    uint64_t tv_sec;
    uint64_t tv_nsec;
} XLinkTimespec;

typedef struct {
    uint8_t* data;
    uint32_t length;
    int32_t fd;
    XLinkTimespec remoteSentTime;
    XLinkTimespec receivedTime;
} streamPacketDesc_t;

typedef struct {
    float readSeconds;
    float writeSeconds;
    uint64_t readBytes;
    uint64_t writeBytes;
    uint64_t bootCount;
    float bootSeconds;
} XLinkProfile_t;

typedef struct {
    int profilingEnabled;
    XLinkProfile_t profilingData;
    void* platformOptions;
    int preserved0;
    int preserved1;
} XLinkGlobalHandler_t;

const char* XLinkErrorToStr(XLinkError_t value);
const char* XLinkProtocolToStr(XLinkProtocol_t value);
const char* XLinkPlatformToStr(XLinkPlatform_t value);
const char* XLinkDeviceStateToStr(XLinkDeviceState_t value);
const char* XLinkPCIEBootloaderToStr(int value);

#ifdef __cplusplus
}
#endif
