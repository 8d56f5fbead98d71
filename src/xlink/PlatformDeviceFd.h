// Handle keys between a link's device handle and the transport object, and the USB serial cache.
#pragma once

#include <cstdint>

extern "C" {
void* createPlatformDeviceFdKey(void* value);
int getPlatformDeviceFdFromKey(void* key, void** value);
int destroyPlatformDeviceFdKey(void* key);

void usb_mx_id_cache_init(void);
int usb_mx_id_cache_store_entry(const char* mx_id, const char* compat_devicePath);
bool usb_mx_id_cache_get_entry(const char* compat_devicePath, char* mx_id);
}

// Tests move the cache's clock instead of sleeping.
void usbMxIdCacheSetClockForTesting(double (*now)());

// Keys travel as pointer-sized values; these convert a socket or descriptor number to and from them.
inline void* fdToHandleValue(int fd) {
    return reinterpret_cast<void*>(static_cast<intptr_t>(fd));
}
inline int handleValueToFd(void* value) {
    return static_cast<int>(reinterpret_cast<intptr_t>(value));
}
