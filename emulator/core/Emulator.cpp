// Link serving, service streams, fault injection and the control requests of the emulated device.
#include "Emulator.hpp"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>

#include "zelvio/utility/Serialization.hpp"
#include "xlink/XLinkDispatcher.h"
#include "xlink/XLinkPrivateFields.h"
#include "zelvio/xlink/XLink.h"

namespace zel {
namespace emulator {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kRpcWriteSize = 5 * 1024 * 1024;
constexpr int kServiceWriteSize = 1024 * 1024;
constexpr std::size_t kCallLogLimit = 20000;

std::string hex(const std::vector<std::uint8_t>& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for(auto b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

int portOf(const std::string& address) {
    const auto colon = address.rfind(':');
    if(colon == std::string::npos) return 11490;
    try {
        return std::stoi(address.substr(colon + 1));
    } catch(const std::exception&) {
        return -1;
    }
}

// The link layer binds the TCP server socket itself; the kernel's socket table tells whether that
// port is listening yet, without connecting (a connect would be taken as the host).
bool tcpPortListening(int port) {
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);
    while(std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        const auto colon = local.find(':');
        if(colon == std::string::npos || state != "0A") continue;
        if(std::stoi(local.substr(colon + 1), nullptr, 16) == port) return true;
    }
    return false;
}

Timestamp now() {
    Timestamp t;
    t.set(std::chrono::time_point_cast<std::chrono::nanoseconds>(Clock::now()));
    return t;
}

// The discovery responder calls a plain function on a reset request; one emulator per process.
std::atomic<Emulator*> resetTarget{nullptr};

void onResetRequest() {
    if(Emulator* emulator = resetTarget.load()) emulator->control({{"cmd", "drop"}});
}

}  // namespace

Emulator::Emulator(Description description, Options options) : options_(std::move(options)), description_(std::move(description)) {
    booted_ = !options_.unbooted;
    if(!options_.runnerFactory) options_.runnerFactory = makeRefusingRunner;
    registerCatalogue();
}

Emulator::~Emulator() {
    quit();
    if(options_.discovery) XLinkDiscoveryServiceStop();
    Emulator* self = this;
    resetTarget.compare_exchange_strong(self, nullptr);
}

void Emulator::quit() {
    std::lock_guard<std::mutex> lock(mutex_);
    quit_ = true;
    changed_.notify_all();
}

void Emulator::restartDiscovery() {
    if(!options_.discovery) return;
    std::string id;
    XLinkPlatform_t platform;
    XLinkDeviceState_t state;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        id = description_.deviceId;
        platform = description_.platform;
        // A boot configuration may ask for a device other hosts can share.
        state = !booted_ ? X_LINK_UNBOOTED : bootImage_ && bootImage_->boardConfig.nonExclusiveMode ? X_LINK_BOOTED_NON_EXCLUSIVE : X_LINK_BOOTED;
    }
    XLinkDiscoveryServiceStop();
    resetTarget = this;
    XLinkDiscoveryServiceSetCallbackReset(onResetRequest);
    if(XLinkDiscoveryServiceStart(id.c_str(), state, platform) != X_LINK_SUCCESS)
        std::fprintf(stderr, "emulator: discovery service did not start\n");
}

void Emulator::run() {
    restartDiscovery();
    const bool tcp = !options_.tcpAddress.empty();
    const bool shm = !options_.shmPath.empty();
    std::string path = tcp ? options_.tcpAddress : options_.shmPath;
    for(;;) {
        {
            std::unique_lock<std::mutex> lock(mutex_);
            changed_.wait(lock, [&] { return quit_ || booted_; });
            if(quit_) return;
            serving_ = true;
        }
        XLinkHandler_t handler{};
        handler.devicePath = path.data();
        handler.protocol = tcp && shm ? X_LINK_TCP_IP_OR_LOCAL_SHDMEM : tcp ? X_LINK_TCP_IP : X_LINK_LOCAL_SHDMEM;
        const XLinkError_t rc = XLinkServerOnly(&handler);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            serving_ = false;
            if(quit_) return;
        }
        if(rc != X_LINK_SUCCESS) {
            std::fprintf(stderr, "emulator: serving a link failed: %s\n", XLinkErrorToStr(rc));
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            continue;
        }
        serveLink(static_cast<linkId_t>(handler.linkId));
    }
}

