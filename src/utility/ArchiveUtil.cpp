// The archive reader over libarchive: memory, file and callback sources, entry reads and unpacking.
#include "zelvio/utility/ArchiveUtil.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <stdexcept>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "utility/AtomicFile.hpp"
#include "zelvio/utility/InternalError.hpp"
#include "zelvio/utility/Logging.hpp"

namespace zel {
namespace utility {
namespace {

constexpr std::size_t BlockSize = 10240;
constexpr std::size_t UnknownSizeChunk = 16384;
// An entry header is outside input: its recorded size sets the first chunk only up to this bound,
// and larger entries are read in further chunks, so a lying header cannot demand a huge buffer.
constexpr std::size_t MaxChunk = std::size_t(64) << 20;

// Names that could leave the target folder: absolute ones and any with a ".." element.
bool escapesFolder(const std::filesystem::path& name) {
    if(name.is_absolute() || name.has_root_name() || name.has_root_directory()) return true;
    return std::any_of(name.begin(), name.end(), [](const std::filesystem::path& element) { return element == ".."; });
}

// The elements of an entry name below the target folder, without "." and empty ones. Names that
// are empty, absolute or hold a ".." element are refused before anything is written for them.
std::vector<std::string> entryElements(const std::string& name) {
    if(name.empty()) throw std::runtime_error("Archive entry with an empty name cannot be unpacked.");
    const std::filesystem::path path(name);
    if(escapesFolder(path)) throw std::runtime_error(fmt::format("Archive entry {} would be written outside the target folder.", name));
    std::vector<std::string> elements;
    for(const auto& element : path) {
        if(!element.empty() && element != ".") elements.push_back(element.string());
    }
    return elements;
}

[[noreturn]] void throwFileSystemError(int error, const std::string& what, const std::filesystem::path& path) {
    throw std::filesystem::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

// A folder held open by its descriptor; the entries below it are reached from it, one element at
// a time, so no link that stands in the target folder is ever followed.
struct OpenFolder {
    explicit OpenFolder(int descriptor) : fd(descriptor) {}
    OpenFolder(OpenFolder&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
    OpenFolder(const OpenFolder&) = delete;
    OpenFolder& operator=(const OpenFolder&) = delete;
    OpenFolder& operator=(OpenFolder&&) = delete;
    ~OpenFolder() {
        if(fd >= 0) ::close(fd);
    }
    int fd;
};

// Opens the folder `name` in `parent` without following a link, making it when it is missing.
OpenFolder openChildFolder(int parent, const std::string& name, const std::filesystem::path& shown) {
    constexpr int Flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    int fd = ::openat(parent, name.c_str(), Flags);
    if(fd < 0 && errno == ENOENT) {
        if(::mkdirat(parent, name.c_str(), 0777) != 0 && errno != EEXIST) throwFileSystemError(errno, "cannot create the folder", shown);
        fd = ::openat(parent, name.c_str(), Flags);
    }
    if(fd < 0) {
        // O_NOFOLLOW on a link reports ELOOP; O_DIRECTORY on anything but a folder ENOTDIR.
        if(errno == ELOOP || errno == ENOTDIR) throw std::runtime_error(fmt::format("{} is a link or a file, not a folder; the archive is not unpacked through it.", shown.string()));
        throwFileSystemError(errno, "cannot open the folder", shown);
    }
    return OpenFolder(fd);
}

// The folder that holds the entry's last element, every folder on the way opened from the target.
OpenFolder openParentFolder(int root, const std::filesystem::path& directory, const std::vector<std::string>& elements) {
    OpenFolder current(::fcntl(root, F_DUPFD_CLOEXEC, 0));
    if(current.fd < 0) throwFileSystemError(errno, "cannot open the folder", directory);
    std::filesystem::path shown = directory;
    for(std::size_t i = 0; i + 1 < elements.size(); ++i) {
        shown /= elements[i];
        OpenFolder next = openChildFolder(current.fd, elements[i], shown);
        std::swap(current.fd, next.fd);
    }
    return current;
}

// A file entry replaces what stands at its place: a file or a link (the link itself, never what it
// leads to) through the rename of a complete temporary file, an empty folder by removing it first.
// `fill` writes the data through the function it is given; an error it throws leaves no file.
template <typename Fill>
void writeEntryFile(int parent, const std::string& name, const std::filesystem::path& shown, Fill&& fill) {
    struct stat existing {};
    if(::fstatat(parent, name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(existing.st_mode)) {
        if(::unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0) throwFileSystemError(errno, "cannot remove", shown);
    }
    try {
        AtomicFile file(parent, name);
        fill([&](const std::uint8_t* data, std::size_t size) { file.write(data, size); });
        file.commit();
    } catch(const std::system_error& e) {
        throwFileSystemError(e.code().value(), fmt::format("could not write the entry ({})", e.what()), shown);
    }
}

// A folder entry (and any other kind but a file) is a folder at its place; one that exists stays
// with its contents, a file or a link there is removed first.
void makeEntryFolder(int parent, const std::string& name, const std::filesystem::path& shown) {
    struct stat existing {};
    if(::fstatat(parent, name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0) {
        if(S_ISDIR(existing.st_mode)) return;
        if(::unlinkat(parent, name.c_str(), 0) != 0) throwFileSystemError(errno, "cannot remove", shown);
    }
    if(::mkdirat(parent, name.c_str(), 0777) != 0) throwFileSystemError(errno, "cannot create the folder", shown);
}

}  // namespace

void ArchiveUtil::init(NNArchiveEntry::Compression compression) {
    a_ = archive_read_new();
    if(a_ == nullptr) throw internalError(__FILE__, __LINE__);
    switch(compression) {
        case NNArchiveEntry::Compression::AUTO:
            archive_read_support_filter_all(a_);
            archive_read_support_format_all(a_);
            break;
        case NNArchiveEntry::Compression::TAR:
            archive_read_support_filter_none(a_);
            archive_read_support_format_tar(a_);
            break;
        case NNArchiveEntry::Compression::TAR_GZ:
            archive_read_support_filter_gzip(a_);
            archive_read_support_format_tar(a_);
            break;
        case NNArchiveEntry::Compression::TAR_XZ:
            archive_read_support_filter_xz(a_);
            archive_read_support_format_tar(a_);
            break;
        default:
            archive_read_free(a_);
            a_ = nullptr;
            throw internalError(__FILE__, __LINE__);
    }
}

ArchiveUtil::ArchiveUtil(const std::vector<std::uint8_t>& data, NNArchiveEntry::Compression compression) {
    init(compression);
    if(archive_read_open_memory(a_, data.data(), data.size()) != ARCHIVE_OK) {
        archive_read_free(a_);
        throw std::runtime_error("Error when decompressing archive from memory.");
    }
}

ArchiveUtil::ArchiveUtil(const std::filesystem::path& path, NNArchiveEntry::Compression compression) {
    init(compression);
    if(archive_read_open_filename(a_, path.c_str(), BlockSize) != ARCHIVE_OK) {
        archive_read_free(a_);
        throw std::runtime_error(fmt::format("Error when decompressing {}.", path.string()));
    }
}

ArchiveUtil::ArchiveUtil(const OpenCallback& openCallback,
                         const ReadCallback& readCallback,
                         const SeekCallback& seekCallback,
                         const SkipCallback& skipCallback,
                         const CloseCallback& closeCallback,
                         NNArchiveEntry::Compression compression)
    : openCallback_(openCallback),
      readCallback_(readCallback),
      seekCallback_(seekCallback),
      skipCallback_(skipCallback),
      closeCallback_(closeCallback),
      fromCallbacks_(true) {
    init(compression);
    // A constructor that throws runs no destructor: free the handle on every way out.
    try {
        if(archive_read_set_callback_data(a_, this) != ARCHIVE_OK || archive_read_set_open_callback(a_, &ArchiveUtil::openCb) != ARCHIVE_OK
           || archive_read_set_read_callback(a_, &ArchiveUtil::readCb) != ARCHIVE_OK
           || archive_read_set_close_callback(a_, &ArchiveUtil::closeCb) != ARCHIVE_OK
           || archive_read_set_seek_callback(a_, &ArchiveUtil::seekCb) != ARCHIVE_OK
           || archive_read_set_skip_callback(a_, &ArchiveUtil::skipCb) != ARCHIVE_OK) {
            throw internalError(__FILE__, __LINE__);
        }
        const int status = archive_read_open1(a_);
        rethrowCallbackError();
        if(status != ARCHIVE_OK) {
            throw std::runtime_error(
                "Couldn't open the archive. Did you provide the correct binary data to the read callback? Did your open callback return 0?");
        }
    } catch(...) {
        archive_read_free(a_);
        throw;
    }
}

ArchiveUtil::ArchiveUtil(struct archive* handle) : a_(handle) {
    if(a_ == nullptr) throw internalError(__FILE__, __LINE__);
}

ArchiveUtil::~ArchiveUtil() {
    // Freeing runs the close callback; an error it raised has nowhere to go but the log.
    if(a_ != nullptr && (archive_read_free(a_) != ARCHIVE_OK || callbackError_)) logger::warn("Couldn't free archive memory using libarchive.");
}

struct archive* ArchiveUtil::getA() {
    return a_;
}

template <typename Call>
auto ArchiveUtil::guarded(void* self, Call call) -> decltype(call(std::declval<ArchiveUtil&>())) {
    if(self == nullptr) return ARCHIVE_FATAL;
    auto& archiveUtil = *static_cast<ArchiveUtil*>(self);
    try {
        return call(archiveUtil);
    } catch(...) {
        archiveUtil.callbackError_ = std::current_exception();
        return ARCHIVE_FATAL;
    }
}

void ArchiveUtil::rethrowCallbackError() {
    if(callbackError_) std::rethrow_exception(std::exchange(callbackError_, nullptr));
}

int ArchiveUtil::openCb(struct archive*, void* self) {
    return guarded(self, [](ArchiveUtil& a) { return a.archiveOpen(); });
}
std::int64_t ArchiveUtil::readCb(struct archive*, void* self, const void** buffer) {
    return guarded(self, [buffer](ArchiveUtil& a) { return a.archiveRead(buffer); });
}
std::int64_t ArchiveUtil::seekCb(struct archive*, void* self, std::int64_t offset, int whence) {
    return guarded(self, [offset, whence](ArchiveUtil& a) { return a.archiveSeek(offset, whence); });
}
std::int64_t ArchiveUtil::skipCb(struct archive*, void* self, std::int64_t request) {
    return guarded(self, [request](ArchiveUtil& a) { return a.archiveSkip(request); });
}
int ArchiveUtil::closeCb(struct archive*, void* self) {
    return guarded(self, [](ArchiveUtil& a) { return a.archiveClose(); });
}

int ArchiveUtil::archiveOpen() {
    if(!fromCallbacks_) throw internalError(__FILE__, __LINE__);
    return openCallback_();
}

int ArchiveUtil::archiveClose() {
    if(!fromCallbacks_) throw internalError(__FILE__, __LINE__);
    return closeCallback_();
}

std::int64_t ArchiveUtil::archiveRead(const void** buffer) {
    if(!fromCallbacks_) throw internalError(__FILE__, __LINE__);
    // libarchive reads the block after we return, so it lives here until the next read.
    lastBuffer_ = readCallback_();
    if(!lastBuffer_) throw std::runtime_error("Don't return nullptr from read callbacks.");
    if(lastBuffer_->size() > static_cast<std::size_t>(std::numeric_limits<std::int64_t>::max())) {
        throw std::runtime_error("You can return at most int64_t MAX data->size() from read callbacks.");
    }
    *buffer = lastBuffer_->data();
    return static_cast<std::int64_t>(lastBuffer_->size());
}

std::int64_t ArchiveUtil::archiveSeek(std::int64_t offset, int whence) {
    if(!fromCallbacks_ || whence < 0 || whence > 2) throw internalError(__FILE__, __LINE__);
    return seekCallback_(offset, static_cast<NNArchiveEntry::Seek>(whence));
}

std::int64_t ArchiveUtil::archiveSkip(std::int64_t request) {
    if(!fromCallbacks_) throw internalError(__FILE__, __LINE__);
    return skipCallback_(request);
}

void ArchiveUtil::readEntry(struct archive_entry* entry, std::vector<std::uint8_t>& out, std::uint64_t maxSize) {
    if(a_ == nullptr) throw internalError(__FILE__, __LINE__);
    out.clear();
    const char* rawName = archive_entry_pathname(entry);
    const auto tooLarge = [&] {
        out.clear();
        out.shrink_to_fit();
        return std::runtime_error(
            fmt::format("Archive entry {} is larger than the {} bytes allowed for it.", rawName == nullptr ? "" : rawName, maxSize));
    };
    std::size_t chunk = UnknownSizeChunk;
    std::size_t recordedSize = 0;
    if(archive_entry_size_is_set(entry) != 0) {
        const auto recorded = archive_entry_size(entry);
        // A recorded size beyond the cap is refused before any of the data is inflated.
        if(recorded > 0 && static_cast<std::uint64_t>(recorded) > maxSize) throw tooLarge();
        chunk = recorded <= 0 ? 0 : static_cast<std::size_t>(std::min<std::int64_t>(recorded, MaxChunk));
        recordedSize = recorded <= 0 ? 0 : static_cast<std::size_t>(recorded);
    }
    const auto failed = [&](la_ssize_t count) {
        out.clear();
        return std::runtime_error(fmt::format("Errors occurred when reading from archive using libarchive. Error - {}", count));
    };
    std::size_t total = 0;
    for(;;) {
        if(recordedSize > 0 && total == recordedSize) {
            // The recorded size is in: the end is asked for in a small buffer of its own, since a
            // request into the list would grow it by another chunk (a model held twice over, and
            // copied once) only to learn that nothing follows.
            std::uint8_t probe[UnknownSizeChunk];
            const la_ssize_t count = archive_read_data(a_, probe, sizeof(probe));
            rethrowCallbackError();
            if(count < 0) throw failed(count);
            if(count == 0) break;
            out.insert(out.end(), probe, probe + count);
            total += static_cast<std::size_t>(count);
            if(total > maxSize) throw tooLarge();
            continue;
        }
        // A recorded size of 0 still asks once, so data the header hid cannot go unnoticed.
        std::size_t request = chunk == 0 ? UnknownSizeChunk : chunk;
        // Up to the recorded size, no further: what lies past it is asked for above.
        if(total < recordedSize) request = std::min(request, recordedSize - total);
        out.resize(total + request);
        const la_ssize_t count = archive_read_data(a_, out.data() + total, request);
        rethrowCallbackError();
        if(count < 0) throw failed(count);
        if(count == 0) break;
        total += static_cast<std::size_t>(count);
        // Data with no recorded size (or more than recorded) stop at the cap, not at the end.
        if(total > maxSize) throw tooLarge();
        // A short read leaves the rest of the request for the next one.
        out.resize(total);
    }
    out.resize(total);
}

bool ArchiveUtil::readEntry(const std::string& name, std::vector<std::uint8_t>& out, std::uint64_t maxSize) {
    struct archive_entry* entry = nullptr;
    for(;;) {
        const int status = archive_read_next_header(a_, &entry);
        rethrowCallbackError();
        if(status != ARCHIVE_OK) break;
        const char* path = archive_entry_pathname(entry);
        if(path != nullptr && name == path) {
            readEntry(entry, out, maxSize);
            return true;
        }
    }
    return false;
}

void ArchiveUtil::unpackArchiveInDirectory(const std::filesystem::path& directory, const UnpackLimits& limits) {
    std::filesystem::create_directories(directory);
    // The folder the caller named may itself be reached through a link; nothing below it is.
    const OpenFolder root(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if(root.fd < 0) throwFileSystemError(errno, "cannot open the folder", directory);
    struct archive_entry* entry = nullptr;
    std::uint64_t entries = 0;
    std::uint64_t unpacked = 0;
    for(;;) {
        const int status = archive_read_next_header(a_, &entry);
        rethrowCallbackError();
        if(status != ARCHIVE_OK) break;
        const char* rawName = archive_entry_pathname(entry);
        const std::string name = rawName == nullptr ? "" : rawName;
        if(++entries > limits.maxEntries) {
            throw std::runtime_error(fmt::format("Archive entry {} is past the {} entries allowed for the archive.", name, limits.maxEntries));
        }
        const auto elements = entryElements(name);
        const bool isFile = archive_entry_filetype(entry) == AE_IFREG;
        if(elements.empty()) {
            // "./" or "." names the target folder itself, which exists already.
            if(isFile) throw std::runtime_error(fmt::format("Archive entry {} names the target folder but is a file.", name));
            continue;
        }
        const OpenFolder parent = openParentFolder(root.fd, directory, elements);
        const std::string& leaf = elements.back();
        const auto target = directory / name;
        if(isFile) {
            writeEntryFile(parent.fd, leaf, target, [&](const auto& write) { unpacked += copyEntryData(entry, name, limits, unpacked, write); });
        } else {
            makeEntryFolder(parent.fd, leaf, target);
        }
    }
}

template <typename Write>
std::uint64_t ArchiveUtil::copyEntryData(struct archive_entry* entry, const std::string& name, const UnpackLimits& limits, std::uint64_t before, const Write& write) {
    const auto tooLarge = [&] { return std::runtime_error(fmt::format("Archive entry {} is larger than the {} bytes allowed for it.", name, limits.maxEntrySize)); };
    const auto pastTotal = [&] {
        return std::runtime_error(fmt::format("Archive entry {} takes the unpacked data past the {} bytes allowed for the archive.", name, limits.maxTotalSize));
    };
    // The room left for this entry; `before` never passes the total bound (an entry that would is refused).
    const std::uint64_t room = limits.maxTotalSize - std::min(before, limits.maxTotalSize);
    // A recorded size past a bound is refused before any of the data is inflated.
    if(archive_entry_size_is_set(entry) != 0 && archive_entry_size(entry) > 0) {
        const auto recorded = static_cast<std::uint64_t>(archive_entry_size(entry));
        if(recorded > limits.maxEntrySize) throw tooLarge();
        if(recorded > room) throw pastTotal();
    }
    std::uint8_t chunk[UnknownSizeChunk];
    std::uint64_t total = 0;
    for(;;) {
        const la_ssize_t count = archive_read_data(a_, chunk, sizeof(chunk));
        rethrowCallbackError();
        if(count < 0) throw std::runtime_error(fmt::format("Errors occurred when reading from archive using libarchive. Error - {}", count));
        if(count == 0) return total;
        total += static_cast<std::uint64_t>(count);
        // Data with no recorded size (or more than recorded) stop at the bound, not at the end.
        if(total > limits.maxEntrySize) throw tooLarge();
        if(total > room) throw pastTotal();
        write(chunk, static_cast<std::size_t>(count));
    }
}

bool ArchiveUtil::isJsonPath(const std::filesystem::path& path) {
    return path.extension() == ".json";
}

}  // namespace utility
}  // namespace zel
