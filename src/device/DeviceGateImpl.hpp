// The gate client's transport interface and its HTTP and USB implementations.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "zelvio/device/DeviceGate.hpp"

namespace httplib {
class Client;
}

namespace zel {

/// "/api/v1" and its sessions path.
constexpr const char* kGateApiPath = "/api/v1";
constexpr const char* kGateSessionsPath = "/api/v1/sessions";
constexpr int kGatePort = 11492;
constexpr const char* kGateSessionName = "zelvio_session";
constexpr const char* kGateFwpFileName = "zelvio-device-kb-fwp.tar.xz";

class DeviceGate::GateImpl {
   public:
    virtual ~GateImpl() = default;
    virtual bool isOkay() = 0;
    virtual bool createSession(std::string fwpVersion, bool isProtected, XLinkPlatform_t platform, std::string& sessionId, std::atomic<bool>& sessionCreated) = 0;
    virtual bool startSession(std::string sessionId) = 0;
    virtual bool stopSession(std::string sessionId) = 0;
    virtual bool deleteSession(std::string sessionId) = 0;
    virtual bool destroySession(std::string sessionId) = 0;
    virtual SessionState getState(std::string sessionId) = 0;
    virtual Version getVersion() = 0;
    virtual VersionInfo getAllVersion() = 0;
    virtual std::optional<std::vector<std::uint8_t>> getFile(const std::string& path, std::string& filename) = 0;

    std::string lastError;
};

class DeviceGate::HTTPImpl final : public DeviceGate::GateImpl {
   public:
    explicit HTTPImpl(DeviceInfo deviceInfo);
    ~HTTPImpl() override;
    bool isOkay() override;
    bool createSession(std::string fwpVersion, bool isProtected, XLinkPlatform_t platform, std::string& sessionId, std::atomic<bool>& sessionCreated) override;
    bool startSession(std::string sessionId) override;
    bool stopSession(std::string sessionId) override;
    bool deleteSession(std::string sessionId) override;
    bool destroySession(std::string sessionId) override;
    SessionState getState(std::string sessionId) override;
    Version getVersion() override;
    VersionInfo getAllVersion() override;
    std::optional<std::vector<std::uint8_t>> getFile(const std::string& path, std::string& filename) override;

   private:
    std::unique_ptr<httplib::Client> client;
};

class DeviceGate::USBImpl final : public DeviceGate::GateImpl {
   public:
    USBImpl(DeviceInfo deviceInfo, int timeoutMs);
    bool isOkay() override;
    bool createSession(std::string fwpVersion, bool isProtected, XLinkPlatform_t platform, std::string& sessionId, std::atomic<bool>& sessionCreated) override;
    bool startSession(std::string sessionId) override;
    bool stopSession(std::string sessionId) override;
    bool deleteSession(std::string sessionId) override;
    bool destroySession(std::string sessionId) override;
    SessionState getState(std::string sessionId) override;
    Version getVersion() override;
    VersionInfo getAllVersion() override;
    std::optional<std::vector<std::uint8_t>> getFile(const std::string& path, std::string& filename) override;

    /// Largest reply body taken; a longer announced body fails the exchange.
    static constexpr std::uint32_t kMaxBodySize = 64u * 1024 * 1024;

   private:
    enum class Result { TransferFailed, GateFailed, Ok };
    /// One exchange: header, payload, reply header and, when `body` is given, the reply body.
    Result exchange(std::int32_t command, const std::string& payload, bool hasPayload, nlohmann::json* body);
    bool write(const void* data, std::size_t size);
    bool read(void* data, std::size_t size);

    DeviceInfo deviceInfo;
    int timeoutMs;
};

/// The session state of a gate's text; ERROR_STATE for any other text.
std::optional<DeviceGate::SessionState> sessionStateFromText(const std::string& text);
/// The reply body without its trailing spaces, carriage returns and line feeds.
std::string trimGateBody(std::string body);
/// The gate's reply body as a JSON object; nothing, with a warning naming the call, for any other text.
std::optional<nlohmann::json> gateReplyObject(const std::string& text, const char* call);
/// The member `key` of a reply object when it is a string; nothing when missing or of another kind.
std::optional<std::string> gateString(const nlohmann::json& body, const char* key);
/// The member `key` of a reply object when it is a boolean; nothing when missing or of another kind.
std::optional<bool> gateBool(const nlohmann::json& body, const char* key);
/// A session id as a gate hands them out: 1 to 128 letters, digits, '-', '_' or '.', and neither "."
/// nor "..". It becomes a segment of later request paths, so nothing else is taken.
bool isUsableSessionId(const std::string& id);
/// The gate version a reply names; 0.0.0, with a warning, when it is missing or does not read.
Version gateVersionOf(const nlohmann::json& body);
/// The session state a reply names; ERROR_STATE, with a warning, when it is missing or unknown.
DeviceGate::SessionState gateStateOf(const nlohmann::json& body);
/// The firmware package of the platform (QEL3 throws: this build carries none).
std::vector<std::uint8_t> gateFirmwarePackage(XLinkPlatform_t platform);

}  // namespace zel
