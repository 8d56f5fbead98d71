// The client of the cloud events service: events and snaps (an event with a group of files) are
// checked against fixed limits and the account's limits, buffered, and sent by one background
// thread; what cannot be sent may be cached on disk and sent again later.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "zelvio/utility/FileData.hpp"
#include "zelvio/utility/FileGroup.hpp"

namespace zel {
class ImgFrame;
class ImgDetections;

namespace proto {
namespace event {
class Event;
class FileUploadGroupResult;
}  // namespace event
}  // namespace proto

namespace utility {

/// The outcome of one snap: SNAP_SENT goes to the success callback, every other value to the
/// failure callback.
enum class SnapResultStatus : std::int32_t {
    SNAP_SENT = 0,
    PREPARE_BATCH_FAILED = 1,
    FILES_REJECTED = 2,
    UPLOAD_FAILED = 3,
    EVENT_NOT_SENT = 4,
    EVENT_REFUSED = 5,
};

struct SendSnapCallbackResult {
    std::string name;
    /// The event's creation time in Unix seconds.
    std::int64_t timestamp = 0;
    std::string localId;
    /// The service's id of the accepted event; only with SNAP_SENT.
    std::optional<std::string> serviceEventId;
    /// The event in the protobuf binary format, as it stood when the outcome was known.
    std::string serializedEvent;
    SnapResultStatus status = SnapResultStatus::SNAP_SENT;
};

/// The service's base address is `ZELVIO_HUB_EVENTS_BASE_URL`, else the build's default, which is
/// empty: without an address nothing is ever sent. Only https is spoken (plain http only to a
/// loopback base address), and file upload addresses the service returns are used only when they are
/// https or on that same loopback host. `ZELVIO_EVENTS_TIME_UNIT_MS` (1 to 1000, default 1000) makes
/// one second of the client's clock (the 30 s cycle and the retry delays) that many milliseconds.
class EventsManager {
   public:
    using Callback = std::function<void(SendSnapCallbackResult)>;

    struct EventData {
        /// Empty for events read back from the cache.
        std::string localId;
        std::shared_ptr<proto::event::Event> event;
        std::optional<Callback> onSuccess;
        std::optional<Callback> onFailure;
    };

    struct SnapData {
        std::shared_ptr<EventData> eventData;
        std::shared_ptr<FileGroup> fileGroup;
    };

    /// An empty key is taken from `ZELVIO_HUB_API_KEY`. Without `uploadCachedOnStart` the entries an
    /// earlier run left in the default cache directory are removed.
    explicit EventsManager(std::string apiKey = "", bool uploadCachedOnStart = false);
    ~EventsManager();
    EventsManager(const EventsManager&) = delete;
    EventsManager& operator=(const EventsManager&) = delete;

    /// The local id of the queued event, or nothing when it was refused (one error line).
    std::optional<std::string> sendEvent(const std::string& name,
                                         const std::vector<std::string>& tags = {},
                                         const std::unordered_map<std::string, std::string>& extras = {},
                                         const std::vector<std::string>& associateFiles = {});
    /// The local id of the queued snap, or nothing when it was refused (one error line).
    std::optional<std::string> sendSnap(const std::string& name,
                                        std::shared_ptr<FileGroup> fileGroup,
                                        const std::vector<std::string>& tags = {},
                                        const std::unordered_map<std::string, std::string>& extras = {},
                                        Callback successCallback = {},
                                        Callback failureCallback = {});
    /// The frame (and its detections when given) as a new group.
    std::optional<std::string> sendSnap(const std::string& name,
                                        const std::optional<std::string>& fileName,
                                        std::shared_ptr<ImgFrame> imgFrame,
                                        const std::optional<std::shared_ptr<ImgDetections>>& imgDetections = std::nullopt,
                                        const std::vector<std::string>& tags = {},
                                        const std::unordered_map<std::string, std::string>& extras = {},
                                        Callback successCallback = {},
                                        Callback failureCallback = {});

    /// Waits until nothing is pending, the connection is lost, the client stops or `timeoutMs` passed
    /// (0: no limit); true when nothing is pending.
    bool waitForPendingUploads(std::uint64_t timeoutMs = 0);
    bool checkPendingUploadsFinished();
    /// The fixed limits of names, tags, extras and associated files; logs the first violation.
    bool validateEvent(const proto::event::Event& event);

