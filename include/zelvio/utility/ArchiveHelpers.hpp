// Whole-file archive jobs: read or list entries, extract chosen entries, write a tar.
#pragma once

#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

namespace zel {
namespace utility {

/// No cap on an entry's size.
constexpr std::uint64_t NoSizeLimit = std::numeric_limits<std::uint64_t>::max();

/// The data of the first entry named exactly `name`. Throws std::runtime_error "File {} not found
/// in archive {}.", "Could not read file {} from archive {}.", "Could not open archive." and the like,
/// and "Archive entry {} is larger than the {} bytes allowed for it." as soon as its recorded size
/// or the data inflated so far pass `maxSize`.
std::vector<std::uint8_t> readFileInArchive(const std::filesystem::path& archivePath,
                                            const std::string& name,
                                            std::uint64_t maxSize = NoSizeLimit);
/// Every entry name, folders included, in archive order.
std::vector<std::string> filenamesInArchive(const std::filesystem::path& archivePath);
/// Writes each listed entry to the output at the same position; names the archive lacks are
/// skipped. An entry whose data end before its recorded size fails with "Could not read file {}
/// from archive {}.". `maxSizes`, when given, caps each entry as readFileInArchive does (an entry
/// refused leaves no output file). Throws std::invalid_argument when the lists differ in length.
void extractFiles(const std::filesystem::path& archivePath,
                  const std::vector<std::string>& filesInArchive,
                  const std::vector<std::filesystem::path>& filesOnDisk,
                  const std::vector<std::uint64_t>& maxSizes = {});
/// Writes a tar (restricted pax) of the files under the given entry names, mode 0644. Any failure
/// throws std::runtime_error and leaves no archive behind. Throws std::invalid_argument when the
/// lists differ in length.
void archiveFiles(const std::filesystem::path& archivePath,
                  const std::vector<std::filesystem::path>& filesOnDisk,
                  const std::vector<std::string>& filesInArchive);
/// The same, gzip-compressed.
void archiveFilesCompressed(const std::filesystem::path& archivePath,
                            const std::vector<std::filesystem::path>& filesOnDisk,
                            const std::vector<std::string>& filesInArchive);

}  // namespace utility
}  // namespace zel
