// USB transport: device search by vendor and product id, boot ROM download, bulk links, gate channel.
#pragma once

#include <cstddef>

#include "xlink/XLinkPrivateDefines.h"

extern "C" {
int usbInitialize(void* options);
int getUSBDevices(const deviceDesc_t in_deviceRequirements, deviceDesc_t* out_foundDevices, int sizeFoundDevices,
                  unsigned int* out_amountOfFoundDevices);
int usbLinkBootBootloader(const char* path);
int usbPlatformConnect(XLinkProtocol_t protocol, const char* devPathRead, const char* devPathWrite, void** fd);
int usbPlatformServer(const char* devPathRead, const char* devPathWrite, void** fd);
int usbPlatformClose(XLinkProtocol_t protocol, void* fd);
int usbPlatformBootFirmware(const deviceDesc_t* deviceDesc, const char* firmware, size_t length);
int usbPlatformRead(XLinkProtocol_t protocol, void* fd, void* data, int size);
int usbPlatformWrite(XLinkProtocol_t protocol, void* fd, const void* data, int size);
int usbPlatformGateWrite(const char* name, void* data, int size, int timeoutMs);
int usbPlatformGateRead(const char* name, void* data, int size, int timeoutMs);
}
