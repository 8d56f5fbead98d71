// Conversions between the library's messages and their protobuf forms, each kind's schema as a
// serialized FileDescriptorSet, and the schema-name lookups used when recordings are replayed.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "zelvio/pipeline/datatype/DatatypeEnum.hpp"
#include "zelvio/pipeline/datatype/ProtoSerializable.hpp"
#include "zelvio/utility/span.hpp"

namespace google {
namespace protobuf {
class Message;
}  // namespace protobuf
}  // namespace google

namespace zel {

class ImgTransformation;
class ImgFrame;
class EncodedFrame;
class SegmentationMask;
class NNData;
class ImgDetections;
class SpatialImgDetections;
class IMUData;
class PointCloudData;
class RGBDData;
class ImgAnnotations;

namespace proto {
namespace common {
class ImgTransformation;
}  // namespace common
}  // namespace proto

namespace utility {

/// A new generated message (heap, no arena) filled from `message`; `metadataOnly` leaves the payload out.
template <typename T>
std::unique_ptr<google::protobuf::Message> getProtoMessage(const T* message, bool metadataOnly = false);

/// Fills `object` from `message`, which must be of T's generated class ("Failed to cast protobuf
/// message to <kind>" otherwise, before anything changes); `metadataOnly` keeps the payload.
template <typename T>
void setProtoMessage(T& object, const google::protobuf::Message* message, bool metadataOnly = false);

/// The message's binary encoding, sized once from ByteSizeLong. Throws std::runtime_error when the
/// encoding would not fit the runtime's 2 GiB limit or the encoder fails.
std::vector<std::uint8_t> serializeProto(std::unique_ptr<google::protobuf::Message> message);

/// Parses `data` as the kind's protobuf form and fills the message, payload included. Throws
/// "Failed to parse <kind> protobuf" for bytes that do not parse or exceed the 2 GiB input limit.
void deserializeProtoMessage(ImgFrame& message, const std::vector<std::uint8_t>& data);
void deserializeProtoMessage(EncodedFrame& message, const std::vector<std::uint8_t>& data);
void deserializeProtoMessage(SegmentationMask& message, const std::vector<std::uint8_t>& data);
void deserializeProtoMessage(NNData& message, const std::vector<std::uint8_t>& data);
void deserializeProtoMessage(ImgDetections& message, const std::vector<std::uint8_t>& data);
void deserializeProtoMessage(SpatialImgDetections& message, const std::vector<std::uint8_t>& data);
void deserializeProtoMessage(IMUData& message, const std::vector<std::uint8_t>& data);
void deserializeProtoMessage(PointCloudData& message, const std::vector<std::uint8_t>& data);
void deserializeProtoMessage(RGBDData& message, const std::vector<std::uint8_t>& data);
void deserializeProtoMessage(ImgAnnotations& message, const std::vector<std::uint8_t>& data);

/// The kind's full message name and the FileDescriptorSet of its file and every file it imports,
/// breadth first from the kind's own file; built once per process, then copied.
template <typename T>
ProtoSerializable::SchemaPair getProtoSchema();

/// The kind whose schema name is exactly `schemaName`; "Unknown schema name: <name>" otherwise.
DatatypeEnum schemaNameToDatatype(const std::string& schemaName);
/// Whether a message of the kind can be rebuilt from its protobuf form.
bool deserializationSupported(DatatypeEnum datatype);

/// Writes every field of `in` into `out`, a freshly created message (repeated fields are appended to).
void serializeImgTransformation(proto::common::ImgTransformation* out, const ImgTransformation& in);
/// Validates `in` and rebuilds the transformation through its own operations (inverses recomputed).
ImgTransformation deserializeImgTransformation(const proto::common::ImgTransformation& in);

namespace detail {
/// The byte count handed to the protobuf parser, which takes an int: larger inputs are refused
/// with "<parseError>: input of N bytes exceeds the parser's limit".
int protoInputSize(std::uint64_t size, const char* parseError);
/// The encoded size as the encoder takes it; sizes above INT_MAX are refused.
int protoEncodedSize(std::uint64_t size);
/// The encoding of `message`, written without its payload, with `payload` as its bytes field `field`
/// in field order: byte for byte what the encoder gives for the message holding the payload, with
/// the payload copied once, straight into the output (the messages' own serializeProto).
std::vector<std::uint8_t> serializeWithPayload(const google::protobuf::Message& message, int field, span<const std::uint8_t> payload);
/// The same encoding into `out`, replacing what it held (its capacity is reused).
void serializeWithPayload(const google::protobuf::Message& message, int field, span<const std::uint8_t> payload, std::string& out);
/// What `message.serializeProto(false)` gives, into `out`: frames (ImgFrame, EncodedFrame) are
/// encoded straight into it, other kinds copied from their serializeProto.
void serializeProtoInto(const ProtoSerializable& message, std::string& out);
}  // namespace detail

#define ZEL_PROTO_KIND(Kind)                                                                                                     \
    template <>                                                                                                                  \
    std::unique_ptr<google::protobuf::Message> getProtoMessage<Kind>(const Kind* message, bool metadataOnly);                     \
    template <>                                                                                                                  \
    void setProtoMessage<Kind>(Kind & object, const google::protobuf::Message* message, bool metadataOnly);                       \
    extern template ProtoSerializable::SchemaPair getProtoSchema<Kind>();
ZEL_PROTO_KIND(ImgFrame)
ZEL_PROTO_KIND(EncodedFrame)
ZEL_PROTO_KIND(SegmentationMask)
ZEL_PROTO_KIND(NNData)
ZEL_PROTO_KIND(ImgDetections)
ZEL_PROTO_KIND(SpatialImgDetections)
ZEL_PROTO_KIND(IMUData)
ZEL_PROTO_KIND(PointCloudData)
ZEL_PROTO_KIND(RGBDData)
ZEL_PROTO_KIND(ImgAnnotations)
#undef ZEL_PROTO_KIND

}  // namespace utility
}  // namespace zel
