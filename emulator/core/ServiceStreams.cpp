// The threads serving the emulated device's service streams, one per stream and link.
#include "ServiceStreams.hpp"

#include <unistd.h>

#include <cstring>
#include <random>

#include "xlink/XLinkPrivateFields.h"
#include "zelvio/utility/Serialization.hpp"
#include "zelvio/xlink/XLink.h"

namespace zel {
namespace emulator {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kRpcWriteSize = 5 * 1024 * 1024;
constexpr int kServiceWriteSize = 1024 * 1024;
// Records waiting for the host. A host that reads slowly for a while (a log callback that writes
// each record to a slow disk) stops this stream's writes, and the records it has not taken yet wait
// here: all of them, up to this weight. Only past it, when a node warns on every frame while the
// host reads nothing (or the link stalls), the oldest go, and the host is told how many.
constexpr std::size_t kPendingLogBytes = 16 * 1024 * 1024;
// Each text is cut to a line's worth.
constexpr std::size_t kLogTextLimit = 2048;
// One batch stays far below the stream's write size, however many records wait.
constexpr std::size_t kLogBatchBytes = kServiceWriteSize / 4;

// A record's share of the pending weight and of a batch: its texts and a bound on the rest of its
// encoding.
std::size_t weightOf(const LogRecord& record) {
    return record.source.size() + record.text.size() + 64;
}

Timestamp now() {
    Timestamp t;
    t.set(std::chrono::time_point_cast<std::chrono::nanoseconds>(Clock::now()));
    return t;
}

// Moves the next request out of the RPC stream, so a host that resets the link while it is copied
// cannot free it under the copy. Its emptied slot stays held: the host's room on the stream comes
// back only when the reader releases the slot.
bool takeRequest(streamId_t rpc, std::vector<std::uint8_t>& request) {
    streamPacketDesc_t packet{};
    packet.fd = -1;
    if(xlinkReadMoveDataHoldingSlot(rpc, &packet) != X_LINK_SUCCESS) return false;
    request.assign(packet.data, packet.data + packet.length);
    XLinkDeallocateMoveData(packet.data, packet.length);
    // A request carries no descriptor; one that came anyway is ours to close.
    if(packet.fd >= 0) ::close(packet.fd);
    return true;
}

}  // namespace

ServiceStreams::ServiceStreams(DeviceLock& lock, const DeviceSettings& settings, const FaultPlan& faults, LinkServer& link, Answer answer)
    : lock_(lock), settings_(settings), faults_(faults), link_(link), answer_(std::move(answer)) {}

void ServiceStreams::open(const std::shared_ptr<Session>& session) {
    const streamId_t rpc = XLinkOpenStream(session->link, "__rpc_main", kRpcWriteSize);
    if(rpc == INVALID_STREAM_ID) {
        link_.dropLink("the RPC stream did not open");
        return;
    }
    session->threads.emplace_back([this, session, rpc] { serveRpc(*session, rpc); });
    session->threads.emplace_back([this, session] { serveWatchdog(*session); });
    session->threads.emplace_back([this, session] { serveTimesync(*session); });
    session->threads.emplace_back([this, session] { serveLog(*session); });
    session->threads.emplace_back([this, session] { serveTelemetry(*session); });
    session->threads.emplace_back([this, session] { serveSystemInfo(*session); });
}

void ServiceStreams::serveRpc(Session& session, streamId_t rpc) {
    // Slots of requests taken and not yet released, this one's included.
    int held = 0;
    std::vector<std::uint8_t> request;
    for(;;) {
        if(!takeRequest(rpc, request)) break;
        ++held;
        bool hold = false;
        {
            Guard guard(lock_.mutex);
            hold = faults_.holdsRpcPackets();
        }
        if(!hold) {
            for(; held > 0; --held) XLinkReleaseData(rpc);
        }
        const auto reply = answer_(request);
        if(!reply) continue;
        if(XLinkWriteData(rpc, reply->data(), static_cast<int>(reply->size())) != X_LINK_SUCCESS) break;
    }
    Guard guard(lock_.mutex);
    session.up = false;
    lock_.changed.notify_all();
}

void ServiceStreams::serveWatchdog(Session& session) {
    const streamId_t stream = XLinkOpenStream(session.link, "__watchdog", 64);
    if(stream == INVALID_STREAM_ID) return;
    for(;;) {
        {
            UniqueGuard guard(lock_.mutex);
            lock_.changed.wait(guard, [&] { return faults_.readsPings() || !session.up; });
            if(!session.up) return;
        }
        streamPacketDesc_t* packet = nullptr;
        if(XLinkReadData(stream, &packet) != X_LINK_SUCCESS) break;
        XLinkReleaseData(stream);
        Guard guard(lock_.mutex);
        ++pingsReceived_;
        session.lastPing = Clock::now();
    }
    Guard guard(lock_.mutex);
    session.up = false;
    lock_.changed.notify_all();
}

void ServiceStreams::serveTimesync(Session& session) {
    const streamId_t stream = XLinkOpenStream(session.link, "__timesync", 128);
    if(stream == INVALID_STREAM_ID) return;
    std::mt19937 random(12345);
    for(;;) {
        DeviceSettings::Timesync settings;
        {
            UniqueGuard guard(lock_.mutex);
            lock_.changed.wait(guard, [&] { return !session.up || (settings_.timesync().periodMs > 0 && settings_.timesync().samples > 0); });
            if(!session.up) return;
            settings = settings_.timesync();
        }
        std::int64_t period = settings.periodMs;
        for(int i = 0; i < settings.samples; ++i) {
            const Timestamp t = now();
            std::uint8_t probe[16];
            std::memcpy(probe, &t.sec, 8);
            std::memcpy(probe + 8, &t.nsec, 8);
            if(XLinkWriteData(stream, probe, sizeof(probe)) != X_LINK_SUCCESS) return;
            // The answer is moved out of the stream, so a host that resets the link cannot clear
            // the packet while its length is read.
            streamPacketDesc_t packet{};
            packet.fd = -1;
            const XLinkError_t rc = XLinkReadMoveDataWithTimeout(stream, &packet, 2000);
            if(rc == X_LINK_TIMEOUT) continue;
            if(rc != X_LINK_SUCCESS) return;
            const bool whole = packet.length == 16;
            if(packet.fd >= 0) ::close(packet.fd);
            XLinkDeallocateMoveData(packet.data, packet.length);
            Guard guard(lock_.mutex);
            if(whole) ++timesyncAnswers_;
        }
        if(settings.random) period = std::uniform_int_distribution<std::int64_t>(period / 2, period + period / 2)(random);
        UniqueGuard guard(lock_.mutex);
        lock_.changed.wait_for(guard, std::chrono::milliseconds(period), [&] { return !session.up; });
        if(!session.up) return;
    }
}

void ServiceStreams::serveLog(Session& session) {
    const streamId_t stream = XLinkOpenStream(session.link, "__log", kServiceWriteSize);
    if(stream == INVALID_STREAM_ID) return;
    for(;;) {
        std::vector<LogRecord> batch;
        {
            UniqueGuard guard(lock_.mutex);
            lock_.changed.wait(guard, [&] { return !session.up || !pendingLogs_.empty() || droppedLogs_ > 0; });
            if(!session.up) return;
            batch = takeLogBatchLocked();
        }
        const auto bytes = utility::serializeNop(batch);
        if(XLinkWriteData(stream, bytes.data(), static_cast<int>(bytes.size())) != X_LINK_SUCCESS) return;
    }
}

std::vector<LogRecord> ServiceStreams::takeLogBatchLocked() {
    std::vector<LogRecord> batch;
    std::size_t bytes = 0;
    if(droppedLogs_ > 0) {
        // The gap lies right before the oldest record still held: the note goes there.
        LogRecord note;
        note.source = "system";
        note.level = static_cast<std::int32_t>(LogLevel::WARN);
        note.time = now();
        note.text = std::to_string(droppedLogs_) + " log records were dropped: the host did not take them in time";
        bytes += weightOf(note);
        batch.push_back(std::move(note));
        droppedLogs_ = 0;
    }
    while(!pendingLogs_.empty() && (batch.empty() || bytes + weightOf(pendingLogs_.front()) <= kLogBatchBytes)) {
        const std::size_t weight = weightOf(pendingLogs_.front());
        bytes += weight;
        pendingLogBytes_ -= weight;
        batch.push_back(std::move(pendingLogs_.front()));
        pendingLogs_.pop_front();
    }
    return batch;
}

void ServiceStreams::serveTelemetry(Session& session) {
    const streamId_t stream = XLinkOpenStream(session.link, "__telemetry", kServiceWriteSize);
    if(stream == INVALID_STREAM_ID) return;
    for(;;) {
        std::string event;
        {
            UniqueGuard guard(lock_.mutex);
            lock_.changed.wait(guard, [&] { return !session.up || !pendingTelemetry_.empty(); });
            if(!session.up) return;
            event = std::move(pendingTelemetry_.front());
            pendingTelemetry_.pop_front();
        }
        if(XLinkWriteData(stream, reinterpret_cast<const std::uint8_t*>(event.data()), static_cast<int>(event.size())) != X_LINK_SUCCESS) return;
    }
}

// Not a stream of its own: the device's periodic checks. A host whose pings stop for the
// watchdog time loses its link; system information goes out on the log at the rate asked for.
void ServiceStreams::serveSystemInfo(Session& session) {
    auto lastInfo = Clock::now();
    UniqueGuard guard(lock_.mutex);
    while(session.up) {
        lock_.changed.wait_for(guard, std::chrono::milliseconds(50), [&] { return !session.up; });
        if(!session.up) return;
        const std::uint32_t timeout = settings_.watchdogTimeoutMs();
        if(timeout > 0 && Clock::now() - session.lastPing > std::chrono::milliseconds(timeout)) {
            guard.unlock();
            link_.dropLink("no watchdog ping in time");
            return;
        }
        const float rate = settings_.systemInfoRate();
        if(rate > 0.0f && Clock::now() - lastInfo >= std::chrono::duration<float>(1.0f / rate)) {
            lastInfo = Clock::now();
            queueLogLocked(static_cast<int>(LogLevel::INFO), "system",
                           "Memory Usage - DDR: 120.45 / 340.83 MiB, CMX: 2.07 / 2.50 MiB; Temperatures - Average: 38.20C", true);
        }
    }
}

void ServiceStreams::queueLogLocked(int level, const std::string& source, const std::string& text, bool stamped, std::optional<std::int64_t> nodeId) {
    const LogLevel threshold = nodeId ? settings_.logLevelOf(*nodeId) : settings_.logLevel();
    if(threshold == LogLevel::OFF || level < static_cast<int>(threshold)) return;
    LogRecord record;
    record.source = source;
    record.level = level;
    if(stamped) record.time = now();
    record.text = text.size() > kLogTextLimit ? text.substr(0, kLogTextLimit) : text;
    pendingLogBytes_ += weightOf(record);
    pendingLogs_.push_back(std::move(record));
    while(pendingLogBytes_ > kPendingLogBytes) {
        pendingLogBytes_ -= weightOf(pendingLogs_.front());
        pendingLogs_.pop_front();
        ++droppedLogs_;
    }
    lock_.changed.notify_all();
}

void ServiceStreams::queueLog(int level, const std::string& source, const std::string& text, std::optional<std::int64_t> nodeId) {
    Guard guard(lock_.mutex);
    queueLogLocked(level, source, text, true, nodeId);
}

void ServiceStreams::queueTelemetry(const json& event) {
    Guard guard(lock_.mutex);
    pendingTelemetry_.push_back(event.dump());
    lock_.changed.notify_all();
}

void ServiceStreams::dropPending() {
    pendingLogs_.clear();
    pendingLogBytes_ = 0;
    droppedLogs_ = 0;
    pendingTelemetry_.clear();
}

void ServiceStreams::status(json& s) const {
    s["pingsReceived"] = pingsReceived_;
    s["timesyncAnswers"] = timesyncAnswers_;
}

void ServiceStreams::registerCalls(CallTable& calls) {
    calls.constant("onInit", ReplyKind::CheckedVoid, [this] {
        queueLogLocked(static_cast<int>(LogLevel::INFO), "system", "Emulated device " + settings_.description().deviceId + " initialised", false);
        return ok();
    });
    calls.command("log", [this](const json& request, json&) {
        queueLog(request.value("level", static_cast<int>(LogLevel::INFO)), request.value("source", "emulator"), request.at("text").get<std::string>());
    });
    calls.command("telemetry", [this](const json& request, json&) {
        if(!request.contains("text")) return queueTelemetry(request.at("event"));
        Guard guard(lock_.mutex);
        pendingTelemetry_.push_back(request.at("text").get<std::string>());
        lock_.changed.notify_all();
    });
}

}  // namespace emulator
}  // namespace zel
