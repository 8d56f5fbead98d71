// Reading tar, tar.gz and tar.xz archives from memory, from a file or through caller callbacks.
#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "zelvio/common/NNArchiveEntry.hpp"

struct archive;
struct archive_entry;

namespace zel {
namespace utility {

/// Bounds of one unpacking into a folder. An archive comes from outside (a download, a device, a
/// user's file): these keep a bomb from filling the disk, or a list of empty entries from running
/// for ever, while leaving room for any real model or recording.
struct UnpackLimits {
    /// The data of one file entry.
    std::uint64_t maxEntrySize = std::uint64_t(2) << 30;
    /// The data of all file entries together.
    std::uint64_t maxTotalSize = std::uint64_t(8) << 30;
    /// Entries of every kind, folders included.
    std::uint64_t maxEntries = 100000;
};

/// Owns one libarchive read handle. Entries are visited forward only. Used by one thread at a time.
class ArchiveUtil {
   public:
    using OpenCallback = std::function<int()>;
    using ReadCallback = std::function<std::shared_ptr<std::vector<std::uint8_t>>()>;
    using SeekCallback = std::function<std::int64_t(std::int64_t, NNArchiveEntry::Seek)>;
    using SkipCallback = std::function<std::int64_t(std::int64_t)>;
    using CloseCallback = std::function<int()>;

    /// Reads `data` in place: the vector must outlive the reader unchanged. Throws
    /// std::runtime_error "Error when decompressing archive from memory.".
    ArchiveUtil(const std::vector<std::uint8_t>& data, NNArchiveEntry::Compression compression);
    /// Throws std::runtime_error "Error when decompressing {path}.".
    ArchiveUtil(const std::filesystem::path& path, NNArchiveEntry::Compression compression);
    /// Reads through the callbacks, which run on the thread driving the reader. The read callback
    /// returns the next block (empty at the end); the reader keeps it alive until the next read.
    ArchiveUtil(const OpenCallback& openCallback,
                const ReadCallback& readCallback,
                const SeekCallback& seekCallback,
                const SkipCallback& skipCallback,
                const CloseCallback& closeCallback,
                NNArchiveEntry::Compression compression);
    /// Adopts a handle the caller made and configured.
    explicit ArchiveUtil(struct archive* handle);
    ~ArchiveUtil();

    // libarchive keeps this object's address as callback data.
    ArchiveUtil(const ArchiveUtil&) = delete;
    ArchiveUtil& operator=(const ArchiveUtil&) = delete;
    ArchiveUtil(ArchiveUtil&&) = delete;
    ArchiveUtil& operator=(ArchiveUtil&&) = delete;

    struct archive* getA();

    /// No cap on an entry's size beyond what memory holds.
    static constexpr std::uint64_t NoLimit = std::numeric_limits<std::uint64_t>::max();

    /// Replaces `out` with the data of the current entry. Throws std::runtime_error on a read error,
    /// and "Archive entry {name} is larger than the {maxSize} bytes allowed for it." as soon as the
    /// recorded size or the data inflated so far pass `maxSize`.
    void readEntry(struct archive_entry* entry, std::vector<std::uint8_t>& out, std::uint64_t maxSize = NoLimit);
    /// Reads the next entry named exactly `name` into `out`; false when the archive ends first.
    bool readEntry(const std::string& name, std::vector<std::uint8_t>& out, std::uint64_t maxSize = NoLimit);
    /// Writes every entry under `directory` (created when missing). Files become files, every other
    /// kind of entry a folder. Entry names that are absolute or hold ".." are refused. File data go
    /// to the disk as they are inflated; an entry past one of `limits` is refused with an error that
    /// names it and the bound ("Archive entry {name} is larger than the {n} bytes allowed for it.",
    /// "... takes the unpacked data past the {n} bytes allowed for the archive.", "... is past the {n}
    /// entries allowed for the archive."), and leaves no file (entries before it stay).
    void unpackArchiveInDirectory(const std::filesystem::path& directory, const UnpackLimits& limits = UnpackLimits{});

    /// The extension is exactly ".json".
    static bool isJsonPath(const std::filesystem::path& path);

   private:
    void init(NNArchiveEntry::Compression compression);
    static int openCb(struct archive* handle, void* self);
    static std::int64_t readCb(struct archive* handle, void* self, const void** buffer);
    static std::int64_t seekCb(struct archive* handle, void* self, std::int64_t offset, int whence);
    static std::int64_t skipCb(struct archive* handle, void* self, std::int64_t request);
    static int closeCb(struct archive* handle, void* self);
    std::int64_t archiveRead(const void** buffer);
    std::int64_t archiveSeek(std::int64_t offset, int whence);
    std::int64_t archiveSkip(std::int64_t request);
    int archiveOpen();
    int archiveClose();
    // Errors of the caller's callbacks never unwind through libarchive: they are kept here, the
    // callback reports a fatal status, and the error is thrown again once libarchive has returned.
    template <typename Call>
    static auto guarded(void* self, Call call) -> decltype(call(std::declval<ArchiveUtil&>()));
    void rethrowCallbackError();
    // Streams the current file entry's data to `write` within the bounds; `before` bytes of the
    // archive were unpacked already. Returns the entry's byte count.
    template <typename Write>
    std::uint64_t copyEntryData(struct archive_entry* entry, const std::string& name, const UnpackLimits& limits, std::uint64_t before, const Write& write);

    struct archive* a_ = nullptr;
    std::shared_ptr<std::vector<std::uint8_t>> lastBuffer_;
    OpenCallback openCallback_;
    ReadCallback readCallback_;
    SeekCallback seekCallback_;
    SkipCallback skipCallback_;
    CloseCallback closeCallback_;
    bool fromCallbacks_ = false;
    std::exception_ptr callbackError_;
};

}  // namespace utility
}  // namespace zel
