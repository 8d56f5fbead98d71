// The device-file calls the PCIe transport makes, so that it can run on the card's driver or on a fake.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

namespace zel {
namespace xlink {

// Results as the system calls give them: -1 with errno set on failure.
class PcieDeviceFiles {
   public:
    virtual ~PcieDeviceFiles() = default;
    virtual int open(const char* path, int flags) = 0;
    virtual int close(int fd) = 0;
    // Waits without limit until the descriptor is ready for writing (or reading): 1 ready, 0 not
    // reported ready, -1 failure.
    virtual int waitReady(int fd, bool write) = 0;
    virtual ssize_t read(int fd, void* data, size_t size) = 0;
    virtual ssize_t write(int fd, const void* data, size_t size) = 0;
    virtual int ioctl(int fd, unsigned long request, void* argument) = 0;
    // The entry names of a directory; false when it cannot be opened.
    virtual bool listDirectory(const char* path, std::vector<std::string>& names) = 0;
    // The path a descriptor was opened with, empty when unknown.
    virtual std::string pathOf(int fd) = 0;
};

std::shared_ptr<PcieDeviceFiles> makeSystemPcieDeviceFiles();
std::shared_ptr<PcieDeviceFiles> pcieDeviceFiles();
// Replaces the device files the PCIe transport uses (null: the system's again).
void pcieSetDeviceFiles(std::shared_ptr<PcieDeviceFiles> files);

}  // namespace xlink
}  // namespace zel
