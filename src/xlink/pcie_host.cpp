// PCIe transport over the card driver's device files: readiness waits, plain reads and writes, ioctls.
// Every device-file call goes through the PcieDeviceFiles seam.
#include "xlink/pcie_host.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "xlink/PcieDeviceFiles.h"

#define XLINK_LOG_UNIT mvLogLevel_PCIe
#include "xlink/XLinkLog.h"

namespace zel {
namespace xlink {
namespace {

// Forwards each call to the system and keeps no state of its own, so one object can serve several
// threads at once. Apart from waitReady and the two path helpers, results keep the system's
// convention of -1 with the cause in errno, which pcieTransfer relies on to recognise an
// interrupted call.
class SystemPcieDeviceFiles final : public PcieDeviceFiles {
   public:
    int open(const char* path, int flags) override {
        // O_CLOEXEC keeps a program started by this process from inheriting the card's descriptor
        // and holding the device open.
        return ::open(path, flags | O_CLOEXEC);
    }
    int close(int fd) override {
        return ::close(fd);
    }
    // Blocks without a time limit, since select gets no timeout. Gives 1 when the descriptor is
    // ready and -1 when it cannot be waited on.
    int waitReady(int fd, bool write) override {
        // FD_SET on a number outside the set would write past its end; with the usual FD_SETSIZE
        // of 1024, descriptor 1023 is the last one accepted.
        if(fd < 0 || fd >= FD_SETSIZE) return -1;
        fd_set set;
        int rc;
        do {
            // select overwrites the set it is given, so it is filled again before each attempt.
            FD_ZERO(&set);
            FD_SET(fd, &set);
            // A signal handled on this thread interrupts the wait; the link must not end for it.
            rc = write ? select(fd + 1, nullptr, &set, nullptr, nullptr) : select(fd + 1, &set, nullptr, nullptr, nullptr);
        } while(rc < 0 && errno == EINTR);
        if(rc < 0) return -1;
        return FD_ISSET(fd, &set) ? 1 : 0;
    }
    ssize_t read(int fd, void* data, size_t size) override {
        return ::read(fd, data, size);
    }
    ssize_t write(int fd, const void* data, size_t size) override {
        return ::write(fd, data, size);
    }
    int ioctl(int fd, unsigned long request, void* argument) override {
        return ::ioctl(fd, request, argument);
    }
    // Appends to names without clearing it, and passes on "." and ".." too; the caller does the
    // filtering.
    bool listDirectory(const char* path, std::vector<std::string>& names) override {
        DIR* dir = opendir(path);
        if(dir == nullptr) return false;
        while(dirent* entry = readdir(dir)) names.emplace_back(entry->d_name);
        closedir(dir);
        return true;
    }
    std::string pathOf(int fd) override {
        char link[64];
        // readlink writes no terminator. The zeroed array and the length of one less than its size
        // guarantee one, and a longer path is cut at 255 characters.
        char path[256] = {};
        snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
        if(readlink(link, path, sizeof(path) - 1) <= 0) return {};
        return path;
    }
};

// Guards only the pointer in the slot, not the calls made through it, so a long device wait never
// blocks another thread's lookup.
std::mutex filesMutex;
// Callers hold filesMutex while they use the returned reference. The system implementation is made
// on first use.
std::shared_ptr<PcieDeviceFiles>& filesSlot() {
    static std::shared_ptr<PcieDeviceFiles> files = makeSystemPcieDeviceFiles();
    return files;
}

}  // namespace

std::shared_ptr<PcieDeviceFiles> makeSystemPcieDeviceFiles() {
    return std::make_shared<SystemPcieDeviceFiles>();
}

// Hands out a copy of the pointer: an operation that has one keeps its object alive even if the
// slot is replaced meanwhile.
std::shared_ptr<PcieDeviceFiles> pcieDeviceFiles() {
    std::lock_guard<std::mutex> lock(filesMutex);
    return filesSlot();
}

// Null brings back the system implementation. Open links store just a descriptor number, so their
// next call goes to the new object; replace it while no link is open.
void pcieSetDeviceFiles(std::shared_ptr<PcieDeviceFiles> files) {
    std::lock_guard<std::mutex> lock(filesMutex);
    filesSlot() = files ? std::move(files) : makeSystemPcieDeviceFiles();
}

}  // namespace xlink
}  // namespace zel

using zel::xlink::pcieDeviceFiles;

