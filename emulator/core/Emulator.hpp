// One emulated camera: it waits for a host on its link, answers the device calls, serves the
// service streams, keeps its settings and calibration areas, and can be steered for tests
// (call log, dropped links, stopped pings, delayed or refused calls, crashes).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "Description.hpp"
#include "FirmwareImage.hpp"
#include "PipelineRunner.hpp"
#include "zelvio/LogLevel.hpp"
#include "zelvio/common/Timestamp.hpp"
#include "zelvio/device/RpcCall.hpp"
#include "zelvio/xlink/XLinkPublicDefines.h"

namespace zel {
namespace emulator {

struct Options {
    /// "ip:port" the TCP server binds to; empty: no TCP.
    std::string tcpAddress;
    /// Path of the local shared-memory socket; empty: no shared-memory link.
    std::string shmPath;
    /// Answer discovery requests on the UDP discovery port.
    bool discovery = false;
    /// Start unbooted: no link until a firmware image has been accepted.
    bool unbooted = false;
    PipelineRunnerFactory runnerFactory;
};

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

/// How a method's reply value is shaped; a refused call answers in the same shape.
enum class ReplyKind { Checked, CheckedVoid, Raw };

class Emulator {
   public:
    Emulator(Description description, Options options);
    ~Emulator();
    Emulator(const Emulator&) = delete;
    Emulator& operator=(const Emulator&) = delete;

    /// Serves links one after the other; returns once quit() has been called.
    void run();
    void quit();

    /// One control request and its reply (the control channel's JSON protocol).
    nlohmann::json control(const nlohmann::json& request);

    /// Checks an image and, when it passes, comes up booted with its boot configuration. Throws
    /// ImageError when refused (the device stays as it was).
    void boot(const std::vector<std::uint8_t>& image);

    /// Answers one request (or nothing: a crash, or a call told never to answer).
    std::optional<std::vector<std::uint8_t>> handleRequest(const std::vector<std::uint8_t>& request);

   private:
    /// One connected host: its link and the threads serving its streams.
    struct Session {
        linkId_t link = 0;
        bool up = true;
        // Only one reset per link: a second one would wait for a dispatcher end that is already
        // taken by the first.
        bool resetStarted = false;
        std::chrono::steady_clock::time_point lastPing = std::chrono::steady_clock::now();
        std::vector<std::thread> threads;
    };
    struct Method {
        std::string name;
        ReplyKind kind;
    };
    struct Fault {
        std::optional<std::string> refusal;
        bool statusFailure = false;
        std::int64_t delayMs = 0;
    };

    void registerCatalogue();
    void method(const std::string& name, ReplyKind kind, std::size_t arity, std::function<nlohmann::json(const nlohmann::json&)> handler);
    void serveLink(linkId_t link);
    void dropLink(const char* why);
    void resetLink(Session& session);
    /// Records a crash dump; with `drop` the link goes down as the firmware dies.
    void crash(bool drop = true);
    /// A halted firmware's reboot: the halt ends and a crash dump is held. Called with mutex_ held.
    void rebootHalted();
    void queueLog(int level, const std::string& source, const std::string& text);
    void queueTelemetry(nlohmann::json event);
    bool listening() const;
    void restartDiscovery();
    nlohmann::json statusJson();
    nlohmann::json crashCollection() const;
    nlohmann::json readAssetStorage(const std::string& stream, std::uint64_t size);
    void serviceTimesync(Session& session);
    void serviceWatchdog(Session& session);
    void serviceLog(Session& session);
    void serviceTelemetry(Session& session);
    void serviceSystemInfo(Session& session);

    Options options_;
    zel::rpc::Server server_;
    std::map<std::uint64_t, Method> methods_;

    // Everything below is guarded by mutex_.
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    Description description_;
    bool booted_ = true;
    std::optional<BootImage> bootImage_;
    std::uint32_t bootAttempts_ = 0;
    std::string lastBootError_;
    bool quit_ = false;
    bool serving_ = false;
    std::shared_ptr<Session> session_;
    std::uint64_t linksServed_ = 0;
    nlohmann::json calls_ = nlohmann::json::array();
    std::map<std::string, Fault> faults_;
    bool readPings_ = true;
    // RPC requests are answered but their packets stay unreleased, so the host runs out of room
    // on the stream (its writes then wait, as behind a device that stopped draining it).
    bool holdRpcPackets_ = false;
    std::uint64_t pingsReceived_ = 0;
    std::uint64_t timesyncAnswers_ = 0;

    // Device settings kept across calls (and across links, like a running device).
    LogLevel logLevel_ = LogLevel::WARN;
    std::map<std::int64_t, LogLevel> nodeLogLevels_;
    std::int64_t timesyncPeriodMs_ = 0;
    int timesyncSamples_ = 0;
    bool timesyncRandom_ = false;
    float systemInfoRate_ = 0.0f;
    std::int32_t xlinkChunkSize_ = 64 * 1024;
    std::optional<std::vector<CameraFeatures>> featureOverrides_;
    std::string featureOverrideSource_;
    float floodIntensity_ = 0.0f;
    float dotIntensity_ = 0.0f;
    std::int32_t frameSyncRole_ = -1;
    bool strobeEnabled_ = false;
    std::pair<float, float> strobeLimits_{0.0f, 1.0f};
    bool crashDumpEnabled_ = false;
    bool irPowerOverride_ = false;
    std::optional<nlohmann::json> properties_;
    std::optional<nlohmann::json> multiDeviceCalibration_;
    std::pair<bool, float> imuUpdateStatus_{false, 0.0f};
    std::map<CameraBoardSocket, std::optional<EepromData>> moduleUser_;
    std::map<CameraBoardSocket, std::optional<EepromData>> moduleFactory_;
    std::map<CameraBoardSocket, std::vector<std::uint8_t>> moduleRaw_;
    std::optional<nlohmann::json> heldCrash_;
    std::uint32_t crashes_ = 0;
    // The firmware has stopped ("isRunning" answers false); when its link next ends it reboots into
    // the unbooted state holding a crash dump, as a device whose firmware died reappears for a new
    // boot. A boot that comes first ends the halt the same way, minus the unbooted state.
    bool halted_ = false;

    // Pipeline start sequence.
    std::optional<nlohmann::json> schema_;
    std::optional<nlohmann::json> assets_;
    std::shared_ptr<const std::vector<std::uint8_t>> assetStorage_;
    std::vector<std::uint64_t> assetPackets_;
    std::unique_ptr<PipelineRunner> runner_;
    bool pipelineBuilt_ = false;
    bool pipelineRunning_ = false;

    std::deque<LogRecord> pendingLogs_;
    std::deque<std::string> pendingTelemetry_;
};

}  // namespace emulator
}  // namespace zel
