// Image frames and encoded frames in protobuf form; the fill routines are shared with RGBD pairs.
#include "pipeline/datatype/ProtoFill.hpp"
#include "pipeline/datatype/ProtoSerialize.hpp"
#include "zelvio/pipeline/datatype/EncodedFrame.hpp"
#include "zelvio/pipeline/datatype/ImgFrame.hpp"

namespace zel {
namespace utility {
namespace {

// Converts image frames and encoded frames to and from protobuf. The fillProto and readProto
// overloads do the work on an existing message or frame, so they serve both as the body of the
// getProtoMessage and setProtoMessage specializations and for frames embedded in another message.
// Both kinds share the camera, buffer, transformation and payload steps. For serialized bytes the
// message is built without its payload, which is passed alongside with its field number;
// serializeProtoInto does the same into a string supplied by the caller.
void writeSpecs(proto::img_frame::Specs* out, const ImgFrame::Specs& in, std::uint32_t stride) {
    out->set_type(static_cast<proto::img_frame::Type>(static_cast<std::int32_t>(in.type)));
    out->set_width(in.width);
    out->set_height(in.height);
    out->set_stride(stride);
    out->set_bytespp(in.bytesPP);
    out->set_p1offset(in.p1Offset);
    out->set_p2offset(in.p2Offset);
    out->set_p3offset(in.p3Offset);
}

// Values are taken as they stand, and the type number is cast without a range check. The payload
// they describe is read separately by readProto.
ImgFrame::Specs readSpecs(const proto::img_frame::Specs& in) {
    ImgFrame::Specs out;
    out.type = static_cast<ImgFrame::Type>(static_cast<std::int32_t>(in.type()));
    out.width = in.width();
    out.height = in.height();
    out.stride = in.stride();
    out.bytesPP = in.bytespp();
    out.p1Offset = in.p1offset();
    out.p2Offset = in.p2offset();
    out.p3Offset = in.p3offset();
    return out;
}

void writeCamera(proto::common::CameraSettings* out, const ImgFrame::CameraSettings& in) {
    out->set_exposuretimeus(in.exposureTimeUs);
    out->set_sensitivityiso(in.sensitivityIso);
    out->set_lensposition(in.lensPosition);
    out->set_wbcolortemp(in.wbColorTemp);
    out->set_lenspositionraw(in.lensPositionRaw);
    out->set_fsync(static_cast<proto::common::CameraFsync>(in.fsync));
    out->set_sensormode(in.sensorMode);
    out->set_fps(in.fps);
    // Written only when there is a reading, so a measured 0 degrees stays distinct from no
    // measurement.
    if(in.sensorTemperatureC) out->set_sensortemperaturec(*in.sensorTemperatureC);
}

ImgFrame::CameraSettings readCamera(const proto::common::CameraSettings& in) {
    ImgFrame::CameraSettings out;
    out.exposureTimeUs = in.exposuretimeus();
    out.sensitivityIso = in.sensitivityiso();
    out.lensPosition = in.lensposition();
    out.wbColorTemp = in.wbcolortemp();
    out.lensPositionRaw = in.lenspositionraw();
    out.fsync = static_cast<std::int32_t>(in.fsync());
    out.sensorMode = in.sensormode();
    out.fps = in.fps();
    // The settings start out fresh, so without the field the temperature stays an empty optional.
    if(in.has_sensortemperaturec()) out.sensorTemperatureC = in.sensortemperaturec();
    return out;
}

}  // namespace

namespace detail {

// The numbers of the frames' bytes fields in their protobuf schemas.
constexpr int ImgFramePayloadField = 11;
// Both payload constants have to follow the schema: serializeProto and serializeProtoInto pass the
// payload beside the message under these numbers, not through the generated setter.
constexpr int EncodedFramePayloadField = 16;

// Fills a message owned by the caller, which may be part of a larger one. With metadataOnly the
// data field is left untouched, not cleared.
void fillProto(proto::img_frame::ImgFrame& out, const ImgFrame& in, bool metadataOnly) {
    writeBufferFields(out, in);
    // The stride comes from getStride(), whereas the source specs send their stored field.
    // readSpecs puts the sent value into fb.stride, so if getter and field differ, the getter's
    // value is what remains after a round trip.
    writeSpecs(out.mutable_fb(), in.fb, in.getStride());
    writeSpecs(out.mutable_sourcefb(), in.sourceFb, in.sourceFb.stride);
    writeCamera(out.mutable_cam(), in.cam);
    out.set_instancenum(in.getInstanceNum());
    out.set_category(in.getCategory());
    serializeImgTransformation(out.mutable_transformation(), in.transformation);
    if(!metadataOnly) writePayload(out.mutable_data(), in);
}

void fillProto(proto::encoded_frame::EncodedFrame& out, const EncodedFrame& in, bool metadataOnly) {
    out.set_instancenum(in.instanceNum);
    out.set_width(in.width);
    out.set_height(in.height);
    out.set_quality(in.quality);
    out.set_bitrate(in.bitrate);
    // Going through 8 bits keeps the number sent between 0 and 255, the range that readProto keeps
    // on the way back.
    out.set_profile(static_cast<proto::encoded_frame::Profile>(static_cast<std::uint8_t>(in.profile)));
    out.set_lossless(in.lossless);
    // The stored type, not the one derived from the bitstream.
    out.set_type(static_cast<proto::encoded_frame::FrameType>(static_cast<std::uint8_t>(in.type)));
    out.set_frameoffset(in.frameOffset);
    out.set_framesize(in.frameSize);
    writeBufferFields(out, in);
    writeCamera(out.mutable_cam(), in.cam);
    if(!metadataOnly) writePayload(out.mutable_data(), in);
    serializeImgTransformation(out.mutable_transformation(), in.transformation);
}

// Buffer fields come first because readBufferFields checks every time before storing one: a
// timestamp out of range throws while the frame is still unchanged. Errors from the transformation
// come later, when the specs and camera settings have already been replaced.
void readProto(ImgFrame& out, const proto::img_frame::ImgFrame& in, bool metadataOnly) {
    readBufferFields(out, in);
    // Specs and camera settings are read without a presence check, so absent ones overwrite the
    // frame's values with defaults.
    out.fb = readSpecs(in.fb());
    out.sourceFb = readSpecs(in.sourcefb());
    out.cam = readCamera(in.cam());
    out.instanceNum = in.instancenum();
    out.category = in.category();
    // Without a transformation in the message the frame keeps the one it has; nothing is reset
    // here.
    if(in.has_transformation()) out.transformation = deserializeImgTransformation(in.transformation());
    // With metadataOnly the frame's present payload stays. Otherwise it is replaced, by an empty
    // one if the field is empty.
    if(!metadataOnly) readPayload(out, in.data());
}

// Follows the same rules as the ImgFrame overload for times, transformation and payload.
void readProto(EncodedFrame& out, const proto::encoded_frame::EncodedFrame& in, bool metadataOnly) {
    readBufferFields(out, in);
    out.width = in.width();
    out.height = in.height();
    out.instanceNum = in.instancenum();
    out.quality = in.quality();
    out.bitrate = in.bitrate();
    // The low 8 bits of the 32-bit enumeration numbers.
    out.profile = static_cast<EncodedFrame::Profile>(static_cast<std::uint8_t>(in.profile() & 0xFF));
    out.lossless = in.lossless();
    // A number above 255 is reduced by the mask, so 257 is stored as 1.
    out.type = static_cast<EncodedFrame::FrameType>(static_cast<std::uint8_t>(in.type() & 0xFF));
    out.frameOffset = in.frameoffset();
    out.frameSize = in.framesize();
    out.cam = readCamera(in.cam());
    if(in.has_transformation()) out.transformation = deserializeImgTransformation(in.transformation());
    if(!metadataOnly) readPayload(out, in.data());
}

}  // namespace detail

// The frame pointer must not be null, as it is dereferenced at once. Unlike serializeProto, this
// puts the payload into the message when metadataOnly is false.
template <>
std::unique_ptr<google::protobuf::Message> getProtoMessage<ImgFrame>(const ImgFrame* message, bool metadataOnly) {
    auto out = std::make_unique<proto::img_frame::ImgFrame>();
    detail::fillProto(*out, *message, metadataOnly);
    return out;
}

template <>
std::unique_ptr<google::protobuf::Message> getProtoMessage<EncodedFrame>(const EncodedFrame* message, bool metadataOnly) {
    auto out = std::make_unique<proto::encoded_frame::EncodedFrame>();
    detail::fillProto(*out, *message, metadataOnly);
    return out;
}

// A null message or one of another type makes protoAs throw before readProto changes the frame.
template <>
void setProtoMessage<ImgFrame>(ImgFrame& object, const google::protobuf::Message* message, bool metadataOnly) {
    detail::readProto(object, detail::protoAs<proto::img_frame::ImgFrame>(message, "ImgFrame"), metadataOnly);
}

template <>
void setProtoMessage<EncodedFrame>(EncodedFrame& object, const google::protobuf::Message* message, bool metadataOnly) {
    detail::readProto(object, detail::protoAs<proto::encoded_frame::EncodedFrame>(message, "EncodedFrame"), metadataOnly);
}

namespace detail {

// The runtime type decides the path. The two frame types hand their payload on directly with the
// caller's string as the target, and a class derived from one of them is written as that frame
// type. Any other message is serialized into a vector first and then copied. The payload is
// included on every path.
void serializeProtoInto(const ProtoSerializable& message, std::string& out) {
    if(const auto* frame = dynamic_cast<const ImgFrame*>(&message)) {
        serializeWithPayload(*getProtoMessage(frame, true), ImgFramePayloadField, frame->getData(), out);
    } else if(const auto* encoded = dynamic_cast<const EncodedFrame*>(&message)) {
        serializeWithPayload(*getProtoMessage(encoded, true), EncodedFramePayloadField, encoded->getData(), out);
    } else {
        const auto bytes = message.serializeProto(false);
        out.assign(bytes.begin(), bytes.end());
    }
}

}  // namespace detail

}  // namespace utility

// The message is always built as metadata, which avoids a copy of the pixels inside it;
// metadataOnly then chooses between the pixels and an empty span as payload.
std::vector<std::uint8_t> ImgFrame::serializeProto(bool metadataOnly) const {
    const auto message = utility::getProtoMessage(this, true);
    return utility::detail::serializeWithPayload(*message, utility::detail::ImgFramePayloadField, metadataOnly ? span<const std::uint8_t>() : getData());
}

void ImgFrame::deserializeProto(const std::vector<std::uint8_t>& data) {
    utility::deserializeProtoMessage(*this, data);
}

ProtoSerializable::SchemaPair ImgFrame::serializeSchema() const {
    return utility::getProtoSchema<ImgFrame>();
}

// Same scheme as for ImgFrame, with the encoded frame's own payload field number.
std::vector<std::uint8_t> EncodedFrame::serializeProto(bool metadataOnly) const {
    const auto message = utility::getProtoMessage(this, true);
    return utility::detail::serializeWithPayload(*message, utility::detail::EncodedFramePayloadField, metadataOnly ? span<const std::uint8_t>() : getData());
}

void EncodedFrame::deserializeProto(const std::vector<std::uint8_t>& data) {
    utility::deserializeProtoMessage(*this, data);
}

ProtoSerializable::SchemaPair EncodedFrame::serializeSchema() const {
    return utility::getProtoSchema<EncodedFrame>();
}

}  // namespace zel