namespace {
constexpr unsigned long kResetIoctl = 0x5A80;
constexpr unsigned long kBootIoctl = 0x40105A81;
constexpr unsigned long kStatusIoctl = 0x80045A82;

// Argument of the boot ioctl. The image address travels as a 64-bit integer, so the structure is
// 16 bytes in 32-bit and 64-bit processes alike.
struct BootRequest {
    uint64_t image;
    uint64_t length;
};

// The status is meaningful only when the result is 0; both callers check the result before they
// look at it.
int getDeviceFwStatusIOCTL(int fd, uint32_t* status) {
    *status = 2;
    const int rc = pcieDeviceFiles()->ioctl(fd, kStatusIoctl, status);
    if(rc != 0) logprintf(mvLogLevel_PCIe, MVLOG_INFO, "getDeviceFwStatusIOCTL", __LINE__, "Get device status ioctl failed with error: %d", rc);
    return rc;
}

// Handles of cards already reset by a shut-down of their link, so that their close does not reset
// them a second time.
std::mutex& resetCardsMutex() {
    static std::mutex mutex;
    return mutex;
}

// Keyed by the address of the handle cell, not by descriptor. An entry must go before its cell is
// freed, or a later link given the same address would skip its reset.
std::set<void*>& resetCards() {
    static std::set<void*> cards;
    return cards;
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

// The handle is a heap cell holding the descriptor. A non-null *fd is taken as an existing cell
// and overwritten, so callers must set it to null to have one allocated. pcie_close releases the
// cell with free, so it has to come from malloc.
int pcie_init(const char* slot, void** fd) {
    ASSERT_XLINK_R(slot, PCIE_INVALID_PARAMETERS);
    ASSERT_XLINK_R(fd, PCIE_INVALID_PARAMETERS);
    const auto files = pcieDeviceFiles();
    const int devFd = files->open(slot, O_RDWR);
    if(devFd < 0) return PCIE_HOST_DEVICE_NOT_FOUND;
    if(*fd == nullptr) {
        *fd = malloc(sizeof(int));
        if(*fd == nullptr) {
            mvLog(MVLOG_ERROR, "Memory allocation failed");
            files->close(devFd);
            return PCIE_HOST_ERROR;
        }
    }
    *static_cast<int*>(*fd) = devFd;
    return PCIE_HOST_SUCCESS;
}

int pcie_close(void* fd) {
    ASSERT_XLINK_R(fd, PCIE_INVALID_PARAMETERS);
    pcieDeviceFiles()->close(*static_cast<int*>(fd));
    free(fd);
    return PCIE_HOST_SUCCESS;
}

// Makes one transfer and returns the bytes moved, which can be fewer than asked: if 4096 are
// requested and the driver takes 1000, the result is 1000 and the caller must send the rest.
static int pcieTransfer(void* fd, void* buf, size_t size, bool write) {
    ASSERT_XLINK_R(fd, PCIE_INVALID_PARAMETERS);
    ASSERT_XLINK_R(buf, PCIE_INVALID_PARAMETERS);
    const int devFd = *static_cast<int*>(fd);
    const auto files = pcieDeviceFiles();
    for(;;) {
        const int ready = files->waitReady(devFd, write);
        if(ready < 0) return PCIE_HOST_ERROR;
        if(ready == 0) return PCIE_HOST_TIMEOUT;
        const ssize_t n = write ? files->write(devFd, buf, size) : files->read(devFd, buf, size);
        // Interrupted before a byte moved: wait again.
        if(n < 0 && errno == EINTR) continue;
        if(n < 0) return PCIE_HOST_ERROR;
        return static_cast<int>(n);
    }
}

int pcie_write(void* fd, void* buf, size_t bufSize) {
    return pcieTransfer(fd, buf, bufSize, true);
}

int pcie_read(void* fd, void* buf, size_t bufSize) {
    return pcieTransfer(fd, buf, bufSize, false);
}

// Takes the descriptor itself, unlike pcie_close, which takes the handle cell.
int pcie_reset_device(int fd) {
    ASSERT_XLINK_R(fd, PCIE_INVALID_PARAMETERS);
    const int rc = pcieDeviceFiles()->ioctl(fd, kResetIoctl, nullptr);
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
    // A card reporting status 2 is reset before the image is sent, which holds the calling thread
    // for at least three seconds; any other status goes straight to the boot request.
    if(status == 2) {
        std::this_thread::sleep_for(std::chrono::seconds(3));
        const int rc = pcie_reset_device(fd);
        if(rc != 0) {
            mvLog(MVLOG_ERROR, "Device resetting failed with error: %d\n", rc);
            return rc;
        }
    }
    // Only the address is put in the request, so the buffer must stay valid until the ioctl
    // returns.
    BootRequest request{reinterpret_cast<uint64_t>(buffer), static_cast<uint64_t>(length)};
    const int rc = pcieDeviceFiles()->ioctl(fd, kBootIoctl, &request);
    if(rc != 0) {
        mvLog(MVLOG_INFO, "Boot ioctl failed with error: %d", rc);
        return PCIE_HOST_ERROR;
    }
    return PCIE_HOST_SUCCESS;
}

int pcie_get_device_state(const char* port_name, pciePlatformState_t* platformState) {
    ASSERT_XLINK_R(port_name, PCIE_INVALID_PARAMETERS);
    ASSERT_XLINK_R(platformState, PCIE_INVALID_PARAMETERS);
    const auto files = pcieDeviceFiles();
    const int fd = files->open(port_name, O_RDONLY);
    if(fd < 0) {
        // A device whose file is held open elsewhere is in use, that is, booted.
        *platformState = PCIE_PLATFORM_BOOTED;
        return PCIE_HOST_SUCCESS;
    }
    uint32_t status = 0;
    int rc = PCIE_HOST_SUCCESS;
    // Status 1 reads as booted and every other value as unbooted; a failed query leaves the state
    // open and is reported as device not found.
    if(getDeviceFwStatusIOCTL(fd, &status) == 0) {
        *platformState = status == 1 ? PCIE_PLATFORM_BOOTED : PCIE_PLATFORM_UNBOOTED;
    } else {
        *platformState = PCIE_PLATFORM_ANY_STATE;
        rc = PCIE_HOST_DEVICE_NOT_FOUND;
    }
    files->close(fd);
    return rc;
}

// port_name is both input and output, so it must hold a string, possibly empty, on entry. The
// index counts only cards in the required state, in the order the directory lists them: with mxlk0
// booted and mxlk1 unbooted, index 0 for unbooted gives /dev/mxlk1.
int pcie_find_device_port(int index, char* port_name, int name_length, pciePlatformState_t requiredState) {
    ASSERT_XLINK_R(port_name, PCIE_INVALID_PARAMETERS);
    ASSERT_XLINK_R(index >= 0, PCIE_INVALID_PARAMETERS);
    ASSERT_XLINK_R(name_length > 0, PCIE_INVALID_PARAMETERS);
    std::vector<std::string> entries;
    if(!pcieDeviceFiles()->listDirectory("/sys/class/mxlk/", entries)) return PCIE_HOST_DRIVER_NOT_LOADED;
    int count = 0;
    for(const auto& entry : entries) {
        if(entry.compare(0, 4, "mxlk") != 0) continue;
        char path[64];
        // "/dev/" takes 5 characters and the name at most 58, which with the terminator fills the
        // 64 bytes exactly.
        snprintf(path, sizeof(path), "/dev/%.58s", entry.c_str());
        pciePlatformState_t state = PCIE_PLATFORM_ANY_STATE;
        // One card whose state cannot be read ends the whole search, even if others would match.
        if(pcie_get_device_state(path, &state) != 0) return PCIE_HOST_ERROR;
        if(requiredState != PCIE_PLATFORM_ANY_STATE && state != requiredState) continue;
        // A name of two or more characters asks for that very device, and finding it succeeds
        // whatever the index.
        if(strnlen(port_name, static_cast<size_t>(name_length)) > 1 && std::strncmp(port_name, path, static_cast<size_t>(name_length)) == 0) {
            return PCIE_HOST_SUCCESS;
        }
        if(count == index) {
            snprintf(port_name, static_cast<size_t>(name_length), "%.63s", path);
            return PCIE_HOST_SUCCESS;
        }
        ++count;
    }
    return PCIE_HOST_DEVICE_NOT_FOUND;
}

// Resets the card but leaves the descriptor open and the handle allocated; pciePlatformClose must
// still follow. The handle is recorded only after a successful reset, so after a failed one the
// close tries again.
int pciePlatformShutdown(void* f) {
    ASSERT_XLINK_R(f, PCIE_INVALID_PARAMETERS);
    const int rc = pcie_reset_device(*static_cast<int*>(f));
    if(rc != PCIE_HOST_SUCCESS) return rc;
    std::lock_guard<std::mutex> lock(resetCardsMutex());
    resetCards().insert(f);
    return PCIE_HOST_SUCCESS;
}

int pciePlatformClose(void* f) {
    const int fd = f != nullptr ? *static_cast<int*>(f) : 0;
    bool alreadyReset = false;
    {
        std::lock_guard<std::mutex> lock(resetCardsMutex());
        // Removes the mark as it reads it, while the cell is still allocated.
        alreadyReset = resetCards().erase(f) != 0;
    }
    int rc = alreadyReset ? 0 : pcie_reset_device(fd);
    if(rc != 0) {
        logprintf(mvLogLevel_PlatformDeviceControl, MVLOG_ERROR, "pciePlatformClose", __LINE__, "Device resetting failed with error %d", rc);
        // The state query wants a path; the open descriptor knows the one it was opened with.
        const std::string path = pcieDeviceFiles()->pathOf(fd);
        pciePlatformState_t state = PCIE_PLATFORM_ANY_STATE;
        // Asked for the log line alone, and before pcie_close, because the path can be looked up
        // only while the descriptor is open.
        if(!path.empty()) pcie_get_device_state(path.c_str(), &state);
        logprintf(mvLogLevel_PlatformDeviceControl, MVLOG_INFO, "pciePlatformClose", __LINE__, "Device state is %s", stateName(state));
    }
    // Runs even after a failed reset, so the descriptor and the cell are released regardless; the
    // returned code tells only how the close went.
    rc = pcie_close(f);
    if(rc != 0) logprintf(mvLogLevel_PlatformDeviceControl, MVLOG_ERROR, "pciePlatformClose", __LINE__, "Device closing failed with error %d", rc);
    return rc;
}

}  // extern "C"
