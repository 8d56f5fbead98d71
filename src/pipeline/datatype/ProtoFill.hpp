// Steps every protobuf converter shares: buffer timestamps and sequence number, the type check on
// reading, payload copies, and the frame fill routines that the RGBD converter embeds.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <google/protobuf/message.h>

#include "EncodedFrame.pb.h"
#include "ImgFrame.pb.h"
#include "common.pb.h"
#include "zelvio/common/RotatedRect.hpp"
#include "zelvio/pipeline/datatype/Buffer.hpp"

namespace zel {

class ImgFrame;
class EncodedFrame;

namespace utility {
namespace detail {

/// `message` as the generated class P, or "Failed to cast protobuf message to <kind>".
template <typename P>
const P& protoAs(const google::protobuf::Message* message, const char* kind) {
    const auto* typed = dynamic_cast<const P*>(message);
    if(typed == nullptr) throw std::runtime_error(std::string("Failed to cast protobuf message to ") + kind);
    return *typed;
}

/// sec * 10^9 + nsec of a timestamp read from outside; a sum that leaves 64 bits is refused naming the field.
std::chrono::nanoseconds protoNanoseconds(const proto::common::Timestamp& ts, const char* field);

inline void writeTimestamp(proto::common::Timestamp* out, const Timestamp& in) {
    out->set_sec(in.sec);
    out->set_nsec(in.nsec);
}

/// ts, tsDevice, tsSystem (or cleared) and sequenceNum of any generated message that has them.
template <typename P>
void writeBufferFields(P& out, const Buffer& in) {
    writeTimestamp(out.mutable_ts(), in.ts);
    writeTimestamp(out.mutable_tsdevice(), in.tsDevice);
    if(in.tsSystem) {
        writeTimestamp(out.mutable_tssystem(), *in.tsSystem);
    } else {
        out.clear_tssystem();
    }
    out.set_sequencenum(in.sequenceNum);
}

/// The reading side: every time is checked before any is stored.
template <typename P>
void readBufferFields(Buffer& out, const P& in) {
    const auto host = protoNanoseconds(in.ts(), "ts");
    const auto device = protoNanoseconds(in.tsdevice(), "tsDevice");
    std::optional<Buffer::SystemTimePoint> system;
    if(in.has_tssystem()) system = Buffer::SystemTimePoint(protoNanoseconds(in.tssystem(), "tsSystem"));
    out.setTimestamp(Buffer::SteadyTimePoint(host));
    out.setTimestampDevice(Buffer::SteadyTimePoint(device));
    out.setTimestampSystem(system);
    out.setSequenceNum(in.sequencenum());
}

/// The payload as one bulk copy into a bytes field.
inline void writePayload(std::string* out, const Buffer& in) {
    const auto bytes = in.getData();
    out->assign(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

/// A bytes field as the new payload (an empty field gives an empty payload).
inline void readPayload(Buffer& out, const std::string& in) {
    out.setData(std::vector<std::uint8_t>(in.begin(), in.end()));
}

/// Points, sizes and rotated rectangles: the normalized flag travels exactly when it is explicit.
inline void writePoint2f(proto::common::Point2f* out, const Point2f& in) {
    out->set_x(in.x);
    out->set_y(in.y);
    if(in.hasNormalized) out->set_normalized(in.normalized);
}

inline Point2f readPoint2f(const proto::common::Point2f& in) {
    return in.has_normalized() ? Point2f(in.x(), in.y(), in.normalized()) : Point2f(in.x(), in.y());
}

inline void writeRotatedRect(proto::common::RotatedRect* out, const RotatedRect& in) {
    writePoint2f(out->mutable_center(), in.center);
    auto* size = out->mutable_size();
    size->set_width(in.size.width);
    size->set_height(in.size.height);
    if(in.size.hasNormalized) size->set_normalized(in.size.normalized);
    out->set_angle(in.angle);
}

/// A rectangle whose center and size differ in normalization is refused.
RotatedRect readRotatedRect(const proto::common::RotatedRect& in);

void fillProto(proto::img_frame::ImgFrame& out, const ImgFrame& in, bool metadataOnly);
void fillProto(proto::encoded_frame::EncodedFrame& out, const EncodedFrame& in, bool metadataOnly);
void readProto(ImgFrame& out, const proto::img_frame::ImgFrame& in, bool metadataOnly);
void readProto(EncodedFrame& out, const proto::encoded_frame::EncodedFrame& in, bool metadataOnly);

}  // namespace detail
}  // namespace utility
}  // namespace zel
