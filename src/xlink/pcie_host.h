// PCIe transport: device files of the card's driver, read and written after waiting for readiness.
#pragma once

#include <cstddef>

typedef enum {
    PCIE_PLATFORM_ANY_STATE = 0,
    PCIE_PLATFORM_BOOTED = 1,
    PCIE_PLATFORM_UNBOOTED = 2,
} pciePlatformState_t;

typedef enum {
    PCIE_HOST_SUCCESS = 0,
    PCIE_HOST_DEVICE_NOT_FOUND = -1,
    PCIE_HOST_ERROR = -2,
    PCIE_HOST_TIMEOUT = -3,
    PCIE_HOST_DRIVER_NOT_LOADED = -4,
    PCIE_INVALID_PARAMETERS = -5,
} pcieHostError_t;

extern "C" {
int pcie_init(const char* slot, void** fd);
int pcie_close(void* fd);
int pcie_write(void* fd, void* buf, size_t bufSize);
int pcie_read(void* fd, void* buf, size_t bufSize);
int pcie_reset_device(int fd);
int pcie_boot_device(int fd, const void* buffer, size_t length);
int pcie_get_device_state(const char* port_name, pciePlatformState_t* platformState);
int pcie_find_device_port(int index, char* port_name, int name_length, pciePlatformState_t requiredState);
// Ends the transfers pending on a card by resetting it, without freeing the handle that a reader may
// still be using; the close that follows does not reset the card again.
int pciePlatformShutdown(void* f);
int pciePlatformClose(void* f);
}
