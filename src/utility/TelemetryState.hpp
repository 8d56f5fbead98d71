// The process-wide telemetry state behind the facade: the on-disk event queue, the shared identity
// file and the upload and ping threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "utility/AtomicFile.hpp"
#include "utility/Descriptor.hpp"

namespace zel {
namespace utility {
namespace telemetry {

/// One device serial and the random id that stands for it.
struct TmpDeviceId {
    std::string mxid;
    std::string tmpDeviceId;
    std::int64_t expiresAtMs = 0;
};

/// "tmpIds.json": identities and the event budget shared by every process of one cache folder.
struct TmpIdsState {
    std::string hostId;
    std::int64_t hostIdExpiresAtMs = 0;
    std::vector<TmpDeviceId> deviceIds;
    std::int64_t rateLimitExpiresAtMs = 0;
    std::int64_t rateLimitCount = 0;
    bool rateLimitTriggered = false;
};

constexpr std::int64_t IdLifetimeMs = 86400000;
constexpr std::int64_t RateLimitWindowMs = 86400000;
/// An event is refused once the window counted more than this, so one more passes.
constexpr std::int64_t RateLimitBudget = 30000;

std::string trim(const std::string& text);
std::int64_t nowMs();
std::filesystem::path telemetryDirectory();
std::filesystem::path tmpIdsPath();
std::filesystem::path tmpIdsLockPath();
TmpIdsState loadTmpIds(const std::filesystem::path& path);
/// Replaces the file whole, the new one on the disk before it returns: for new or changed ids.
void saveTmpIds(const std::filesystem::path& path, const TmpIdsState& state);
/// Rewrites the file where it is, for the update of the event count that every event makes: a
/// replacement by rename costs the file system far more than the small write (it pushes the new
/// file's data out at once). Every reader and writer holds the identity file lock. The whole text
/// goes in one write before the file is cut to its length, so a process that dies in between leaves
/// the new document followed by the tail of the old one, which the reader ignores; a power cut can
/// at worst lose the count. Throws as saveTmpIds.
void rewriteTmpIds(const std::filesystem::path& path, const TmpIdsState& state);
void pruneDeviceIds(TmpIdsState& state, std::int64_t nowMs, bool& changed);
std::string generateUuidV4();
/// The host's temporary id ("unknown" when it cannot be resolved); cached once resolved.
std::string getTemporaryHostId();
/// The capture address from ZELVIO_TELEMETRY_URL (or the built-in base): "/capture/" is added
/// when the address has no path.
/// True when ZELVIO_TELEMETRY_URL or the built-in capture address is set.
bool hasCaptureAddress();
/// Properties that are not an object become an empty one (with a warning); "$process_person_profile"
/// is false unless the caller set it.
void sanitizeProperties(nlohmann::json& properties);
std::string captureUrlFrom(const std::string& configured, const std::string& builtInBase);

}  // namespace telemetry

class TelemetrySharedState {
   public:
    using MetricsCallback = std::function<void(nlohmann::json&)>;

    TelemetrySharedState();
    ~TelemetrySharedState();
    TelemetrySharedState(const TelemetrySharedState&) = delete;
    TelemetrySharedState& operator=(const TelemetrySharedState&) = delete;

    void init();
    void event(std::string name, nlohmann::json properties);
    std::uint64_t addAggregateMetrics(MetricsCallback callback);
    void removeAggregateMetrics(std::uint64_t id);
    void applyAggregateMetrics(nlohmann::json& properties);

    bool enabled = false;
    std::string apiKey;
    std::string captureUrl;
    std::string sessionId;
    std::filesystem::path runDirectory;
    /// The run directory's lock, held for the process's life (-1 where the file system has none).
    Descriptor runDirectoryLock;
    std::uint64_t flushThreshold = 20;
    std::uint64_t maxQueuedEvents = 1000;
    std::uint64_t batchSize = 50;
    std::uint64_t flushIntervalSeconds = 30;
    /// The length of one telemetry second: 1000 ms, shortened by tests (ZELVIO_TELEMETRY_TIME_UNIT_MS).
    std::chrono::milliseconds second{1000};
    std::deque<std::string> queue;
    std::vector<std::pair<std::uint64_t, std::shared_ptr<MetricsCallback>>> aggregateMetrics;
    std::uint64_t nextAggregateMetricsId = 1;
    std::mutex mutex;
    std::mutex aggregateMetricsMutex;
    std::condition_variable wakeUp;
    std::thread uploadThread;
    std::thread pingThread;
    bool stopping = false;
    bool pingStopping = false;
    bool flushRequested = false;
    bool initStarted = false;
    std::uint64_t consecutiveFailures = 0;
    std::chrono::system_clock::time_point pausedUntil;
    bool paused = false;

    void deleteFileOnDisk(const std::string& name);
    void removeFileFromQueueLocked(const std::string& name);
    void deleteFilesLocked(const std::vector<std::string>& names);
    void cleanupRunDirectory();

   private:
    void createRunDirectory();
    void takeOverLeftRunDirectories();
    void loadQueueFromDisk();
    /// The capture request body of a stored event; throws when the document cannot make one.
    std::string captureBody(const nlohmann::json& stored) const;
    void workerLoop();
    void flushOneBatch();
    void pingWorkerLoop();
};

/// The state of the current process, made on first use; a fork child gets its own. Null once the
/// state was destroyed at process exit.
TelemetrySharedState* telemetrySharedState();

}  // namespace utility
}  // namespace zel
