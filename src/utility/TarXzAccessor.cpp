// Whole-archive unpacking of an in-memory tar.xz.
#include "zelvio/utility/TarXzAccessor.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <memory>
#include <stdexcept>

#include <fmt/format.h>

namespace zel {

TarXzAccessor::TarXzAccessor(const std::vector<std::uint8_t>& archiveData) {
    std::unique_ptr<archive, decltype(&archive_read_free)> reader(archive_read_new(), &archive_read_free);
    if(!reader) throw std::runtime_error("Could not open archive file");
    if(archive_read_support_format_tar(reader.get()) != ARCHIVE_OK) {
        throw std::runtime_error(fmt::format("Could not open tar format: {}", archive_error_string(reader.get())));
    }
    if(archive_read_support_filter_xz(reader.get()) != ARCHIVE_OK) {
        throw std::runtime_error(fmt::format("Could not open xz filter: {}", archive_error_string(reader.get())));
    }
    if(archive_read_open_memory(reader.get(), archiveData.data(), archiveData.size()) != ARCHIVE_OK) {
        throw std::runtime_error("Could not open archive file");
    }
    archive_entry* entry = nullptr;
    while(archive_read_next_header(reader.get(), &entry) == ARCHIVE_OK) {
        const char* path = archive_entry_pathname(entry);
        if(path == nullptr) continue;
        // The declared size comes from the archive: grow with the data actually read instead.
        std::vector<std::uint8_t> bytes;
        std::uint8_t chunk[64 * 1024];
        la_ssize_t n = 0;
        while((n = archive_read_data(reader.get(), chunk, sizeof(chunk))) > 0) bytes.insert(bytes.end(), chunk, chunk + n);
        if(n < 0) break;  // a damaged member ends the walk; what came before stays available
        resourceMap[path] = std::move(bytes);
    }
}

std::optional<std::vector<std::uint8_t>> TarXzAccessor::getFile(const std::string& path) const {
    const auto it = resourceMap.find(path);
    if(it == resourceMap.end()) return std::nullopt;
    return it->second;
}

}  // namespace zel
