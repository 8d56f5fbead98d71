// The emulated device's service streams on each link: the RPC stream, the watchdog pings, the
// time-sync probes, the device log, telemetry events and the periodic system information.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "CallTable.hpp"
#include "DeviceSettings.hpp"
#include "FaultPlan.hpp"
#include "LinkServer.hpp"
#include "zelvio/common/Timestamp.hpp"

namespace zel {
namespace emulator {

/// One device log record in its wire member order.
struct LogRecord {
    std::string source;
    std::int32_t level = 0;
    Timestamp time;
    std::uint64_t colorBegin = 0;
    std::uint64_t colorEnd = 0;
    std::string text;

    NOP_STRUCTURE(LogRecord, source, level, time, colorBegin, colorEnd, text);
};

class ServiceStreams {
   public:
    /// Answers one RPC request (or nothing: a crash, or a call told never to answer).
    using Answer = std::function<std::optional<std::vector<std::uint8_t>>(const std::vector<std::uint8_t>&)>;

    ServiceStreams(DeviceLock& lock, const DeviceSettings& settings, const FaultPlan& faults, LinkServer& link, Answer answer);
    void registerCalls(CallTable& calls);

    /// Opens the streams of a new link and starts a thread for each (no lock held).
    void open(const std::shared_ptr<Session>& session);
    /// Queues a record when the level of the node that logged it lets it through (a record of no
    /// node: the device's level).
    void queueLog(int level, const std::string& source, const std::string& text, std::optional<std::int64_t> nodeId = std::nullopt);
    void queueTelemetry(const nlohmann::json& event);

    // With the lock held:
    /// Forgets what was queued for a link that has ended.
    void dropPending();
    void status(nlohmann::json& status) const;

   private:
    void serveRpc(Session& session, streamId_t stream);
    void serveWatchdog(Session& session);
    void serveTimesync(Session& session);
    void serveLog(Session& session);
    /// The next batch for the host, oldest records first, led by a note of any let go (lock held).
    std::vector<LogRecord> takeLogBatchLocked();
    void serveTelemetry(Session& session);
    void serveSystemInfo(Session& session);
    /// Queues a log record when the log level of its node lets it through (lock held).
    void queueLogLocked(int level, const std::string& source, const std::string& text, bool stamped, std::optional<std::int64_t> nodeId = std::nullopt);

    DeviceLock& lock_;
    const DeviceSettings& settings_;
    const FaultPlan& faults_;
    LinkServer& link_;
    Answer answer_;

    // Guarded by the device lock.
    std::uint64_t pingsReceived_ = 0;
    std::uint64_t timesyncAnswers_ = 0;
    std::deque<LogRecord> pendingLogs_;
    // What the pending records weigh, and how many were let go since the host last heard of it.
    std::size_t pendingLogBytes_ = 0;
    std::uint64_t droppedLogs_ = 0;
    std::deque<std::string> pendingTelemetry_;
};

}  // namespace emulator
}  // namespace zel
