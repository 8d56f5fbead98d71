// Planned faults, crash dumps and the call log of the emulated device.
#include "FaultPlan.hpp"

namespace zel {
namespace emulator {

using json = nlohmann::json;
using K = ReplyKind;

namespace {

constexpr std::size_t kCallLogLimit = 20000;

}  // namespace

FaultPlan::FaultPlan(DeviceLock& lock, const DeviceSettings& settings, LinkServer& link) : lock_(lock), settings_(settings), link_(link) {}

FaultPlan::Fault FaultPlan::admit(const std::string& name, json entry) {
    // A long demo run must not grow without bound: the oldest calls go first.
    if(calls_.size() >= kCallLogLimit) calls_.erase(calls_.begin());
    calls_.push_back(std::move(entry));
    const auto found = faults_.find(name);
    return found == faults_.end() ? Fault{} : found->second;
}

std::optional<std::string> FaultPlan::refusalOf(const std::string& name) const {
    const auto found = faults_.find(name);
    return found == faults_.end() ? std::nullopt : found->second.refusal;
}

bool FaultPlan::rebootHalted() {
    if(!halted_) return false;
    halted_ = false;
    ++crashes_;
    heldCrash_ = crashCollection();
    return true;
}

void FaultPlan::halt() {
    Guard guard(lock_.mutex);
    halted_ = true;
}

void FaultPlan::crash(bool drop) {
    {
        Guard guard(lock_.mutex);
        ++crashes_;
        heldCrash_ = crashCollection();
    }
    if(drop) link_.dropLink("crash");
}

void FaultPlan::status(json& s) const {
    s["crashHeld"] = heldCrash_.has_value();
    s["halted"] = halted_;
    s["crashes"] = crashes_;
}

json FaultPlan::crashCollection() const {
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
    return {{"crashReports", json::array({report})},
            {"zelvioCommitHash", "0000000000000000000000000000000000000000"},
            {"deviceId", settings_.description().deviceId}};
}

void FaultPlan::registerCalls(CallTable& calls) {
    calls.constant("isRunning", K::Checked, [this] { return ok(!halted_); });
    calls.constant("hasCrashDump", K::Checked, [this] { return ok(heldCrash_.has_value()); });
    calls.locked("getCrashDump", K::Raw, 1, [this](const json& a) {
        json collection =
            heldCrash_ ? *heldCrash_ : json{{"crashReports", json::array()}, {"zelvioCommitHash", ""}, {"deviceId", settings_.description().deviceId}};
        if(arg<bool>(a, 0)) heldCrash_.reset();
        return collection;
    });
    calls.constant("getState", K::Raw, [this] {
        json state = heldCrash_ ? *heldCrash_ : crashCollection();
        state["deviceId"] = settings_.description().deviceId;
        return state;
    });
    calls.constant("clearCrashDump", K::Raw, [this] {
        heldCrash_.reset();
        return json(nullptr);
    });
    // Answered by the emulator before it gets here: the device crashes instead of replying.
    calls.constant("crashDevice", K::CheckedVoid, [] { return ok(); });

    calls.command("calls", [this](const json&, json& reply) {
        Guard guard(lock_.mutex);
        reply["calls"] = calls_;
    });
    calls.command("clearCalls", [this](const json&, json&) {
        Guard guard(lock_.mutex);
        calls_ = json::array();
    });
    calls.command("crash", [this](const json& request, json&) { crash(request.value("drop", true)); });
    // A scripted collection held as the crash dump (taken as given: a test may leave a key out);
    // "badUtf8Print" appends a print holding bytes that are no UTF-8, as a firmware may print them.
    calls.command("holdCrashCollection", [this](const json& request, json&) {
        json collection = request.at("collection");
        if(request.value("badUtf8Print", false)) {
            for(auto& report : collection.at("crashReports")) report.at("prints").push_back(std::string("bad \xff\xc3 bytes"));
        }
        Guard guard(lock_.mutex);
        ++crashes_;
        heldCrash_ = std::move(collection);
    });
    calls.command("delayNextReopen", [this](const json& request, json&) { link_.delayNextReopen(request.at("ms").get<std::int64_t>()); });
    calls.command("pings", [this](const json& request, json&) {
        Guard guard(lock_.mutex);
        readPings_ = request.at("read").get<bool>();
        lock_.changed.notify_all();
    });
    calls.command("holdRpc", [this](const json& request, json&) {
        Guard guard(lock_.mutex);
        holdRpcPackets_ = request.at("hold").get<bool>();
    });
    calls.command("refuse", [this](const json& request, json&) {
        Guard guard(lock_.mutex);
        auto& fault = faults_[request.at("name").get<std::string>()];
        fault.refusal = request.at("text").get<std::string>();
        fault.statusFailure = request.value("status", false);
    });
    calls.command("delay", [this](const json& request, json&) {
        Guard guard(lock_.mutex);
        faults_[request.at("name").get<std::string>()].delayMs = request.at("ms").get<std::int64_t>();
    });
    calls.command("clearFaults", [this](const json&, json&) {
        Guard guard(lock_.mutex);
        faults_.clear();
        readPings_ = true;
        holdRpcPackets_ = false;
        lock_.changed.notify_all();
    });
}

}  // namespace emulator
}  // namespace zel