void Emulator::serveLink(linkId_t link) {
    auto session = std::make_shared<Session>();
    session->link = link;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        session_ = session;
        ++linksServed_;
    }
    const streamId_t rpc = XLinkOpenStream(link, "__rpc_main", kRpcWriteSize);
    if(rpc == INVALID_STREAM_ID) {
        dropLink("the RPC stream did not open");
    } else {
        session->threads.emplace_back([this, session, rpc] {
            int held = 0;
            for(;;) {
                streamPacketDesc_t* packet = nullptr;
                if(XLinkReadData(rpc, &packet) != X_LINK_SUCCESS) break;
                std::vector<std::uint8_t> request(packet->data, packet->data + packet->length);
                bool hold = false;
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    hold = holdRpcPackets_;
                }
                if(hold) {
                    ++held;
                } else {
                    for(; held > 0; --held) XLinkReleaseData(rpc);
                    XLinkReleaseData(rpc);
                }
                const auto reply = handleRequest(request);
                if(!reply) continue;
                if(XLinkWriteData(rpc, reply->data(), static_cast<int>(reply->size())) != X_LINK_SUCCESS) break;
            }
            std::lock_guard<std::mutex> lock(mutex_);
            session->up = false;
            changed_.notify_all();
        });
        session->threads.emplace_back([this, session] { serviceWatchdog(*session); });
        session->threads.emplace_back([this, session] { serviceTimesync(*session); });
        session->threads.emplace_back([this, session] { serviceLog(*session); });
        session->threads.emplace_back([this, session] { serviceTelemetry(*session); });
        session->threads.emplace_back([this, session] { serviceSystemInfo(*session); });
    }
    {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return !session->up || quit_; });
    }
    // The link is gone (or we are ending): make sure every blocked stream call returns.
    resetLink(*session);
    std::unique_ptr<PipelineRunner> runner;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        session->up = false;
        changed_.notify_all();
        runner = std::move(runner_);
        pipelineBuilt_ = false;
        pipelineRunning_ = false;
    }
    if(runner) runner->stop();
    for(auto& t : session->threads) t.join();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        session_.reset();
        pendingLogs_.clear();
        pendingTelemetry_.clear();
        if(!halted_) return;
        rebootHalted();
        booted_ = false;
    }
    restartDiscovery();
}

void Emulator::rebootHalted() {
    if(!halted_) return;
    halted_ = false;
    ++crashes_;
    heldCrash_ = crashCollection();
}

void Emulator::dropLink(const char* why) {
    std::shared_ptr<Session> session;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        session = session_;
    }
    if(!session) return;
    std::fprintf(stderr, "emulator: dropping the link: %s\n", why);
    resetLink(*session);
    std::lock_guard<std::mutex> lock(mutex_);
    session->up = false;
    changed_.notify_all();
}

void Emulator::resetLink(Session& session) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if(session.resetStarted) return;
        session.resetStarted = true;
    }
    // Like a pulled cable: the transport under the link is shut down, the dispatchers on both
    // ends see it fail and close the link. (A reset request would wait for the dispatcher's end,
    // which a link closing at the same time from the host side may never signal.)
    // The record may be freed (and its handle cleared) by a dispatcher closing the link right now:
    // read the handle under the table's lock, and only while the record is still this link's.
    xLinkDeviceHandle_t handle{};
    bool linkUp = false;
    if(linkDesc_t* link = getLinkById(session.link)) {
        std::lock_guard<std::mutex> lock(availableXLinksMutex);
        if(link->id == session.link) {
            handle = link->deviceHandle;
            linkUp = handle.xLinkFD != nullptr;
        }
    }
    if(linkUp) DispatcherDeviceFdDown(&handle);
}

