// PCIe transport over the card driver's device files: readiness waits, plain reads and writes, ioctls.
#include "xlink/pcie_host.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#define XLINK_LOG_UNIT mvLogLevel_PCIe
#include "xlink/XLinkLog.h"

namespace {
constexpr unsigned long kResetIoctl = 0x5A80;
constexpr unsigned long kBootIoctl = 0x40105A81;
constexpr unsigned long kStatusIoctl = 0x80045A82;

struct BootRequest {
    uint64_t image;
    uint64_t length;
};

int getDeviceFwStatusIOCTL(int fd, uint32_t* status) {
    *status = 2;
    const int rc = ioctl(fd, kStatusIoctl, status);
    if(rc != 0) logprintf(mvLogLevel_PCIe, MVLOG_INFO, "getDeviceFwStatusIOCTL", __LINE__, "Get device status ioctl failed with error: %d", rc);
    return rc;
}

const char* stateName(pciePlatformState_t state) {
    switch(state) {
        case PCIE_PLATFORM_ANY_STATE: return "PCIE_PLATFORM_ANY_STATE";
        case PCIE_PLATFORM_BOOTED: return "PCIE_PLATFORM_BOOTED";
        case PCIE_PLATFORM_UNBOOTED: return "PCIE_PLATFORM_UNBOOTED";
        default: return "";
    }
}
}  // namespace

