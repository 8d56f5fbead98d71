// Saving a file so that a failure leaves the previous one as it was: the data go to a temporary file
// in the same folder, reach the disk, and only then is the temporary file renamed over the target.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace zel {
namespace utility {

/// How far a commit goes. Either way a reader sees the old file or the new one, never a part.
enum class Durability {
    /// The data and the rename reach the disk before commit() returns.
    Disk,
    /// The rename alone: for state that is rewritten often and costs little to lose in a power cut
    /// (a counter), where waiting for the disk on every save would be most of the work.
    Rename,
};

/// One file being saved. Until commit() the target is untouched; an object destroyed without a
/// commit removes its temporary file. A target that exists and is not a regular file (a device
/// such as /dev/null, a pipe) cannot be replaced by a rename and is written in place instead.
/// Every failure throws std::system_error whose text names the target.
class AtomicFile {
   public:
    /// Saves the file `target`. A link at `target` is followed: the file it leads to is replaced.
    explicit AtomicFile(const std::filesystem::path& target);
    /// Saves the entry `name` of the open folder `folderFd` (borrowed for the object's life). A link
    /// named `name` is replaced by the file itself, never followed.
    AtomicFile(int folderFd, std::string name);
    ~AtomicFile();
    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;

    /// The descriptor being written, for writers that take one.
    int descriptor() const {
        return fd_;
    }
    void write(const void* data, std::size_t size);
    /// Renames the temporary file over the target, with the data flushed to the disk first unless
    /// `durability` says otherwise.
    void commit(Durability durability = Durability::Disk);

   private:
    void create(bool followLink);
    void release() noexcept;
    [[noreturn]] void fail(int error, std::string_view step) const;

    int folderFd_ = -1;
    bool ownsFolder_ = false;
    std::string name_;
    std::string shownName_;
    std::string temporaryName_;
    int fd_ = -1;
    bool inPlace_ = false;
    bool committed_ = false;
};

/// Saves `contents` as the file `path` through an AtomicFile.
void saveFile(const std::filesystem::path& path, std::string_view contents, Durability durability = Durability::Disk);

}  // namespace utility
}  // namespace zel
