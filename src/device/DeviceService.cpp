// The per-device service threads: watchdog pings, the monitor that notices a lost link and reconnects,
// time-sync answers, link throughput logging and the device log reader with its callbacks.
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <thread>

#include <fmt/chrono.h>
#include <spdlog/pattern_formatter.h>

#include "DeviceImpl.hpp"
#include "NetworkAddress.hpp"
#include "utility/EnvironmentDetail.hpp"
#include "zelvio/utility/Logging.hpp"
#include "zelvio/utility/Serialization.hpp"
#include "zelvio/xlink/XLink.h"
#include "zelvio/xlink/XLinkConnectCancel.h"

namespace zel {

namespace {

bool isTcpIp(XLinkProtocol_t protocol) {
    return protocol == X_LINK_TCP_IP || protocol == X_LINK_TCP_IP_OR_LOCAL_SHDMEM;
}

constexpr std::size_t kSmallStreamMaxWrite = 128;

// What is said of an exception that is no std::exception, which an application's callback may throw.
constexpr const char* kNotAStandardException = "an exception that is not a std::exception";

// The socket of a device on a named local socket is not there (yet): nothing can take a link.
bool socketFileMissing(const DeviceInfo& info) {
    struct stat st {};
    return info.protocol == X_LINK_LOCAL_SHDMEM && !(stat(info.name.c_str(), &st) == 0 && S_ISSOCK(st.st_mode));
}

// A record's time as the device stamped it, held to what the clock can represent: the fields come
// from the device, and a product of them that overflows would be undefined.
std::chrono::system_clock::time_point recordTime(const Timestamp& time) {
    using std::chrono::nanoseconds;
    constexpr std::int64_t NsPerSecond = 1000000000;
    constexpr std::int64_t Limit = std::numeric_limits<std::int64_t>::max() / NsPerSecond - 1;
    const std::int64_t seconds = std::clamp<std::int64_t>(time.sec, -Limit, Limit);
    const std::int64_t fraction = std::clamp<std::int64_t>(time.nsec, -NsPerSecond + 1, NsPerSecond - 1);
    return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(nanoseconds(seconds * NsPerSecond + fraction)));
}

}  // namespace

// ---- device logger ----

void DeviceLogger::emitDeviceRecord(const LogMessage& message) {
    const auto raw = static_cast<std::int32_t>(message.level);
    const auto level = raw >= 0 && raw <= 6 ? static_cast<spdlog::level::level_enum>(raw) : spdlog::level::warn;
    const bool logEnabled = should_log(level);
    const bool tracebackEnabled = should_backtrace();
    if(!logEnabled && !tracebackEnabled) return;
    spdlog::details::log_msg entry(recordTime(message.time), spdlog::source_loc{}, message.source, level, message.text);
    entry.thread_id = 0;
    entry.color_range_start = static_cast<std::size_t>(message.colorBegin);
    entry.color_range_end = static_cast<std::size_t>(message.colorEnd);
    log_it_(entry, logEnabled, tracebackEnabled);
}

void DeviceBase::Impl::setPattern(const std::string& pattern) {
    logger->set_pattern(pattern, spdlog::pattern_time_type::local);
}

void DeviceBase::Impl::setLogLevel(LogLevel level) {
    const auto raw = static_cast<std::int32_t>(level);
    logger->set_level(raw >= 0 && raw <= 6 ? logLevelToSpdlogLevel(level, spdlog::level::warn) : spdlog::level::warn);
}

LogLevel DeviceBase::Impl::getLogLevel() const {
    return spdlogLevelToLogLevel(logger->level(), LogLevel::WARN);
}

// ---- log callbacks and levels ----

int DeviceBase::addLogCallback(const std::function<void(LogMessage)>& callback) {
    std::lock_guard<std::mutex> lock(pimpl->logCallbackMapMtx);
    const int id = pimpl->logCallbackId++;
    pimpl->logCallbackMap[id] = callback;
    return id;
}

