// The private state of a device object: its link, streams, RPC client, service threads and the flags
// and locks that order start, loss, reconnection and close.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/ansicolor_sink.h>

#include "zelvio/device/DeviceBase.hpp"
#include "zelvio/device/DeviceGate.hpp"
#include "zelvio/device/RpcCall.hpp"
#include "zelvio/device/XLinkStream.hpp"

namespace zel {

/// The device's own logger: prints device records under their source name at their time.
class DeviceLogger : public spdlog::logger {
   public:
    using spdlog::logger::logger;
    void emitDeviceRecord(const LogMessage& message);
};

struct DeviceBase::Impl {
    /// What the monitor needs to redo the start after a link loss.
    struct PrevInfo {
        DeviceInfo deviceInfo;
        Config config;
        std::filesystem::path firmwarePath;
        bool startedWithPipeline = false;
    };

    explicit Impl(DeviceBase& owner);

    DeviceBase& self;

    std::shared_ptr<spdlog::sinks::ansicolor_stdout_sink_mt> consoleSink;
    std::shared_ptr<DeviceLogger> logger;

    std::shared_ptr<XLinkConnection> connection;
    /// The session client of a device reached through its gate; empty otherwise.
    std::unique_ptr<DeviceGate> gate;
    /// While a reconnection attempt runs through the gate: the client of the session that was lost
    /// (the close and the crash-dump wait ask about that one when the attempt fails).
    std::unique_ptr<DeviceGate> gateOfLostSession;
    /// Guards `gate` and its client, which is not safe for concurrent use: the monitor thread's
    /// reconnection replaces the gate and collects a crashed session's dump while close ends the
    /// session. Recursive because a collection under it reaches the gate again through the
    /// crash-dump manager.
    std::recursive_mutex gateMtx;
    mutable std::mutex deviceInfoMtx;
    DeviceInfo deviceInfo;
    std::optional<Version> bootloaderVersion;

    std::mutex logCallbackMapMtx;
    int logCallbackId = 0;
    std::unordered_map<int, std::function<void(LogMessage)>> logCallbackMap;

    /// The log levels the application set on this device object (device, per node, output). They
    /// belong to the object like its callbacks: a start run by a reconnection sets them again
    /// instead of the boot configuration's.
    struct LevelsSet {
        std::optional<LogLevel> device;
        std::optional<LogLevel> output;
        std::map<std::int64_t, LogLevel> nodes;
    };
    std::mutex levelsSetMtx;
    LevelsSet levelsSet;
    LevelsSet levelsSetByApplication();

    std::mutex crashdumpCallbackMtx;
    std::function<void(std::shared_ptr<CrashDump>)> crashdumpCallback;

    std::thread watchdogThread;
    std::atomic<bool> watchdogRunning{true};
    std::atomic<bool> crashed{false};
    std::condition_variable watchdogCondVar;
    std::mutex watchdogMtx;
    std::thread timesyncThread;
    std::atomic<bool> timesyncRunning{true};
    std::thread loggingThread;
    std::atomic<bool> loggingRunning{true};
    std::thread profilingThread;
    std::atomic<bool> profilingRunning{true};
    std::thread monitorThread;
    std::mutex lastWatchdogPingTimeMtx;
    std::chrono::steady_clock::time_point lastWatchdogPingTime;
    // The link the watchdog guards (-1: none): its going down stops the watchdog at once, which
    // wakes the monitor. The callback is registered with the first watchdog and removed at
    // destruction.
    std::atomic<int> watchedLinkId{-1};
    int linkDownCallbackId = -1;

    mutable std::mutex closedMtx;
    bool closed = false;
    Config config;
    std::filesystem::path firmwarePath;
    bool dumpOnly = false;

    std::thread telemetryThread;
    std::atomic<bool> telemetryRunning{false};
    std::mutex telemetryStreamMtx;
    std::shared_ptr<XLinkStream> telemetryStream;
    std::string anonymousTelemetryId;
    std::chrono::steady_clock::time_point telemetryStartTime;
    bool telemetryActive = false;

