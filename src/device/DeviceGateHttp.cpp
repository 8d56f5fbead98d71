// The gate client over HTTP: one client bound to the device's address and the gate port.
#include <httplib.h>
#include <spdlog/spdlog.h>

#include "DeviceGateImpl.hpp"
#include "NetworkAddress.hpp"
#include "utility/Descriptor.hpp"
#include "zelvio/LibraryVersion.hpp"

namespace zel {

using json = nlohmann::json;

namespace {

// The gate serves its own port at the device's address: a name that gives the port of the device's
// link ("127.0.0.1:11500") names the same host.
std::string gateHost(const DeviceInfo& deviceInfo) {
    // A name that does not parse as a network address is used whole as the host.
    const auto address = parseNetworkAddress(deviceInfo.name);
    return address ? address->host : deviceInfo.name;
}

// For id "abc" and suffix "/start" this gives "/api/v1/sessions/abc/start"; without a suffix it
// names the session itself. The id is inserted unescaped, which relies on createSession having
// passed it through isUsableSessionId.
std::string sessionPath(const std::string& id, const char* suffix = "") {
    return fmt::format("{}/{}{}", kGateSessionsPath, id, suffix);
}

}  // namespace

DeviceGate::HTTPImpl::HTTPImpl(DeviceInfo deviceInfo) : client(std::make_unique<httplib::Client>(gateHost(deviceInfo), kGatePort)) {
    // A read may stay silent for 60 seconds before the request ends without a reply, which the
    // methods below treat as a failure.
    client->set_read_timeout(60, 0);
    // The client's sockets are opened without close-on-exec: a program the application starts
    // would hold the gate's connection.
    client->set_socket_options([](socket_t sock) { utility::setCloseOnExec(sock); });
}

// Defined here because the header only forward-declares httplib::Client, and unique_ptr needs the
// complete type to delete it.
DeviceGate::HTTPImpl::~HTTPImpl() = default;

bool DeviceGate::HTTPImpl::isOkay() {
    const auto reply = client->Get(fmt::format("{}/status", kGateApiPath));
    if(!reply || reply->status != 200) return false;
    const auto body = gateReplyObject(reply->body, "isOkay");
    // A missing "status", or one that is not a boolean, such as the text "true", counts as not
    // okay.
    return body && gateBool(*body, "status").value_or(false);
}

Version DeviceGate::HTTPImpl::getVersion() {
    const auto reply = client->Get(fmt::format("{}/version", kGateApiPath));
    // No reply and an error status both give 0.0.0, the same value as an unreadable version, so a
    // caller cannot tell these cases apart.
    if(!reply || reply->status != 200) return Version(0, 0, 0);
    const auto body = gateReplyObject(reply->body, "getVersion");
    return body ? gateVersionOf(*body) : Version(0, 0, 0);
}

DeviceGate::VersionInfo DeviceGate::HTTPImpl::getAllVersion() {
    const auto reply = client->Get(fmt::format("{}/version", kGateApiPath));
    if(!reply || reply->status != 200) return {};
    const auto body = gateReplyObject(reply->body, "getAllVersion");
    if(!body) return {};
    // Each text falls back to empty on its own: a reply without "version_os" still delivers the
    // gate version.
    return VersionInfo{gateString(*body, "version_gate").value_or(""), gateString(*body, "version_os").value_or("")};
}

// Works in two steps: it asks for a session, then uploads the firmware package if the gate lacks
// it. sessionCreated turns true only when both are settled, and each failure leaves its reason in
// lastError.
bool DeviceGate::HTTPImpl::createSession(std::string fwpVersion, bool isProtected, XLinkPlatform_t platform, std::string& sessionId, std::atomic<bool>& sessionCreated) {
    // Cleared first so that a text from an earlier attempt does not outlive a creation that
    // succeeds.
    lastError.clear();
    const json request = {{"fwp_version", fwpVersion}, {"library_version", LIBRARY_VERSION}, {"name", kGateSessionName}, {"protected", isProtected}, {"stop_qmmf_server", true}};
    const auto text = request.dump();
    spdlog::debug("DeviceGate createSession: {}", text);
    const auto reply = client->Post(kGateSessionsPath, text, "application/json");
    if(!reply) {
        lastError = "DeviceGate createSession not successful - got no response";
        spdlog::warn("{}", lastError);
        return false;
    }
    if(reply->status != 200) {
        lastError = fmt::format("DeviceGate createSession not successful - status: {}, error: {}", reply->status, trimGateBody(reply->body));
        spdlog::warn("{}", lastError);
        return false;
    }
    const auto body = gateReplyObject(reply->body, "createSession");
    const auto id = body ? gateString(*body, "id") : std::nullopt;
    const auto fwpExists = body ? gateBool(*body, "fwp_exists") : std::nullopt;
    // Both members are required: the id becomes part of later paths, and without the flag it is
    // unknown whether an upload is needed. An id such as "a/b" is refused here, before it is
    // stored.
    if(!id || !isUsableSessionId(*id) || !fwpExists) {
        lastError = fmt::format("DeviceGate createSession not successful - the reply holds no usable session id and firmware flag: {}",
                                trimGateBody(reply->body.substr(0, 200)));
        spdlog::warn("{}", lastError);
        return false;
    }
    spdlog::debug("DeviceGate createSession response: {}", body->dump());
    // Stored before the upload, so that startSession can still address this session when the
    // upload's answer is lost.
    sessionId = *id;
    // The gate already holds this package version, so the upload is skipped and the session counts
    // as created.
    if(*fwpExists) {
        sessionCreated = true;
        return true;
    }
    const auto package = gateFirmwarePackage(platform);
    // Building the string from a range keeps zero bytes of the binary package, which a C string
    // would cut off.
    const httplib::MultipartFormDataItems items = {{"file", std::string(package.begin(), package.end()), kGateFwpFileName, "application/octet-stream"}};
    const auto upload = client->Post(sessionPath(sessionId, "/fwp"), items);
    if(!upload) {
        lastError = "DeviceGate upload fwp not successful - got no response";
        spdlog::warn("{}", lastError);
        return false;
    }
    if(upload->status != 200) {
        lastError = fmt::format("DeviceGate upload fwp not successful - status: {}, error: {}", upload->status, trimGateBody(upload->body));
        spdlog::warn("{}", lastError);
        return false;
    }
    spdlog::debug("DeviceGate upload fwp successful");
    sessionCreated = true;
    return true;
}

bool DeviceGate::HTTPImpl::startSession(std::string sessionId) {
    // Success means that the gate accepted the start; how the session fares afterwards is learned
    // through getState. A success leaves lastError as it was, since only createSession clears it.
    const auto reply = client->Post(sessionPath(sessionId, "/start"));
    if(!reply) {
        lastError = "DeviceGate start fwp not successful - got no response";
        spdlog::debug("{}", lastError);
        return false;
    }
    if(reply->status != 200) {
        lastError = fmt::format("start session failed - status: {}, error: {}", reply->status, trimGateBody(reply->body));
        spdlog::warn("{}", lastError);
        return false;
    }
    spdlog::debug("DeviceGate start fwp successful");
    return true;
}

namespace {

// Stop, destroy and delete: one pattern, lastError untouched.
bool simpleSessionRequest(const httplib::Result& reply, const char* operation) {
    // A Result without a response tests false, and it has to be ruled out before status or body is
    // read.
    if(!reply) {
        spdlog::error("DeviceGate {} not successful - got no response", operation);
        return false;
    }
    if(reply->status != 200) {
        spdlog::warn("DeviceGate {} not successful - status: {}, error: {}", operation, reply->status, reply->body);
        return false;
    }
    spdlog::debug("DeviceGate {} successful", operation);
    return true;
}

}  // namespace

bool DeviceGate::HTTPImpl::stopSession(std::string sessionId) {
    return simpleSessionRequest(client->Post(sessionPath(sessionId, "/stop")), "stopSession");
}

bool DeviceGate::HTTPImpl::destroySession(std::string sessionId) {
    return simpleSessionRequest(client->Post(sessionPath(sessionId, "/destroy")), "destroySession");
}

bool DeviceGate::HTTPImpl::deleteSession(std::string sessionId) {
    // Addresses the session path itself with the DELETE method, where stop and destroy post to a
    // suffix below it.
    return simpleSessionRequest(client->Delete(sessionPath(sessionId)), "deleteSession");
}

// Every failure, from a lost connection to an unknown state text, comes back as ERROR_STATE.
// Callers that poll therefore see a brief network fault as the end of their wait.
DeviceGate::SessionState DeviceGate::HTTPImpl::getState(std::string sessionId) {
    const auto reply = client->Get(sessionPath(sessionId));
    if(!reply) {
        spdlog::warn("DeviceGate getState not successful - got no response");
        return SessionState::ERROR_STATE;
    }
    if(reply->status != 200) {
        spdlog::warn("DeviceGate getState not successful - status: {}, error: {}", reply->status, reply->body);
        return SessionState::ERROR_STATE;
    }
    const auto body = gateReplyObject(reply->body, "getState");
    if(!body) return SessionState::ERROR_STATE;
    spdlog::trace("DeviceGate getState response: {}", body->dump());
    return gateStateOf(*body);
}

std::optional<std::vector<std::uint8_t>> DeviceGate::HTTPImpl::getFile(const std::string& path, std::string& filename) {
    // The path is sent as given, so the caller supplies it in full, with the "/api/v1" prefix.
    const auto reply = client->Get(path);
    if(!reply) {
        spdlog::warn("File download not successful - got no response");
        return std::nullopt;
    }
    if(reply->status != 200) {
        spdlog::warn("File download not successful - status: {}, error: {}", reply->status, reply->body);
        return std::nullopt;
    }
    // Written only on success, and empty when the gate sends no such header; after a failure the
    // caller's string is unchanged.
    filename = reply->get_header_value("X-Filename");
    spdlog::debug("File download successful. Filename: {}", filename);
    // The whole body is already in memory and is copied here, so a large dump briefly takes twice
    // its size.
    return std::vector<std::uint8_t>(reply->body.begin(), reply->body.end());
}

}  // namespace zel
