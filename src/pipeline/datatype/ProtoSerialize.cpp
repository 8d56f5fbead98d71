// Encoding, decoding, schema export and schema-name lookups of the ten kinds with a protobuf form.
#include "pipeline/datatype/ProtoSerialize.hpp"

#include <climits>
#include <deque>
#include <set>

#include <fmt/format.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/wire_format_lite.h>

#include "EncodedFrame.pb.h"
#include "IMUData.pb.h"
#include "ImageAnnotations.pb.h"
#include "ImgDetections.pb.h"
#include "ImgFrame.pb.h"
#include "NNData.pb.h"
#include "PointCloudData.pb.h"
#include "RGBDData.pb.h"
#include "SegmentationMask.pb.h"
#include "SpatialImgDetections.pb.h"
#include "pipeline/datatype/ProtoFill.hpp"
#include "zelvio/pipeline/datatype/EncodedFrame.hpp"
#include "zelvio/pipeline/datatype/IMUData.hpp"
#include "zelvio/pipeline/datatype/ImgAnnotations.hpp"
#include "zelvio/pipeline/datatype/ImgDetections.hpp"
#include "zelvio/pipeline/datatype/ImgFrame.hpp"
#include "zelvio/pipeline/datatype/NNData.hpp"
#include "zelvio/pipeline/datatype/PointCloudData.hpp"
#include "zelvio/pipeline/datatype/RGBDData.hpp"
#include "zelvio/pipeline/datatype/SegmentationMask.hpp"
#include "zelvio/pipeline/datatype/SpatialImgDetections.hpp"