bool DeviceBase::removeLogCallback(int callbackId) {
    std::lock_guard<std::mutex> lock(pimpl->logCallbackMapMtx);
    return pimpl->logCallbackMap.erase(callbackId) > 0;
}

void DeviceBase::setLogLevel(LogLevel level) {
    pimpl->rpcCallCheckedVoid("setLogLevel", level);
    std::lock_guard<std::mutex> lock(pimpl->levelsSetMtx);
    pimpl->levelsSet.device = level;
}

LogLevel DeviceBase::getLogLevel() {
    return pimpl->rpcCallChecked<LogLevel>("getLogLevel");
}

void DeviceBase::setNodeLogLevel(std::int64_t nodeId, LogLevel level) {
    pimpl->rpcCallCheckedVoid("setNodeLogLevel", nodeId, level);
    std::lock_guard<std::mutex> lock(pimpl->levelsSetMtx);
    pimpl->levelsSet.nodes[nodeId] = level;
}

LogLevel DeviceBase::getNodeLogLevel(std::int64_t nodeId) {
    return pimpl->rpcCallChecked<LogLevel>("getNodeLogLevel", nodeId);
}

void DeviceBase::setLogOutputLevel(LogLevel level) {
    pimpl->setLogLevel(level);
    std::lock_guard<std::mutex> lock(pimpl->levelsSetMtx);
    pimpl->levelsSet.output = level;
}

DeviceBase::Impl::LevelsSet DeviceBase::Impl::levelsSetByApplication() {
    std::lock_guard<std::mutex> lock(levelsSetMtx);
    return levelsSet;
}

LogLevel DeviceBase::getLogOutputLevel() {
    return pimpl->getLogLevel();
}

void DeviceBase::Impl::loggingLoop() {
    try {
        XLinkStream stream(connection, "__log", kSmallStreamMaxWrite);
        std::vector<LogMessage> batch;
        std::vector<std::uint8_t> packet;
        while(loggingRunning) {
            stream.read(packet);
            try {
                utility::deserializeNop(packet, batch);
                logger->trace("Log vector decoded, size: {}", batch.size());
                for(const auto& message : batch) logger->emitDeviceRecord(message);
                // Callbacks run on a copy of the table, so one may add or remove callbacks.
                std::vector<std::function<void(LogMessage)>> callbacks;
                {
                    std::lock_guard<std::mutex> lock(logCallbackMapMtx);
                    callbacks.reserve(logCallbackMap.size());
                    for(const auto& entry : logCallbackMap) {
                        if(entry.second) callbacks.push_back(entry.second);
                    }
                }
                // A callback that throws (anything: it is the application's) loses no record for
                // the others, nor the batch's later records for itself.
                for(const auto& message : batch) {
                    for(const auto& callback : callbacks) {
                        try {
                            callback(message);
                        } catch(const std::exception& e) {
                            logger->error("Exception while parsing or calling callbacks for log message from device: {}", e.what());
                        } catch(...) {
                            logger->error("Exception while parsing or calling callbacks for log message from device: {}", kNotAStandardException);
                        }
                    }
                }
            } catch(const std::exception& e) {
                logger->error("Exception while parsing or calling callbacks for log message from device: {}", e.what());
            }
        }
    } catch(const std::exception& e) {
        logger->debug("Log thread exception caught: {}", e.what());
    }
    loggingRunning = false;
}

// ---- time sync and profiling ----

void DeviceBase::Impl::timesyncLoop() {
    try {
        XLinkStream stream(connection, "__timesync", kSmallStreamMaxWrite);
        std::vector<std::uint8_t> packet;
        while(timesyncRunning) {
            XLinkTimespec received{};
            stream.read(packet, received);
            stream.write(&received, sizeof(received));
        }
    } catch(const std::exception& e) {
        logger->debug("Timesync thread exception caught: {}", e.what());
    }
    timesyncRunning = false;
}

