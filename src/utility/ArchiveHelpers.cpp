// Whole-file archive jobs over libarchive, each with a handle of its own.
#include "zelvio/utility/ArchiveHelpers.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <system_error>

#include <fmt/format.h>

#include "utility/AtomicFile.hpp"

namespace zel {
namespace utility {
namespace {

// Read granularity handed to libarchive when it opens a file; it puts no limit on entry sizes.
constexpr std::size_t BlockSize = 10240;
// Shared by the stack buffer in readEntryData and the heap buffer in writeArchive, so entry data
// is streamed in both directions without a whole file being held here.
constexpr std::size_t CopyChunk = 8192;

// A read handle with every filter and format, open on the file.
struct archive* openForReading(const std::filesystem::path& archivePath) {
    struct archive* a = archive_read_new();
    if(a == nullptr) throw std::runtime_error("Could not initialize archive.");
    archive_read_support_filter_all(a);
    archive_read_support_format_all(a);
    if(archive_read_open_filename(a, archivePath.c_str(), BlockSize) != ARCHIVE_OK) {
        // No guard owns the handle yet, so it has to be freed by hand before the throw.
        archive_read_free(a);
        throw std::runtime_error("Could not open archive.");
    }
    // Ownership passes to the caller, which puts the handle straight into a ReaderGuard.
    return a;
}

void freeReader(struct archive* a) {
    // On the success path a failed free is an error of its own, unlike in the ReaderGuard
    // destructor, which must not throw.
    if(archive_read_free(a) != ARCHIVE_OK) throw std::runtime_error("Could not free archive.");
}

// Frees the reader on an error path, where the first error is the one worth reporting.
struct ReaderGuard {
    struct archive* a;
    ~ReaderGuard() {
        if(a != nullptr) archive_read_free(a);
    }
    void release() {
        // The member is cleared before freeReader runs: if that throws, the destructor sees null
        // and does not free the handle a second time.
        struct archive* handle = a;
        a = nullptr;
        freeReader(handle);
    }
};

// Returns the exception instead of throwing it, so the throw stays visible at both places that
// enforce the cap.
std::runtime_error tooLarge(const std::string& name, std::uint64_t maxSize) {
    return std::runtime_error(fmt::format("Archive entry {} is larger than the {} bytes allowed for it.", name, maxSize));
}

// Streams the current entry's data to `sink` chunk by chunk, refusing a recorded size past the cap
// before anything is inflated and stopping at the cap when the data run on. Returns the byte count.
template <typename Sink>
std::uint64_t readEntryData(struct archive* a,
                            struct archive_entry* entry,
                            const std::string& name,
                            const std::filesystem::path& archivePath,
                            std::uint64_t maxSize,
                            Sink&& sink) {
    if(archive_entry_size_is_set(entry) != 0) {
        const auto recorded = archive_entry_size(entry);
        // The sign is tested before the cast, since a negative size would turn into a huge
        // unsigned one. The cap is inclusive: with maxSize 100, a recorded 100 passes and 101 is
        // refused.
        if(recorded > 0 && static_cast<std::uint64_t>(recorded) > maxSize) throw tooLarge(name, maxSize);
    }
    // The buffer is reused for each read, so a sink must copy or write the bytes before it
    // returns.
    std::uint8_t chunk[CopyChunk];
    std::uint64_t total = 0;
    for(;;) {
        const la_ssize_t count = archive_read_data(a, chunk, sizeof(chunk));
        if(count < 0) throw std::runtime_error(fmt::format("Could not read file {} from archive {}.", name, archivePath.string()));
        // Zero marks the end of this entry's data, not of the archive; an empty entry returns 0
        // without the sink being called.
        if(count == 0) return total;
        total += static_cast<std::uint64_t>(count);
        // Checked before the sink runs, so the sink never receives more than maxSize bytes. With a
        // cap of 10000 and 12000 bytes of unrecorded size, a full first chunk of 8192 is passed
        // on, then the total exceeds the cap and the second chunk is dropped.
        if(total > maxSize) throw tooLarge(name, maxSize);
        sink(chunk, static_cast<std::size_t>(count));
    }
}

void writeArchive(const std::filesystem::path& archivePath,
                  const std::vector<std::filesystem::path>& filesOnDisk,
                  const std::vector<std::string>& filesInArchive,
                  bool compressed) {
    // The two lists are paired by index. The check comes before the output is opened, so a
    // mismatch touches nothing on disk.
    if(filesOnDisk.size() != filesInArchive.size()) {
        throw std::invalid_argument("filesOnDisk and filesInArchive must have the same size");
    }
    std::unique_ptr<struct archive, int (*)(struct archive*)> writer(archive_write_new(), archive_write_free);
    if(!writer) throw std::runtime_error("Could not initialize archive.");
    std::unique_ptr<struct archive_entry, void (*)(struct archive_entry*)> entry(nullptr, archive_entry_free);
    std::optional<AtomicFile> output;

    // Every status is checked: a writer that fails part-way must not leave a short tar that looks
    // whole. The tar is written beside the target and renamed over it only once complete, so a
    // failure leaves an earlier file of that name as it was.
    const auto fail = [&](const std::string& reason) {
        const char* detail = archive_error_string(writer.get());
        // The text is built before the resets because the detail string belongs to the writer and
        // goes away with it.
        const std::string message =
            fmt::format("Could not write archive {}: {}{}", archivePath.string(), reason, detail != nullptr ? fmt::format(" ({})", detail) : "");
        entry.reset();
        // Freeing a writer that is still open also closes it, which may write remaining data to
        // the descriptor. The writer therefore goes before the output that owns this descriptor.
        writer.reset();
        output.reset();
        throw std::runtime_error(message);
    };
    // The filter and the format must be set before the writer is opened.
    if(compressed && archive_write_add_filter_gzip(writer.get()) != ARCHIVE_OK) fail("gzip filter unavailable");
    if(archive_write_set_format_pax_restricted(writer.get()) != ARCHIVE_OK) fail("tar format unavailable");
    try {
        output.emplace(archivePath);
    } catch(const std::system_error& e) {
        fail(fmt::format("cannot open the file: {}", e.what()));
    }
    // libarchive only borrows the descriptor; the output keeps ownership and must stay alive until
    // the writer is closed.
    if(archive_write_open_fd(writer.get(), output->descriptor()) != ARCHIVE_OK) fail("cannot open the file");

    std::vector<char> buffer(CopyChunk);
    for(std::size_t i = 0; i < filesOnDisk.size(); ++i) {
        // The size is needed up front because a tar header precedes its data; the copied count is
        // compared with it after the loop.
        const auto size = std::filesystem::file_size(filesOnDisk[i]);
        std::ifstream input(filesOnDisk[i], std::ios::binary);
        if(!input) fail(fmt::format("cannot read {}", filesOnDisk[i].string()));
        entry.reset(archive_entry_new());
        if(!entry) fail("no memory for an entry");
        archive_entry_set_pathname(entry.get(), filesInArchive[i].c_str());
        archive_entry_set_filetype(entry.get(), AE_IFREG);
        // Fixed permissions: the mode of the file on disk is not carried into the archive.
        archive_entry_set_perm(entry.get(), 0644);
        archive_entry_set_size(entry.get(), static_cast<la_int64_t>(size));
        if(archive_write_header(writer.get(), entry.get()) != ARCHIVE_OK) fail(fmt::format("header of {}", filesInArchive[i]));
        std::uintmax_t copied = 0;
        while(input) {
            input.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
            // The last read usually comes up short and sets the stream's fail state, yet its bytes
            // still count. A 20000-byte file arrives as 8192, 8192 and 3616; one of exactly 16384
            // bytes ends with a read of 0.
            const auto count = input.gcount();
            if(count <= 0) break;
            if(archive_write_data(writer.get(), buffer.data(), static_cast<std::size_t>(count)) != count) {
                fail(fmt::format("data of {}", filesInArchive[i]));
            }
            copied += static_cast<std::uintmax_t>(count);
        }
        // The header promised `size` bytes; a file that changed meanwhile would be padded or cut.
        if(input.bad() || copied != size) fail(fmt::format("{} changed while it was archived", filesOnDisk[i].string()));
        if(archive_write_finish_entry(writer.get()) != ARCHIVE_OK) fail(fmt::format("end of {}", filesInArchive[i]));
        entry.reset();
    }
    // Closing writes the end of the tar and, when compressed, of the gzip stream, so it has to
    // succeed before the commit renames the file into place.
    if(archive_write_close(writer.get()) != ARCHIVE_OK) fail("cannot finish the file");
    try {
        output->commit();
    } catch(const std::system_error& e) {
        fail(e.what());
    }
    // release() gives up ownership first, so the handle is freed once and its status can be
    // checked. The archive is already in place by now.
    if(archive_write_free(writer.release()) != ARCHIVE_OK) throw std::runtime_error("Could not free archive.");
}

}  // namespace

std::vector<std::uint8_t> readFileInArchive(const std::filesystem::path& archivePath, const std::string& name, std::uint64_t maxSize) {
    ReaderGuard reader{openForReading(archivePath)};
    struct archive_entry* entry = nullptr;
    while(archive_read_next_header(reader.a, &entry) == ARCHIVE_OK) {
        const char* path = archive_entry_pathname(entry);
        // The null test must come first, as comparing a string with a null pointer is undefined.
        // Names match only when identical: "./a" does not match "a".
        if(path == nullptr || name != path) {
            archive_read_data_skip(reader.a);
            continue;
        }
        std::vector<std::uint8_t> data;
        readEntryData(reader.a, entry, name, archivePath, maxSize, [&](const std::uint8_t* bytes, std::size_t count) {
            data.insert(data.end(), bytes, bytes + count);
        });
        // Reached at the first match, so later entries of the same name are not looked at. A
        // failed free throws here instead of returning the data.
        reader.release();
        return data;
    }
    reader.release();
    throw std::runtime_error(fmt::format("File {} not found in archive {}.", name, archivePath.string()));
}

std::vector<std::string> filenamesInArchive(const std::filesystem::path& archivePath) {
    ReaderGuard reader{openForReading(archivePath)};
    std::vector<std::string> names;
    struct archive_entry* entry = nullptr;
    while(archive_read_next_header(reader.a, &entry) == ARCHIVE_OK) {
        const char* path = archive_entry_pathname(entry);
        // An entry without a readable name is kept as an empty string, so the list has one element
        // per header read, in archive order and with duplicates.
        names.emplace_back(path == nullptr ? "" : path);
        archive_read_data_skip(reader.a);
    }
    reader.release();
    return names;
}

void extractFiles(const std::filesystem::path& archivePath,
                  const std::vector<std::string>& filesInArchive,
                  const std::vector<std::filesystem::path>& filesOnDisk,
                  const std::vector<std::uint64_t>& maxSizes) {
    // An empty maxSizes means no caps; otherwise it runs parallel to the other two lists.
    if(filesInArchive.size() != filesOnDisk.size() || (!maxSizes.empty() && maxSizes.size() != filesInArchive.size())) {
        throw std::invalid_argument("filesInArchive and filesOnDisk must have the same size");
    }
    ReaderGuard reader{openForReading(archivePath)};
    struct archive_entry* entry = nullptr;
    while(archive_read_next_header(reader.a, &entry) == ARCHIVE_OK) {
        const char* path = archive_entry_pathname(entry);
        // Linear search for the requested name; an index equal to the list size means the entry
        // was not asked for, as does a null path. When the archive repeats a name, each occurrence
        // is written, so the last one stays.
        std::size_t index = 0;
        while(index < filesInArchive.size() && (path == nullptr || filesInArchive[index] != path)) ++index;
        if(index < filesInArchive.size()) {
            const auto& output = filesOnDisk[index];
            // Written beside the output and renamed over it once whole: a failure keeps an earlier file.
            std::optional<AtomicFile> file;
            try {
                file.emplace(output);
            } catch(const std::system_error&) {
                throw std::runtime_error(fmt::format("Could not open file {} for writing.", output.string()));
            }
            // Only the bytes actually read are written; data that end before the recorded size fail.
            const auto maxSize = maxSizes.empty() ? NoSizeLimit : maxSizes[index];
            const auto total = readEntryData(reader.a, entry, filesInArchive[index], archivePath, maxSize, [&](const std::uint8_t* bytes, std::size_t count) {
                // File errors are translated inside the sink, which keeps them apart from the
                // archive read errors readEntryData throws.
                try {
                    file->write(bytes, count);
                } catch(const std::system_error&) {
                    throw std::runtime_error(fmt::format("Could not write file {}.", output.string()));
                }
            });
            // Must precede the commit: if 5000 bytes were recorded but 4000 arrived, the throw
            // leaves the new file uncommitted. Outputs committed for earlier entries stay in
            // place.
            if(archive_entry_size_is_set(entry) != 0 && static_cast<std::int64_t>(total) != archive_entry_size(entry)) {
                throw std::runtime_error(fmt::format("Could not read file {} from archive {}.", filesInArchive[index], archivePath.string()));
            }
            try {
                file->commit();
            } catch(const std::system_error&) {
                throw std::runtime_error(fmt::format("Could not write file {}.", output.string()));
            }
        }
        // Runs for requested entries too, where the data has already been read to its end.
        archive_read_data_skip(reader.a);
    }
    reader.release();
}

void archiveFiles(const std::filesystem::path& archivePath,
                  const std::vector<std::filesystem::path>& filesOnDisk,
                  const std::vector<std::string>& filesInArchive) {
    writeArchive(archivePath, filesOnDisk, filesInArchive, false);
}

void archiveFilesCompressed(const std::filesystem::path& archivePath,
                            const std::vector<std::filesystem::path>& filesOnDisk,
                            const std::vector<std::string>& filesInArchive) {
    // Compression follows from this flag, not from the extension of archivePath; gzip wraps the
    // whole tar stream rather than single files.
    writeArchive(archivePath, filesOnDisk, filesInArchive, true);
}

}  // namespace utility
}  // namespace zel
