// File and folder locks: a per-path mutex for the threads of this process, fcntl for other processes.
#include "zelvio/utility/FSLock.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <stdexcept>
#include <string>

#include "zelvio/utility/FileLock.hpp"
#include "zelvio/utility/FolderLock.hpp"
#include "zelvio/utility/Logging.hpp"
#include "zelvio/utility/Platform.hpp"

namespace zel {
namespace platform {
namespace {

// Record locks belong to the whole process, and closing any descriptor of a file drops them all, so
// two spellings of one file must meet at one mutex: the key is the absolute, normalised path with
// links resolved as far as the path exists.
std::string lockKey(const std::filesystem::path& path) {
    std::error_code error;
    auto key = std::filesystem::weakly_canonical(path, error);
    if(error) key = std::filesystem::absolute(path).lexically_normal();
    return key.string();
}

bool setRecordLock(int fd, short type, int command) {
    struct flock request {};
    request.l_type = type;
    request.l_whence = SEEK_SET;
    request.l_start = 0;
    request.l_len = 0;
    for(;;) {
        if(fcntl(fd, command, &request) == 0) return true;
        // A signal may interrupt the wait; the lock is still wanted.
        if(errno != EINTR) return false;
    }
}

// The per-path mutexes of this process. Never destroyed: threads that outlive main(), such as the
// telemetry workers that the exit handlers stop and flush, still take file locks after the static
// destructors began.
struct ThreadLocks {
    std::mutex mapMutex;
    std::map<std::string, std::mutex> byPath;
};

std::atomic<ThreadLocks*> currentThreadLocks{nullptr};

// A fork child has only the thread that forked: a path's mutex held by any other thread of the
// parent would stay locked in the child for ever, and the child's first lock of that path (its
// telemetry's identity file, say) would never return. The child starts from mutexes of its own; the
// parent's stay allocated for a lock object the forking thread itself still holds. The record locks
// are the parent's alone, so the child still waits for the parent to release the file.
void holdLocksForFork() {
    currentThreadLocks.load()->mapMutex.lock();
}

void releaseLocksAfterForkInParent() {
    currentThreadLocks.load()->mapMutex.unlock();
}

void freshLocksInForkChild() {
    currentThreadLocks.load()->mapMutex.unlock();
    currentThreadLocks.store(new ThreadLocks);
}

ThreadLocks& threadLocks() {
    static ThreadLocks* const first = [] {
        auto* locks = new ThreadLocks;
        currentThreadLocks.store(locks);
        pthread_atfork(holdLocksForFork, releaseLocksAfterForkInParent, freshLocksInForkChild);
        return locks;
    }();
    (void)first;
    return *currentThreadLocks.load();
}

}  // namespace

std::mutex& FSLock::getThreadLock(const std::filesystem::path& path) {
    const std::string key = lockKey(path);
    auto& locks = threadLocks();
    std::lock_guard<std::mutex> guard(locks.mapMutex);
    return locks.byPath[key];
}

FSLock::FSLock(std::filesystem::path path) : path_(std::move(path)), threadLock_(getThreadLock(path_)) {}

FSLock::~FSLock() {
    if(!holding_) return;
    // Closing the descriptor drops the record lock even when the explicit release fails.
    if(!setRecordLock(fd_, F_UNLCK, F_SETLK)) logger::warn("Failed to release lock on file: {}", lockPath_.string());
    ::close(fd_);
    threadLock_.unlock();
}

void FSLock::lock() {
    threadLock_.lock();
    // The lock file of a path never changes: worked out on the first lock only, as a lock object
    // kept for many locks (the telemetry's identity file lock) copied a path on every one.
    if(lockPath_.empty()) lockPath_ = getLockPath(path_);
    fd_ = ::open(lockPath_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if(fd_ < 0) {
        threadLock_.unlock();
        throw std::runtime_error("Failed to open file: " + lockPath_.string());
    }
    if(!setRecordLock(fd_, F_WRLCK, F_SETLKW)) {
        ::close(fd_);
        fd_ = -1;
        threadLock_.unlock();
        throw std::runtime_error("Failed to acquire lock on file: " + lockPath_.string());
    }
    holding_ = true;
}

void FSLock::unlock() {
    // Releasing what is not held would unlock a mutex this object does not own.
    if(!holding_) throw std::runtime_error("Failed to release lock on file: " + lockPath_.string());
    // Closing the descriptor drops the record lock even when the explicit release fails, so the
    // lock is let go either way and can be taken again.
    const bool released = setRecordLock(fd_, F_UNLCK, F_SETLK);
    ::close(fd_);
    fd_ = -1;
    holding_ = false;
    threadLock_.unlock();
    if(!released) throw std::runtime_error("Failed to release lock on file: " + lockPath_.string());
}

bool FSLock::holding() const {
    return holding_;
}

FileLock::FileLock(const std::filesystem::path& path, bool createIfMissing) : FSLock(path) {
    if(!createIfMissing && !std::filesystem::exists(std::filesystem::status(path))) {
        throw std::runtime_error("File does not exist: " + path.string());
    }
}

std::unique_ptr<FileLock> FileLock::lock(const std::filesystem::path& path, bool createIfMissing) {
    auto fileLock = std::make_unique<FileLock>(path, createIfMissing);
    fileLock->FSLock::lock();
    return fileLock;
}

std::filesystem::path FileLock::getLockPath(const std::filesystem::path& path) const {
    return path;
}

FolderLock::FolderLock(const std::filesystem::path& path) : FSLock(path) {
    const auto status = std::filesystem::status(path);
    if(!std::filesystem::exists(status)) throw std::runtime_error("Folder does not exist: " + path.string());
    if(!std::filesystem::is_directory(status)) throw std::runtime_error("Path is not a folder: " + path.string());
}

std::unique_ptr<FolderLock> FolderLock::lock(const std::filesystem::path& path) {
    auto folderLock = std::make_unique<FolderLock>(path);
    folderLock->FSLock::lock();
    return folderLock;
}

std::filesystem::path FolderLock::getLockPath(const std::filesystem::path& path) const {
    return joinPaths(path, ".folder_lock");
}

}  // namespace platform
}  // namespace zel
