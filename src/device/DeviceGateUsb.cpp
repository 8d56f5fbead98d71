// The gate client over the USB gate endpoint: 8-byte request and reply headers, payloads and JSON
// bodies, each one bulk transfer.
#include <cstring>
#include <limits>

#include <spdlog/spdlog.h>

#include "DeviceGateImpl.hpp"
#include "zelvio/LibraryVersion.hpp"
#include "zelvio/utility/CheckedJson.hpp"
#include "zelvio/xlink/XLink.h"

namespace zel {

using json = nlohmann::json;

namespace {

enum Command : std::int32_t {
    kCreate = 2,
    kStart = 3,
    kUpload = 4,
    kStop = 5,
    kDestroy = 6,
    kDelete = 7,
    kStatus = 8,
    kVersion = 9,
    kState = 10,
    kFile = 11,
};

constexpr std::size_t kHeaderSize = 8;
// A result word of 1 is the gate's failure; anything else is success.
constexpr std::int32_t kGateFailed = 1;

void putLe32(std::uint8_t* p, std::uint32_t v) {
    for(int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::uint32_t getLe32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 | static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

}  // namespace

DeviceGate::USBImpl::USBImpl(DeviceInfo info, int timeout) : deviceInfo(std::move(info)), timeoutMs(timeout) {}

bool DeviceGate::USBImpl::write(const void* data, std::size_t size) {
    if(size > static_cast<std::size_t>(std::numeric_limits<int>::max())) return false;
    int moved = 0;
    // The link layer takes a mutable buffer; it only reads it when writing.
    std::vector<std::uint8_t> copy(static_cast<const std::uint8_t*>(data), static_cast<const std::uint8_t*>(data) + size);
    if(XLinkGateWriteMoved(deviceInfo.name.c_str(), copy.data(), static_cast<int>(size), timeoutMs, &moved) == X_LINK_ERROR) return false;
    return static_cast<std::size_t>(moved) == size;
}

bool DeviceGate::USBImpl::read(void* data, std::size_t size) {
    if(size > static_cast<std::size_t>(std::numeric_limits<int>::max())) return false;
    int moved = 0;
    if(XLinkGateReadMoved(deviceInfo.name.c_str(), data, static_cast<int>(size), timeoutMs, &moved) == X_LINK_ERROR) return false;
    // A short transfer leaves part of the buffer unread: the exchange fails rather than parse it.
    return static_cast<std::size_t>(moved) == size;
}

DeviceGate::USBImpl::Result DeviceGate::USBImpl::exchange(std::int32_t command, const std::string& payload, bool hasPayload, json* body) {
    std::uint8_t header[kHeaderSize] = {};
    putLe32(header, static_cast<std::uint32_t>(command));
    putLe32(header + 4, static_cast<std::uint32_t>(hasPayload ? payload.size() : 0));
    if(!write(header, sizeof(header))) return Result::TransferFailed;
    if(hasPayload && !write(payload.data(), payload.size())) return Result::TransferFailed;
    std::uint8_t reply[kHeaderSize] = {};
    if(!read(reply, sizeof(reply))) return Result::TransferFailed;
    if(static_cast<std::int32_t>(getLe32(reply)) == kGateFailed) return Result::GateFailed;
    if(body == nullptr) return Result::Ok;
    const std::uint32_t length = getLe32(reply + 4);
    if(length > kMaxBodySize) {
        spdlog::warn("DeviceGate reply body of {} bytes is above the limit of {} bytes", length, kMaxBodySize);
        return Result::TransferFailed;
    }
    std::vector<char> text(static_cast<std::size_t>(length) + 1, 0);
    if(!read(text.data(), length)) return Result::TransferFailed;
    auto parsed = gateReplyObject(std::string(text.data(), length), "reply");
    if(!parsed) return Result::TransferFailed;
    *body = std::move(*parsed);
    return Result::Ok;
}

bool DeviceGate::USBImpl::isOkay() {
    json body;
    if(exchange(kStatus, {}, false, &body) != Result::Ok) return false;
    return gateBool(body, "status").value_or(false);
}

Version DeviceGate::USBImpl::getVersion() {
    json body;
    if(exchange(kVersion, {}, false, &body) != Result::Ok) return Version(0, 0, 0);
    return gateVersionOf(body);
}

DeviceGate::VersionInfo DeviceGate::USBImpl::getAllVersion() {
    json body;
    if(exchange(kVersion, {}, false, &body) != Result::Ok) return {};
    return VersionInfo{gateString(body, "version_gate").value_or(""), gateString(body, "version_os").value_or("")};
}

bool DeviceGate::USBImpl::createSession(std::string fwpVersion, bool isProtected, XLinkPlatform_t platform, std::string& sessionId, std::atomic<bool>& sessionCreated) {
    lastError.clear();
    const json request = {{"fwp_version", fwpVersion}, {"library_version", LIBRARY_VERSION}, {"name", kGateSessionName}, {"protected", isProtected}};
    const auto text = request.dump();
    spdlog::debug("DeviceGate createSession: {}", text);
    json body;
    const auto result = exchange(kCreate, text, true, &body);
    if(result == Result::TransferFailed) return false;
    if(result == Result::GateFailed) {
        lastError = "DeviceGate createSession not successful - got no response";
        spdlog::warn("{}", lastError);
        return false;
    }
    const auto id = gateString(body, "id");
    const auto fwpExists = gateBool(body, "fwp_exists");
    if(!id || !isUsableSessionId(*id) || !fwpExists) {
        lastError = fmt::format("DeviceGate createSession not successful - the reply holds no usable session id and firmware flag: {}", body.dump());
        spdlog::warn("{}", lastError);
        return false;
    }
    spdlog::debug("DeviceGate createSession response: {}", body.dump());
    sessionId = *id;
    if(*fwpExists) {
        sessionCreated = true;
        return true;
    }
    const auto package = gateFirmwarePackage(platform);
    const std::uint64_t total = 4ull + sessionId.size() + package.size();
    if(total > std::numeric_limits<std::uint32_t>::max()) {
        lastError = fmt::format("DeviceGate upload fwp payload too large: {}", total);
        spdlog::error("{}", lastError);
        return false;
    }
    std::uint8_t header[kHeaderSize] = {};
    putLe32(header, kUpload);
    putLe32(header + 4, static_cast<std::uint32_t>(total));
    std::uint8_t idLength[4] = {};
    putLe32(idLength, static_cast<std::uint32_t>(sessionId.size()));
    if(!write(header, sizeof(header)) || !write(idLength, sizeof(idLength))) return false;
    if(!sessionId.empty() && !write(sessionId.data(), sessionId.size())) return false;
    if(!package.empty() && !write(package.data(), package.size())) return false;
    std::uint8_t reply[kHeaderSize] = {};
    if(!read(reply, sizeof(reply))) return false;
    if(static_cast<std::int32_t>(getLe32(reply)) == kGateFailed) {
        lastError = "DeviceGate upload fwp not successful - got no response";
        spdlog::warn("{}", lastError);
        return false;
    }
    sessionCreated = true;
    return true;
}

bool DeviceGate::USBImpl::startSession(std::string sessionId) {
    const auto result = exchange(kStart, sessionId, true, nullptr);
    if(result == Result::TransferFailed) return false;
    if(result == Result::GateFailed) {
        lastError = "DeviceGate start fwp not successful - got no response";
        spdlog::debug("{}", lastError);
        return false;
    }
    spdlog::debug("DeviceGate start fwp successful");
    return true;
}

namespace {

bool simpleResult(int result, const char* operation) {
    if(result == 0) return false;
    if(result == 1) {
        spdlog::error("DeviceGate {} not successful - got no response", operation);
        return false;
    }
    spdlog::debug("DeviceGate {} successful", operation);
    return true;
}

}  // namespace

bool DeviceGate::USBImpl::stopSession(std::string sessionId) {
    return simpleResult(static_cast<int>(exchange(kStop, sessionId, true, nullptr)), "stopSession");
}

bool DeviceGate::USBImpl::destroySession(std::string sessionId) {
    return simpleResult(static_cast<int>(exchange(kDestroy, sessionId, true, nullptr)), "destroySession");
}

bool DeviceGate::USBImpl::deleteSession(std::string sessionId) {
    return simpleResult(static_cast<int>(exchange(kDelete, sessionId, true, nullptr)), "deleteSession");
}

DeviceGate::SessionState DeviceGate::USBImpl::getState(std::string sessionId) {
    json body;
    const auto result = exchange(kState, sessionId, true, &body);
    if(result == Result::TransferFailed) return SessionState::ERROR_STATE;
    if(result == Result::GateFailed) {
        spdlog::warn("DeviceGate getState not successful - got no response");
        return SessionState::ERROR_STATE;
    }
    spdlog::trace("DeviceGate getState response: {}", body.dump());
    return gateStateOf(body);
}

std::optional<std::vector<std::uint8_t>> DeviceGate::USBImpl::getFile(const std::string& path, std::string& filename) {
    json body;
    const auto result = exchange(kFile, path, true, &body);
    if(result == Result::TransferFailed) return std::nullopt;
    if(result == Result::GateFailed) {
        spdlog::warn("File download not successful - got no response");
        return std::nullopt;
    }
    const auto name = gateString(body, "filename");
    const auto data = body.find("data");
    if(!name || data == body.end()) {
        spdlog::warn("File download not successful - the reply holds no \"filename\" text or no \"data\"");
        return std::nullopt;
    }
    try {
        auto bytes = utility::readJson<std::vector<std::uint8_t>>(*data, "data");
        filename = *name;
        spdlog::debug("File download successful. Filename: {}", filename);
        return bytes;
    } catch(const std::exception& e) {
        spdlog::warn("File download not successful - {}", e.what());
        return std::nullopt;
    }
}

}  // namespace zel