    void setCacheDir(const std::string& cacheDir);
    void setLogResponse(bool logResponse);
    /// Peers are always verified; false is refused with a warning.
    void setVerifySsl(bool verifySsl);
    void setCacheIfCannotSend(bool cacheIfCannotSend);

    /// True when the cache directory holds an entry this cache wrote.
    bool checkForCachedData();
    /// The cache directory itself: removes every entry this cache wrote in it (never the directory,
    /// never anything else). One entry directly inside it: removes that entry. Anything else is
    /// refused with an error line.
    void clearCachedData(const std::filesystem::path& path);
    /// The cache holds at most 1000 entries and 100 MiB of files: what a write takes beyond either
    /// bound drops the entries of the oldest events (by their creation second), with a warning.
    void cacheEvents();
    void cacheSnapData(std::deque<std::shared_ptr<SnapData>>& snaps);
    void uploadCachedEvents();
    void uploadCachedSnaps();

    /// PUTs one file to an upload address the service returned, with retries.
    bool uploadFile(std::shared_ptr<FileData> file, std::string uploadUrl);

   private:
    bool fetchConfigurationLimits(bool retry);
    void uploadFileBatch(std::deque<std::shared_ptr<SnapData>> batch);
    bool uploadGroup(std::shared_ptr<SnapData> snap, proto::event::FileUploadGroupResult groupResult);
    void uploadEventBatch();
    void workerLoop();

    std::filesystem::path cacheDirectory() const;
    /// Sleeps `nominalMs` of the client's clock unless the client stops first; false when it stopped.
    bool sleepFor(std::int64_t nominalMs);
    std::int64_t backoffMs(int attempt) const;

    std::string apiKey;
    std::string url;
    std::string sourceAppId;
    std::string sourceAppIdentifier;
    std::string sourceSerialNumber;
    float uploadInterval = 30.0F;
    std::atomic<bool> logResponse{false};
    std::atomic<bool> verifySsl{true};
    std::string cacheDir = "/internal/private";
    std::atomic<bool> cacheIfCannotSend{false};
    std::thread uploadThread;
    std::mutex eventBufferMutex;
    std::mutex snapBufferMutex;
    std::mutex pendingBatchUploadsMutex;
    std::mutex stopMutex;
    std::mutex pendingUploadsMutex;
    std::atomic<bool> stopFlag{false};
    std::atomic<bool> configurationLimitsFetched{false};
    std::atomic<bool> connected{false};
    std::atomic<bool> waitingForPendingUploads{false};
    std::atomic<bool> pendingUploadsFinished{false};
    std::condition_variable stopCondition;
    std::condition_variable pendingUploadsCondition;
    std::deque<std::shared_ptr<EventData>> eventBuffer;
    std::deque<std::shared_ptr<SnapData>> snapBuffer;
    std::deque<std::future<void>> pendingBatchUploads;
    // The limits the service hands out; written by the worker, read by the callers' threads.
    std::atomic<std::uint64_t> maxFileSizeBytes{0};
    std::atomic<std::uint64_t> remainingStorageBytes{0};
    std::uint64_t lowStorageThresholdBytes = 52428800;
    std::atomic<std::uint64_t> bytesPerHourRate{0};
    std::atomic<std::uint32_t> uploadsPerHourRate{0};
    std::atomic<std::uint32_t> groupsPerAllocation{0};
    std::atomic<std::uint32_t> filesPerGroupInAllocation{0};
    std::atomic<std::uint32_t> eventsPerHourRate{0};
    std::atomic<std::uint32_t> snapsPerHourRate{0};
    std::atomic<std::uint32_t> eventsPerRequest{0};
    std::int32_t maxRetryAttempts = 10;
    float retryBackoffFactor = 2.0F;
    std::int64_t retryBaseDelayMs = 100;
    // Guards cacheDir against the setter.
    mutable std::mutex settingsMutex;
    // One writer or reader of the cache at a time (batch tasks cache side by side), taken before a
    // buffer's mutex.
    std::mutex cacheMutex;
    std::int64_t timeUnitMs = 1000;
};

}  // namespace utility
}  // namespace zel
