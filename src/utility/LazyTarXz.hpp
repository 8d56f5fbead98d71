// The background task that unpacks listed members of one embedded tar.xz archive.
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "EmbeddedFiles.hpp"
#include "zelvio/utility/ArchiveUtil.hpp"
#include "zelvio/utility/InternalError.hpp"
#include "zelvio/utility/Logging.hpp"

namespace zel {

namespace detail {

// Reads the listed members of an in-memory tar.xz into `members`, keyed by the listed path.
template <typename List>
void extractListedMembers(span<const std::uint8_t> bytes,
                          const std::string& archiveName,
                          const List& list,
                          std::unordered_map<std::string, std::vector<std::uint8_t>>& members) {
    const auto start = std::chrono::steady_clock::now();

    archive* handle = archive_read_new();
    if(handle == nullptr) throw utility::internalError(__FILE__, __LINE__);
    utility::ArchiveUtil reader(handle);
    archive_read_support_filter_xz(reader.getA());
    archive_read_support_format_tar(reader.getA());
    const int opened = archive_read_open_memory(reader.getA(), bytes.data(), bytes.size());
    if(opened != ARCHIVE_OK) throw std::runtime_error(fmt::format("Could not open embedded tar.xz. Returned {}", opened));
    const auto openedAt = std::chrono::steady_clock::now();

    archive_entry* entry = nullptr;
    while(archive_read_next_header(reader.getA(), &entry) == ARCHIVE_OK) {
        const char* path = archive_entry_pathname(entry);
        if(path == nullptr) continue;
        for(const char* wanted : list) {
            if(std::string(path) != wanted) continue;
            reader.readEntry(entry, members[wanted]);
            break;
        }
    }
    const auto readAt = std::chrono::steady_clock::now();
    using std::chrono::duration_cast;
    using std::chrono::milliseconds;
    logger::debug("Resources - Archive '{}' open: {}ms, archive read: {}ms",
                  archiveName,
                  duration_cast<milliseconds>(openedAt - start).count(),
                  duration_cast<milliseconds>(readAt - openedAt).count());
}

}  // namespace detail

/// The task of one extraction slot. It never lets an exception escape its thread: a failure is
/// stored in `error` and readers see it after the wait; the ready flag is set and waiters woken
/// either way, so no reader blocks for ever.
template <typename CV, typename Flag, typename Mutex, typename List, typename Map>
std::function<void()> getLazyTarXzFunction(Mutex& mutex, CV& cv, Flag& ready, std::exception_ptr& error, const char* archiveName, const List& list, Map& members) {
    return [&mutex, &cv, &ready, &error, archiveName, &list, &members]() {
        std::exception_ptr failure;
        try {
            detail::extractListedMembers(embedded::open(archiveName), archiveName, list, members);
        } catch(...) {
            failure = std::current_exception();
        }
        {
            std::lock_guard<Mutex> lock(mutex);
            error = failure;
            ready = true;
        }
        cv.notify_all();
    };
}

}  // namespace zel