void DeviceBase::Impl::profilingLoop() {
    try {
        XLinkConnection::ProfilingData previous;
        constexpr float kToMiB = 1.0f / 1024.0f;
        while(profilingRunning) {
            const auto current = connection->getProfilingData();
            logger->debug("Profiling write speed: {:.2f} MiB/s, read speed: {:.2f} MiB/s, total written: {:.2f} MiB, read: {:.2f} MiB",
                          static_cast<float>(current.bytesWritten - previous.bytesWritten) * kToMiB * kToMiB,
                          static_cast<float>(current.bytesRead - previous.bytesRead) * kToMiB * kToMiB,
                          static_cast<float>(current.bytesWritten) * kToMiB * kToMiB,
                          static_cast<float>(current.bytesRead) * kToMiB * kToMiB);
            std::this_thread::sleep_for(std::chrono::seconds(1));
            previous = current;
        }
    } catch(const std::exception& e) {
        logger->debug("Profiling thread exception caught: {}", e.what());
    }
    profilingRunning = false;
}

void DeviceBase::Impl::stopServiceThreads() {
    timesyncRunning = false;
    loggingRunning = false;
    profilingRunning = false;
    joinUnlessSelf(timesyncThread);
    joinUnlessSelf(loggingThread);
    joinUnlessSelf(profilingThread);
}

// ---- watchdog and monitor ----

void DeviceBase::Impl::watchdogLoop(std::chrono::milliseconds timeout) {
    try {
        XLinkStream stream(connection, "__watchdog", kSmallStreamMaxWrite);
        const std::vector<std::uint8_t> ping(4, 0);
        const auto period = isTcpIp(self.getProtocol()) ? timeout / 4 : timeout / 2;
        while(watchdogRunning) {
            stream.write(span<const std::uint8_t>(ping.data(), ping.size()));
            {
                std::lock_guard<std::mutex> lock(lastWatchdogPingTimeMtx);
                lastWatchdogPingTime = std::chrono::steady_clock::now();
            }
            std::unique_lock<std::mutex> lock(watchdogMtx);
            watchdogCondVar.wait_for(lock, period, [this] { return !watchdogRunning; });
        }
    } catch(const std::exception& e) {
        logger->debug("Watchdog thread exception caught: {}", e.what());
    }
    // A failed ping ends the watchdog; the monitor waiting on it learns of that now, not at the end
    // of its wait.
    stopWatchdog();
}

void DeviceBase::Impl::notifyPipelineDeviceState(DeviceState state) {
    deviceState = state;
    std::shared_ptr<DevicePipeline> pipeline;
    {
        std::lock_guard<std::mutex> lock(attachedPipelineMtx);
        pipeline = attachedPipeline;
    }
    if(pipeline) pipeline->onDeviceStateChanged(&self, state);
}

void DeviceBase::Impl::sendReconnectionStatus(ReconnectionStatus status) {
    std::function<void(ReconnectionStatus)> callback;
    {
        std::lock_guard<std::mutex> lock(reconnectionCallbackMtx);
        callback = reconnectionCallback;
    }
    if(callback) callback(status);
}

void DeviceBase::setMaxReconnectionAttempts(int maxAttempts, std::function<void(ReconnectionStatus)> callback) {
    // The monitor reads both while it runs; the count is atomic and the callback is copied under its lock.
    pimpl->maxReconnectionAttempts = maxAttempts;
    std::lock_guard<std::mutex> lock(pimpl->reconnectionCallbackMtx);
    pimpl->reconnectionCallback = std::move(callback);
}

void DeviceBase::setAttachedPipeline(std::shared_ptr<DevicePipeline> pipeline) {
    std::lock_guard<std::mutex> lock(pimpl->attachedPipelineMtx);
    pimpl->attachedPipeline = std::move(pipeline);
}