json Emulator::crashCollection() const {
    json frame = {{"callSite", 2148001456u}, {"calledTarget", 2148004096u}, {"framePointer", 2214592512u}, {"context", "emulated fault handler"}};
    json thread = {{"threadId", 7u},
                   {"threadName", "pipeline"},
                   {"threadStatus", "crashed"},
                   {"stackBottom", 2214588416u},
                   {"stackTop", 2214596608u},
                   {"stackPointer", 2214592480u},
                   {"instructionPointer", 2148001460u},
                   {"callStack", json::array({frame})}};
    json report = {{"processor", 0},
                   {"errorSource", "assert"},
                   {"crashedThreadId", 7u},
                   {"errorSourceInfo",
                    {{"assertContext", {{"fileName", "emulated.cpp"}, {"functionName", "crashDevice"}, {"line", 1u}}},
                     {"trapContext", {{"trapNumber", 0u}, {"trapAddress", 0u}, {"trapName", ""}}},
                     {"errorId", 1u}}},
                   {"threadCallstack", json::array({thread})},
                   {"prints", json::array({"Emulated crash " + std::to_string(crashes_)})},
                   {"uptimeNs", 1000000000ull},
                   {"timerRaw", 700000000ull},
                   {"statusFlags", 0ull}};
    return {{"crashReports", json::array({report})}, {"zelvioCommitHash", "0000000000000000000000000000000000000000"}, {"deviceId", description_.deviceId}};
}

void Emulator::crash(bool drop) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++crashes_;
        heldCrash_ = crashCollection();
    }
    if(drop) dropLink("crash");
}

std::optional<std::vector<std::uint8_t>> Emulator::handleRequest(const std::vector<std::uint8_t>& request) {
    std::string name;
    Fault fault;
    std::shared_ptr<Session> session;
    {
        json entry = {{"name", ""}, {"request", hex(request)}};
        try {
            auto items = nanorpc::packer::nlohmann_msgpack::unpack(request);
            items.next();
            items.next();
            const auto id = items.unpack<std::uint64_t>();
            entry["id"] = id;
            entry["args"] = items.next();
            const auto found = methods_.find(id);
            if(found != methods_.end()) name = found->second.name;
        } catch(const std::exception& e) {
            entry["error"] = e.what();
        }
        entry["name"] = name;
        std::lock_guard<std::mutex> lock(mutex_);
        // A long demo run must not grow without bound: the oldest calls go first.
        if(calls_.size() >= kCallLogLimit) calls_.erase(calls_.begin());
        calls_.push_back(std::move(entry));
        const auto f = faults_.find(name);
        if(f != faults_.end()) fault = f->second;
        session = session_;
    }
    if(fault.delayMs != 0) {
        std::unique_lock<std::mutex> lock(mutex_);
        auto gone = [&] { return quit_ || !session || !session->up; };
        if(fault.delayMs < 0) {
            changed_.wait(lock, gone);
            return std::nullopt;
        }
        changed_.wait_for(lock, std::chrono::milliseconds(fault.delayMs), gone);
    }
    if(fault.refusal) {
        const auto kind = methods_.count(nanorpc::core::hash_id(name)) ? methods_.at(nanorpc::core::hash_id(name)).kind : ReplyKind::Raw;
        if(fault.statusFailure || kind == ReplyKind::Raw) return nanorpc::packer::nlohmann_msgpack::pack(json::array({1, 2, 0, *fault.refusal}));
        json value = kind == ReplyKind::Checked ? json::array({false, *fault.refusal, nullptr}) : json::array({false, *fault.refusal});
        return nanorpc::packer::nlohmann_msgpack::pack(json::array({1, 2, 1, std::move(value)}));
    }
    if(name == "crashDevice") {
        // The firmware dies without answering; the host sees the link go down.
        crash();
        return std::nullopt;
    }
    return server_.execute(request);
}