    std::mutex lastPipelineSchemaMtx;
    std::optional<PipelineSchema> lastPipelineSchema;
    std::atomic<int> maxReconnectionAttempts{1};
    std::mutex reconnectionCallbackMtx;
    std::function<void(ReconnectionStatus)> reconnectionCallback;
    std::mutex attachedPipelineMtx;
    std::shared_ptr<DevicePipeline> attachedPipeline;
    std::atomic<DeviceState> deviceState{DeviceState::CONNECTED};
    std::atomic<bool> crashDumpCollected{false};
    std::atomic<bool> closeRequested{false};
    /// The monitor gave the device up after its link was lost, having looked for it for its whole
    /// reconnect time-out (and fetched the crash dump of a device that came back rebooted, or waited
    /// for its reboot when reconnection is off): a close has no reboot left to wait for.
    std::atomic<bool> lostForGood{false};
    /// The monitor found the link lost and has not brought it back (it reconnects, or gave the
    /// device up): a close meanwhile has no link to ask whether the device crashed, and a question
    /// that fails there says nothing about a crash.
    std::atomic<bool> linkLost{false};
    /// The constructor's start failed and closed the link it had brought up: the close that follows
    /// has no link to ask either, and the failed question would be taken for a crash.
    std::atomic<bool> startFailed{false};
    bool cameraFeaturesMocked = false;

    std::thread startupNoticeThread;
    mutable std::mutex telemetryPipelineIdMtx;
    std::string activeTelemetryPipelineId;

    std::mutex rpcMtx;
    std::shared_ptr<XLinkStream> rpcStream;
    std::shared_ptr<rpc::Client> rpcClient;

    // Start-up, in DeviceStart.cpp: init2 runs the steps in order; a reconnection starts no
    // second monitor and prints no start-up notice.
    void init2(Config cfg, const std::filesystem::path& fwPath, bool startedWithPipeline, bool reconnecting);
    /// Takes the configuration of this start (and applies its log output level); returns what a
    /// reconnection needs to start again.
    PrevInfo takeStartSettings(Config cfg, const std::filesystem::path& fwPath, bool startedWithPipeline);
    /// Searches for the device when its state or protocol is open; the device info found, or the
    /// given one with any state when none was found. `searched` tells what was searched for.
    DeviceInfo findDevice(std::string& searched);
    /// The watchdog, initial delay and device-print switches from the environment; returns the
    /// watchdog time-out.
    std::chrono::milliseconds applyEnvironmentOverrides(const DeviceInfo& info);
    /// Boots the device by its link state and opens the link; `searched` completes the error when
    /// no device was found.
    void connect(const DeviceInfo& info, const std::filesystem::path& fwPath, const std::string& searched);
    /// Boots the firmware through the flash bootloader, then connects to the booted device.
    void connectThroughBootloader(const DeviceInfo& info, const std::filesystem::path& fwPath);
    /// Starts a firmware session through the gate, then connects to it.
    void connectThroughGate(const DeviceInfo& info);
    // A close that began while a reconnection's link came up closed the link it found (the lost
    // one): the new one is closed here, by the start that made it.
    void letGoOfLinkIfClosing();
    /// Ends the gate session at close (nothing without a gate).
    /// Ends the gate session at close: waits for it and collects its dump when the firmware no longer
    /// answers (`waitForGate`), destroys it otherwise.
    void endGateSession(bool waitForGate);
    void openRpc();
    /// Puts the id the device itself reports into the device's description (see the definition).
    void takeDeviceIdFromDevice();
    /// Fails the start when the local device a search by id found tells another id (see the definition).
    void confirmAskedIdOfLocalDevice(const std::string& askedId, const std::string& searched);
    void startWatchdog(std::chrono::milliseconds watchdogTimeout, const PrevInfo& prev, bool reconnecting);
    void applyStartSettings();
    void startServiceThreads();
    void makeFirstCalls();
    void checkEthernetLinkSpeed();
    void startStartupNotice();
    std::vector<std::uint8_t> rpcExchange(std::vector<std::uint8_t> request, const std::shared_ptr<XLinkStream>& stream);
    /// Stops and joins every thread a failed start left running and closes its link.
    void releaseAfterFailedStart() noexcept;
    /// Whether the calling thread is one of the device's own threads.
    bool onOwnThread() const;
    /// The device's description, read without its owner: the service threads may outlive the
    /// device object they serve (see ~DeviceBase).
    DeviceInfo currentDeviceInfo() const;