namespace {

// Reconnect time-out in ms from ZELVIO_RECONNECT_TIMEOUT (read anew each time), 10000 when unset or
// not a number. A number outside the 32-bit range throws, which ends the monitor: the device is
// reported gone rather than reconnected on a time the user did not ask for.
int reconnectTimeout(spdlog::logger& logger) {
    const char* raw = std::getenv("ZELVIO_RECONNECT_TIMEOUT");
    const std::string text = raw == nullptr ? "" : raw;
    constexpr int DefaultMs = 10000;
    utility::refuseOutOfRange("ZELVIO_RECONNECT_TIMEOUT", text, std::numeric_limits<int>::min(), std::numeric_limits<int>::max(), "a time-out in milliseconds (0 disables reconnection)");
    return envNumber("ZELVIO_RECONNECT_TIMEOUT", text, logger, fmt::format("{}; using {} ms", kNonZeroToEnable, DefaultMs)).value_or(DefaultMs);
}

}  // namespace

void DeviceBase::Impl::stopWatchdog() {
    {
        std::lock_guard<std::mutex> lock(watchdogMtx);
        watchdogRunning = false;
    }
    watchdogCondVar.notify_all();
}

void DeviceBase::Impl::watchLinkDown() {
    if(linkDownCallbackId >= 0) return;
    // Runs on the link's scheduler thread with the link layer's callback registry locked: it only
    // flips the flag and wakes the waiters.
    linkDownCallbackId = XLinkAddLinkDownCb([this](linkId_t id) {
        if(static_cast<int>(id) == watchedLinkId) stopWatchdog();
    });
}

void DeviceBase::Impl::unwatchLinkDown() noexcept {
    watchedLinkId = -1;
    // Removal takes the registry lock, so once it returns the callback is not running.
    if(linkDownCallbackId >= 0) XLinkRemoveLinkDownCb(linkDownCallbackId);
    linkDownCallbackId = -1;
}

void DeviceBase::Impl::waitForLinkLoss(std::chrono::milliseconds watchdogTimeout) {
    using namespace std::chrono;
    std::unique_lock<std::mutex> lock(watchdogMtx);
    while(watchdogRunning) {
        watchdogCondVar.wait_for(lock, watchdogTimeout, [this] { return !watchdogRunning; });
        steady_clock::time_point lastPing;
        {
            std::lock_guard<std::mutex> pingLock(lastWatchdogPingTimeMtx);
            lastPing = lastWatchdogPingTime;
        }
        const DeviceInfo info = currentDeviceInfo();
        if(watchdogRunning && steady_clock::now() - lastPing > 2 * watchdogTimeout) {
            logger->warn("Monitor thread (device: {} [{}]) - ping was missed, closing the device connection", info.name, info.deviceId);
            watchdogRunning = false;
        } else if(!watchdogRunning && !closeRequested) {
            logger->warn("Monitor thread (device: {} [{}]) - Watchdog stopped, closing device connection", info.name, info.deviceId);
        }
    }
    // The next link is watched from its own start; a late word about this one changes nothing.
    watchedLinkId = -1;
}

void DeviceBase::Impl::stopLinkThreads() {
    stopWatchdog();
    joinUnlessSelf(watchdogThread);
    stopServiceThreads();
}

void DeviceBase::Impl::rearmLinkThreads() {
    watchdogRunning = true;
    timesyncRunning = true;
    loggingRunning = true;
    profilingRunning = true;
}

void DeviceBase::Impl::reportGone(const std::string& why) {
    const DeviceInfo info = currentDeviceInfo();
    bool inPipeline = false;
    {
        std::lock_guard<std::mutex> lock(attachedPipelineMtx);
        inPipeline = attachedPipeline != nullptr;
    }
    // A reason that quotes an error ending its own sentence ("...session (...). ") is closed once.
    std::string reason = why;
    while(!reason.empty() && (reason.back() == ' ' || reason.back() == '.')) reason.pop_back();
    // What the application meets next (a closed queue, a failed call) says little by itself.
    logger->error("Device {} at \"{}\" is gone: its link was lost and {}. {} Open it again (a new device object) once it is back.",
                  info.getDeviceId(),
                  info.name,
                  reason,
                  inPipeline ? "Its part of the pipeline stopped; its queues are closed." : "Its calls fail from now on.");
}

