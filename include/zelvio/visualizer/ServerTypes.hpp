// Records that cross the visualizer server's interface: channels, services, calls, statuses,
// assets, client channels and messages, the exceptions with an id, and their JSON forms.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace zel::foxglove {

using ChannelId = std::uint32_t;
using ClientChannelId = std::uint32_t;
using SubscriptionId = std::uint32_t;
using ServiceId = std::uint32_t;

/// The subprotocol a client must offer in its handshake.
constexpr char SUPPORTED_SUBPROTOCOL[] = "foxglove.websocket.v1";

struct ChannelWithoutId {
    std::string topic;
    std::string encoding;
    std::string schemaName;
    std::string schema;
    std::optional<std::string> schemaEncoding;

    bool operator==(const ChannelWithoutId& other) const {
        return topic == other.topic && encoding == other.encoding && schemaName == other.schemaName && schema == other.schema
               && schemaEncoding == other.schemaEncoding;
    }
};

struct Channel : ChannelWithoutId {
    ChannelId id = 0;

    Channel() = default;
    Channel(ChannelId id, ChannelWithoutId ch) : ChannelWithoutId(std::move(ch)), id(id) {}
    bool operator==(const Channel& other) const {
        return id == other.id && ChannelWithoutId::operator==(other);
    }
};

struct ServiceRequestDefinition {
    std::string encoding;
    std::string schemaName;
    std::string schemaEncoding;
    std::string schema;
};

struct ServiceWithoutId {
    std::string name;
    std::string type;
    std::optional<ServiceRequestDefinition> request;
    std::optional<ServiceRequestDefinition> response;
    std::optional<std::string> requestSchema;
    std::optional<std::string> responseSchema;
};

struct Service : ServiceWithoutId {
    ServiceId id = 0;

    Service() = default;
    Service(const ServiceWithoutId& s, ServiceId id) : ServiceWithoutId(s), id(id) {}
};

/// A service call request from a client, or the response the user sends back; the same body on
/// the wire: service id, call id, encoding length (each 32-bit little-endian), encoding, data.
struct ServiceResponse {
    ServiceId serviceId = 0;
    std::uint32_t callId = 0;
    std::string encoding;
    std::vector<std::uint8_t> data;

    std::size_t size() const {
        return 4 + 4 + 4 + encoding.size() + data.size();
    }
    /// Writes the body into `out`, which holds at least size() bytes.
    void write(std::uint8_t* out) const;
    /// Reads a body of `size` bytes (at least 12); throws std::runtime_error when the encoding
    /// length runs past the end.
    void read(const std::uint8_t* in, std::size_t size);
};

struct ClientAdvertisement {
    ClientChannelId channelId = 0;
    std::string topic;
    std::string encoding;
    std::string schemaName;
    std::vector<std::uint8_t> schema;
};

struct ClientMessage {
    std::int64_t logTime = 0;
    std::int64_t publishTime = 0;
    std::uint32_t sequence = 0;
    ClientAdvertisement advertisement;
    std::size_t dataLength = 0;
    /// The whole binary frame: opcode byte, client channel id, payload from offset 5.
    std::vector<std::uint8_t> data;
};

enum class StatusLevel : std::uint8_t { Info = 0, Warning = 1, Error = 2 };

struct Status {
    StatusLevel level = StatusLevel::Info;
    std::string message;
    std::optional<std::string> id;
};

enum class FetchAssetStatus : std::uint8_t { Success = 0, Error = 1 };

struct FetchAssetResponse {
    std::uint32_t requestId = 0;
    FetchAssetStatus status = FetchAssetStatus::Success;
    std::string errorMessage;
    std::vector<std::uint8_t> data;
};

/// A runtime error that names the id (service or client channel) it concerns.
template <typename IdType>
class ExeptionWithId : public std::runtime_error {
   public:
    ExeptionWithId(IdType id, const std::string& what) : std::runtime_error(what), id(id) {}
    IdType getId() const {
        return id;
    }

   private:
    IdType id;
};

class ServiceError : public ExeptionWithId<std::uint32_t> {
    using ExeptionWithId::ExeptionWithId;
};

class ClientChannelError : public ExeptionWithId<std::uint32_t> {
    using ExeptionWithId::ExeptionWithId;
};

/// JSON forms. Reading refuses a value that is no object (type error 305), a missing key
/// (out-of-range error 403) and a value of the wrong type (type error 302).
void to_json(nlohmann::json& j, const Channel& c);
void from_json(const nlohmann::json& j, Channel& c);
void to_json(nlohmann::json& j, const ServiceRequestDefinition& r);
void from_json(const nlohmann::json& j, ServiceRequestDefinition& r);
void to_json(nlohmann::json& j, const Service& s);
void from_json(const nlohmann::json& j, Service& s);

}  // namespace zel::foxglove