    // Service threads, in DeviceService.cpp.
    void watchdogLoop(std::chrono::milliseconds timeout);
    /// Watches the device's link: waits for its loss, reconnects, and watches the new link.
    void monitorCallback(std::chrono::milliseconds watchdogTimeout, PrevInfo prev);
    /// The monitor's end on an error: the device is given up and reported gone.
    void endMonitorOnError(const char* what);
    /// Returns once the link is lost: its watchdog stopped or its pings overdue.
    void waitForLinkLoss(std::chrono::milliseconds watchdogTimeout);
    /// After a loss: reports it, and reconnects where allowed. Returns whether the device is back.
    bool recoverLink(const PrevInfo& prev);
    /// How the reconnection of a lost device went, for what the user is told when it gave up.
    struct ReconnectOutcome {
        bool back = false;
        /// The device answered again (a search found it, or it took a link) in some attempt.
        bool seen = false;
        int attemptsMade = 0;
        /// Why the last start on the device that answered failed.
        std::string lastFailure;
    };
    /// Up to the allowed attempts, each waiting up to `timeout` for the device to reappear.
    ReconnectOutcome reconnect(const PrevInfo& prev, std::chrono::milliseconds timeout);
    /// One attempt: waits up to `timeout` for the device and starts it again.
    bool reconnectOnce(const PrevInfo& prev, const std::string& savedId, std::chrono::milliseconds timeout, ReconnectOutcome& outcome);
    bool waitForDeviceBack(const DeviceInfo& previous, const std::string& savedId, std::chrono::milliseconds timeout);
    enum class Restart { DONE, NO_LINK, FAILED };
    /// Starts again on the reappeared device and rebinds the attached pipeline. NO_LINK: nothing
    /// took the link (logged at debug level when `quietWithoutLink`); FAILED: the start failed after
    /// the link came up.
    Restart restartOnLink(const PrevInfo& prev, bool quietWithoutLink, ReconnectOutcome& outcome);
    /// After a failed reconnection attempt that went through the gate: ends the session the attempt
    /// opened there and gives the device the client of the session it lost back.
    void dropSessionOfFailedAttempt();
    /// Logs, as an error, that the device is gone and what the user can do; `why` completes "its
    /// link was lost and ...".
    void reportGone(const std::string& why);
    void stopWatchdog();
    /// Registers the callback that stops the watchdog when its link goes down (once).
    void watchLinkDown();
    void unwatchLinkDown() noexcept;
    /// Stops and joins the watchdog and service threads of a lost link.
    void stopLinkThreads();
    /// Arms the flags of the watchdog and service threads for the next start.
    void rearmLinkThreads();
    void timesyncLoop();
    void profilingLoop();
    void loggingLoop();
    void notifyPipelineDeviceState(DeviceState state);
    void sendReconnectionStatus(ReconnectionStatus status);
    void stopServiceThreads();

    // Crash dumps, in DeviceCrashDump.cpp.
    void collectAndLogCrashDump(DeviceBase* device);
    /// Waits (bounded) for the gate session to end and, when it crashed, retries the collection of
    /// its core dump until the crash-dump time-out: the gate may take up to a minute to pack it.
    /// Nothing without a gate session. `cancel`, when given, ends the waits early once it is set.
    void waitForGateAndCollectCrashDump(const std::atomic<bool>* cancel);
    /// Whether the device holds a gate session.
    bool hasGateSession();
    /// `lookOnce`: the device is looked for once, not waited for: its link was lost before the
    /// close, and only a device already listed as rebooted shows a crash.
    void waitForRebootAndCollectCrashDump(bool lookOnce = false);

    // Telemetry, in DeviceTelemetry.cpp.
    void startTelemetryLifecycle(bool reconnect);
    void telemetryEventLoop();
    void stopTelemetryLifecycle();
    void telemetryEvent(const std::string& name, nlohmann::json properties) const;
    void startupNotice(Platform platform, XLinkProtocol_t protocol);

    void setPattern(const std::string& pattern);
    void setLogLevel(LogLevel level);
    LogLevel getLogLevel() const;

    template <typename T, typename... Args>
    T rpcCallChecked(std::string name, Args&&... args) {
        return rpc::callChecked<T>(rpcClient, std::move(name), std::forward<Args>(args)...);
    }
    template <typename... Args>
    void rpcCallCheckedVoid(std::string name, Args&&... args) {
        rpc::callCheckedVoid(rpcClient, std::move(name), std::forward<Args>(args)...);
    }
    template <typename... Args>
    rpc::Result rpcCall(std::string name, Args&&... args) {
        return rpc::call(rpcClient, std::move(name), std::forward<Args>(args)...);
    }
};

/// Joins `thread` when it runs and is not the calling thread.
void joinUnlessSelf(std::thread& thread);

/// The hint added to the warning about an unusable switch that is read as a number.
inline constexpr const char* kNonZeroToEnable = ", should be a number (non-zero to enable)";

/// A whole number (mostly milliseconds) from the text of environment variable `name`: nothing
/// when the text is empty, and nothing with a warning ("<name> value invalid: <reason><hint>")
/// when it is not a whole decimal number in range; `hint` says what is used instead.
std::optional<int> envNumber(const char* name, const std::string& text, spdlog::logger& logger, const std::string& hint);

}  // namespace zel