bool DeviceBase::Impl::recoverLink(const PrevInfo& prev) {
    if(auto link = std::atomic_load(&connection)) link->close();
    if(!closeRequested) notifyPipelineDeviceState(DeviceState::DISCONNECTED);
    if(closeRequested) {
        notifyPipelineDeviceState(DeviceState::GONE);
        return false;
    }
    if(maxReconnectionAttempts == 0) {
        reportGone("reconnection is off (setMaxReconnectionAttempts(0); a count above 0 lets it be reconnected)");
        sendReconnectionStatus(ReconnectionStatus::UNSUCCESSFUL);
        notifyPipelineDeviceState(DeviceState::GONE);
        return false;
    }
    const int timeoutMs = reconnectTimeout(*logger);
    if(timeoutMs <= 0) {
        logger->info("Reconnection timeout set to 0, reconnection disabled");
        sendReconnectionStatus(ReconnectionStatus::UNSUCCESSFUL);
    }
    stopLinkThreads();
    // A gate keeps the dump of a crashed session itself: it is waited for there, and a device that
    // has a gate never reboots into a boot ROM to hand one over.
    const bool throughGate = hasGateSession();
    if(throughGate) waitForGateAndCollectCrashDump(&closeRequested);
    if(timeoutMs <= 0) {
        if(!throughGate) waitForRebootAndCollectCrashDump();
        lostForGood = true;
        if(!closeRequested) {
            reportGone(fmt::format("reconnection is off (ZELVIO_RECONNECT_TIMEOUT is {}; a time-out above 0, in ms, lets it be reconnected)", timeoutMs));
        }
        notifyPipelineDeviceState(DeviceState::GONE);
        return false;
    }
    logger->warn("Closed connection\n");
    rearmLinkThreads();
    const ReconnectOutcome outcome = reconnect(prev, std::chrono::milliseconds(timeoutMs));
    if(outcome.back) return true;
    sendReconnectionStatus(ReconnectionStatus::UNSUCCESSFUL);
    logger->warn("Reconnection unsuccessful, closing the device\n");
    if(closeRequested) {
        // The application closes the device (or a failed start releases it): nothing to report.
        logger->debug("Reconnection ended by the device's close after {} attempt(s)", outcome.attemptsMade);
    } else if(outcome.seen) {
        lostForGood = true;
        reportGone(fmt::format("it answered again but could not be started again ({} attempt(s) of up to {} ms): {}",
                               outcome.attemptsMade,
                               timeoutMs,
                               outcome.lastFailure));
    } else {
        lostForGood = true;
        reportGone(fmt::format("it did not come back within {} ms ({} attempt(s); ZELVIO_RECONNECT_TIMEOUT and setMaxReconnectionAttempts give it longer)",
                               timeoutMs,
                               outcome.attemptsMade));
    }
    notifyPipelineDeviceState(DeviceState::GONE);
    return false;
}

DeviceBase::Impl::ReconnectOutcome DeviceBase::Impl::reconnect(const PrevInfo& prev, std::chrono::milliseconds timeout) {
    const std::string savedId = currentDeviceInfo().getDeviceId();
    const auto restoreInfo = [&] {
        std::lock_guard<std::mutex> lock(deviceInfoMtx);
        deviceInfo = prev.deviceInfo;
        if(deviceInfo.deviceId.empty()) deviceInfo.deviceId = savedId;
    };
    restoreInfo();
    logger->warn("Attempting to reconnect. Timeout is {}\n", timeout);
    ReconnectOutcome outcome;
    const int attempts = maxReconnectionAttempts;
    for(int attempt = 0; attempt < attempts && !closeRequested; ++attempt) {
        sendReconnectionStatus(ReconnectionStatus::ATTEMPTING);
        notifyPipelineDeviceState(DeviceState::RECONNECTING);
        restoreInfo();
        ++outcome.attemptsMade;
        if(reconnectOnce(prev, savedId, timeout, outcome)) {
            sendReconnectionStatus(ReconnectionStatus::SUCCESSFUL);
            notifyPipelineDeviceState(DeviceState::CONNECTED);
            logger->warn("Reconnection successful\n");
            outcome.back = true;
            return outcome;
        }
        if(closeRequested) break;
        logger->warn("Reconnection unsuccessful, trying again. Attempts left: {}\n", attempts - attempt - 1);
    }
    return outcome;
}