namespace zel {
namespace utility {
namespace {

/// Each kind's generated class and the texts of its errors.
template <typename T>
struct ProtoKind;

// Encodes messages to protobuf bytes, decodes them, and exports their schemas. ProtoKind ties each
// library type to its generated class, and both the decoding template and the schema builder take
// the class from there. Decoding checks the size, parses, fills a copy through setProtoMessage and
// only then replaces the caller's object. Encoding either runs the generated encoder on a complete
// message or splices a separately held payload into an encoding made without it. The lookups at
// the end work on the same ten kinds, so a new kind must be added to each list.
#define ZEL_PROTO_KIND(Kind, Class)                                        \
    template <>                                                            \
    struct ProtoKind<Kind> {                                               \
        using Proto = Class;                                               \
        static constexpr const char* parseError = "Failed to parse " #Kind " protobuf"; \
    };
ZEL_PROTO_KIND(ImgFrame, proto::img_frame::ImgFrame)
ZEL_PROTO_KIND(EncodedFrame, proto::encoded_frame::EncodedFrame)
ZEL_PROTO_KIND(SegmentationMask, proto::segmentation_mask::SegmentationMask)
ZEL_PROTO_KIND(NNData, proto::nn_data::NNData)
ZEL_PROTO_KIND(ImgDetections, proto::img_detections::ImgDetections)
ZEL_PROTO_KIND(SpatialImgDetections, proto::spatial_img_detections::SpatialImgDetections)
ZEL_PROTO_KIND(IMUData, proto::imu_data::IMUData)
ZEL_PROTO_KIND(PointCloudData, proto::point_cloud_data::PointCloudData)
ZEL_PROTO_KIND(RGBDData, proto::rgbd_data::RGBDData)
ZEL_PROTO_KIND(ImgAnnotations, proto::image_annotations::ImageAnnotations)
#undef ZEL_PROTO_KIND

template <typename T>
void deserializeKind(T& message, const std::vector<std::uint8_t>& data) {
    using Kind = ProtoKind<T>;
    // The size is checked before parsing because ParseFromArray takes an int, and a larger count
    // would be narrowed to a wrong length.
    const int size = detail::protoInputSize(data.size(), Kind::parseError);
    typename Kind::Proto parsed;
    if(!parsed.ParseFromArray(data.data(), size)) throw std::runtime_error(Kind::parseError);
    // Read into a copy and keep it only when the whole message was taken: a value refused part-way
    // (a timestamp, a transformation, a mask) must not leave the fields read before it behind. The
    // copy shares the payload memory: a reader gives it new memory, or writes into it as its last
    // step, once every check has passed.
    T read(message);
    setProtoMessage(read, &parsed, false);
    message = std::move(read);
}

/// The file of the message first, then every import not yet listed, breadth first in import order.
std::string buildFileDescriptorSet(const google::protobuf::FileDescriptor* root) {
    google::protobuf::FileDescriptorSet set;
    std::deque<const google::protobuf::FileDescriptor*> queue{root};
    // Holds the names of queued imports, so a file imported along several routes is listed once.
    // The root is not in it and need not be: protobuf forbids circular imports, so no dependency
    // leads back to the root.
    std::set<std::string> queued;
    while(!queue.empty()) {
        const auto* file = queue.front();
        queue.pop_front();
        file->CopyTo(set.add_file());
        for(int i = 0; i < file->dependency_count(); ++i) {
            const auto* dependency = file->dependency(i);
            // insert reports whether the name was new. If A imports B and C, and both import D,
            // the set comes out as A, B, C, D.
            if(queued.insert(dependency->name()).second) queue.push_back(dependency);
        }
    }
    return set.SerializeAsString();
}

ProtoSerializable::SchemaPair buildSchema(const google::protobuf::Descriptor* descriptor) {
    if(descriptor == nullptr) throw std::runtime_error("Failed to get protobuf descriptor");
    // The full name includes the package and is the same string that schemaNameToDatatype compares
    // against.
    return {descriptor->full_name(), buildFileDescriptorSet(descriptor->file())};
}

}  // namespace

namespace detail {

// 2147483647 bytes pass and 2147483648 are refused. The parameter is 64 bits wide so that the
// comparison happens before any narrowing.
int protoInputSize(std::uint64_t size, const char* parseError) {
    if(size > static_cast<std::uint64_t>(INT_MAX)) {
        throw std::runtime_error(fmt::format("{}: input of {} bytes exceeds the parser's limit", parseError, size));
    }
    return static_cast<int>(size);
}

int protoEncodedSize(std::uint64_t size) {
    if(size > static_cast<std::uint64_t>(INT_MAX)) {
        throw std::runtime_error(fmt::format("Protobuf message of {} bytes exceeds the encoder's limit", size));
    }
    return static_cast<int>(size);
}

namespace {

// The encoding of a message without its payload, cut where the payload's field goes, and the
// payload field's tag and length: the output is `rest` up to `split`, the header, the payload,
// then the rest of `rest`.
struct PayloadLayout {
    std::string rest;
    // Equal to rest.size() when the payload comes last or there is none.
    std::size_t split = 0;
    // Room for two varints of at most 10 bytes each, the tag and the length.
    std::uint8_t header[2 * 10] = {};
    std::size_t headerSize = 0;
};

// Expects `message` without the payload field: a copy already in it would be skipped like any
// lower field and end up in the output beside the spliced one.
PayloadLayout layoutWithPayload(const google::protobuf::Message& message, int field, span<const std::uint8_t> payload) {
    using google::protobuf::internal::WireFormatLite;
    PayloadLayout layout;
    layout.rest = message.SerializeAsString();
    layout.split = layout.rest.size();
    // split is at the end and headerSize is 0 here, so assemble reproduces `rest` unchanged.
    if(payload.empty()) return layout;  // proto3 omits empty bytes
    // The payload goes before the first field numbered above it.
    const auto* begin = reinterpret_cast<const std::uint8_t*>(layout.rest.data());
    // Walks the encoded fields without decoding them. This relies on the encoder writing known
    // fields in ascending number order, so that the first higher number marks the place.
    google::protobuf::io::CodedInputStream in(begin, static_cast<int>(layout.rest.size()));
    for(;;) {
        // Taken before ReadTag, because the payload has to go in front of the higher field's tag,
        // not behind it.
        const int position = in.CurrentPosition();
        const std::uint32_t tag = in.ReadTag();
        // ReadTag returns 0 at the end of the input; with no higher field found, split stays at
        // the end.
        if(tag == 0) break;
        if(WireFormatLite::GetTagFieldNumber(tag) > field) {
            layout.split = static_cast<std::size_t>(position);
            break;
        }
        if(!WireFormatLite::SkipField(&in, tag)) throw std::runtime_error("Failed to encode protobuf message");
    }
    // For field 15 the tag is (15 << 3) | 2 = 122, one byte. A payload of 300 bytes has a two-byte
    // length, so headerSize becomes 3.
    auto* end = WireFormatLite::WriteTagToArray(field, WireFormatLite::WIRETYPE_LENGTH_DELIMITED, layout.header);
    end = google::protobuf::io::CodedOutputStream::WriteVarint64ToArray(payload.size(), end);
    layout.headerSize = static_cast<std::size_t>(end - layout.header);
    // Called for its exception only: `rest` may fit the limit while the sum with header and
    // payload does not.
    protoEncodedSize(static_cast<std::uint64_t>(layout.rest.size()) + layout.headerSize + payload.size());
    return layout;
}

// Appends the encoding to `out`, which holds nothing yet (its capacity is reused).
template <typename Bytes>
void assemble(const PayloadLayout& layout, span<const std::uint8_t> payload, Bytes& out) {
    using Byte = typename Bytes::value_type;
    const auto* rest = reinterpret_cast<const Byte*>(layout.rest.data());
    const auto* header = reinterpret_cast<const Byte*>(layout.header);
    const auto* bytes = reinterpret_cast<const Byte*>(payload.data());
    // Reserving the full size keeps the four inserts from reallocating. With 40 bytes in `rest`,
    // split at 32, a 3-byte header and 300 payload bytes, the output is 32 + 3 + 300 + 8 = 343
    // bytes.
    out.reserve(layout.rest.size() + layout.headerSize + payload.size());
    out.insert(out.end(), rest, rest + layout.split);
    out.insert(out.end(), header, header + layout.headerSize);
    out.insert(out.end(), bytes, bytes + payload.size());
    out.insert(out.end(), rest + layout.split, rest + layout.rest.size());
}

}  // namespace

std::vector<std::uint8_t> serializeWithPayload(const google::protobuf::Message& message, int field, span<const std::uint8_t> payload) {
    const auto layout = layoutWithPayload(message, field, payload);
    std::vector<std::uint8_t> bytes;
    assemble(layout, payload, bytes);
    return bytes;
}

// `payload` must not point into `out`, whose contents are dropped before the payload is copied.
void serializeWithPayload(const google::protobuf::Message& message, int field, span<const std::uint8_t> payload, std::string& out) {
    const auto layout = layoutWithPayload(message, field, payload);
    // Cleared only after the layout has succeeded, so an exception there leaves the old contents
    // in place.
    out.clear();
    assemble(layout, payload, out);
}

// Combines both parts into one count: sec 1 and nsec 500000000 give 1500000000. `field` only names
// the timestamp in the error text.
std::chrono::nanoseconds protoNanoseconds(const proto::common::Timestamp& ts, const char* field) {
    std::int64_t scaled = 0;
    std::int64_t total = 0;
    // Both steps need a check. At sec 9223372036 the product still fits into 64 bits, but the sum
    // then overflows once nsec exceeds 854775807.
    if(__builtin_mul_overflow(ts.sec(), std::int64_t{1000000000}, &scaled) || __builtin_add_overflow(scaled, ts.nsec(), &total)) {
        throw std::runtime_error(fmt::format("Timestamp {} out of range: sec {} nsec {}", field, ts.sec(), ts.nsec()));
    }
    return std::chrono::nanoseconds(total);
}

}  // namespace detail

std::vector<std::uint8_t> serializeProto(std::unique_ptr<google::protobuf::Message> message) {
    // The size is checked before the buffer is allocated, and the same int then tells the encoder
    // how much room it has.
    const int size = detail::protoEncodedSize(message->ByteSizeLong());
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
    if(!message->SerializeToArray(bytes.data(), size)) throw std::runtime_error("Failed to encode protobuf message");
    return bytes;
}

// These overloads are the entry points for other source files, since deserializeKind has internal
// linkage. Each one only selects the kind by its argument type.
void deserializeProtoMessage(ImgFrame& message, const std::vector<std::uint8_t>& data) {
    deserializeKind(message, data);
}
void deserializeProtoMessage(EncodedFrame& message, const std::vector<std::uint8_t>& data) {
    deserializeKind(message, data);
}
void deserializeProtoMessage(SegmentationMask& message, const std::vector<std::uint8_t>& data) {
    deserializeKind(message, data);
}
void deserializeProtoMessage(NNData& message, const std::vector<std::uint8_t>& data) {
    deserializeKind(message, data);
}
void deserializeProtoMessage(ImgDetections& message, const std::vector<std::uint8_t>& data) {
    deserializeKind(message, data);
}
void deserializeProtoMessage(SpatialImgDetections& message, const std::vector<std::uint8_t>& data) {
    deserializeKind(message, data);
}
void deserializeProtoMessage(IMUData& message, const std::vector<std::uint8_t>& data) {
    deserializeKind(message, data);
}
void deserializeProtoMessage(PointCloudData& message, const std::vector<std::uint8_t>& data) {
    deserializeKind(message, data);
}
void deserializeProtoMessage(RGBDData& message, const std::vector<std::uint8_t>& data) {
    deserializeKind(message, data);
}
void deserializeProtoMessage(ImgAnnotations& message, const std::vector<std::uint8_t>& data) {
    deserializeKind(message, data);
}

template <typename T>
ProtoSerializable::SchemaPair getProtoSchema() {
    // A throwing first build leaves the static unbuilt; the next call tries again.
    static const ProtoSerializable::SchemaPair schema = buildSchema(ProtoKind<T>::Proto::descriptor());
    return schema;
}

// The header declares these instantiations extern and the template body is visible only here, so a
// kind missing from this list fails at link time in the files that use it.
template ProtoSerializable::SchemaPair getProtoSchema<ImgFrame>();
template ProtoSerializable::SchemaPair getProtoSchema<EncodedFrame>();
template ProtoSerializable::SchemaPair getProtoSchema<SegmentationMask>();
template ProtoSerializable::SchemaPair getProtoSchema<NNData>();
template ProtoSerializable::SchemaPair getProtoSchema<ImgDetections>();
template ProtoSerializable::SchemaPair getProtoSchema<SpatialImgDetections>();
template ProtoSerializable::SchemaPair getProtoSchema<IMUData>();
template ProtoSerializable::SchemaPair getProtoSchema<PointCloudData>();
template ProtoSerializable::SchemaPair getProtoSchema<RGBDData>();
template ProtoSerializable::SchemaPair getProtoSchema<ImgAnnotations>();

// Names come from the generated descriptors, not from literals, so they agree with what
// buildSchema exports. The match is exact, package included.
DatatypeEnum schemaNameToDatatype(const std::string& schemaName) {
    const std::pair<const google::protobuf::Descriptor*, DatatypeEnum> kinds[] = {
        {proto::encoded_frame::EncodedFrame::descriptor(), DatatypeEnum::EncodedFrame},
        {proto::imu_data::IMUData::descriptor(), DatatypeEnum::IMUData},
        {proto::image_annotations::ImageAnnotations::descriptor(), DatatypeEnum::ImgAnnotations},
        {proto::img_detections::ImgDetections::descriptor(), DatatypeEnum::ImgDetections},
        {proto::img_frame::ImgFrame::descriptor(), DatatypeEnum::ImgFrame},
        {proto::nn_data::NNData::descriptor(), DatatypeEnum::NNData},
        {proto::segmentation_mask::SegmentationMask::descriptor(), DatatypeEnum::SegmentationMask},
        {proto::point_cloud_data::PointCloudData::descriptor(), DatatypeEnum::PointCloudData},
        {proto::spatial_img_detections::SpatialImgDetections::descriptor(), DatatypeEnum::SpatialImgDetections},
        {proto::rgbd_data::RGBDData::descriptor(), DatatypeEnum::RGBDData},
    };
    for(const auto& [descriptor, datatype] : kinds) {
        if(descriptor->full_name() == schemaName) return datatype;
    }
    throw std::runtime_error("Unknown schema name: " + schemaName);
}

// Has to list the same kinds as the table in schemaNameToDatatype; otherwise a name could resolve
// to a kind that is reported here as unsupported.
bool deserializationSupported(DatatypeEnum datatype) {
    switch(datatype) {
        case DatatypeEnum::ImgFrame:
        case DatatypeEnum::EncodedFrame:
        case DatatypeEnum::SegmentationMask:
        case DatatypeEnum::NNData:
        case DatatypeEnum::ImgDetections:
        case DatatypeEnum::SpatialImgDetections:
        case DatatypeEnum::IMUData:
        case DatatypeEnum::PointCloudData:
        case DatatypeEnum::RGBDData:
        case DatatypeEnum::ImgAnnotations:
            return true;
        default:
            return false;
    }
}

}  // namespace utility
}  // namespace zel
