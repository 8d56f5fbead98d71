// The gate client: its checks at construction, the session model on top of the transport, the
// wait for a session's end and the core-dump download.
#include <chrono>
#include <thread>

#include <spdlog/spdlog.h>

#include "DeviceGateImpl.hpp"
#include "zelvio/utility/Resources.hpp"

namespace zel {

namespace {

// Runs a firmware session on a device through its gate and turns the gate's JSON replies into
// checked values. The constructor picks the package version and one transport, USB or HTTP, which
// carries the later requests. Creating a session fills sessionId and sets sessionCreated; starting
// one sets the flag too, and getState asks the gate nothing until it is set. Stop, destroy and
// delete look at the state first, so they succeed without a request when no session exists. The
// reply helpers turn a malformed reply into an empty or fallback value instead of throwing.
constexpr const char* kQel3FwpVersion = "0.0.1+5b7e0c2d9a4f6183e2c0b9d7a5f3e1c8d6b4a291";
// The version part of the name of the QEL4 firmware package the library carries.
constexpr const char* kQel4FwpVersion = "0.0.1+a3c9e2f7b1d4085e6c2f9a1b7d3e5c0f8a4b6d21";
constexpr int kUsbTransferTimeoutMs = 2000;
const Version kFirstWithCoreDump{0, 0, 14};

}  // namespace

// The match is exact and case-sensitive: "RUNNING" gives RUNNING, "running" gives nothing.
// NOT_CREATED and ERROR_STATE have no row, so no reply text yields them from this table;
// gateStateOf turns an empty result into ERROR_STATE.
std::optional<DeviceGate::SessionState> sessionStateFromText(const std::string& text) {
    static const std::pair<const char*, DeviceGate::SessionState> table[] = {
        {"CREATED", DeviceGate::SessionState::CREATED},
        {"RUNNING", DeviceGate::SessionState::RUNNING},
        {"STOPPED", DeviceGate::SessionState::STOPPED},
        {"STOPPING", DeviceGate::SessionState::STOPPING},
        {"CRASHED", DeviceGate::SessionState::CRASHED},
        {"DESTROYED", DeviceGate::SessionState::DESTROYED},
    };
    for(const auto& [name, state] : table) {
        if(text == name) return state;
    }
    return std::nullopt;
}

std::string trimGateBody(std::string body) {
    while(!body.empty() && (body.back() == ' ' || body.back() == '\r' || body.back() == '\n')) body.pop_back();
    return body;
}

std::optional<nlohmann::json> gateReplyObject(const std::string& text, const char* call) {
    // With exceptions off, text that does not parse becomes a discarded value. That is no object,
    // so it ends in the same warning as an array or a bare number.
    auto body = nlohmann::json::parse(text, nullptr, false);
    if(body.is_object()) return body;
    spdlog::warn("DeviceGate {}: the reply is no JSON object: {}", call, trimGateBody(text.substr(0, 200)));
    return std::nullopt;
}

std::optional<std::string> gateString(const nlohmann::json& body, const char* key) {
    const auto it = body.find(key);
    // The kind is tested before get, which would throw on a number or null.
    if(it == body.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

std::optional<bool> gateBool(const nlohmann::json& body, const char* key) {
    const auto it = body.find(key);
    if(it == body.end() || !it->is_boolean()) return std::nullopt;
    return it->get<bool>();
}

bool isUsableSessionId(const std::string& id) {
    constexpr std::size_t kMaxSessionIdLength = 128;
    // "." and ".." consist of allowed characters and would pass the loop below, so they are
    // refused by name; "a..b" is accepted.
    if(id.empty() || id.size() > kMaxSessionIdLength || id == "." || id == "..") return false;
    for(const char c : id) {
        // Spelled-out ranges do not depend on the locale, and bytes outside ASCII fall through to
        // the refusal.
        const bool letterOrDigit = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if(!letterOrDigit && c != '-' && c != '_' && c != '.') return false;
    }
    return true;
}

Version gateVersionOf(const nlohmann::json& body) {
    const auto text = gateString(body, "version_gate");
    if(!text) {
        spdlog::warn("DeviceGate getVersion: the reply names no \"version_gate\" text");
        return Version(0, 0, 0);
    }
    try {
        // Text that Version rejects with an exception ends as 0.0.0, so callers compare versions
        // without a try block of their own.
        return Version(*text);
    } catch(const std::exception&) {
        spdlog::warn("DeviceGate getVersion: the gate version \"{}\" does not read", *text);
        return Version(0, 0, 0);
    }
}

DeviceGate::SessionState gateStateOf(const nlohmann::json& body) {
    const auto text = gateString(body, "state");
    if(!text) {
        spdlog::warn("DeviceGate getState not successful - the reply names no \"state\" text");
        return DeviceGate::SessionState::ERROR_STATE;
    }
    if(const auto state = sessionStateFromText(*text)) return *state;
    spdlog::warn("DeviceGate getState not successful - unknown session state: {}", *text);
    return DeviceGate::SessionState::ERROR_STATE;
}

std::vector<std::uint8_t> gateFirmwarePackage(XLinkPlatform_t platform) {
    // Any platform but QEL3 gets the QEL4 package; the DeviceGate constructor lets only these two
    // through.
    return platform == X_LINK_QEL3 ? Resources::getInstance().getDeviceQEL3Fwp() : Resources::getInstance().getDeviceQEL4Fwp();
}

DeviceGate::DeviceGate(const DeviceInfo& info) : deviceInfo(info) {
    // Both checks throw before a transport exists, so a DeviceGate that was constructed has a
    // supported platform and a non-null impl.
    if(deviceInfo.state != X_LINK_GATE && deviceInfo.state != X_LINK_GATE_SETUP) {
        throw std::invalid_argument(
            "Device is already used by another application/process. Make sure to close all applications/processes using the device before starting a new "
            "one.");
    }
    if(deviceInfo.platform != X_LINK_QEL3 && deviceInfo.platform != X_LINK_QEL4) throw std::invalid_argument("Gate only supports QEL3 and QEL4 platforms");
    platform = deviceInfo.platform;
    fwpVersion = platform == X_LINK_QEL3 ? kQel3FwpVersion : kQel4FwpVersion;
    // Every protocol other than USB is served over HTTP.
    if(deviceInfo.protocol == X_LINK_USB_EP) {
        impl = std::make_shared<USBImpl>(deviceInfo, kUsbTransferTimeoutMs);
    } else {
        impl = std::make_shared<HTTPImpl>(deviceInfo);
    }
}

DeviceGate::~DeviceGate() = default;

bool DeviceGate::isOkay() {
    return impl->isOkay();
}

Version DeviceGate::getVersion() {
    return impl->getVersion();
}

DeviceGate::VersionInfo DeviceGate::getAllVersion() {
    return impl->getAllVersion();
}

bool DeviceGate::createSession(bool isProtected) {
    // sessionId and sessionCreated go in by reference: the transport writes them, and the id can
    // be set although the call returns false.
    return impl->createSession(fwpVersion, isProtected, platform, sessionId, sessionCreated);
}

bool DeviceGate::startSession() {
    // A session that starts exists, also when its creation was reported as failed (an upload whose
    // answer was lost): it is known from now on, so that stop, destroy and delete reach it.
    if(!impl->startSession(sessionId)) return false;
    sessionCreated = true;
    return true;
}

std::string DeviceGate::getLastError() const {
    return impl->lastError;
}

DeviceGate::SessionState DeviceGate::getState() {
    // Without a created session the answer comes from the flag alone, which lets stop, destroy and
    // delete return early without any traffic.
    if(!sessionCreated) {
        spdlog::debug("Session not yet created - can't get the session state from gate");
        return SessionState::NOT_CREATED;
    }
    return impl->getState(sessionId);
}

bool DeviceGate::stopSession() {
    const auto state = getState();
    if(state == SessionState::NOT_CREATED) {
        spdlog::debug("No need to stop a session that wasn't created.");
        return true;
    }
    if(state == SessionState::STOPPED || state == SessionState::DESTROYED) {
        spdlog::warn("DeviceGate trying to stop already stopped session");
        return true;
    }
    // CRASHED and ERROR_STATE also reach this request: a state query that failed does not prevent
    // the attempt to stop.
    return impl->stopSession(sessionId);
}

bool DeviceGate::destroySession() {
    if(getState() == SessionState::DESTROYED) {
        spdlog::debug("DeviceGate trying to destroy already destroyed session");
        return true;
    }
    if(getState() == SessionState::NOT_CREATED) {
        spdlog::debug("No need to destroy a session that wasn't created.");
        return true;
    }
    return impl->destroySession(sessionId);
}

bool DeviceGate::deleteSession() {
    if(getState() == SessionState::NOT_CREATED) {
        spdlog::debug("No need to delete a session that wasn't created.");
        return true;
    }
    // Unlike destroySession, a DESTROYED session gets no early return here, so deletion can follow
    // destruction.
    return impl->deleteSession(sessionId);
}

std::optional<std::vector<std::uint8_t>> DeviceGate::getFile(const std::string& path, std::string& filename) {
    return impl->getFile(path, filename);
}

void DeviceGate::waitForSessionEnd() {
    // Has no deadline or cancel flag: it blocks for as long as the gate reports CREATED, RUNNING
    // or STOPPING. A single ERROR_STATE ends the wait, which over HTTP includes one request
    // without a response.
    for(;;) {
        switch(getState()) {
            case SessionState::STOPPED:
            case SessionState::CRASHED:
            case SessionState::DESTROYED:
            case SessionState::NOT_CREATED: return;
            case SessionState::ERROR_STATE: spdlog::error("DeviceGate session state is in error state - exiting"); return;
            case SessionState::CREATED:
            case SessionState::RUNNING:
            case SessionState::STOPPING: break;
        }
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
}

std::optional<DeviceGate::CrashDumpFile> DeviceGate::getCrashDump() {
    const auto current = getVersion();
    if(current < kFirstWithCoreDump) {
        spdlog::warn("The gate version does not support transfering over the crash dump. Current version {}, required is {}", current.toString(),
                     kFirstWithCoreDump.toString());
        return std::nullopt;
    }
    std::string filename;
    // Asks for the core dump of the current session by its id, so the id must still be the one the
    // crashed session ran under.
    auto data = getFile(fmt::format("{}/{}/core_dump", kGateSessionsPath, sessionId), filename);
    if(!data) {
        spdlog::warn("Could not retrieve file from the device gate");
        return std::nullopt;
    }
    return CrashDumpFile{std::move(*data), std::move(filename)};
}

}  // namespace zel
