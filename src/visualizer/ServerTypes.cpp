// JSON forms of channels and services, and the wire body of service calls and responses.
#include "zelvio/visualizer/ServerTypes.hpp"

#include <cstring>

#include "visualizer/JsonAccess.hpp"

namespace zel::foxglove {

using namespace json_access;

namespace {

// Stores the value least significant byte first, whatever the host's byte order, and needs no
// alignment of `out`: 0x01020304 becomes 04 03 02 01.
void writeUint32(std::uint8_t* out, std::uint32_t value) {
    for(int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::uint32_t readUint32(const std::uint8_t* in) {
    std::uint32_t value = 0;
    // Widened before the shift: a plain byte would promote to signed int, which a byte of 0x80 or
    // more overflows when shifted by 24.
    for(int i = 0; i < 4; ++i) value |= static_cast<std::uint32_t>(in[i]) << (8 * i);
    return value;
}

}  // namespace

// The caller provides 12 + encoding.size() + data.size() bytes. The data carries no length of its
// own, as it runs to the end of the body: with encoding "json" and 10 data bytes, it starts at
// offset 16 and the body is 26 bytes.
void ServiceResponse::write(std::uint8_t* out) const {
    writeUint32(out, serviceId);
    writeUint32(out + 4, callId);
    writeUint32(out + 8, static_cast<std::uint32_t>(encoding.size()));
    std::memcpy(out + 12, encoding.data(), encoding.size());
    // An empty buffer's pointer may be null, which memcpy must not get even for zero bytes.
    if(!data.empty()) std::memcpy(out + 12 + encoding.size(), data.data(), data.size());
}

// Inverse of write. Both ids are already overwritten when a bad encoding length throws; encoding
// and data are not.
void ServiceResponse::read(const std::uint8_t* in, std::size_t size) {
    constexpr std::size_t kHeaderSize = 12;
    if(size < kHeaderSize) throw std::runtime_error("Invalid service call body length " + std::to_string(size));
    serviceId = readUint32(in);
    callId = readUint32(in + 4);
    const std::uint64_t encodingLength = readUint32(in + 8);
    // The check above keeps this subtraction from wrapping. For a size of 20, a length of 8 passes
    // and leaves the data empty, while 9 throws.
    if(encodingLength > size - kHeaderSize) {
        throw std::runtime_error("Invalid service response encoding length, payload size: " + std::to_string(size) + ", offset: "
                                 + std::to_string(kHeaderSize) + ", encoding length: " + std::to_string(encodingLength));
    }
    const auto* encodingStart = reinterpret_cast<const char*>(in + kHeaderSize);
    encoding.assign(encodingStart, static_cast<std::size_t>(encodingLength));
    data.assign(in + kHeaderSize + encodingLength, in + size);
}

void to_json(nlohmann::json& j, const Channel& c) {
    j = {{"id", c.id}, {"topic", c.topic}, {"encoding", c.encoding}, {"schemaName", c.schemaName}, {"schema", c.schema}};
    if(c.schemaEncoding) j["schemaEncoding"] = *c.schemaEncoding;
}

// Assigns `c` only once every field has been read, so an exception on the way leaves it unchanged.
void from_json(const nlohmann::json& j, Channel& c) {
    std::optional<std::string> schemaEncoding;
    // A missing key means no value, but a null or other non-string one throws.
    if(j.is_object() && j.contains("schemaEncoding")) schemaEncoding = j.at("schemaEncoding").get<std::string>();
    ChannelWithoutId channel{requireString(j, "topic"), requireString(j, "encoding"), requireString(j, "schemaName"), requireString(j, "schema"), schemaEncoding};
    const ChannelId id = requireUint32(j, "id");
    c = Channel(id, std::move(channel));
}

void to_json(nlohmann::json& j, const ServiceRequestDefinition& r) {
    j = {{"encoding", r.encoding}, {"schemaName", r.schemaName}, {"schemaEncoding", r.schemaEncoding}, {"schema", r.schema}};
}

void from_json(const nlohmann::json& j, ServiceRequestDefinition& r) {
    r.encoding = requireString(j, "encoding");
    r.schemaName = requireString(j, "schemaName");
    r.schemaEncoding = requireString(j, "schemaEncoding");
    r.schema = requireString(j, "schema");
}

void to_json(nlohmann::json& j, const Service& s) {
    j = {{"id", s.id}, {"name", s.name}, {"type", s.type}};
    // The JSON library finds the ServiceRequestDefinition overload of to_json for this nested
    // object.
    if(s.request) j["request"] = *s.request;
    if(s.response) j["response"] = *s.response;
    if(s.requestSchema) j["requestSchema"] = *s.requestSchema;
    if(s.responseSchema) j["responseSchema"] = *s.responseSchema;
}

// Fills `s` in place: an exception leaves the earlier fields set, and an absent optional key
// leaves that member as it was.
void from_json(const nlohmann::json& j, Service& s) {
    s.id = requireUint32(j, "id");
    s.name = requireString(j, "name");
    s.type = requireString(j, "type");
    if(j.contains("request")) {
        ServiceRequestDefinition request;
        from_json(j.at("request"), request);
        s.request = request;
    }
    if(j.contains("response")) {
        ServiceRequestDefinition response;
        from_json(j.at("response"), response);
        s.response = response;
    }
    if(j.contains("requestSchema")) s.requestSchema = j.at("requestSchema").get<std::string>();
    if(j.contains("responseSchema")) s.responseSchema = j.at("responseSchema").get<std::string>();
}

}  // namespace zel::foxglove
