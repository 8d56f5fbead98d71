// Shared-memory frame files made ahead of need.
#include "scene/SharedFrameFiles.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace zel {
namespace emulator {
namespace {

/// Files kept ready per size: one for the frame being filled, one for the next.
constexpr std::size_t ReadyPerSize = 2;

std::shared_ptr<SharedMemory> makeFile(std::size_t size) {
    const int fd = memfd_create("zelvio-frame", MFD_CLOEXEC);
    if(fd < 0) throw std::system_error(errno, std::generic_category(), "cannot create a shared-memory frame");
    if(ftruncate(fd, static_cast<off_t>(size)) != 0) {
        const int error = errno;
        ::close(fd);
        throw std::system_error(error, std::generic_category(), "cannot size a shared-memory frame");
    }
    // From here the memory owns the descriptor (it closes it when the mapping fails, too).
    auto memory = std::make_shared<SharedMemory>(fd);
    // Touch every page now, so that the kernel's page work is done here and not by whoever fills it.
    const auto bytes = memory->getData();
    const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    for(std::size_t offset = 0; offset < bytes.size(); offset += page) bytes[offset] = 0;
    return memory;
}

}  // namespace

SharedFrameFiles::SharedFrameFiles() : worker_([this] { prepare(); }) {}

SharedFrameFiles::~SharedFrameFiles() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    worker_.join();
}

std::shared_ptr<SharedMemory> SharedFrameFiles::take(std::size_t size) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        wanted_[size] = ReadyPerSize;
        auto& ready = ready_[size];
        if(!ready.empty()) {
            auto file = std::move(ready.front());
            ready.pop_front();
            wake_.notify_all();
            return file;
        }
    }
    wake_.notify_all();
    return makeFile(size);
}

void SharedFrameFiles::place(Buffer& message) {
    const auto bytes = message.getData();
    if(bytes.empty()) return;
    auto file = take(bytes.size());
    std::memcpy(file->getData().data(), bytes.data(), bytes.size());
    message.data = std::move(file);
}

void SharedFrameFiles::prepare() {
    std::unique_lock<std::mutex> lock(mutex_);
    for(;;) {
        std::size_t size = 0;
        wake_.wait(lock, [&] {
            if(stopping_) return true;
            for(const auto& [wantedSize, count] : wanted_) {
                if(ready_[wantedSize].size() < count) {
                    size = wantedSize;
                    return true;
                }
            }
            return false;
        });
        if(stopping_) return;
        lock.unlock();
        std::shared_ptr<SharedMemory> file;
        try {
            file = makeFile(size);
        } catch(const std::system_error&) {
            // Out of descriptors or memory for now: take() makes its own file and reports the failure.
        }
        lock.lock();
        if(!file) {
            wanted_.erase(size);
            continue;
        }
        ready_[size].push_back(std::move(file));
    }
}

}  // namespace emulator
}  // namespace zel