void Emulator::serviceWatchdog(Session& session) {
    const streamId_t stream = XLinkOpenStream(session.link, "__watchdog", 64);
    if(stream == INVALID_STREAM_ID) return;
    for(;;) {
        {
            std::unique_lock<std::mutex> lock(mutex_);
            changed_.wait(lock, [&] { return readPings_ || !session.up; });
            if(!session.up) return;
        }
        streamPacketDesc_t* packet = nullptr;
        if(XLinkReadData(stream, &packet) != X_LINK_SUCCESS) break;
        XLinkReleaseData(stream);
        std::lock_guard<std::mutex> lock(mutex_);
        ++pingsReceived_;
        session.lastPing = Clock::now();
    }
    std::lock_guard<std::mutex> lock(mutex_);
    session.up = false;
    changed_.notify_all();
}

void Emulator::serviceTimesync(Session& session) {
    const streamId_t stream = XLinkOpenStream(session.link, "__timesync", 128);
    if(stream == INVALID_STREAM_ID) return;
    std::mt19937 random(12345);
    for(;;) {
        std::int64_t period;
        int samples;
        bool jitter;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            changed_.wait(lock, [&] { return !session.up || (timesyncPeriodMs_ > 0 && timesyncSamples_ > 0); });
            if(!session.up) return;
            period = timesyncPeriodMs_;
            samples = timesyncSamples_;
            jitter = timesyncRandom_;
        }
        for(int i = 0; i < samples; ++i) {
            const Timestamp t = now();
            std::uint8_t probe[16];
            std::memcpy(probe, &t.sec, 8);
            std::memcpy(probe + 8, &t.nsec, 8);
            if(XLinkWriteData(stream, probe, sizeof(probe)) != X_LINK_SUCCESS) return;
            streamPacketDesc_t* packet = nullptr;
            const XLinkError_t rc = XLinkReadDataWithTimeout(stream, &packet, 2000);
            if(rc == X_LINK_TIMEOUT) continue;
            if(rc != X_LINK_SUCCESS) return;
            const bool whole = packet->length == 16;
            XLinkReleaseData(stream);
            std::lock_guard<std::mutex> lock(mutex_);
            if(whole) ++timesyncAnswers_;
        }
        if(jitter) period = std::uniform_int_distribution<std::int64_t>(period / 2, period + period / 2)(random);
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait_for(lock, std::chrono::milliseconds(period), [&] { return !session.up; });
        if(!session.up) return;
    }
}

void Emulator::serviceLog(Session& session) {
    const streamId_t stream = XLinkOpenStream(session.link, "__log", kServiceWriteSize);
    if(stream == INVALID_STREAM_ID) return;
    for(;;) {
        std::vector<LogRecord> batch;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            changed_.wait(lock, [&] { return !session.up || !pendingLogs_.empty(); });
            if(!session.up) return;
            batch.assign(pendingLogs_.begin(), pendingLogs_.end());
            pendingLogs_.clear();
        }
        const auto bytes = utility::serializeNop(batch);
        if(XLinkWriteData(stream, bytes.data(), static_cast<int>(bytes.size())) != X_LINK_SUCCESS) return;
    }
}

void Emulator::serviceTelemetry(Session& session) {
    const streamId_t stream = XLinkOpenStream(session.link, "__telemetry", kServiceWriteSize);
    if(stream == INVALID_STREAM_ID) return;
    for(;;) {
        std::string event;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            changed_.wait(lock, [&] { return !session.up || !pendingTelemetry_.empty(); });
            if(!session.up) return;
            event = std::move(pendingTelemetry_.front());
            pendingTelemetry_.pop_front();
        }
        if(XLinkWriteData(stream, reinterpret_cast<const std::uint8_t*>(event.data()), static_cast<int>(event.size())) != X_LINK_SUCCESS) return;
    }
}

