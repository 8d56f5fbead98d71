// Saving files through a temporary file in the same folder and a rename.
#include "utility/AtomicFile.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <system_error>

#include <fmt/format.h>

namespace zel {
namespace utility {
namespace {

// The temporary name keeps the target's name in front (shortened so the whole stays within the
// 255 bytes a name may have) and hides behind a leading dot.
constexpr std::size_t KeptNameLength = 200;
constexpr int MaxNameTries = 100;

std::string temporaryNameFor(const std::string& name) {
    thread_local std::mt19937_64 generator{std::random_device{}()};
    return fmt::format(".{}.saving-{:016x}", name.substr(0, KeptNameLength), generator());
}

}  // namespace

AtomicFile::AtomicFile(const std::filesystem::path& target) : shownName_(target.string()) {
    try {
        std::filesystem::path file = target;
        std::error_code ec;
        // The caller named the target: a link there is its way of saying where the file lives.
        if(std::filesystem::is_symlink(std::filesystem::symlink_status(file, ec))) file = std::filesystem::weakly_canonical(file);
        if(!file.has_filename()) fail(EISDIR, "no file name");
        const std::filesystem::path folder = file.has_parent_path() ? file.parent_path() : std::filesystem::path(".");
        folderFd_ = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if(folderFd_ < 0) fail(errno, "cannot open its folder");
        ownsFolder_ = true;
        name_ = file.filename().string();
        create(true);
    } catch(...) {
        release();
        throw;
    }
}

AtomicFile::AtomicFile(int folderFd, std::string name) : folderFd_(folderFd), name_(std::move(name)), shownName_(name_) {
    try {
        create(false);
    } catch(...) {
        release();
        throw;
    }
}

AtomicFile::~AtomicFile() {
    release();
}

void AtomicFile::release() noexcept {
    if(fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if(!committed_ && !temporaryName_.empty()) ::unlinkat(folderFd_, temporaryName_.c_str(), 0);
    temporaryName_.clear();
    if(ownsFolder_ && folderFd_ >= 0) ::close(folderFd_);
    folderFd_ = -1;
}

void AtomicFile::create(bool followLink) {
    struct stat existing {};
    mode_t keptMode = 0;
    bool keepMode = false;
    if(::fstatat(folderFd_, name_.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0) {
        if(S_ISDIR(existing.st_mode)) fail(EISDIR, "a folder stands there");
        if(S_ISREG(existing.st_mode)) {
            // The saved file keeps the access rights the user gave the old one.
            keptMode = existing.st_mode & 07777;
            keepMode = true;
        } else if(followLink && !S_ISLNK(existing.st_mode)) {
            // A device or a pipe cannot be swapped for a file; it takes the data itself.
            fd_ = ::openat(folderFd_, name_.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
            if(fd_ < 0) fail(errno, "cannot open it for writing");
            inPlace_ = true;
            return;
        }
    }
    for(int attempt = 0; fd_ < 0; ++attempt) {
        const std::string candidate = temporaryNameFor(name_);
        fd_ = ::openat(folderFd_, candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
        if(fd_ >= 0) {
            temporaryName_ = candidate;
        } else if(errno != EEXIST || attempt + 1 >= MaxNameTries) {
            fail(errno, "cannot create a temporary file beside it");
        }
    }
    if(keepMode && ::fchmod(fd_, keptMode) != 0) fail(errno, "cannot set its access rights");
}

void AtomicFile::write(const void* data, std::size_t size) {
    const auto* bytes = static_cast<const char*>(data);
    while(size > 0) {
        const ssize_t written = ::write(fd_, bytes, size);
        if(written < 0) {
            if(errno == EINTR) continue;
            fail(errno, "write failed");
        }
        bytes += written;
        size -= static_cast<std::size_t>(written);
    }
}

void AtomicFile::commit(Durability durability) {
    if(fd_ < 0 || committed_) fail(EBADF, "already finished");
    const bool toDisk = durability == Durability::Disk && !inPlace_;
    if(toDisk && ::fsync(fd_) != 0) fail(errno, "cannot flush it to the disk");
    const int closed = ::close(fd_);
    fd_ = -1;
    if(closed != 0) fail(errno, "close failed");
    if(!inPlace_) {
        if(::renameat(folderFd_, temporaryName_.c_str(), folderFd_, name_.c_str()) != 0) fail(errno, "cannot rename the temporary file over it");
        // The rename itself reaches the disk with the folder; losing it would only bring back the old file.
        if(toDisk) ::fsync(folderFd_);
    }
    committed_ = true;
    temporaryName_.clear();
}

void AtomicFile::fail(int error, std::string_view step) const {
    throw std::system_error(error, std::generic_category(), fmt::format("Could not save {}: {}", shownName_, step));
}

void saveFile(const std::filesystem::path& path, std::string_view contents, Durability durability) {
    AtomicFile file(path);
    file.write(contents.data(), contents.size());
    file.commit(durability);
}

}  // namespace utility
}  // namespace zel