extern "C" {

int pcie_init(const char* slot, void** fd) {
    ASSERT_XLINK_R(slot, PCIE_INVALID_PARAMETERS);
    ASSERT_XLINK_R(fd, PCIE_INVALID_PARAMETERS);
    const int devFd = open(slot, O_RDWR | O_CLOEXEC);
    if(devFd < 0) return PCIE_HOST_DEVICE_NOT_FOUND;
    if(*fd == nullptr) {
        *fd = malloc(sizeof(int));
        if(*fd == nullptr) {
            mvLog(MVLOG_ERROR, "Memory allocation failed");
            close(devFd);
            return PCIE_HOST_ERROR;
        }
    }
    *static_cast<int*>(*fd) = devFd;
    return PCIE_HOST_SUCCESS;
}

int pcie_close(void* fd) {
    ASSERT_XLINK_R(fd, PCIE_INVALID_PARAMETERS);
    close(*static_cast<int*>(fd));
    free(fd);
    return PCIE_HOST_SUCCESS;
}

static int pcieTransfer(void* fd, void* buf, size_t size, bool write) {
    ASSERT_XLINK_R(fd, PCIE_INVALID_PARAMETERS);
    ASSERT_XLINK_R(buf, PCIE_INVALID_PARAMETERS);
    const int devFd = *static_cast<int*>(fd);
    if(devFd < 0 || devFd >= FD_SETSIZE) return PCIE_HOST_ERROR;
    fd_set set;
    FD_ZERO(&set);
    FD_SET(devFd, &set);
    const int rc = write ? select(devFd + 1, nullptr, &set, nullptr, nullptr) : select(devFd + 1, &set, nullptr, nullptr, nullptr);
    if(rc < 0) return PCIE_HOST_ERROR;
    if(!FD_ISSET(devFd, &set)) return PCIE_HOST_TIMEOUT;
    const ssize_t n = write ? ::write(devFd, buf, size) : ::read(devFd, buf, size);
    if(n < 0) return PCIE_HOST_ERROR;
    return static_cast<int>(n);
}

int pcie_write(void* fd, void* buf, size_t bufSize) {
    return pcieTransfer(fd, buf, bufSize, true);
}

int pcie_read(void* fd, void* buf, size_t bufSize) {
    return pcieTransfer(fd, buf, bufSize, false);
}

int pcie_reset_device(int fd) {
    ASSERT_XLINK_R(fd, PCIE_INVALID_PARAMETERS);
    const int rc = ioctl(fd, kResetIoctl);
    if(rc != 0) {
        mvLog(MVLOG_INFO, "Reset ioctl failed with error: %d", rc);
        return PCIE_HOST_ERROR;
    }
    return PCIE_HOST_SUCCESS;
}

int pcie_boot_device(int fd, const void* buffer, size_t length) {
    ASSERT_XLINK_R(fd, PCIE_INVALID_PARAMETERS);
    ASSERT_XLINK_R(buffer, PCIE_INVALID_PARAMETERS);
    uint32_t status = 0;
    if(getDeviceFwStatusIOCTL(fd, &status) != 0) return PCIE_HOST_ERROR;
    if(status == 2) {
        std::this_thread::sleep_for(std::chrono::seconds(3));
        const int rc = pcie_reset_device(fd);
        if(rc != 0) {
            mvLog(MVLOG_ERROR, "Device resetting failed with error: %d\n", rc);
            return rc;
        }
    }
    BootRequest request{reinterpret_cast<uint64_t>(buffer), static_cast<uint64_t>(length)};
    const int rc = ioctl(fd, kBootIoctl, &request);
    if(rc != 0) {
        mvLog(MVLOG_INFO, "Boot ioctl failed with error: %d", rc);
        return PCIE_HOST_ERROR;
    }
    return PCIE_HOST_SUCCESS;
}

int pcie_get_device_state(const char* port_name, pciePlatformState_t* platformState) {
    ASSERT_XLINK_R(port_name, PCIE_INVALID_PARAMETERS);
    ASSERT_XLINK_R(platformState, PCIE_INVALID_PARAMETERS);
    const int fd = open(port_name, O_RDONLY | O_CLOEXEC);
    if(fd < 0) {
        // A device whose file is held open elsewhere is in use, that is, booted.
        *platformState = PCIE_PLATFORM_BOOTED;
        return PCIE_HOST_SUCCESS;
    }
    uint32_t status = 0;
    int rc = PCIE_HOST_SUCCESS;
    if(getDeviceFwStatusIOCTL(fd, &status) == 0) {
        *platformState = status == 1 ? PCIE_PLATFORM_BOOTED : PCIE_PLATFORM_UNBOOTED;
    } else {
        *platformState = PCIE_PLATFORM_ANY_STATE;
        rc = PCIE_HOST_DEVICE_NOT_FOUND;
    }
    close(fd);
    return rc;
}

int pcie_find_device_port(int index, char* port_name, int name_length, pciePlatformState_t requiredState) {
    ASSERT_XLINK_R(port_name, PCIE_INVALID_PARAMETERS);
    ASSERT_XLINK_R(index >= 0, PCIE_INVALID_PARAMETERS);
    ASSERT_XLINK_R(name_length > 0, PCIE_INVALID_PARAMETERS);
    DIR* dir = opendir("/sys/class/mxlk/");
    if(dir == nullptr) return PCIE_HOST_DRIVER_NOT_LOADED;
    int count = 0;
    while(dirent* entry = readdir(dir)) {
        if(std::strncmp(entry->d_name, "mxlk", 4) != 0) continue;
        char path[64];
        snprintf(path, sizeof(path), "/dev/%.58s", entry->d_name);
        pciePlatformState_t state = PCIE_PLATFORM_ANY_STATE;
        if(pcie_get_device_state(path, &state) != 0) {
            closedir(dir);
            return PCIE_HOST_ERROR;
        }
        if(requiredState != PCIE_PLATFORM_ANY_STATE && state != requiredState) continue;
        if(strnlen(port_name, static_cast<size_t>(name_length)) > 1 && std::strncmp(port_name, path, static_cast<size_t>(name_length)) == 0) {
            closedir(dir);
            return PCIE_HOST_SUCCESS;
        }
        if(count == index) {
            snprintf(port_name, static_cast<size_t>(name_length), "%.63s", path);
            closedir(dir);
            return PCIE_HOST_SUCCESS;
        }
        ++count;
    }
    closedir(dir);
    return PCIE_HOST_DEVICE_NOT_FOUND;
}

int pciePlatformClose(void* f) {
    const int fd = f != nullptr ? *static_cast<int*>(f) : 0;
    int rc = pcie_reset_device(fd);
    if(rc != 0) {
        logprintf(mvLogLevel_PlatformDeviceControl, MVLOG_ERROR, "pciePlatformClose", __LINE__, "Device resetting failed with error %d", rc);
        // The state query wants a path; the open descriptor's path comes from /proc.
        char link[64];
        char path[256] = {};
        snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
        pciePlatformState_t state = PCIE_PLATFORM_ANY_STATE;
        if(readlink(link, path, sizeof(path) - 1) > 0) pcie_get_device_state(path, &state);
        logprintf(mvLogLevel_PlatformDeviceControl, MVLOG_INFO, "pciePlatformClose", __LINE__, "Device state is %s", stateName(state));
    }
    rc = pcie_close(f);
    if(rc != 0) logprintf(mvLogLevel_PlatformDeviceControl, MVLOG_ERROR, "pciePlatformClose", __LINE__, "Device closing failed with error %d", rc);
    return rc;
}

}  // extern "C"