void Emulator::serviceSystemInfo(Session& session) {
    auto lastInfo = Clock::now();
    std::unique_lock<std::mutex> lock(mutex_);
    while(session.up) {
        changed_.wait_for(lock, std::chrono::milliseconds(50), [&] { return !session.up; });
        if(!session.up) return;
        const std::uint32_t timeout = bootImage_ && bootImage_->boardConfig.watchdogTimeoutMs ? *bootImage_->boardConfig.watchdogTimeoutMs
                                                                                                : description_.watchdogTimeoutMs;
        if(timeout > 0 && Clock::now() - session.lastPing > std::chrono::milliseconds(timeout)) {
            lock.unlock();
            dropLink("no watchdog ping in time");
            return;
        }
        if(systemInfoRate_ > 0.0f && Clock::now() - lastInfo >= std::chrono::duration<float>(1.0f / systemInfoRate_)) {
            lastInfo = Clock::now();
            lock.unlock();
            queueLog(static_cast<int>(LogLevel::INFO), "system", "Memory Usage - DDR: 120.45 / 340.83 MiB, CMX: 2.07 / 2.50 MiB; Temperatures - Average: 38.20C");
            lock.lock();
        }
    }
}

void Emulator::queueLog(int level, const std::string& source, const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    if(logLevel_ == LogLevel::OFF || level < static_cast<int>(logLevel_)) return;
    LogRecord record;
    record.source = source;
    record.level = level;
    record.time = now();
    record.text = text;
    pendingLogs_.push_back(std::move(record));
    changed_.notify_all();
}

void Emulator::queueTelemetry(json event) {
    std::lock_guard<std::mutex> lock(mutex_);
    pendingTelemetry_.push_back(event.dump());
    changed_.notify_all();
}

bool Emulator::listening() const {
    if(!serving_ || (session_ && session_->up)) return false;
    if(!options_.tcpAddress.empty() && tcpPortListening(portOf(options_.tcpAddress))) return true;
    struct stat st {};
    return !options_.shmPath.empty() && stat(options_.shmPath.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

json Emulator::statusJson() {
    json s;
    s["booted"] = booted_;
    s["listening"] = listening();
    s["linkUp"] = session_ && session_->up;
    s["links"] = linksServed_;
    s["deviceId"] = description_.deviceId;
    s["platform"] = static_cast<int>(description_.platform);
    s["bootAttempts"] = bootAttempts_;
    s["lastBootError"] = lastBootError_;
    s["bootConfig"] = bootImage_ ? json(bootImage_->boardConfig) : json(nullptr);
    s["bootOpenvino"] = bootImage_ ? json(bootImage_->openvinoVersion) : json(nullptr);
    s["pingsReceived"] = pingsReceived_;
    s["timesyncAnswers"] = timesyncAnswers_;
    s["assetPackets"] = assetPackets_;
    s["assetStorageSize"] = assetStorage_ ? assetStorage_->size() : 0;
    s["schema"] = schema_ ? *schema_ : json(nullptr);
    s["pipelineRunning"] = pipelineRunning_;
    s["crashHeld"] = heldCrash_.has_value();
    s["halted"] = halted_;
    s["crashes"] = crashes_;
    s["logLevel"] = static_cast<int>(logLevel_);
    return s;
}

void Emulator::boot(const std::vector<std::uint8_t>& image) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++bootAttempts_;
        try {
            bootImage_ = checkFirmwareImage(image);
            lastBootError_.clear();
            rebootHalted();
        } catch(const ImageError& e) {
            lastBootError_ = e.what();
            throw;
        }
        booted_ = true;
        changed_.notify_all();
    }
    restartDiscovery();
}

