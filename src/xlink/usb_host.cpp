// USB transport (placeholder until the libusb seam lands): USB start-up only.
#include "xlink/usb_host.h"

#include <libusb-1.0/libusb.h>

extern "C" {
int usbInitialize(void*) {
    static libusb_context* context = nullptr;
    return libusb_init(&context);
}
int getUSBDevices(const deviceDesc_t, deviceDesc_t*, int, unsigned int* count) {
    *count = 0;
    return 0;
}
int usbLinkBootBootloader(const char*) { return -1; }
int usbPlatformConnect(XLinkProtocol_t, const char*, const char*, void**) { return -1; }
int usbPlatformServer(const char*, const char*, void**) { return -1; }
int usbPlatformClose(XLinkProtocol_t, void*) { return -1; }
int usbPlatformBootFirmware(const deviceDesc_t*, const char*, size_t) { return -1; }
int usbPlatformRead(XLinkProtocol_t, void*, void*, int) { return -1; }
int usbPlatformWrite(XLinkProtocol_t, void*, const void*, int) { return -1; }
int usbPlatformGateWrite(const char*, void*, int, int) { return -1; }
int usbPlatformGateRead(const char*, void*, int, int) { return -1; }
}
