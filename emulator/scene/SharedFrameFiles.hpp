// Shared-memory files for the payloads of frames that go to a host on this machine, made ahead of
// need on a thread of their own.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "zelvio/pipeline/datatype/Buffer.hpp"
#include "zelvio/utility/SharedMemory.hpp"

namespace zel {
namespace emulator {

/// A new shared-memory file costs about a quarter of a rendered 1080p frame (the kernel hands out
/// and clears every page at its first touch), so a camera asks for one per frame and gets one that
/// was made and touched while it rendered. A file is never handed out twice: the host maps the
/// file it receives and may keep the frame as long as it likes.
class SharedFrameFiles {
   public:
    SharedFrameFiles();
    ~SharedFrameFiles();
    SharedFrameFiles(const SharedFrameFiles&) = delete;
    SharedFrameFiles& operator=(const SharedFrameFiles&) = delete;

    /// A mapped file of exactly `size` bytes (> 0): one made ahead when there is one of that size,
    /// else a new one. Either way one more of that size is made ahead. Throws std::system_error
    /// when no file can be made.
    std::shared_ptr<SharedMemory> take(std::size_t size);

    /// Moves the payload of `message` into a file from take() (one copy), so that the stream can
    /// pass the file's descriptor instead of the bytes. An empty payload stays as it is.
    void place(Buffer& message);

   private:
    void prepare();

    std::mutex mutex_;
    std::condition_variable wake_;
    /// Files made ahead, by size, and how many of each size a camera has asked to have ready.
    std::map<std::size_t, std::deque<std::shared_ptr<SharedMemory>>> ready_;
    std::map<std::size_t, std::size_t> wanted_;
    bool stopping_ = false;
    std::thread worker_;
};

}  // namespace emulator
}  // namespace zel