json Emulator::control(const json& request) {
    const std::string cmd = request.value("cmd", "");
    json reply = {{"ok", true}};
    auto fail = [&](const std::string& text) { return json{{"ok", false}, {"error", text}}; };
    try {
        if(cmd == "status") {
            std::lock_guard<std::mutex> lock(mutex_);
            reply["status"] = statusJson();
        } else if(cmd == "calls") {
            std::lock_guard<std::mutex> lock(mutex_);
            reply["calls"] = calls_;
        } else if(cmd == "clearCalls") {
            std::lock_guard<std::mutex> lock(mutex_);
            calls_ = json::array();
        } else if(cmd == "drop") {
            dropLink("asked to by the control channel");
        } else if(cmd == "crash") {
            crash(request.value("drop", true));
        } else if(cmd == "halt") {
            std::lock_guard<std::mutex> lock(mutex_);
            halted_ = true;
        } else if(cmd == "pings") {
            std::lock_guard<std::mutex> lock(mutex_);
            readPings_ = request.at("read").get<bool>();
            changed_.notify_all();
        } else if(cmd == "holdRpc") {
            std::lock_guard<std::mutex> lock(mutex_);
            holdRpcPackets_ = request.at("hold").get<bool>();
        } else if(cmd == "refuse") {
            std::lock_guard<std::mutex> lock(mutex_);
            auto& fault = faults_[request.at("name").get<std::string>()];
            fault.refusal = request.at("text").get<std::string>();
            fault.statusFailure = request.value("status", false);
        } else if(cmd == "delay") {
            std::lock_guard<std::mutex> lock(mutex_);
            faults_[request.at("name").get<std::string>()].delayMs = request.at("ms").get<std::int64_t>();
        } else if(cmd == "clearFaults") {
            std::lock_guard<std::mutex> lock(mutex_);
            faults_.clear();
            readPings_ = true;
            holdRpcPackets_ = false;
            changed_.notify_all();
        } else if(cmd == "describe") {
            Description next = loadDescription(request.at("description"));
            {
                std::lock_guard<std::mutex> lock(mutex_);
                description_ = std::move(next);
                reply["description"] = description_.json;
            }
            restartDiscovery();
        } else if(cmd == "description") {
            std::lock_guard<std::mutex> lock(mutex_);
            reply["description"] = description_.json;
        } else if(cmd == "log") {
            queueLog(request.value("level", static_cast<int>(LogLevel::INFO)), request.value("source", "emulator"), request.at("text").get<std::string>());
        } else if(cmd == "telemetry") {
            if(request.contains("text")) {
                std::lock_guard<std::mutex> lock(mutex_);
                pendingTelemetry_.push_back(request.at("text").get<std::string>());
                changed_.notify_all();
            } else {
                queueTelemetry(request.at("event"));
            }
        } else if(cmd == "boot") {
            std::ifstream file(request.at("path").get<std::string>(), std::ios::binary);
            if(!file) return fail("cannot read the image file");
            std::vector<std::uint8_t> image((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
            try {
                boot(image);
            } catch(const ImageError& e) {
                return fail(std::string("image refused: ") + e.what());
            }
        } else if(cmd == "quit") {
            quit();
        } else {
            return fail("unknown command \"" + cmd + "\"");
        }
    } catch(const std::exception& e) {
        return fail(e.what());
    }
    return reply;
}

namespace {

class RefusingRunner final : public PipelineRunner {
   public:
    std::string build(const PipelineContext& context) override {
        const auto nodes = context.schema.value("nodes", json::array());
        for(const auto& entry : nodes) {
            // Nodes travel as [id, info] pairs.
            const json& info = entry.is_array() && entry.size() == 2 ? entry[1] : entry;
            return "The emulated device cannot run node '" + info.value("name", std::string("?")) + "' (id " + std::to_string(info.value("id", -1))
                   + ")";
        }
        return {};
    }
    void start() override {}
    void stop() override {}
};

}  // namespace

std::unique_ptr<PipelineRunner> makeRefusingRunner() {
    return std::make_unique<RefusingRunner>();
}

}  // namespace emulator
}  // namespace zel
