// Sending queued telemetry events: the capture address and key, the upload thread, one POST per
// event, and the pause after a failure the server may recover from.
#include <fcntl.h>
#include <sys/file.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

#include <fmt/format.h>

#include "CheckedJsonParse.hpp"
#include "TelemetryState.hpp"
#include "zelvio/LibraryVersion.hpp"
#include "zelvio/utility/HttpClient.hpp"
#include "zelvio/utility/Logging.hpp"
#include "zelvio/utility/Telemetry.hpp"
#include "zelvio/utility/Uuid.hpp"

// Build settings: the capture service's scheme and host (empty keeps telemetry off) and its project
// key. The committed key is a placeholder of the right shape; a real one is given at build time.
#ifndef ZELVIO_TELEMETRY_ADDRESS
#define ZELVIO_TELEMETRY_ADDRESS ""
#endif
#ifndef ZELVIO_TELEMETRY_PROJECT_KEY
#define ZELVIO_TELEMETRY_PROJECT_KEY "zel_00000000000000000000000000000000000000000000"
#endif

namespace zel {
namespace utility {
namespace telemetry {
namespace {

std::string envText(const char* name) {
    const char* value = std::getenv(name);
    return trim(value == nullptr ? "" : value);
}

// ZELVIO_TELEMETRY_TIME_UNIT_MS shortens every telemetry period (flush, pause, ping) for tests: one
// of the periods' seconds lasts that many milliseconds (1 to 1000; other values keep 1000).
std::chrono::milliseconds timeUnit() {
    const std::string text = envText("ZELVIO_TELEMETRY_TIME_UNIT_MS");
    if(text.empty()) return std::chrono::milliseconds(1000);
    char* end = nullptr;
    const long value = std::strtol(text.c_str(), &end, 10);
    if(end == text.c_str() || *end != '\0' || value < 1 || value > 1000) return std::chrono::milliseconds(1000);
    return std::chrono::milliseconds(value);
}

bool retryableStatus(long status) {
    return status <= 0 || (status >= 300 && status <= 399) || status == 429 || (status >= 500 && status <= 599);
}

// An event file is a few hundred bytes of JSON; one far beyond that, or nested deeper than any
// event's properties go, was not written by this queue, and reading it whole (or writing it back
// out, which recurses once per level) must stay bounded.
constexpr std::size_t kMaxQueueFileBytes = 1024 * 1024;
constexpr int kMaxQueueFileDepth = 256;

nlohmann::json readQueueFile(std::ifstream& in) {
    std::string text;
    char buffer[4096];
    while(in.read(buffer, sizeof(buffer)) || in.gcount() > 0) {
        text.append(buffer, static_cast<std::size_t>(in.gcount()));
        if(text.size() > kMaxQueueFileBytes) throw std::runtime_error(fmt::format("it is larger than {} bytes", kMaxQueueFileBytes));
    }
    return parseJsonChecked(text, [](int depth, nlohmann::json::parse_event_t event) {
        if((event == nlohmann::json::parse_event_t::object_start || event == nlohmann::json::parse_event_t::array_start) && depth >= kMaxQueueFileDepth) {
            throw std::runtime_error(fmt::format("it is nested deeper than {} levels", kMaxQueueFileDepth));
        }
    });
}

// A run directory is locked (flock on the folder itself) by its process for the process's life. The
// system lets the lock go however the process ends, so a folder whose lock can be taken was left by
// a process that ended without removing it: killed, or gone without its exit-time destructors.
// Returns the held lock, or none when another process holds it (or the file system has no locks).
Descriptor lockFolder(const std::filesystem::path& folder) {
    Descriptor lock(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if(lock.fd >= 0 && ::flock(lock.fd, LOCK_EX | LOCK_NB) != 0) lock.reset();
    return lock;
}

}  // namespace

std::string captureUrlFrom(const std::string& configured, const std::string& builtInBase) {
    const std::string url = trim(configured);
    if(url.empty()) return builtInBase.empty() ? std::string() : builtInBase + "/capture/";
    const auto scheme = url.find("://");
    const auto pathStart = url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
    if(pathStart == std::string::npos) return url + "/capture/";
    if(url.compare(pathStart, std::string::npos, "/") == 0) return url + "capture/";
    return url;
}

bool hasCaptureAddress() {
    return !captureUrlFrom(envText("ZELVIO_TELEMETRY_URL"), ZELVIO_TELEMETRY_ADDRESS).empty();
}

}  // namespace telemetry

using namespace telemetry;

std::string TelemetrySharedState::captureBody(const nlohmann::json& stored) const {
    if(!stored.is_object()) throw std::runtime_error("payload is not a JSON object");
    const auto event = stored.find("event");
    if(event != stored.end() && !event->is_string()) throw std::runtime_error("its event name is not a string");
    nlohmann::json body = nlohmann::json::object();
    body["api_key"] = apiKey;
    body["event"] = event != stored.end() ? event->get<std::string>() : std::string();
    const auto distinctId = stored.find("distinct_id");
    body["distinct_id"] = distinctId != stored.end() && distinctId->is_string() ? distinctId->get<std::string>() : getTemporaryHostId();
    const auto properties = stored.find("properties");
    body["properties"] = properties != stored.end() && properties->is_object() ? *properties : nlohmann::json::object();
    if(const auto timestamp = stored.find("timestamp"); timestamp != stored.end()) body["timestamp"] = *timestamp;
    return body.dump();
}

TelemetrySharedState::TelemetrySharedState()
    : sessionId(generateUuidV7()), runDirectory(telemetryDirectory() / sessionId), second(timeUnit()) {
    captureUrl = captureUrlFrom(envText("ZELVIO_TELEMETRY_URL"), ZELVIO_TELEMETRY_ADDRESS);
    apiKey = envText("ZELVIO_TELEMETRY_API_KEY");
    if(apiKey.empty()) apiKey = ZELVIO_TELEMETRY_PROJECT_KEY;
    // No capture address: off, and nothing is written to the cache folder either.
    if(captureUrl.empty()) {
        logger::debug("Telemetry has no capture address; nothing is recorded");
        return;
    }
    // Switched off: nothing is written to the cache folder either.
    if(!Telemetry::isTelemetryEnabled()) {
        logger::debug("Telemetry disabled via ZELVIO_TELEMETRY");
        return;
    }
    try {
        createRunDirectory();
        takeOverLeftRunDirectories();
        loadQueueFromDisk();
    } catch(const std::exception& e) {
        logger::info("Failed to initialize telemetry storage at '{}': {}", runDirectory.string(), e.what());
        return;
    }
    enabled = true;
    uploadThread = std::thread([this] { workerLoop(); });
}

// The folder is made and locked under a hidden name, then renamed, so that no other process ever
// sees it unlocked under its real name and takes it for one left behind.
void TelemetrySharedState::createRunDirectory() {
    const auto staging = telemetryDirectory() / ("." + sessionId);
    std::filesystem::create_directories(staging);
    runDirectoryLock = lockFolder(staging);
    std::filesystem::rename(staging, runDirectory);
}

// Run directories left by processes that have ended hand their events to this process's queue and
// go; without this every killed process would leave up to a full queue on disk for good, never sent.
// The queue's limit then applies to the whole (loadQueueFromDisk keeps the newest). Hidden folders
// are another process's folder still being made; links are never followed.
void TelemetrySharedState::takeOverLeftRunDirectories() {
    namespace fs = std::filesystem;
    try {
        for(const auto& entry : fs::directory_iterator(telemetryDirectory())) {
            const auto name = entry.path().filename().string();
            if(name == sessionId || name.empty() || name.front() == '.' || !fs::is_directory(entry.symlink_status())) continue;
            const Descriptor lock = lockFolder(entry.path());
            if(lock.fd < 0) continue;
            std::size_t moved = 0;
            for(const auto& file : fs::directory_iterator(entry.path())) {
                if(!fs::is_regular_file(file.symlink_status())) continue;
                std::error_code error;
                fs::rename(file.path(), runDirectory / file.path().filename(), error);
                moved += error ? 0 : 1;
            }
            std::error_code error;
            fs::remove_all(entry.path(), error);
            logger::debug("Took over {} telemetry events left in '{}'", moved, entry.path().string());
        }
    } catch(const std::exception& e) {
        // What is left stays for the next process; this one queues its own events as usual.
        logger::debug("Failed to take over telemetry events left by ended processes: {}", e.what());
    }
}

void TelemetrySharedState::loadQueueFromDisk() {
    std::vector<std::string> names;
    for(const auto& entry : std::filesystem::directory_iterator(runDirectory)) {
        if(entry.is_regular_file()) names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    if(names.size() > maxQueuedEvents) {
        const auto excess = static_cast<std::ptrdiff_t>(names.size() - maxQueuedEvents);
        for(auto it = names.begin(); it != names.begin() + excess; ++it) deleteFileOnDisk(*it);
        names.erase(names.begin(), names.begin() + excess);
    }
    queue.assign(names.begin(), names.end());
}

void TelemetrySharedState::workerLoop() {
    auto deadline = std::chrono::system_clock::now() + static_cast<std::chrono::milliseconds::rep>(flushIntervalSeconds) * second;
    std::unique_lock<std::mutex> lock(mutex);
    while(!stopping) {
        if(!flushRequested) {
            wakeUp.wait_until(lock, deadline);
            if(stopping) break;
            if(!flushRequested && std::chrono::system_clock::now() < deadline) continue;
        }
        const auto now = std::chrono::system_clock::now();
        if(paused && pausedUntil > now) {
            flushRequested = false;
            if(deadline <= now) deadline = now + static_cast<std::chrono::milliseconds::rep>(flushIntervalSeconds) * second;
            continue;
        }
        if(flushRequested || deadline <= now) {
            deadline = now + static_cast<std::chrono::milliseconds::rep>(flushIntervalSeconds) * second;
            flushRequested = false;
            lock.unlock();
            flushOneBatch();
            lock.lock();
        }
    }
    lock.unlock();
    // One last batch on the way out, whatever the pause.
    flushOneBatch();
}

void TelemetrySharedState::flushOneBatch() {
    std::vector<std::string> names;
    {
        const std::lock_guard<std::mutex> lock(mutex);
        if(queue.empty()) return;
        const auto count = std::min<std::size_t>(batchSize, queue.size());
        names.assign(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(count));
    }
    // Each file's capture request body, made as the file is read: a file that cannot make one is
    // dropped with the unreadable ones, so that it never holds back the events queued after it.
    std::vector<std::pair<std::string, std::string>> batch;
    std::vector<std::string> bad;
    for(const auto& name : names) {
        const auto path = runDirectory / name;
        std::ifstream in(path, std::ios::binary);
        if(!in) {
            logger::warn("Telemetry queue file '{}' is missing", path.string());
            bad.push_back(name);
            continue;
        }
        try {
            batch.emplace_back(name, captureBody(readQueueFile(in)));
        } catch(const std::exception& e) {
            logger::warn("Failed to parse telemetry queue file '{}': {}", path.string(), e.what());
            bad.push_back(name);
        }
    }
    if(!bad.empty()) {
        const std::lock_guard<std::mutex> lock(mutex);
        deleteFilesLocked(bad);
    }
    if(batch.empty()) return;

    std::vector<std::string> sent;
    bool retryable = false;
    for(const auto& [name, body] : batch) {
        try {
            http::Session session;
            session.setUrl(captureUrl);
            session.setBody(body);
            session.setHeader({{"Content-Type", "application/json"}, {"User-Agent", std::string("zelvio-core/") + LIBRARY_VERSION}});
            session.setTimeout(std::chrono::milliseconds(10000));
            const auto response = session.Post();
            if(response.error.code != http::ErrorCode::OK) {
                logger::debug("Telemetry capture upload error {}: {}", static_cast<int>(response.error.code), response.error.message);
                retryable = true;
                break;
            }
            if(response.status_code >= 200 && response.status_code <= 299) {
                sent.push_back(name);
                continue;
            }
            logger::debug("Telemetry capture upload failed with status {}: {}", response.status_code, response.text);
            if(retryableStatus(response.status_code)) {
                retryable = true;
                break;
            }
            // Refused for good: dropped, and the batch goes on.
            sent.push_back(name);
        } catch(const std::exception& e) {
            logger::debug("Telemetry capture upload threw an exception: {}", e.what());
            retryable = true;
            break;
        }
    }

    const std::lock_guard<std::mutex> lock(mutex);
    deleteFilesLocked(sent);
    if(retryable) {
        consecutiveFailures += 1;
        const auto pause = std::min<std::uint64_t>(5 * consecutiveFailures, 30);
        pausedUntil = std::chrono::system_clock::now() + static_cast<std::chrono::milliseconds::rep>(pause) * second;
        paused = true;
        logger::debug("Pausing telemetry uploads for {} seconds after retryable failure", pause);
        return;
    }
    consecutiveFailures = 0;
    paused = false;
    std::vector<std::string> all;
    for(const auto& entry : batch) all.push_back(entry.first);
    deleteFilesLocked(all);
}

}  // namespace utility
}  // namespace zel
