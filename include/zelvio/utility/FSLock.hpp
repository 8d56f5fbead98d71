// Exclusive locks on a file or folder that hold across processes and across threads of one process.
#pragma once

#include <filesystem>
#include <mutex>

namespace zel {
namespace platform {

/// Base of the file and folder locks: an in-process mutex per path, then a whole-file fcntl write
/// lock on the lock file. Take and release a lock on the same thread, and hold at most one lock
/// object per path per thread.
class FSLock {
   public:
    virtual ~FSLock();
    FSLock(const FSLock&) = delete;
    FSLock& operator=(const FSLock&) = delete;

    /// Waits, without time-out, for the in-process mutex and then for the record lock. Throws
    /// std::runtime_error "Failed to open file: <lock path>" or "Failed to acquire lock on file: <lock path>".
    void lock();
    /// Throws std::runtime_error "Failed to release lock on file: <lock path>", also when nothing is held.
    void unlock();
    bool holding() const;

   protected:
    explicit FSLock(std::filesystem::path path);
    /// The file that carries the lock for `path`.
    virtual std::filesystem::path getLockPath(const std::filesystem::path& path) const = 0;
    /// The process-wide mutex of a path. Every spelling of one file (relative, absolute, through
    /// "..", ".", or a link) shares one mutex.
    static std::mutex& getThreadLock(const std::filesystem::path& path);

   private:
    int fd_ = -1;
    std::filesystem::path path_;
    std::filesystem::path lockPath_;
    bool holding_ = false;
    std::mutex& threadLock_;
};

}  // namespace platform
}  // namespace zel