namespace {

// Connects of the calling thread give up once `flag` is set, for the scope's life.
class ConnectCancelScope {
   public:
    explicit ConnectCancelScope(const std::atomic<bool>& flag) : previous_(XLinkSetConnectCancelFlag(&flag)) {}
    ~ConnectCancelScope() {
        XLinkSetConnectCancelFlag(previous_);
    }
    ConnectCancelScope(const ConnectCancelScope&) = delete;
    ConnectCancelScope& operator=(const ConnectCancelScope&) = delete;

   private:
    const std::atomic<bool>* previous_;
};

// A network device opened at its address and port answers a search sent to that address, but not
// one of every device: the devices such a search lists are linked to at the standard port, which
// is not its own.
bool answersAtItsAddress(const DeviceInfo& previous, const std::string& id) {
    if(previous.protocol != X_LINK_TCP_IP || !parseNetworkAddress(previous.name)) return false;
    const DeviceInfo request(previous.name, id, X_LINK_ANY_STATE, X_LINK_TCP_IP, X_LINK_ANY_PLATFORM, X_LINK_SUCCESS);
    deviceDesc_t found{};
    return XLinkConnection::findFirstSuitableDevice(request, found) == X_LINK_SUCCESS;
}

// A device opened by a description that says where it is (a booted device at a network address,
// a named local socket) was linked to there without a search, and is linked to there again: a
// search may never find it (its discovery answers are off, or the link layer's search knows only
// the one process-wide socket), and a socket file outlives the process that served it. Only a
// link tells whether it is back.
bool reachedWhereDescribed(const DeviceInfo& info) {
    if(info.protocol == X_LINK_LOCAL_SHDMEM) return !info.name.empty();
    return info.protocol == X_LINK_TCP_IP && info.state == X_LINK_BOOTED && parseNetworkAddress(info.name).has_value();
}

}  // namespace

bool DeviceBase::Impl::reconnectOnce(const PrevInfo& prev, const std::string& savedId, std::chrono::milliseconds timeout, ReconnectOutcome& outcome) {
    using namespace std::chrono;
    if(!reachedWhereDescribed(prev.deviceInfo)) {
        if(!waitForDeviceBack(prev.deviceInfo, savedId, timeout) || closeRequested) return false;
        outcome.seen = true;
        return restartOnLink(prev, false, outcome) == Restart::DONE;
    }
    const auto start = steady_clock::now();
    while(steady_clock::now() - start < timeout && !closeRequested) {
        if(!socketFileMissing(prev.deviceInfo)) {
            switch(restartOnLink(prev, true, outcome)) {
                case Restart::DONE: return true;
                case Restart::FAILED: return false;
                case Restart::NO_LINK: break;
            }
        }
        std::this_thread::sleep_for(milliseconds(100));
    }
    return false;
}

bool DeviceBase::Impl::waitForDeviceBack(const DeviceInfo& previous, const std::string& savedId, std::chrono::milliseconds timeout) {
    using namespace std::chrono;
    const auto start = steady_clock::now();
    while(steady_clock::now() - start < timeout && !closeRequested) {
        if(savedId.empty()) {
            if(std::get<0>(getAnyAvailableDevice(milliseconds(500)))) return true;
        } else {
            if(std::get<0>(XLinkConnection::getDeviceById(savedId, X_LINK_ANY_STATE, false))) return true;
            if(answersAtItsAddress(previous, savedId)) return true;
            std::this_thread::sleep_for(milliseconds(100));
        }
    }
    return false;
}

