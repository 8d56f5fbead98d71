// USB transport: device search by vendor and product id, boot ROM download, bulk links, gate channel.
#pragma once

#include <cstddef>
#include <cstdint>

#include "xlink/XLinkPrivateDefines.h"

extern "C" {
int usbInitialize(void* options);
int getUSBDevices(const deviceDesc_t in_deviceRequirements, deviceDesc_t* out_foundDevices, int sizeFoundDevices,
                  unsigned int* out_amountOfFoundDevices);
int usbLinkBootBootloader(const char* path);
int usbPlatformConnect(XLinkProtocol_t protocol, const char* devPathRead, const char* devPathWrite, void** fd);
int usbPlatformServer(const char* devPathRead, const char* devPathWrite, void** fd);
int usbPlatformClose(XLinkProtocol_t protocol, void* fd);
// Makes the link's waiting transfers fail so its threads can leave; 0 when done, -1 when the bus
// cannot (the close then ends them).
int usbPlatformShutdown(XLinkProtocol_t protocol, void* fd);
int usbPlatformBootFirmware(const deviceDesc_t* deviceDesc, const char* firmware, size_t length);
int usbPlatformRead(XLinkProtocol_t protocol, void* fd, void* data, int size);
int usbPlatformWrite(XLinkProtocol_t protocol, void* fd, const void* data, int size);
int usbPlatformGateWrite(const char* name, void* data, int size, int timeoutMs, int* moved);
int usbPlatformGateRead(const char* name, void* data, int size, int timeoutMs, int* moved);

// Boot ROM data blocks: opaque to us, sent as they are.
const uint8_t* usb_boot_preamble(void);
int usb_boot_preamble_size(void);
const uint8_t* usb_mx_id_get_payload(void);
int usb_mx_id_get_payload_size(void);
const uint8_t* usb_mx_id_get_payload_end(void);
int usb_mx_id_get_payload_end_size(void);
}

// The read chunk that a value of XLINK_USB_READ_CHUNK_MIB gives (null: unset).
uint32_t usbReadChunkFromText(const char* text);
// The read chunk in bytes (it only ever shrinks).
uint32_t usbReadChunkForTesting();
