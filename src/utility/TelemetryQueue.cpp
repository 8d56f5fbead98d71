// Queuing telemetry events: the shared identity file with its event budget, one JSON file per
// event in the process's run directory, and the in-memory queue of their names.
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "TelemetryState.hpp"
#include "utility/AtomicFile.hpp"
#include "utility/Descriptor.hpp"
#include "zelvio/LibraryVersion.hpp"
#include "zelvio/utility/FileLock.hpp"
#include "zelvio/utility/Logging.hpp"
#include "zelvio/utility/Platform.hpp"
#include "zelvio/utility/Telemetry.hpp"
#include "zelvio/utility/Uuid.hpp"

namespace zel {
namespace utility {
namespace telemetry {
namespace {

std::mutex& temporaryIdsMutex() {
    static std::mutex mutex;
    return mutex;
}

// Set by the first successful resolution, kept for the life of the process; guarded by temporaryIdsMutex.
std::string& cachedHostId() {
    static std::string id;
    return id;
}

// The identity file lock object of this process, kept from one event to the next: a fresh object
// resolved the lock path's links and looked up its mutex every time. The entry for the lock path
// last used comes first; an entry is never freed, as a thread may still hold the lock it replaced
// and exit handlers still queue events after the static destructors began, so each keeps the one
// it replaced (a folder changed between events leaves its entry reachable, not lost). A fork child
// starts with none, as its file-lock mutexes start anew.
struct CachedIdsLock {
    std::filesystem::path path;
    std::unique_ptr<platform::FileLock> lock;
    CachedIdsLock* replaced = nullptr;
};

std::atomic<CachedIdsLock*> cachedIdsLock{nullptr};

void forgetIdsLockInForkChild() {
    cachedIdsLock.store(nullptr);
}

platform::FileLock& idsLockFor(const std::string& path) {
    static const bool atFork = [] {
        pthread_atfork(nullptr, nullptr, forgetIdsLockInForkChild);
        return true;
    }();
    (void)atFork;
    // Paths compared as text: a comparison of paths goes through their parts, and a path is made
    // only for a lock not seen before.
    CachedIdsLock* current = cachedIdsLock.load();
    if(current != nullptr && current->path.native() == path) return *current->lock;
    auto fresh = std::make_unique<CachedIdsLock>(CachedIdsLock{path, std::make_unique<platform::FileLock>(path, true), current});
    while(!cachedIdsLock.compare_exchange_weak(current, fresh.get())) {
        // Another thread published one first: its lock for the same path serves, else this one
        // goes in front of it.
        if(current != nullptr && current->path.native() == path) return *current->lock;
        fresh->replaced = current;
    }
    return *fresh.release()->lock;
}

// The identity file lock held until the guard goes; a failed release is logged.
class HeldIdsLock {
   public:
    HeldIdsLock() = default;
    explicit HeldIdsLock(platform::FileLock& lock) : lock_(&lock) {}
    HeldIdsLock(HeldIdsLock&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
    HeldIdsLock& operator=(HeldIdsLock&& other) noexcept {
        if(this != &other) {
            reset();
            lock_ = std::exchange(other.lock_, nullptr);
        }
        return *this;
    }
    HeldIdsLock(const HeldIdsLock&) = delete;
    HeldIdsLock& operator=(const HeldIdsLock&) = delete;
    ~HeldIdsLock() {
        reset();
    }
    void reset() noexcept {
        if(lock_ == nullptr) return;
        try {
            lock_->unlock();
        } catch(const std::exception& e) {
            logger::warn("{}", e.what());
        }
        lock_ = nullptr;
    }

   private:
    platform::FileLock* lock_ = nullptr;
};

HeldIdsLock lockTmpIds(const std::string& path) {
    auto& lock = idsLockFor(path);
    try {
        lock.lock();
    } catch(const std::runtime_error&) {
        // The folder is not there (yet, or any more): made, then one more try.
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        lock.lock();
    }
    return HeldIdsLock(lock);
}

HeldIdsLock lockTmpIds(const std::filesystem::path& path) {
    return lockTmpIds(path.native());
}

// `name` in `folder` as text, for the calls of every event: a path joined with operator/ splits
// itself into its parts on the way.
std::string childPath(const std::filesystem::path& folder, const std::string& name) {
    std::string path = folder.native();
    if(!path.empty() && path.back() != '/') path += '/';
    path += name;
    return path;
}

// `value` in decimal, zero-padded to `width` digits: the fixed-width numbers of every event's time
// stamp and file name, without a format string parsed each time.
void appendDigits(std::string& out, std::uint64_t value, std::size_t width) {
    char digits[20];
    std::size_t n = 0;
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while(value != 0 && n < sizeof digits);
    for(std::size_t i = n; i < width; ++i) out += '0';
    while(n > 0) out += digits[--n];
}

// The time in UTC with milliseconds, "2026-01-02T03:04:05.678Z".
std::string isoTimestamp(std::chrono::system_clock::time_point when) {
    const auto sinceEpoch = std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count();
    const std::time_t seconds = static_cast<std::time_t>(sinceEpoch / 1000);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    // Before 1970 (a clock set far back) the plain formatter prints what the digits cannot.
    if(sinceEpoch < 0) {
        return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z",
                           utc.tm_year + 1900,
                           utc.tm_mon + 1,
                           utc.tm_mday,
                           utc.tm_hour,
                           utc.tm_min,
                           utc.tm_sec,
                           sinceEpoch % 1000);
    }
    std::string text;
    text.reserve(24);
    appendDigits(text, static_cast<std::uint64_t>(utc.tm_year + 1900), 4);
    text += '-';
    appendDigits(text, static_cast<std::uint64_t>(utc.tm_mon + 1), 2);
    text += '-';
    appendDigits(text, static_cast<std::uint64_t>(utc.tm_mday), 2);
    text += 'T';
    appendDigits(text, static_cast<std::uint64_t>(utc.tm_hour), 2);
    text += ':';
    appendDigits(text, static_cast<std::uint64_t>(utc.tm_min), 2);
    text += ':';
    appendDigits(text, static_cast<std::uint64_t>(utc.tm_sec), 2);
    text += '.';
    appendDigits(text, static_cast<std::uint64_t>(sinceEpoch % 1000), 3);
    text += 'Z';
    return text;
}

}  // namespace

std::string trim(const std::string& text) {
    const char* const blanks = " \t\n\v\f\r";
    const auto first = text.find_first_not_of(blanks);
    if(first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

std::int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::filesystem::path telemetryDirectory() {
    return platform::getZelCacheDir() / "telemetry";
}

namespace {
constexpr const char* TmpIdsName = "tmpIds.json";
constexpr const char* TmpIdsLockName = "tmpIds.json.lock";

// The identity file and its lock, as the texts every event opens.
struct IdsPaths {
    std::string ids;
    std::string lock;
};

// The identity file's paths for this moment's cache folder. Joining the folder's path anew split it
// into its parts and allocated each of them on every event; the texts are kept, per thread, while
// the variables that choose the cache folder keep their values. A folder found from the working
// directory (none of them set) is built every time, as the directory may change. The texts are
// this thread's, valid until its next call.
const IdsPaths& idsPaths() {
    static constexpr std::array<const char*, 3> Variables{"ZELVIO_CACHE_DIR", "XDG_CACHE_HOME", "HOME"};
    struct Kept {
        std::array<std::string, 3> values;
        bool valid = false;
        IdsPaths paths;
    };
    thread_local Kept kept;
    std::array<const char*, 3> now{};
    bool same = kept.valid;
    bool anySet = false;
    for(std::size_t i = 0; i < Variables.size(); ++i) {
        const char* value = std::getenv(Variables[i]);
        now[i] = value != nullptr ? value : "";
        anySet = anySet || now[i][0] != '\0';
        same = same && kept.values[i] == now[i];
    }
    if(same) return kept.paths;
    const auto folder = telemetryDirectory();
    kept.paths = IdsPaths{childPath(folder, TmpIdsName), childPath(folder, TmpIdsLockName)};
    for(std::size_t i = 0; i < Variables.size(); ++i) kept.values[i] = now[i];
    kept.valid = anySet;
    return kept.paths;
}
}  // namespace

std::filesystem::path tmpIdsPath() {
    return telemetryDirectory() / TmpIdsName;
}

std::filesystem::path tmpIdsLockPath() {
    return telemetryDirectory() / TmpIdsLockName;
}

// A time or count from the file, when it is a number that fits: the file is shared with other
// processes and versions, and a float or a huge number there must not be taken as it comes.
std::optional<std::int64_t> fittingInteger(const nlohmann::json& value) {
    if(value.is_number_integer()) {
        if(value.is_number_unsigned() && value.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return value.get<std::int64_t>();
    }
    if(value.is_number_float()) {
        const double number = value.get<double>();
        // 2^63 is exact as a double; anything from it up (or not finite) does not fit.
        if(!(number >= -9223372036854775808.0 && number < 9223372036854775808.0)) return std::nullopt;
        return static_cast<std::int64_t>(number);
    }
    return std::nullopt;
}

// Member `key` of `object` into `out` when it is a number that fits; otherwise `out` stays.
void readInteger(const nlohmann::json& object, const char* key, std::int64_t& out) {
    const auto found = object.find(key);
    if(found == object.end()) return;
    if(const auto number = fittingInteger(*found)) out = *number;
}

namespace {

// The identity file's state from its text: the first value counts, text after it is ignored.
TmpIdsState parseTmpIds(std::istream& in) {
    TmpIdsState state;
    nlohmann::json root;
    try {
        in >> root;
    } catch(const nlohmann::json::parse_error&) {
        return state;
    }
    if(!root.is_object()) return state;
    // A host id member of the wrong kind is an error for the caller, which then goes on without the file.
    if(const auto host = root.find("tmp_host_id"); host != root.end() && host->is_object()) {
        if(host->contains("value")) state.hostId = host->at("value").get<std::string>();
        if(host->contains("expires_at_ms") && !host->at("expires_at_ms").is_number()) throw std::runtime_error("tmp_host_id.expires_at_ms is not a number");
        readInteger(*host, "expires_at_ms", state.hostIdExpiresAtMs);
    }
    if(const auto devices = root.find("tmp_device_ids"); devices != root.end() && devices->is_array()) {
        for(const auto& element : *devices) {
            if(!element.is_object()) continue;
            TmpDeviceId entry;
            if(element.contains("mxid") && element.at("mxid").is_string()) entry.mxid = element.at("mxid").get<std::string>();
            if(element.contains("tmp_device_id") && element.at("tmp_device_id").is_string()) entry.tmpDeviceId = element.at("tmp_device_id").get<std::string>();
            readInteger(element, "expires_at_ms", entry.expiresAtMs);
            if(entry.mxid.empty()) continue;
            state.deviceIds.push_back(std::move(entry));
        }
    }
    if(const auto limit = root.find("rate_limit"); limit != root.end() && limit->is_object()) {
        readInteger(*limit, "expires_at_ms", state.rateLimitExpiresAtMs);
        readInteger(*limit, "value", state.rateLimitCount);
        if(limit->contains("triggered") && limit->at("triggered").is_boolean()) state.rateLimitTriggered = limit->at("triggered").get<bool>();
    }
    return state;
}

bool sameDeviceIds(const std::vector<TmpDeviceId>& a, const std::vector<TmpDeviceId>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const TmpDeviceId& x, const TmpDeviceId& y) {
        return x.mxid == y.mxid && x.tmpDeviceId == y.tmpDeviceId && x.expiresAtMs == y.expiresAtMs;
    });
}

// Everything of the state but the event count, which every event moves.
bool sameButCount(const TmpIdsState& a, const TmpIdsState& b) {
    return a.hostId == b.hostId && a.hostIdExpiresAtMs == b.hostIdExpiresAtMs && a.rateLimitExpiresAtMs == b.rateLimitExpiresAtMs
           && a.rateLimitTriggered == b.rateLimitTriggered && sameDeviceIds(a.deviceIds, b.deviceIds);
}

// The identity file as this process last read and last printed it. Every event reads the file and
// writes it back with the count moved on, and parsing and printing the whole document each time
// was most of an event's work. A text read is the key of its state, so bytes that any process or
// hand changed are parsed as they stand; a state is printed in full whenever anything but its
// count differs from the one printed last.
class TmpIdsMemo {
   public:
    // The state of `text` when it is the text last read or printed.
    std::optional<TmpIdsState> stateOf(const std::string& text) {
        const std::lock_guard<std::mutex> guard(mutex_);
        if(!read_ || read_->text != text) return std::nullopt;
        return read_->state;
    }
    // Whether `text` is the text last read or printed.
    bool knows(const std::string& text) {
        const std::lock_guard<std::mutex> guard(mutex_);
        return read_ && read_->text == text;
    }
    // Notes that `text` reads as `state`.
    void read(const std::string& text, const TmpIdsState& state) {
        const std::lock_guard<std::mutex> guard(mutex_);
        read_ = Pair{text, state};
    }
    // The printed text of `state` when it differs from the one printed last in its count alone.
    std::optional<std::string> textOf(const TmpIdsState& state) {
        const std::lock_guard<std::mutex> guard(mutex_);
        if(!printed_ || countAt_ == std::string::npos || !sameButCount(state, printed_->state)) return std::nullopt;
        const std::string& last = printed_->text;
        const std::string count = std::to_string(state.rateLimitCount);
        std::string text;
        text.reserve(last.size() - countSize_ + count.size());
        text.append(last, 0, countAt_).append(count).append(last, countAt_ + countSize_, std::string::npos);
        return text;
    }
    // Notes that `state` prints as `text`. A state that does not read back as itself (an entry
    // without a serial is written but skipped when read) is not taken as the text's reading.
    void printed(const std::string& text, const TmpIdsState& state) {
        const bool readsBack = std::none_of(state.deviceIds.begin(), state.deviceIds.end(), [](const TmpDeviceId& e) { return e.mxid.empty(); });
        const std::lock_guard<std::mutex> guard(mutex_);
        // Assigned into the pairs kept, whose texts and lists already have the room: every event
        // comes here with a text and state of the same sizes as the last.
        assign(printed_, text, state);
        locateCount();
        if(readsBack) assign(read_, printed_->text, printed_->state);
    }

    void holdForFork() {
        mutex_.lock();
    }
    void releaseAfterFork() {
        mutex_.unlock();
    }

   private:
    struct Pair {
        std::string text;
        TmpIdsState state;
    };

    static void assign(std::optional<Pair>& pair, const std::string& text, const TmpIdsState& state) {
        if(!pair) {
            pair = Pair{text, state};
            return;
        }
        pair->text = text;
        pair->state = state;
    }

    // The count's place in the printed text: "rate_limit" is the first member and "value" the last
    // of its own, after a number and a flag, so the first "value" key of the text is the count's.
    void locateCount() {
        static constexpr const char* Key = "\"value\": ";
        countAt_ = std::string::npos;
        const std::string& text = printed_->text;
        const auto key = text.find(Key);
        if(key == std::string::npos) return;
        const std::string count = std::to_string(printed_->state.rateLimitCount);
        const std::size_t at = key + std::strlen(Key);
        if(text.compare(at, count.size(), count) != 0) return;
        countAt_ = at;
        countSize_ = count.size();
    }

    std::mutex mutex_;
    std::optional<Pair> read_;
    std::optional<Pair> printed_;
    std::size_t countAt_ = std::string::npos;
    std::size_t countSize_ = 0;
};

TmpIdsMemo& tmpIdsMemo() {
    // Never destroyed: exit handlers still queue events after the static destructors began. Held
    // across a fork, so that a fork child never finds it locked by a thread it does not have.
    static TmpIdsMemo* const memo = [] {
        auto* made = std::make_unique<TmpIdsMemo>().release();
        pthread_atfork([] { tmpIdsMemo().holdForFork(); }, [] { tmpIdsMemo().releaseAfterFork(); }, [] { tmpIdsMemo().releaseAfterFork(); });
        return made;
    }();
    return *memo;
}

// The identity file is small; a larger one is parsed from the stream, as far as its first value.
constexpr std::size_t TmpIdsReadLimit = 64 * 1024;

// Reads the whole file at `fd` into `text` when it is within the limit. A read that comes back
// short with the text this process last read or wrote is the whole file: asking once more only to
// be told of its end cost every event a system call. Any other text is read until the end is seen.
bool readSmallFile(int fd, std::string& text) {
    std::array<char, 4096> chunk{};
    text.clear();
    for(;;) {
        const ssize_t n = ::pread(fd, chunk.data(), chunk.size(), static_cast<off_t>(text.size()));
        if(n < 0 && errno == EINTR) continue;
        if(n < 0) return false;
        if(n == 0) return true;
        text.append(chunk.data(), static_cast<std::size_t>(n));
        if(text.size() > TmpIdsReadLimit) return false;
        if(static_cast<std::size_t>(n) < chunk.size() && tmpIdsMemo().knows(text)) return true;
    }
}

// The whole of `text` into `fd` from where it stands.
bool writeAll(int fd, const std::string& text) {
    std::size_t done = 0;
    while(done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if(n < 0 && errno == EINTR) continue;
        if(n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

TmpIdsState parseTmpIdsText(const std::string& text) {
    if(auto known = tmpIdsMemo().stateOf(text)) return std::move(*known);
    std::istringstream in(text);
    TmpIdsState state = parseTmpIds(in);
    tmpIdsMemo().read(text, state);
    return state;
}


}  // namespace

TmpIdsState loadTmpIds(const std::filesystem::path& path) {
    {
        const Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        std::string text;
        if(file.fd >= 0 && readSmallFile(file.fd, text)) return parseTmpIdsText(text);
    }
    std::ifstream in(path, std::ios::binary);
    if(!in) return {};
    return parseTmpIds(in);
}

namespace {

// The identity file's text: two spaces per level, keys in byte order, every key written.
std::string printTmpIds(const TmpIdsState& state) {
    nlohmann::json devices = nlohmann::json::array();
    for(const auto& entry : state.deviceIds) {
        devices.push_back({{"expires_at_ms", entry.expiresAtMs}, {"mxid", entry.mxid}, {"tmp_device_id", entry.tmpDeviceId}});
    }
    const nlohmann::json root = {
        {"rate_limit", {{"expires_at_ms", state.rateLimitExpiresAtMs}, {"triggered", state.rateLimitTriggered}, {"value", state.rateLimitCount}}},
        {"tmp_device_ids", devices},
        {"tmp_host_id", {{"expires_at_ms", state.hostIdExpiresAtMs}, {"value", state.hostId}}},
    };
    return root.dump(2);
}

std::string tmpIdsText(const TmpIdsState& state) {
    auto& memo = tmpIdsMemo();
    std::string text;
    if(auto known = memo.textOf(state)) {
        text = std::move(*known);
    } else {
        text = printTmpIds(state);
    }
    memo.printed(text, state);
    return text;
}

}  // namespace

void saveTmpIds(const std::filesystem::path& path, const TmpIdsState& state) {
    // Replaced whole: a failed write keeps the ids saved before.
    std::optional<AtomicFile> file;
    try {
        file.emplace(path);
    } catch(const std::system_error& e) {
        logger::debug("{}", e.what());
        throw std::runtime_error("Failed to open tmpIds file for writing");
    }
    try {
        const std::string text = tmpIdsText(state);
        file->write(text.data(), text.size());
        file->commit(Durability::Disk);
    } catch(const std::system_error& e) {
        logger::debug("{}", e.what());
        throw std::runtime_error("Failed to write tmpIds file");
    }
}

namespace {

// The count's rewrite into the identity file open at `fd` (see rewriteTmpIds); `path` names it in messages.
void rewriteTmpIdsAt(int fd, const std::string& path, const TmpIdsState& state) {
    const std::string text = tmpIdsText(state);
    std::size_t done = 0;
    while(done < text.size()) {
        const ssize_t n = ::pwrite(fd, text.data() + done, text.size() - done, static_cast<off_t>(done));
        if(n < 0 && errno == EINTR) continue;
        if(n <= 0) {
            logger::debug("Cannot write '{}': {}", path, std::strerror(n < 0 ? errno : ENOSPC));
            throw std::runtime_error("Failed to write tmpIds file");
        }
        done += static_cast<std::size_t>(n);
    }
    // Only a regular file has a length to cut (EINVAL: a device or a pipe stands there).
    if(::ftruncate(fd, static_cast<off_t>(text.size())) != 0 && errno != EINVAL) {
        logger::debug("Cannot cut '{}' to its length: {}", path, std::strerror(errno));
        throw std::runtime_error("Failed to write tmpIds file");
    }
}

}  // namespace

void rewriteTmpIds(const std::filesystem::path& path, const TmpIdsState& state) {
    const Descriptor file(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    if(file.fd < 0) {
        logger::debug("Cannot open '{}': {}", path.string(), std::strerror(errno));
        throw std::runtime_error("Failed to open tmpIds file for writing");
    }
    rewriteTmpIdsAt(file.fd, path.native(), state);
}

void pruneDeviceIds(TmpIdsState& state, std::int64_t now, bool& changed) {
    const auto before = state.deviceIds.size();
    state.deviceIds.erase(std::remove_if(state.deviceIds.begin(),
                                         state.deviceIds.end(),
                                         [now](const TmpDeviceId& entry) { return entry.mxid.empty() || entry.tmpDeviceId.empty() || entry.expiresAtMs <= now; }),
                          state.deviceIds.end());
    if(state.deviceIds.size() != before) changed = true;
}

std::string generateUuidV4() {
    static std::mutex mutex;
    static std::mt19937_64 engine{std::random_device{}()};
    // Two draws of 64 random bits make the 16 bytes.
    std::array<std::uint8_t, 16> bytes{};
    std::uint64_t high = 0, low = 0;
    {
        const std::lock_guard<std::mutex> lock(mutex);
        high = engine();
        low = engine();
    }
    for(std::size_t i = 0; i < 8; ++i) {
        bytes[i] = static_cast<std::uint8_t>(high >> (8 * i));
        bytes[8 + i] = static_cast<std::uint8_t>(low >> (8 * i));
    }
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
    static const char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(36);
    for(std::size_t i = 0; i < bytes.size(); ++i) {
        if(i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
        text.push_back(digits[bytes[i] >> 4]);
        text.push_back(digits[bytes[i] & 0x0F]);
    }
    return text;
}

std::string getTemporaryHostId() {
    const std::lock_guard<std::mutex> guard(temporaryIdsMutex());
    if(!cachedHostId().empty()) return cachedHostId();
    try {
        const auto now = nowMs();
        const auto lock = lockTmpIds(tmpIdsLockPath());
        auto state = loadTmpIds(tmpIdsPath());
        bool changed = false;
        pruneDeviceIds(state, now, changed);
        if(state.hostId.empty() || now >= state.hostIdExpiresAtMs) {
            state.hostId = generateUuidV7();
            state.hostIdExpiresAtMs = now + IdLifetimeMs;
            changed = true;
        }
        if(changed) saveTmpIds(tmpIdsPath(), state);
        cachedHostId() = state.hostId;
        return state.hostId;
    } catch(const std::exception& e) {
        logger::debug("Failed to resolve temporary telemetry host id: {}", e.what());
        return "unknown";
    }
}

}  // namespace telemetry

using namespace telemetry;

std::string Telemetry::getTemporaryTelemetryDeviceId(const std::string& deviceId) {
    const std::lock_guard<std::mutex> guard(temporaryIdsMutex());
    const auto now = nowMs();
    if(!hasCaptureAddress()) {
        // Telemetry is off without an address: the cache folder is left untouched.
        static std::map<std::string, TmpDeviceId> local;
        auto& entry = local[deviceId];
        if(entry.tmpDeviceId.empty() || now >= entry.expiresAtMs) entry = {deviceId, generateUuidV7(), now + IdLifetimeMs};
        return entry.tmpDeviceId;
    }
    const auto lock = lockTmpIds(tmpIdsLockPath());
    auto state = loadTmpIds(tmpIdsPath());
    bool changed = false;
    pruneDeviceIds(state, now, changed);
    for(auto& entry : state.deviceIds) {
        if(entry.mxid != deviceId) continue;
        if(entry.tmpDeviceId.empty() || now >= entry.expiresAtMs) {
            entry.tmpDeviceId = generateUuidV7();
            entry.expiresAtMs = now + IdLifetimeMs;
            changed = true;
        }
        if(changed) saveTmpIds(tmpIdsPath(), state);
        return entry.tmpDeviceId;
    }
    state.deviceIds.push_back({deviceId, generateUuidV7(), now + IdLifetimeMs});
    saveTmpIds(tmpIdsPath(), state);
    return state.deviceIds.back().tmpDeviceId;
}

namespace {

// `text` as a JSON string, as the JSON library prints it: printable ASCII without quotes or
// backslashes stands as it is; anything else (escapes, and other bytes, which the library also
// checks as UTF-8) goes through the library.
void appendString(std::string& out, std::string_view text) {
    const bool plain = std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c < 0x7F && c != '"' && c != '\\'; });
    if(!plain) {
        out += nlohmann::json(std::string(text)).dump();
        return;
    }
    out += '"';
    out += text;
    out += '"';
}

// A value as the JSON library prints it; texts, flags and integers directly, as the library's
// printer builds a text and an output adapter of its own for every value.
void appendValue(std::string& out, const nlohmann::json& value) {
    if(value.is_string()) {
        appendString(out, value.get_ref<const std::string&>());
    } else if(value.is_boolean()) {
        out += value.get<bool>() ? "true" : "false";
    } else if(value.is_number_unsigned()) {
        const fmt::format_int digits(value.get<std::uint64_t>());
        out.append(digits.data(), digits.size());
    } else if(value.is_number_integer()) {
        const fmt::format_int digits(value.get<std::int64_t>());
        out.append(digits.data(), digits.size());
    } else {
        out += value.dump();
    }
}

// The properties of an event's document, printed as the JSON library prints the object they make
// (compact, members in key order): the caller's members with the library's defaults merged in,
// where a caller's own value of the first four is kept and the last two are always these. Printed
// member by member, so that no member is inserted into the caller's object and freed again.
void appendProperties(std::string& out, const nlohmann::json& properties, const std::string& sessionId) {
    struct Default {
        const char* key;
        bool replaces;
    };
    // In key order, as the merge below needs them.
    static constexpr std::array<Default, 6> Defaults{{{"$lib", false},
                                                     {"$lib_version", false},
                                                     {"$process_person_profile", false},
                                                     {"$session_id", false},
                                                     {"source_component", true},
                                                     {"source_product", true}}};
    bool first = true;
    const auto key = [&](std::string_view name) {
        out += first ? '{' : ',';
        first = false;
        appendString(out, name);
        out += ':';
    };
    const auto defaultMember = [&](std::size_t index) {
        const Default& entry = Defaults[index];
        key(entry.key);
        switch(index) {
            case 0:
            case 4:
                out += "\"zelvio-core\"";
                break;
            case 1:
                appendString(out, LIBRARY_VERSION);
                break;
            case 2:
                out += "false";
                break;
            case 3:
                appendString(out, sessionId);
                break;
            default:
                out += "\"zelvio\"";
                break;
        }
    };
    std::size_t next = 0;
    for(const auto& [name, value] : properties.items()) {
        for(; next < Defaults.size() && name.compare(Defaults[next].key) > 0; ++next) defaultMember(next);
        if(next < Defaults.size() && name == Defaults[next].key) {
            if(Defaults[next].replaces) {
                defaultMember(next++);
                continue;
            }
            ++next;
        }
        key(name);
        appendValue(out, value);
    }
    for(; next < Defaults.size(); ++next) defaultMember(next);
    out += '}';
}

}  // namespace

void TelemetrySharedState::event(std::string name, nlohmann::json properties) {
    if(!enabled) return;
    name = trim(name);
    if(name.empty()) {
        logger::debug("Skipping telemetry event with an empty name");
        return;
    }
    if(!properties.is_object()) {
        logger::warn("Telemetry properties for '{}' must be a JSON object. Dropping invalid properties.", name);
        properties = nlohmann::json::object();
    }
    if(name == "zelvio_ping") {
        applyAggregateMetrics(properties);
        if(!properties.is_object()) {
            logger::warn("Telemetry aggregate metrics for '{}' produced invalid properties. Dropping invalid properties.", name);
            properties = nlohmann::json::object();
        }
    }
    const std::string hostId = getTemporaryHostId();

    // The event budget of the window, shared through the identity file; its lock is held until the
    // event is queued, so that every process counts against one number.
    bool counting = true;
    HeldIdsLock idsLock;
    const IdsPaths& paths = idsPaths();
    const std::string& idsPath = paths.ids;
    // The identity file, read and later rewritten through one descriptor while it stays the file
    // at its path (a replacement closes it).
    Descriptor idsFile;
    TmpIdsState ids;
    try {
        idsLock = lockTmpIds(paths.lock);
        const auto now = nowMs();
        idsFile.fd = ::open(idsPath.c_str(), O_RDWR | O_CLOEXEC);
        std::string idsText;
        if(idsFile.fd >= 0 && readSmallFile(idsFile.fd, idsText)) {
            ids = parseTmpIdsText(idsText);
        } else {
            // Not there, not writable here, or larger than the identity file is: read by its path.
            idsFile.reset();
            ids = loadTmpIds(idsPath);
        }
        bool changed = false;
        pruneDeviceIds(ids, now, changed);
        if(ids.rateLimitCount < 0) {
            ids.rateLimitCount = 0;
            changed = true;
        }
        if(now >= ids.rateLimitExpiresAtMs) {
            ids.rateLimitExpiresAtMs = now + RateLimitWindowMs;
            ids.rateLimitCount = 0;
            ids.rateLimitTriggered = false;
            changed = true;
        } else if(name != "zelvio_rate_limit" && ids.rateLimitCount > RateLimitBudget) {
            idsFile.reset();
            if(!ids.rateLimitTriggered) {
                ids.rateLimitTriggered = true;
                saveTmpIds(idsPath, ids);
                idsLock.reset();
                // Queued after the lock was released: the lock is not re-entrant.
                event("zelvio_rate_limit", {{"time_till_reset", ids.rateLimitExpiresAtMs - nowMs()}});
            } else if(changed) {
                saveTmpIds(idsPath, ids);
            }
            return;
        }
        if(changed) {
            idsFile.reset();
            saveTmpIds(idsPath, ids);
        }
    } catch(const std::exception& e) {
        logger::debug("Failed to evaluate telemetry rate limit for '{}': {}", name, e.what());
        counting = false;
    }

    std::string text;
    try {
        // The compact form of the document {distinct_id, event, properties, timestamp, uuid},
        // members in key order, printed part by part rather than built as one more object first.
        // Room for a document with a few properties, so that it is not moved as it grows.
        text.reserve(512);
        text = "{\"distinct_id\":";
        appendString(text, hostId);
        text += ",\"event\":";
        appendString(text, name);
        text += ",\"properties\":";
        appendProperties(text, properties, sessionId);
        text += ",\"timestamp\":\"";
        text += isoTimestamp(std::chrono::system_clock::now());
        text += "\",\"uuid\":\"";
        text += generateUuidV4();
        text += "\"}";
    } catch(const nlohmann::json::type_error& e) {
        // A property text that is not UTF-8 cannot be written; the event is dropped.
        logger::warn("Telemetry event '{}' dropped: {}", name, e.what());
        return;
    }

    std::unique_lock<std::mutex> lock(mutex);
    if(queue.size() >= maxQueuedEvents && !queue.empty()) {
        const std::string oldest = queue.front();
        queue.pop_front();
        deleteFileOnDisk(oldest);
        logger::debug("Telemetry queue is full, dropping oldest event '{}'", oldest);
    }
    // "<milliseconds, 20 digits>_<random id>.json": names sort by the time they were queued.
    const std::int64_t queuedAt = nowMs();
    std::string fileName;
    if(queuedAt >= 0) {
        fileName.reserve(62);
        appendDigits(fileName, static_cast<std::uint64_t>(queuedAt), 20);
        fileName += '_';
        fileName += generateUuidV4();
        fileName += ".json";
    } else {
        fileName = fmt::format("{:020}_{}.json", queuedAt, generateUuidV4());
    }
    const std::string path = childPath(runDirectory, fileName);
    Descriptor out(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if(out.fd < 0) {
        logger::warn("Failed to open telemetry queue file '{}'", path);
        return;
    }
    if(!writeAll(out.fd, text)) {
        out.reset();
        std::error_code ignored;
        std::filesystem::remove(path, ignored);
        logger::warn("Failed to write telemetry queue file '{}'", path);
        return;
    }
    queue.push_back(fileName);
    if(queue.size() >= flushThreshold) flushRequested = true;
    // The upload thread acts on a wake-up only for a flush request outside a pause; any other one
    // would just put it back to sleep, a switch of threads on every event.
    const bool wake = flushRequested && !(paused && pausedUntil > std::chrono::system_clock::now());
    out.reset();
    lock.unlock();
    if(counting) {
        try {
            ids.rateLimitCount += 1;
            if(idsFile.fd >= 0) {
                rewriteTmpIdsAt(idsFile.fd, idsPath, ids);
            } else {
                rewriteTmpIds(idsPath, ids);
            }
        } catch(const std::exception& e) {
            logger::debug("Failed to update telemetry rate limit for '{}': {}", name, e.what());
        }
    }
    if(wake) wakeUp.notify_all();
}

void TelemetrySharedState::deleteFileOnDisk(const std::string& name) {
    // A file already gone (sent and removed by the upload) is no failure.
    if(::unlink(childPath(runDirectory, name).c_str()) != 0 && errno != ENOENT) {
        logger::debug("Failed to delete telemetry queue file '{}': {}", name, std::strerror(errno));
    }
}

void TelemetrySharedState::removeFileFromQueueLocked(const std::string& name) {
    const auto it = std::find(queue.begin(), queue.end(), name);
    if(it != queue.end()) queue.erase(it);
}

void TelemetrySharedState::deleteFilesLocked(const std::vector<std::string>& names) {
    for(const auto& name : names) {
        removeFileFromQueueLocked(name);
        deleteFileOnDisk(name);
    }
}

void TelemetrySharedState::cleanupRunDirectory() {
    std::error_code error;
    std::filesystem::remove_all(runDirectory, error);
    if(error) logger::debug("Failed to delete telemetry run directory '{}': {}", runDirectory.string(), error.message());
}

}  // namespace utility
}  // namespace zel
