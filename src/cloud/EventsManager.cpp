// The events client: validation and buffering on the callers' threads, and one worker thread that
// fetches the account's limits, uploads snap batches (prepare, PUT each file, then the event) and
// event batches, and caches what cannot be sent.
#include "zelvio/utility/EventsManager.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <regex>
#include <stdexcept>
#include <tuple>

#include "Event.pb.h"
#include "zelvio/utility/Environment.hpp"
#include "zelvio/utility/HttpClient.hpp"
#include "zelvio/utility/Logging.hpp"

#ifndef ZELVIO_HUB_EVENTS_ADDRESS
    // A build may define this address itself; ZELVIO_HUB_EVENTS_BASE_URL in the environment takes
    // precedence over it when a client is constructed.
    #define ZELVIO_HUB_EVENTS_ADDRESS ""
#endif

namespace zel {
namespace utility {
namespace {

namespace fs = std::filesystem;
using proto::event::Event;

constexpr const char* MissingKey =
    "Missing API Key, please set ZELVIO_HUB_API_KEY environment variable or set the key when creating the EventsManager";
// After a failed request, a buffer below this size is kept and tried again in the next cycle. From
// this size on, uploadEventBatch caches or drops the whole buffer, so an outage cannot make it
// grow without limit.
constexpr std::size_t EventBufferFull = 300;
// A service that takes a request and then sends nothing for this long has stalled: the request fails as
// any failed request does. Without the bound the worker waited on it for ever, and every event sent
// meanwhile stayed in memory.
constexpr std::chrono::seconds ServiceStallTimeout{30};

// One counter serves all clients in the process, so two clients that create events in the same
// second still get different local ids.
std::atomic<std::uint64_t>& localIdCounter() {
    static std::atomic<std::uint64_t> counter{0};
    return counter;
}

// Pads the counter to six digits: second 100 with counter 42 gives "100_000042". Counters of seven
// digits or more are written in full.
std::string makeLocalId(std::int64_t createdAt) {
    const auto n = localIdCounter().fetch_add(1);
    std::string digits = std::to_string(n);
    if(digits.size() < 6) digits.insert(0, 6 - digits.size(), '0');
    return std::to_string(createdAt) + "_" + digits;
}

// Cut to whole seconds. This is the creation time stored in events and used in the names of cache
// entries.
std::int64_t nowSeconds() {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    return ns / 1000000000;
}

// An address as it may be logged: without its query or fragment, which may hold a signature.
std::string withoutQuery(const std::string& address) {
    const auto cut = address.find_first_of("?#");
    return cut == std::string::npos ? address : address.substr(0, cut);
}

// The names this cache gives its entries: "event_" or "snap_", a name, "_", the creation second and
// perhaps "_" and a number. Nothing else in the cache directory is ever read or removed.
bool isCacheEntryName(const std::string& name, const char* kind) {
    // The expressions are static because compiling one is costly and this runs for each item of a
    // directory listing. The whole name has to match: "event_door_open_100_2" is an entry,
    // "event_door" is not, since no second follows the name. The optional minus admits a negative
    // creation second.
    static const std::regex events("event_.*_-?[0-9]+(_[0-9]+)?");
    static const std::regex snaps("snap_.*_-?[0-9]+(_[0-9]+)?");
    return std::regex_match(name, std::string(kind) == "event" ? events : snaps);
}

bool isCacheEntry(const fs::path& path) {
    // symlink_status does not follow links, so a link to a directory is no entry. A status that
    // cannot be read fails the type comparison and gives false too.
    std::error_code error;
    if(fs::symlink_status(path, error).type() != fs::file_type::directory) return false;
    const std::string name = path.filename().string();
    return isCacheEntryName(name, "event") || isCacheEntryName(name, "snap");
}

// The entries of the cache in `dir`, of `kind` ("event" or "snap") or of either kind when it is
// null; a listing that fails part way keeps what it read before.
std::vector<fs::path> cacheEntriesIn(const fs::path& dir, const char* kind = nullptr) {
    // The list is complete before it is returned, so callers can remove entries without disturbing
    // an open directory iterator.
    std::vector<fs::path> entries;
    std::error_code error;
    for(fs::directory_iterator it(dir, error), end; !error && it != end; it.increment(error)) {
        if(isCacheEntry(it->path()) && (kind == nullptr || isCacheEntryName(it->path().filename().string(), kind))) entries.push_back(it->path());
    }
    return entries;
}

bool isRegularFile(const fs::path& path) {
    std::error_code error;
    return fs::symlink_status(path, error).type() == fs::file_type::regular;
}

// Creates the cache directory (its parents as needed) private to this user.
void makeCacheDirectory(const fs::path& dir) {
    std::error_code error;
    // Whatever already exists at this path is left as it is, its mode included. The parents get
    // default permissions; the last directory is made with mkdir so that its mode is set at
    // creation. EEXIST is accepted because another process may create it between the check and the
    // call.
    if(fs::exists(fs::symlink_status(dir, error))) return;
    if(dir.has_parent_path()) fs::create_directories(dir.parent_path());
    if(::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) throw fs::filesystem_error("Failed to create the cache directory", dir, std::error_code(errno, std::generic_category()));
}

// Claims a new entry directory: the plain name, else the name with "_1", "_2" ... appended. The
// directory is made with mode 0700 and claimed by the one writer whose mkdir created it.
fs::path claimEntry(const fs::path& dir, const std::string& plain) {
    // The status check merely skips names in use; mkdir decides, because it succeeds for one
    // writer alone. If "event_door_100" exists, the claim becomes "event_door_100_1".
    for(std::uint64_t n = 0;; ++n) {
        const fs::path candidate = dir / (n == 0 ? plain : plain + "_" + std::to_string(n));
        std::error_code error;
        if(fs::symlink_status(candidate, error).type() != fs::file_type::not_found) continue;
        if(::mkdir(candidate.c_str(), 0700) == 0) return candidate;
        // EEXIST means that another writer took the name first, so the next number is tried. Any
        // other error would repeat for every number and has to end the loop.
        if(errno != EEXIST) throw fs::filesystem_error("Failed to create a cache entry", candidate, std::error_code(errno, std::generic_category()));
    }
}

std::string readWhole(const fs::path& path) {
    // A missing path, a link or a directory reads as an empty string, the same as an empty file.
    if(!isRegularFile(path)) return {};
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeWhole(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The bounds of the offline cache. A client that cannot reach the service for days caches every
// batch it gives up, and the cache would fill the device's storage; beyond either bound the entries
// of the oldest events go.
constexpr std::size_t MaxCachedEntries = 1000;
// 100 shifted left by 20 is 104857600 bytes. The shift is done in uintmax_t, the type that the
// sizes are summed in.
constexpr std::uintmax_t MaxCachedBytes = std::uintmax_t{100} << 20;

// One entry of the cache as the bounds see it: its event's creation second and the number its
// directory took among entries of the same name and second (the order they were cached in).
struct CachedEntry {
    fs::path path;
    std::int64_t createdAt = 0;
    std::uint64_t number = 0;
    // Modification time of the entry's directory; it orders entries whose second and number are
    // equal.
    fs::file_time_type written{};
    std::uintmax_t bytes = 0;
};

// The bytes of the regular files of an entry; links are neither followed nor counted.
std::uintmax_t entryBytes(const fs::path& entry) {
    std::uintmax_t bytes = 0;
    std::error_code error;
    for(fs::recursive_directory_iterator it(entry, error), end; !error && it != end; it.increment(error)) {
        // Errors of a single file get their own code, so an unreadable size leaves that file out
        // of the sum without ending the listing.
        std::error_code sizeError;
        if(it->symlink_status(sizeError).type() != fs::file_type::regular) continue;
        const auto size = it->file_size(sizeError);
        if(!sizeError) bytes += size;
    }
    return bytes;
}

// The number after the entry's plain name ("event_NAME_CREATED"), 0 for the plain name itself and
// for a name that does not match its event (a damaged entry).
std::uint64_t entryNumber(const std::string& directory, const std::string& plain) {
    // Requires at least one character after the underscore, so the digits below are not empty.
    // "event_door_100_2" with the plain name "event_door_100" gives 2.
    if(directory.size() <= plain.size() + 1 || directory.compare(0, plain.size() + 1, plain + "_") != 0) return 0;
    const std::string digits = directory.substr(plain.size() + 1);
    // Nineteen nines still fit in 64 unsigned bits, so with this cap stoull cannot overflow, and
    // the digit test keeps it from throwing on other text.
    if(digits.size() > 19 || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) return 0;
    return std::stoull(digits);
}

std::vector<CachedEntry> cachedEntries(const fs::path& dir) {
    std::vector<CachedEntry> entries;
    std::error_code error;
    for(fs::directory_iterator it(dir, error), end; !error && it != end; it.increment(error)) {
        if(!isCacheEntry(it->path())) continue;
        CachedEntry entry;
        entry.path = it->path();
        const std::string name = entry.path.filename().string();
        const bool event = isCacheEntryName(name, "event");
        Event stored;
        // A missing or damaged event reads as created at 0: the oldest.
        if(stored.ParseFromString(readWhole(entry.path / (event ? "event.pb" : "snap.pb")))) entry.createdAt = stored.created_at();
        // The plain name is rebuilt from the stored event because the directory name alone is
        // ambiguous: "event_a_5_7" is event "a" of second 5 with number 7, or event "a_5" of
        // second 7 with no number. The pattern must stay the same as in cacheEvents and
        // cacheSnapData.
        entry.number = entryNumber(name, std::string(event ? "event_" : "snap_") + safePathComponent(stored.name()) + "_" + std::to_string(stored.created_at()));
        std::error_code timeError;
        entry.written = fs::last_write_time(entry.path, timeError);
        entry.bytes = entryBytes(entry.path);
        entries.push_back(std::move(entry));
    }
    return entries;
}

// Drops the entries of the oldest events until the cache is within both bounds.
void keepCacheWithinBounds(const fs::path& dir) {
    // Both callers hold cacheMutex. The totals are counted anew from disk on each call, so there
    // is no running count to keep in step with removals elsewhere.
    auto entries = cachedEntries(dir);
    std::uintmax_t bytes = 0;
    for(const auto& entry : entries) bytes += entry.bytes;
    if(entries.size() <= MaxCachedEntries && bytes <= MaxCachedBytes) return;
    // Oldest event first. The number separates entries of the same name and second, then the
    // directory's time, and the path makes the order complete.
    std::sort(entries.begin(), entries.end(), [](const CachedEntry& a, const CachedEntry& b) {
        return std::tie(a.createdAt, a.number, a.written, a.path) < std::tie(b.createdAt, b.number, b.written, b.path);
    });
    std::size_t left = entries.size();
    std::size_t dropped = 0;
    std::uintmax_t droppedBytes = 0;
    for(const auto& entry : entries) {
        // Stops as soon as both bounds hold. With 1003 small entries three are removed; with few
        // but large ones, removal goes on until the byte sum fits.
        if(left <= MaxCachedEntries && bytes <= MaxCachedBytes) break;
        std::error_code error;
        fs::remove_all(entry.path, error);
        // An entry that could not be removed still takes up its space, so the totals stay
        // unchanged and the next oldest is tried in its place.
        if(error) {
            logger::error("Failed to remove cache directory {}: {}", entry.path.string(), error.message());
            continue;
        }
        --left;
        bytes -= entry.bytes;
        ++dropped;
        droppedBytes += entry.bytes;
    }
    logger::warn("The events cache {} holds at most {} entries and {} bytes: dropped the {} oldest ({} bytes)", dir.string(), MaxCachedEntries, MaxCachedBytes, dropped, droppedBytes);
}

// Takes a snapshot of the event at the time of the call, so file ids added by uploadGroup up to
// then are in the serialized form. The service id is filled in for accepted events alone, and
// events read back from the cache carry no local id.
SendSnapCallbackResult resultOf(const EventsManager::EventData& data, SnapResultStatus status, std::optional<std::string> serviceId = std::nullopt) {
    SendSnapCallbackResult result;
    result.name = data.event->name();
    result.timestamp = data.event->created_at();
    result.localId = data.localId;
    result.serviceEventId = std::move(serviceId);
    result.serializedEvent = data.event->SerializeAsString();
    result.status = status;
    return result;
}

void report(const std::optional<EventsManager::Callback>& callback, SendSnapCallbackResult result) {
    // Two cases of no callback: the optional is unset, or it holds an empty function, which would
    // throw when called.
    if(!callback || !*callback) return;
    // Callbacks run on the upload threads. An exception is stopped here so that it cannot cut
    // short the handling of the remaining snaps or events.
    try {
        (*callback)(std::move(result));
    } catch(const std::exception& e) {
        logger::error("A snap callback threw: {}", e.what());
    } catch(...) {
        logger::error("A snap callback threw");
    }
}

const char* debugKindName(http::DebugKind kind) {
    switch(kind) {
        case http::DebugKind::HeaderIn:
            return "HEADER_IN";
        case http::DebugKind::HeaderOut:
            return "HEADER_OUT";
        case http::DebugKind::Text:
        default:
            return "TEXT";
    }
}

std::string withoutSecret(std::string text, const std::string& secret) {
    // An empty search text is found at every position, so without this return the loop would keep
    // inserting asterisks.
    if(secret.empty()) return text;
    // The search goes on behind the inserted asterisks, so a secret that itself contains asterisks
    // cannot match its own replacement for ever.
    for(auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3)) text.replace(at, secret.size(), "***");
    return text;
}

std::string groupReasonName(int reason) {
    // A reason that this build's enum does not know is shown by its number.
    if(proto::event::RejectedFileGroupReason_IsValid(reason)) return proto::event::RejectedFileGroupReason_Name(static_cast<proto::event::RejectedFileGroupReason>(reason));
    return "unknown reason " + std::to_string(reason);
}

}  // namespace

EventsManager::EventsManager(std::string apiKey_, bool uploadCachedOnStart) {
    const std::string appId = getEnvAs("VEKAGENT_APP_ID", std::string(), false);
    // The container id stands in when no application id is set.
    sourceAppId = !appId.empty() ? appId : getEnvAs("VEKAGENT_CONTAINER_ID", std::string(), false);
    sourceAppIdentifier = getEnvAs("VEKAGENT_APP_IDENTIFIER", std::string(), false);
    url = getEnvAs("ZELVIO_HUB_EVENTS_BASE_URL", std::string(ZELVIO_HUB_EVENTS_ADDRESS), false);
    // A key given by the caller wins over the one in the environment.
    apiKey = !apiKey_.empty() ? std::move(apiKey_) : getEnvAs("ZELVIO_HUB_API_KEY", std::string(), false);
    if(const char* unit = std::getenv("ZELVIO_EVENTS_TIME_UNIT_MS")) {
        char* end = nullptr;
        const long value = std::strtol(unit, &end, 10);
        // The text has to be a whole number from 1 to 1000: "10ms" is refused because characters
        // are left over. A refused value leaves timeUnitMs as it was.
        if(end != unit && *end == '\0' && value >= 1 && value <= 1000) timeUnitMs = value;
    }
    // Done before the worker starts, which would otherwise load the old entries for upload.
    if(!uploadCachedOnStart) clearCachedData(cacheDirectory());
    // Started last: the worker reads the address, the key and the time unit without a lock, so
    // they have to be set by now.
    uploadThread = std::thread([this] { workerLoop(); });
}

EventsManager::~EventsManager() {
    {
        // The flag changes under stopMutex so that sleepFor cannot test it, find it unset, and
        // then miss the notification before it blocks.
        const std::lock_guard<std::mutex> lock(stopMutex);
        stopFlag = true;
    }
    stopCondition.notify_all();
    // Callers blocked in waitForPendingUploads also test stopFlag and have to be woken.
    pendingUploadsCondition.notify_all();
    // The worker is joined before the task list is taken, since it is the one that adds batch
    // tasks to that list.
    if(uploadThread.joinable()) uploadThread.join();
    if(!checkPendingUploadsFinished()) {
        logger::warn("EventsManager stopped. Pending snaps were discarded. To avoid data loss, use waitForPendingUploads() before destructing the EventsManager");
    }
    // The batch tasks read the client's settings: they end before any member goes.
    std::deque<std::future<void>> tasks;
    {
        const std::lock_guard<std::mutex> lock(pendingBatchUploadsMutex);
        tasks.swap(pendingBatchUploads);
    }
    for(auto& task : tasks) {
        if(task.valid()) task.wait();
    }
}

// Returns a copy, so an operation that fetched the path once keeps working on it while setCacheDir
// changes the setting.
fs::path EventsManager::cacheDirectory() const {
    const std::lock_guard<std::mutex> lock(settingsMutex);
    return cacheDir;
}

// Applies from the next read of the setting on. Entries in the former directory are neither moved
// nor removed.
void EventsManager::setCacheDir(const std::string& dir) {
    const std::lock_guard<std::mutex> lock(settingsMutex);
    cacheDir = dir;
}
void EventsManager::setLogResponse(bool value) {
    logResponse = value;
}
// Passing false has no effect beyond the log line; the stored value is true either way.
void EventsManager::setVerifySsl(bool value) {
    if(!value) logger::warn("TLS peer verification of the events service stays on");
    verifySsl = true;
}
void EventsManager::setCacheIfCannotSend(bool value) {
    cacheIfCannotSend = value;
}

// Returns true after the full wait and false when a stop ended it early, or when the stop had
// already been requested.
bool EventsManager::sleepFor(std::int64_t nominalMs) {
    // The product is taken as microseconds, so a unit of 1000 gives real time and smaller units
    // shrink it. A nominal 2000 ms lasts two seconds with a unit of 1000 and two milliseconds with
    // a unit of 1.
    const auto real = std::chrono::microseconds(nominalMs * timeUnitMs);
    std::unique_lock<std::mutex> lock(stopMutex);
    return !stopCondition.wait_for(lock, real, [this] { return stopFlag.load(); });
}

std::int64_t EventsManager::backoffMs(int attempt) const {
    // The power is cut to a whole number before it is multiplied. With a factor of 2, attempts 1,
    // 2 and 3 wait 2, 4 and 8 base delays.
    return static_cast<std::int64_t>(static_cast<std::int32_t>(std::pow(retryBackoffFactor, static_cast<float>(attempt)))) * retryBaseDelayMs;
}

// ---- validation and buffering ----

bool EventsManager::validateEvent(const Event& event) {
    // The checks run in a fixed order and the first failure is the one logged. Lengths count
    // bytes, not characters: a name made of two-byte UTF-8 letters may have at most 28 of them.
    if(event.name().empty()) {
        logger::error("Invalid event name: empty string");
        return false;
    }
    if(event.name().size() > 56) {
        logger::error("Invalid event name: length {} exceeds {}", event.name().size(), 56);
        return false;
    }
    // buildEvent has already added the "snap" tag to a snap, so its caller can give 19 tags of
    // their own.
    if(event.tags_size() > 20) {
        logger::error("Invalid event tags: number of tags {} exceeds {}", event.tags_size(), 20);
        return false;
    }
    for(int i = 0; i < event.tags_size(); ++i) {
        const auto& tag = event.tags(i);
        if(tag.empty()) {
            logger::error("Invalid event tags: tag[{}] empty string", i);
            return false;
        }
        if(tag.size() > 56) {
            logger::error("Invalid event tags: tag[{}] length {} exceeds {}", i, tag.size(), 56);
            return false;
        }
    }
    if(event.extras_size() > 25) {
        logger::error("Invalid event extras: number of extras {} exceeds {}", event.extras_size(), 25);
        return false;
    }
    // The extras are a protobuf map with no defined order, so this index need not match the order
    // in which the caller listed them.
    int index = 0;
    for(const auto& [key, value] : event.extras()) {
        if(key.empty()) {
            logger::error("Invalid event extras: extra[{}] key empty string", index);
            return false;
        }
        if(key.size() > 40) {
            logger::error("Invalid event extras: extra[{}] key length {} exceeds {}", index, key.size(), 40);
            return false;
        }
        // An empty value is accepted; just the key has to be non-empty.
        if(value.size() > 100) {
            logger::error("Invalid event extras: extra[{}] value length {} exceeds {}", index, value.size(), 100);
            return false;
        }
        ++index;
    }
    // For a snap this runs before any upload, when uploadGroup has not yet added file ids, so in
    // practice it limits the ids passed to sendEvent.
    if(event.associate_files_size() > 20) {
        logger::error("Invalid associate files: number of associate files {} exceeds {}", event.associate_files_size(), 20);
        return false;
    }
    return true;
}

namespace {
// Fills in the event without checking anything; both callers run validateEvent on the result. The
// "snap" tag goes ahead of the caller's tags.
std::shared_ptr<Event> buildEvent(const std::string& name,
                                  bool snap,
                                  const std::vector<std::string>& tags,
                                  const std::unordered_map<std::string, std::string>& extras,
                                  const std::string& serial,
                                  const std::string& appId,
                                  const std::string& appIdentifier) {
    auto event = std::make_shared<Event>();
    event->set_created_at(nowSeconds());
    event->set_name(name);
    if(snap) event->add_tags("snap");
    for(const auto& tag : tags) event->add_tags(tag);
    for(const auto& [key, value] : extras) (*event->mutable_extras())[key] = value;
    event->set_source_serial_number(serial);
    event->set_source_app_id(appId);
    event->set_source_app_identifier(appIdentifier);
    return event;
}
}  // namespace

// A returned id means that the event was buffered, not that it was sent; the worker sends it in a
// later cycle. Until the worker's first successful limits request, calls are refused, so an event
// sent right after construction may get an empty result.
std::optional<std::string> EventsManager::sendEvent(const std::string& name,
                                                    const std::vector<std::string>& tags,
                                                    const std::unordered_map<std::string, std::string>& extras,
                                                    const std::vector<std::string>& associateFiles) {
    if(!configurationLimitsFetched) {
        logger::error("The configuration and limits have not been successfully fetched, event not sent");
        return std::nullopt;
    }
    auto event = buildEvent(name, false, tags, extras, sourceSerialNumber, sourceAppId, sourceAppIdentifier);
    for(const auto& id : associateFiles) event->add_associate_files()->set_id(id);
    if(!validateEvent(*event)) {
        logger::error("Failed to send event, validation failed");
        return std::nullopt;
    }
    // The id is made after validation, so a refused event uses up no counter value, and under the
    // buffer lock, so ids from this method rise in buffer order.
    const std::lock_guard<std::mutex> lock(eventBufferMutex);
    auto data = std::make_shared<EventData>();
    data->localId = makeLocalId(event->created_at());
    data->event = std::move(event);
    eventBuffer.push_back(data);
    return data->localId;
}

std::optional<std::string> EventsManager::sendSnap(const std::string& name,
                                                   std::shared_ptr<FileGroup> fileGroup,
                                                   const std::vector<std::string>& tags,
                                                   const std::unordered_map<std::string, std::string>& extras,
                                                   Callback successCallback,
                                                   Callback failureCallback) {
    // A refusal in this method shows in the empty return value alone: the callbacks are for snaps
    // that were buffered.
    if(!configurationLimitsFetched) {
        logger::error("The configuration and limits have not been successfully fetched, snap not sent");
        return std::nullopt;
    }
    auto snap = std::make_shared<SnapData>();
    snap->eventData = std::make_shared<EventData>();
    snap->fileGroup = std::move(fileGroup);
    snap->eventData->onSuccess = std::move(successCallback);
    snap->eventData->onFailure = std::move(failureCallback);
    snap->eventData->event = buildEvent(name, true, tags, extras, sourceSerialNumber, sourceAppId, sourceAppIdentifier);
    // Made before any check: a refused snap consumes its counter value too.
    snap->eventData->localId = makeLocalId(snap->eventData->event->created_at());
    if(!validateEvent(*snap->eventData->event)) {
        logger::error("Failed to send snap, validation failed");
        return std::nullopt;
    }
    if(!snap->fileGroup) {
        logger::error("Failed to send snap, the file group is empty");
        return std::nullopt;
    }
    const auto n = snap->fileGroup->files.size();
    // Loaded once, so the comparison and the log line use the same number even if the worker
    // refreshes the limits in between.
    const auto filesLimit = filesPerGroupInAllocation.load();
    if(n > filesLimit) {
        logger::error("Failed to send snap, the number of files in a file group {} exceeds {}", n, filesLimit);
        return std::nullopt;
    }
    if(n == 0) {
        logger::error("Failed to send snap, the file group is empty");
        return std::nullopt;
    }
    // One value serves all files of the group, again because the worker may replace the limit at
    // any time.
    const auto sizeLimit = maxFileSizeBytes.load();
    for(const auto& file : snap->fileGroup->files) {
        if(file->size > sizeLimit) {
            logger::error(
                "Failed to send snap, file: {} is bigger than the current maximum file size limit: {} kB. To increase your maximum file size, contact support.",
                file->fileName,
                sizeLimit / 1024);
            return std::nullopt;
        }
    }
    // The lock is taken for the append alone, after all checks, so a large group does not hold up
    // the worker.
    const std::lock_guard<std::mutex> lock(snapBufferMutex);
    snapBuffer.push_back(snap);
    return snap->eventData->localId;
}

std::optional<std::string> EventsManager::sendSnap(const std::string& name,
                                                   const std::optional<std::string>& fileName,
                                                   std::shared_ptr<ImgFrame> imgFrame,
                                                   const std::optional<std::shared_ptr<ImgDetections>>& imgDetections,
                                                   const std::vector<std::string>& tags,
                                                   const std::unordered_map<std::string, std::string>& extras,
                                                   Callback successCallback,
                                                   Callback failureCallback) {
    // Wraps the frame in a file group and leaves all checks to the other overload.
    auto group = std::make_shared<FileGroup>();
    // Tests whether the optional is set, not whether the pointer in it is null.
    if(imgDetections) {
        group->addImageDetectionsPair(fileName, imgFrame, *imgDetections);
    } else {
        group->addFile(fileName, imgFrame);
    }
    return sendSnap(name, std::move(group), tags, extras, std::move(successCallback), std::move(failureCallback));
}

bool EventsManager::checkPendingUploadsFinished() {
    // A snap moves from snapBuffer to a batch task and then, as an event, to eventBuffer. Taking
    // the three locks together gives one consistent view; checked one after another, a snap could
    // move on between the checks and be missed. scoped_lock acquires them without risk of
    // deadlock.
    std::scoped_lock lock(snapBufferMutex, pendingBatchUploadsMutex, eventBufferMutex);
    if(!snapBuffer.empty()) return false;
    for(const auto& task : pendingBatchUploads) {
        // A zero wait polls the task without blocking.
        if(task.valid() && task.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return false;
    }
    // True means that nothing is buffered or running. It does not mean delivered: snaps that were
    // rejected, dropped or written to the cache are no longer pending either.
    return eventBuffer.empty();
}

bool EventsManager::waitForPendingUploads(std::uint64_t timeoutMs) {
    // Checked before pendingUploadsMutex is taken, so that lock is not held while the three buffer
    // locks are acquired. The worker keeps to the same order.
    const bool finished = checkPendingUploadsFinished();
    {
        std::unique_lock<std::mutex> lock(pendingUploadsMutex);
        pendingUploadsFinished = finished;
        if(finished) return true;
        // Asks the worker to check for completion at the end of its cycle; without this flag it
        // skips the check and the notification.
        waitingForPendingUploads = true;
        // A lost connection or a stop ends the wait as well, since the pending work might then not
        // finish.
        const auto done = [this] { return pendingUploadsFinished.load() || !connected.load() || stopFlag.load(); };
        // A timeout of 0 waits without a time limit.
        if(timeoutMs > 0) {
            pendingUploadsCondition.wait_until(lock, std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs), done);
        } else {
            pendingUploadsCondition.wait(lock, done);
        }
        if(!pendingUploadsFinished && !connected) {
            logger::warn("waitForPendingUploads() exited because connection was lost before pending uploads were finished");
        }
        waitingForPendingUploads = false;
    }
    // Looks at the buffers again instead of returning the flag, because the wait may have ended
    // through the timeout, a lost connection or a stop.
    return checkPendingUploadsFinished();
}

// ---- the offline cache ----

bool EventsManager::checkForCachedData() {
    // Stops at the first entry found. fs::status follows links, so the cache directory itself may
    // be a link, unlike the entries in it.
    const fs::path dir = cacheDirectory();
    std::error_code error;
    if(!fs::is_directory(fs::status(dir, error))) return false;
    for(fs::directory_iterator it(dir, error), end; !error && it != end; it.increment(error)) {
        if(isCacheEntry(it->path())) return true;
    }
    return false;
}

// Accepts the cache directory, meaning all its entries, or one entry directly inside it; any other
// path is refused. It takes no lock itself: uploadCachedEvents and uploadCachedSnaps call it with
// cacheMutex held, and locking that non-recursive mutex again here would deadlock.
void EventsManager::clearCachedData(const fs::path& path) {
    if(!checkForCachedData()) return;
    const fs::path dir = cacheDirectory();
    std::vector<fs::path> entries;
    // The comparison is textual: "." and ".." parts are resolved, links are not.
    if(path.lexically_normal() == dir.lexically_normal()) {
        // The directory itself stays (it may be a mount point or hold what others keep there).
        entries = cacheEntriesIn(dir);
    } else if(path.parent_path().lexically_normal() == dir.lexically_normal() && isCacheEntry(path)) {
        entries.push_back(path);
    } else {
        logger::error("Refusing to remove {}: it is no entry of the cache directory {}", path.string(), dir.string());
        return;
    }
    for(const auto& entry : entries) {
        std::error_code error;
        // remove_all never follows a link: links inside an entry go, their targets stay.
        fs::remove_all(entry, error);
        if(error) {
            logger::error("Failed to remove cache directory {}: {}", entry.string(), error.message());
        } else {
            logger::info("Cleared cache directory {}", entry.string());
        }
    }
}

void EventsManager::cacheEvents() {
    logger::info("Caching events");
    const fs::path dir = cacheDirectory();
    // cacheMutex is taken before eventBufferMutex here and in uploadCachedEvents. Any new code
    // that needs both has to keep this order, or the two could block each other.
    const std::lock_guard<std::mutex> cacheLock(cacheMutex);
    const std::lock_guard<std::mutex> lock(eventBufferMutex);
    try {
        for(const auto& data : eventBuffer) {
            // Inside the loop, so an empty buffer creates no directory.
            makeCacheDirectory(dir);
            const fs::path entry = claimEntry(dir, "event_" + safePathComponent(data->event->name()) + "_" + std::to_string(data->event->created_at()));
            logger::info("Caching event to {}", entry.string());
            // Just the event is stored. Its callbacks and local id are not, so an event loaded
            // again later reports to no one.
            writeWhole(entry / "event.pb", data->event->SerializeAsString());
        }
        keepCacheWithinBounds(dir);
    } catch(const std::exception& e) {
        logger::error("Failed to cache events: {}", e.what());
    }
    // Reached after a failed write as well, so the buffer is empty when this returns.
    eventBuffer.clear();
}

void EventsManager::cacheSnapData(std::deque<std::shared_ptr<SnapData>>& snaps) {
    logger::info("Caching snapData");
    const fs::path dir = cacheDirectory();
    // Batches run on threads of their own and may fail at the same time, so writing entries and
    // applying the bounds are serialised here.
    const std::lock_guard<std::mutex> cacheLock(cacheMutex);
    for(const auto& snap : snaps) {
        // Each snap has its own try block, so one that cannot be written does not keep the others
        // from being cached.
        try {
            makeCacheDirectory(dir);
            const auto& event = *snap->eventData->event;
            const fs::path entry = claimEntry(dir, "snap_" + safePathComponent(event.name()) + "_" + std::to_string(event.created_at()));
            logger::info("Caching snap to {}", entry.string());
            writeWhole(entry / "snap.pb", event.SerializeAsString());
            if(snap->fileGroup) {
                // The files lie next to snap.pb in the entry, where uploadCachedSnaps picks up the
                // regular files other than snap.pb.
                for(const auto& file : snap->fileGroup->files) file->toFile(entry);
            }
        } catch(const std::exception& e) {
            logger::error("Failed to cache a snap: {}", e.what());
        }
    }
    try {
        keepCacheWithinBounds(dir);
    } catch(const std::exception& e) {
        logger::error("Failed to bound the events cache: {}", e.what());
    }
}

void EventsManager::uploadCachedEvents() {
    if(!checkForCachedData()) return;
    logger::info("Uploading cached events");
    const fs::path dir = cacheDirectory();
    const std::lock_guard<std::mutex> cacheLock(cacheMutex);
    const std::vector<fs::path> entries = cacheEntriesIn(dir, "event");
    for(const auto& entry : entries) {
        auto event = std::make_shared<Event>();
        event->ParseFromString(readWhole(entry / "event.pb"));
        const std::lock_guard<std::mutex> lock(eventBufferMutex);
        // Loads no more than one request can carry. With a limit of 10 and 7 events waiting, three
        // cached events are added; the others stay on disk for a later cycle.
        if(eventBuffer.size() >= eventsPerRequest.load()) return;
        auto data = std::make_shared<EventData>();
        data->event = std::move(event);
        eventBuffer.push_back(std::move(data));
        // The entry goes as soon as its event is in the buffer; left in place, the next cycle
        // would load the same event a second time.
        clearCachedData(entry);
    }
}

void EventsManager::uploadCachedSnaps() {
    if(!checkForCachedData()) return;
    logger::info("Uploading cached snaps");
    const fs::path dir = cacheDirectory();
    const std::lock_guard<std::mutex> cacheLock(cacheMutex);
    const std::vector<fs::path> entries = cacheEntriesIn(dir, "snap");
    for(const auto& entry : entries) {
        // Rebuilds the snap without callbacks or local id. It skips the checks of sendSnap and
        // goes straight to the buffer.
        auto snap = std::make_shared<SnapData>();
        snap->eventData = std::make_shared<EventData>();
        snap->eventData->event = std::make_shared<Event>();
        snap->fileGroup = std::make_shared<FileGroup>();
        snap->eventData->event->ParseFromString(readWhole(entry / "snap.pb"));
        std::error_code listError;
        for(fs::directory_iterator it(entry, listError), end; !listError && it != end; it.increment(listError)) {
            const fs::path file = it->path();
            // Regular files only: a planted link is neither read nor uploaded.
            if(file.filename() == "snap.pb" || !isRegularFile(file)) continue;
            try {
                snap->fileGroup->files.push_back(std::make_shared<FileData>(file, file.stem().string()));
            } catch(const std::exception& e) {
                // A file that cannot be read is left out and the snap goes on with the remaining
                // ones.
                logger::error("Failed to read the cached file {}: {}", file.string(), e.what());
            }
        }
        const std::lock_guard<std::mutex> lock(snapBufferMutex);
        // Fills the buffer up to one batch at most. A snap that no longer fits is given up in
        // memory while its entry stays on disk, because the entry is removed after the append.
        if(snapBuffer.size() >= groupsPerAllocation.load()) return;
        snapBuffer.push_back(std::move(snap));
        clearCachedData(entry);
    }
}

// ---- the service protocol ----

bool EventsManager::fetchConfigurationLimits(bool retry) {
    // With retry set, this repeats until it succeeds or the client stops; the worker starts that
    // way. Without it, one request is made, whose outcome the worker also takes as the state of
    // the connection. A missing key or address returns false in both modes, as waiting would not
    // supply either.
    logger::info("Fetching configuration limits");
    if(apiKey.empty()) {
        logger::warn(MissingKey);
        return false;
    }
    if(url.empty()) {
        logger::warn("The events service has no address; nothing is sent");
        return false;
    }
    int attempt = 0;
    if(stopFlag) return false;
    for(;;) {
        http::Session session;
        session.setUrl(url + "/v2/api-usage");
        session.setHeader(http::Header{{"Authorization", "Bearer " + apiKey}});
        const auto [scheme, host] = http::schemeAndHost(url);
        // Plain http is enabled for the configured host alone, and just when the address itself
        // uses that scheme.
        if(scheme == "http") session.allowHttpHost(host);
        // Returning false aborts the transfer, so a stop does not have to wait for a slow request.
        // The session is given the hook's address, so the hook has to live until the request
        // returns.
        const http::ProgressCallback hook([this](std::int64_t, std::int64_t, std::int64_t, std::int64_t, std::intptr_t) { return !stopFlag.load(); });
        session.setProgressCallback(&hook);
        session.setStallTimeout(ServiceStallTimeout);
        // The client masks credential headers; the key is masked here once more wherever libcurl
        // might echo it.
        session.setDebugCallback([this](http::DebugKind kind, const std::string& line) {
            logger::debug("libcurl debug: {}: {}", debugKindName(kind), withoutSecret(line, apiKey));
        });
        const auto response = session.Get();
        if(response.error.code != http::ErrorCode::OK) {
            logger::error("cpr response error - {}: {}", static_cast<int>(response.error.code), response.error.message);
        }
        if(response.status_code == 200) {
            logger::info("Configuration limits fetched successfully");
            proto::event::ApiUsage usage;
            usage.ParseFromString(response.text);
            if(logResponse) logger::info("ApiUsage response: \n{}", usage.DebugString());
            // The limits are replaced one by one, not as a set: a sendSnap running at this moment
            // may see some new values and some from the last fetch.
            maxFileSizeBytes = usage.files().max_file_size_bytes();
            remainingStorageBytes = usage.files().remaining_storage_bytes();
            bytesPerHourRate = usage.files().bytes_per_hour_rate();
            uploadsPerHourRate = usage.files().uploads_per_hour_rate();
            groupsPerAllocation = usage.files().groups_per_allocation();
            filesPerGroupInAllocation = usage.files().files_per_group_in_allocation();
            eventsPerHourRate = usage.events().events_per_hour_rate();
            snapsPerHourRate = usage.events().snaps_per_hour_rate();
            eventsPerRequest = usage.events().events_per_request();
            return true;
        }
        logger::error("Failed to fetch configuration limits, status code: {}", response.status_code);
        if(!retry) return false;
        ++attempt;
        // The count starts at 1, so the first repeat already waits the backoff factor times the
        // base delay, cut to a whole multiple.
        const auto delay = backoffMs(attempt);
        logger::info("Retrying to fetch configuration limits, (attempt {} in {} ms)", attempt, delay);
        // False means that the client is stopping, so no further request is made.
        if(!sleepFor(delay)) return false;
    }
}

// Runs on a thread of its own; the file and the address are passed by value so that they outlive
// the caller's locals. Statuses 200 and 201 both count as stored.
bool EventsManager::uploadFile(std::shared_ptr<FileData> file, std::string uploadUrl) {
    const std::string shown = withoutQuery(uploadUrl);
    logger::info("Uploading file {} to: {}", file->fileName, shown);
    // The address comes from the service's answer: https only, or plain http to the loopback host
    // the client itself was pointed at.
    if(!http::isAllowedUrl(uploadUrl, url)) {
        logger::error("Failed to upload file {}: the upload address {} is neither https nor on the events service's own loopback host", file->fileName, shown);
        return false;
    }
    const auto [scheme, host] = http::schemeAndHost(uploadUrl);
    // shown is the part before the query, so skipping one more character drops the separator: for
    // an address ending in "a?sig=1", shown ends in "a" and the query is "sig=1". It is kept to
    // mask that text in the logged answer.
    const std::string query = uploadUrl.size() > shown.size() ? uploadUrl.substr(shown.size() + 1) : std::string();
    int failures = 0;
    for(;;) {
        // Tested at the top of every round, which is why the result of sleepFor below can be
        // ignored.
        if(stopFlag) return false;
        http::Session session;
        session.setUrl(uploadUrl);
        // The API key is not sent along: the upload address may belong to another host than the
        // events service.
        session.setHeader(http::Header{{"Content-Type", file->mimeType}});
        if(scheme == "http") session.allowHttpHost(host);
        const http::ProgressCallback hook([this](std::int64_t, std::int64_t, std::int64_t, std::int64_t, std::intptr_t) { return !stopFlag.load(); });
        session.setProgressCallback(&hook);
        session.setStallTimeout(ServiceStallTimeout);
        session.setBody(file->data);
        const auto response = session.Put();
        if(response.status_code == 200 || response.status_code == 201) return true;
        logger::error("Failed to upload file {}, status code: {}", file->fileName, response.status_code);
        if(logResponse) {
            // A service may echo the signed address: its query never reaches the log.
            std::string text = response.text;
            if(!query.empty()) {
                for(auto at = text.find(query); at != std::string::npos; at = text.find(query, at)) text.replace(at, query.size(), "...");
            }
            logger::info("Response {}", text);
        }
        ++failures;
        // Counts requests, not repeats: with a maximum of 5 there are five requests with four
        // waits between them.
        if(failures >= maxRetryAttempts) return false;
        const auto delay = backoffMs(failures);
        logger::info("Retrying upload of file {}, (attempt {}/{}) in {} ms", file->fileName, failures, maxRetryAttempts, delay);
        sleepFor(delay);
    }
}

// Runs as a task of its own and owns the batch. It has the file groups prepared by the service,
// uploads those accepted, and leaves it to uploadGroup to queue the events; a failure ends in the
// cache or in dropping the batch.
void EventsManager::uploadFileBatch(std::deque<std::shared_ptr<SnapData>> batch) {
    if(batch.empty()) return;
    if(apiKey.empty()) {
        logger::warn(MissingKey);
        return;
    }
    proto::event::BatchPrepareFileUpload request;
    for(const auto& snap : batch) {
        // A group is added even for a snap without files, because answers are matched to snaps by
        // position: answer i has to belong to batch[i].
        auto* group = request.add_groups();
        if(!snap->fileGroup) continue;
        for(const auto& file : snap->fileGroup->files) {
            auto* prepared = group->add_files();
            prepared->set_checksum(file->checksum);
            prepared->set_mime_type(file->mimeType);
            prepared->set_size(static_cast<std::int64_t>(file->size));
            prepared->set_filename(file->fileName);
            prepared->set_classification(static_cast<proto::event::PrepareFileUploadClass>(file->classification));
        }
    }
    // Serialised once, since the same bytes are sent on every attempt.
    const std::string body = request.SerializeAsString();
    int attempt = 0;
    http::Response response;
    for(;;) {
        // A stop ends the batch here with neither a report nor a cache entry.
        if(stopFlag) return;
        http::Session session;
        session.setUrl(url + "/v2/files/prepare-batch");
        session.setHeader(http::Header{{"Authorization", "Bearer " + apiKey}});
        const auto [scheme, host] = http::schemeAndHost(url);
        if(scheme == "http") session.allowHttpHost(host);
        const http::ProgressCallback hook([this](std::int64_t, std::int64_t, std::int64_t, std::int64_t, std::intptr_t) { return !stopFlag.load(); });
        session.setProgressCallback(&hook);
        session.setStallTimeout(ServiceStallTimeout);
        session.setBody(body);
        response = session.Post();
        if(response.status_code == 200 || response.status_code == 201) break;
        logger::error("Failed to prepare a batch of file groups, status code: {}", response.status_code);
        ++attempt;
        if(attempt >= maxRetryAttempts) {
            // Reported whether or not the batch is cached next: the cache keeps no callbacks, so a
            // later upload from it could not inform the caller.
            for(const auto& snap : batch) report(snap->eventData->onFailure, resultOf(*snap->eventData, SnapResultStatus::PREPARE_BATCH_FAILED));
            if(cacheIfCannotSend) {
                cacheSnapData(batch);
            } else {
                logger::warn("Caching is not enabled, dropping snapBatch");
            }
            return;
        }
        const auto delay = backoffMs(attempt);
        logger::info("Retrying to prepare a batch of file groups (attempt {} in {} ms)", attempt, delay);
        sleepFor(delay);
    }
    logger::info("Batch of file groups has been successfully prepared");
    proto::event::BatchFileUploadResult result;
    result.ParseFromString(response.text);
    if(logResponse) {
        // The upload addresses are signed: they are logged without their query.
        proto::event::BatchFileUploadResult shown = result;
        for(auto& group : *shown.mutable_groups()) {
            for(auto& file : *group.mutable_files()) {
                if(file.has_accepted()) file.mutable_accepted()->set_upload_url(withoutQuery(file.accepted().upload_url()));
            }
        }
        logger::info("BatchFileUploadResult response: \n{}", shown.DebugString());
    }
    // Answers beyond the batch are ignored; snaps beyond the answers are neither sent nor reported.
    const auto answered = std::min<std::size_t>(static_cast<std::size_t>(result.groups_size()), batch.size());
    std::vector<std::future<bool>> groups;
    for(std::size_t i = 0; i < answered; ++i) {
        const auto& groupResult = result.groups(static_cast<int>(i));
        // A rejected group is reported and skipped. It does not count as a failed upload, so a
        // rejection by itself does not send the batch to the cache.
        if(groupResult.has_rejected()) {
            logger::error("A group has been rejected because of {}", groupReasonName(groupResult.rejected().reason()));
            report(batch[i]->eventData->onFailure, resultOf(*batch[i]->eventData, SnapResultStatus::FILES_REJECTED));
            continue;
        }
        try {
            // The task gets its own copies of the snap pointer and of the group's answer, so it
            // does not depend on this loop's variables.
            groups.push_back(std::async(std::launch::async, [this, snap = batch[i], groupResult] { return uploadGroup(snap, groupResult); }));
        } catch(const std::exception& e) {
            logger::error("Failed to start the upload of a group: {}", e.what());
            report(batch[i]->eventData->onFailure, resultOf(*batch[i]->eventData, SnapResultStatus::UPLOAD_FAILED));
            // Destroying a future from std::async blocks until its task ends, so the groups
            // already started finish here.
            groups.clear();
            break;
        }
    }
    bool failed = false;
    for(auto& group : groups) {
        if(failed) {
            // After the first failure the other results no longer matter, but the tasks still have
            // to end: they add file ids to events that cacheSnapData is about to serialise.
            group.wait();
            continue;
        }
        try {
            failed = !group.get();
        } catch(const std::exception& e) {
            logger::error("The upload of a group failed: {}", e.what());
            failed = true;
        }
    }
    if(failed) {
        logger::info("Failed to upload all of the groups in the given batch");
        if(cacheIfCannotSend) {
            cacheSnapData(batch);
        } else {
            logger::warn("Caching is not enabled, dropping snapBatch");
        }
    }
}

// Uploads the files of one snap in parallel and puts its event into eventBuffer once all of them
// succeeded, so the event goes out after the files it refers to. It returns at the first failure,
// so onFailure is called at most once here.
bool EventsManager::uploadGroup(std::shared_ptr<SnapData> snap, proto::event::FileUploadGroupResult groupResult) {
    const auto& files = snap->fileGroup->files;
    const auto answered = std::min<std::size_t>(static_cast<std::size_t>(groupResult.files_size()), files.size());
    std::vector<std::future<bool>> uploads;
    const auto waitAll = [&uploads] {
        for(auto& upload : uploads) {
            if(upload.valid()) upload.wait();
        }
    };
    // Answers are matched to files by position, in the order in which uploadFileBatch listed them.
    for(std::size_t j = 0; j < answered; ++j) {
        const auto& fileResult = groupResult.files(static_cast<int>(j));
        if(!fileResult.has_accepted()) {
            report(snap->eventData->onFailure, resultOf(*snap->eventData, SnapResultStatus::FILES_REJECTED));
            // Uploads that were already started are allowed to end before the group is given up.
            waitAll();
            return false;
        }
        // The ids are added on this thread alone; the upload tasks do not touch the event, so it
        // needs no lock.
        snap->eventData->event->add_associate_files()->set_id(fileResult.accepted().id());
        uploads.push_back(std::async(std::launch::async, [this, file = files[j], address = fileResult.accepted().upload_url()] { return uploadFile(file, address); }));
    }
    for(std::size_t k = 0; k < uploads.size(); ++k) {
        bool ok = false;
        // get() rethrows what the upload task threw; that counts as a failed file, the same as a
        // false result.
        try {
            ok = uploads[k].get();
        } catch(const std::exception& e) {
            logger::error("The upload of a file failed: {}", e.what());
        }
        if(!ok) {
            logger::info("Failed to upload all of the files in the given group");
            report(snap->eventData->onFailure, resultOf(*snap->eventData, SnapResultStatus::UPLOAD_FAILED));
            for(std::size_t rest = k + 1; rest < uploads.size(); ++rest) uploads[rest].wait();
            return false;
        }
    }
    const std::lock_guard<std::mutex> lock(eventBufferMutex);
    eventBuffer.push_back(snap->eventData);
    return true;
}

void EventsManager::uploadEventBatch() {
    // Cached events are added while the service is reachable; otherwise they would leave the disk
    // just to wait in memory.
    if(connected) uploadCachedEvents();
    proto::event::BatchUploadEvents request;
    std::size_t sent = 0;
    {
        const std::lock_guard<std::mutex> lock(eventBufferMutex);
        if(eventBuffer.empty()) return;
        if(apiKey.empty()) {
            logger::warn(MissingKey);
            return;
        }
        // With 25 events waiting and a limit of 10, the first 10 go out now and the others wait
        // for later cycles.
        sent = std::min<std::size_t>(eventBuffer.size(), eventsPerRequest.load());
        // The events are copied into the request so that the lock can be released before the
        // network call; sendEvent can go on appending meanwhile.
        for(std::size_t i = 0; i < sent; ++i) *request.add_events() = *eventBuffer[i]->event;
    }
    http::Session session;
    session.setUrl(url + "/v2/events");
    session.setHeader(http::Header{{"Authorization", "Bearer " + apiKey}});
    const auto [scheme, host] = http::schemeAndHost(url);
    if(scheme == "http") session.allowHttpHost(host);
    const http::ProgressCallback hook([this](std::int64_t, std::int64_t, std::int64_t, std::int64_t, std::intptr_t) { return !stopFlag.load(); });
    session.setProgressCallback(&hook);
    session.setStallTimeout(ServiceStallTimeout);
    session.setBody(request.SerializeAsString());
    const auto response = session.Post();
    if(response.status_code == 200) {
        logger::info("Event sent successfully");
        proto::event::BatchUploadEventsResult result;
        result.ParseFromString(response.text);
        if(logResponse) logger::info("BatchUploadEvents response: \n{}", result.DebugString());
        // The lock was free during the request, but other threads just append at the back, so the
        // first elements are still the ones sent. Code that removes events from another thread
        // would break this match by position.
        const std::lock_guard<std::mutex> lock(eventBufferMutex);
        // Only the events the answer speaks of leave the buffer; the rest go with the next batch.
        const auto answered = std::min<std::size_t>(sent, static_cast<std::size_t>(result.events_size()));
        for(std::size_t i = 0; i < answered; ++i) {
            const auto& data = *eventBuffer[i];
            const auto& eventResult = result.events(static_cast<int>(i));
            // An answer that is neither accepted nor rejected causes no report, yet its event
            // leaves the buffer with the others.
            if(eventResult.has_accepted()) {
                report(data.onSuccess, resultOf(data, SnapResultStatus::SNAP_SENT, eventResult.accepted().id()));
            } else if(eventResult.has_rejected()) {
                report(data.onFailure, resultOf(data, SnapResultStatus::EVENT_REFUSED));
            }
        }
        eventBuffer.erase(eventBuffer.begin(), eventBuffer.begin() + static_cast<std::ptrdiff_t>(answered));
        return;
    }
    logger::error("Failed to send event, status code: {}", response.status_code);
    std::unique_lock<std::mutex> lock(eventBufferMutex);
    if(eventBuffer.size() < EventBufferFull) return;
    // Covers the whole buffer, not just the events of this request, because all of it is cached or
    // dropped below.
    for(const auto& data : eventBuffer) report(data->onFailure, resultOf(*data, SnapResultStatus::EVENT_NOT_SENT));
    if(cacheIfCannotSend) {
        // cacheEvents locks eventBufferMutex itself, and after cacheMutex, so the lock has to be
        // released first.
        lock.unlock();
        cacheEvents();
    } else {
        logger::warn("EventBuffer is full and caching is not enabled, dropping events");
        eventBuffer.clear();
    }
}

// The first fetch repeats until it succeeds or the client stops. If it fails for lack of a key or
// an address, the thread ends and configurationLimitsFetched stays false, so sendEvent and
// sendSnap refuse every call.
void EventsManager::workerLoop() {
    try {
        configurationLimitsFetched = fetchConfigurationLimits(true);
    } catch(const std::exception& e) {
        logger::error("The events client cannot fetch its limits: {}", e.what());
    }
    for(;;) {
        if(stopFlag || !configurationLimitsFetched) return;
        try {
            // Refreshes the limits once per cycle and serves as the connection test for the steps
            // below.
            connected = fetchConfigurationLimits(false);
            const auto remaining = remainingStorageBytes.load();
            // Shifting right by 20 turns bytes into units of 1048576 bytes for the log.
            if(remaining <= lowStorageThresholdBytes) logger::warn("Current remaining storage is running low: {} MB", remaining >> 20);
            if(connected) uploadCachedSnaps();
            {
                // Both locks are held while snaps move from the buffer to a task, so
                // checkPendingUploadsFinished cannot look between the two places. This also
                // happens without a connection: the batch then goes through its retries and may
                // end in the cache.
                std::scoped_lock lock(snapBufferMutex, pendingBatchUploadsMutex);
                std::deque<std::shared_ptr<SnapData>> batch;
                // One batch is taken per cycle: with 12 snaps waiting and a limit of 5, three
                // cycles take 5, 5 and 2.
                const auto take = std::min<std::size_t>(snapBuffer.size(), groupsPerAllocation.load());
                for(std::size_t i = 0; i < take; ++i) {
                    batch.push_back(std::move(snapBuffer.front()));
                    snapBuffer.pop_front();
                }
                // The future has to be stored: dropped here, its destructor would block the worker
                // until the whole batch was uploaded.
                if(!batch.empty()) pendingBatchUploads.push_back(std::async(std::launch::async, [this, batch = std::move(batch)]() mutable { uploadFileBatch(std::move(batch)); }));
            }
            {
                const std::lock_guard<std::mutex> lock(pendingBatchUploadsMutex);
                for(auto it = pendingBatchUploads.begin(); it != pendingBatchUploads.end();) {
                    // Finished tasks are collected without waiting for the running ones. get()
                    // brings out an exception of the task so that it is logged, and erase returns
                    // the next position.
                    if(it->wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
                        try {
                            it->get();
                        } catch(const std::exception& e) {
                            logger::error("A snap batch upload failed: {}", e.what());
                        }
                        it = pendingBatchUploads.erase(it);
                    } else {
                        ++it;
                    }
                }
            }
            // Runs after the collection step, so events queued by batches that finished before it
            // can go out in the same cycle.
            uploadEventBatch();
            if(waitingForPendingUploads) {
                const bool finished = checkPendingUploadsFinished();
                {
                    // Set under the mutex that the waiting caller holds while testing its
                    // condition, so the change cannot slip in between that test and the blocking.
                    const std::lock_guard<std::mutex> lock(pendingUploadsMutex);
                    pendingUploadsFinished = finished;
                }
                // A lost connection wakes the waiting callers as well, since their condition gives
                // up on it.
                if(finished || !connected) pendingUploadsCondition.notify_all();
            }
        } catch(const std::exception& e) {
            // An exception ends this cycle alone; the loop waits and tries again.
            logger::error("An events upload cycle failed: {}", e.what());
        }
        // The interval is in seconds and sleepFor takes nominal milliseconds. A stop cuts the wait
        // short and the test at the top of the loop then ends the thread.
        sleepFor(static_cast<std::int64_t>(uploadInterval) * 1000);
    }
}

}  // namespace utility
}  // namespace zel