DeviceBase::Impl::Restart DeviceBase::Impl::restartOnLink(const PrevInfo& prev, bool quietWithoutLink, ReconnectOutcome& outcome) {
    std::shared_ptr<DevicePipeline> pipeline;
    {
        std::lock_guard<std::mutex> lock(attachedPipelineMtx);
        pipeline = attachedPipeline;
    }
    // The start replaces the connection once a link is up.
    const auto lostLink = std::atomic_load(&connection);
    // A dump of the lost run collected before this attempt stays collected when the attempt fails:
    // the close must not look for it again (the start forgets it, for the run it starts).
    const bool collectedBefore = crashDumpCollected;
    try {
        {
            // A close meanwhile ends the connect at once instead of after its time-outs.
            const ConnectCancelScope cancelOnClose(closeRequested);
            init2(prev.config, prev.firmwarePath, prev.startedWithPipeline, true);
        }
        if(isCrashDumpCollectionEnabled()) {
            crashed = self.hasCrashDump();
            if(crashed && !crashDumpCollected) collectAndLogCrashDump(nullptr);
            crashed = self.hasCrashDump();
            if(!crashed) crashDumpCollected = false;
        }
        // Brought back while the device is being closed: the link is let go here, not restarted.
        if(closeRequested) throw std::runtime_error("the device is being closed");
        if(pipeline) pipeline->resetConnections(&self);
        {
            std::lock_guard<std::recursive_mutex> lock(gateMtx);
            gateOfLostSession.reset();
        }
        return Restart::DONE;
    } catch(const std::exception& e) {
        const bool linked = std::atomic_load(&connection) != lostLink;
        if(linked) outcome.seen = true;
        outcome.lastFailure = e.what();
        if(closeRequested) {
            logger->debug("Reconnection attempt ended by the device's close: {}", e.what());
        } else if(linked || !quietWithoutLink) {
            logger->warn("Reconnection attempt failed: {}", e.what());
        } else {
            logger->debug("Nothing takes a link where the device was yet: {}", e.what());
        }
        if(auto link = std::atomic_load(&connection)) link->close();
        stopLinkThreads();
        dropSessionOfFailedAttempt();
        crashDumpCollected = crashDumpCollected || collectedBefore;
        rearmLinkThreads();
        return linked ? Restart::FAILED : Restart::NO_LINK;
    }
}

void DeviceBase::Impl::dropSessionOfFailedAttempt() {
    std::lock_guard<std::recursive_mutex> lock(gateMtx);
    if(!gateOfLostSession) return;
    // The session the attempt created on the gate, started or not, would stay there for good: no
    // client of this device knows it once the lost session's client is back.
    if(gate) {
        try {
            gate->destroySession();
        } catch(const std::exception& e) {
            logger->debug("Gate session cleanup after a failed reconnection attempt failed: {}", e.what());
        }
    }
    gate = std::move(gateOfLostSession);
}

void DeviceBase::Impl::monitorCallback(std::chrono::milliseconds watchdogTimeout, PrevInfo prev) {
    try {
        for(;;) {
            waitForLinkLoss(watchdogTimeout);
            linkLost = true;
            if(!recoverLink(prev)) break;
            linkLost = false;
        }
    } catch(const std::exception& e) {
        endMonitorOnError(e.what());
    } catch(...) {
        // The application's reconnection callback runs here and may throw anything.
        endMonitorOnError(kNotAStandardException);
    }
}

void DeviceBase::Impl::endMonitorOnError(const char* what) {
    logger->info("Monitor thread exception caught: {}", what);
    lostForGood = true;
    if(!closeRequested) reportGone(fmt::format("its monitor ended on an error: {}", what));
    deviceState = DeviceState::GONE;
    try {
        notifyPipelineDeviceState(DeviceState::GONE);
    } catch(...) {
    }
}

}  // namespace zel
