// IMU data, point clouds and RGBD pairs in protobuf form; RGBD frames use the frame fill routines.
#include "IMUData.pb.h"
#include "PointCloudData.pb.h"
#include "RGBDData.pb.h"
#include "pipeline/datatype/ProtoFill.hpp"
#include "pipeline/datatype/ProtoSerialize.hpp"
#include "zelvio/pipeline/datatype/IMUData.hpp"
#include "zelvio/pipeline/datatype/PointCloudData.hpp"
#include "zelvio/pipeline/datatype/RGBDData.hpp"

namespace zel {
namespace utility {
namespace {

namespace pi = proto::imu_data;

// Turns IMU packets, point clouds and RGBD pairs into generated protobuf messages and back. Small
// read and write helpers for reports, vectors, packets and frame slots sit under the
// getProtoMessage and setProtoMessage specializations, and the class methods at the end call into
// those. On the way in, bytes pass through deserializeProtoMessage, which parses them and runs
// setProtoMessage on a copy of the object. On the way out, IMU and RGBD data are encoded from a
// complete message, while a point cloud is encoded without its payload, which is then spliced into
// the bytes.
void writeReport(pi::IMUReport* out, const IMUReport& in) {
    out->set_sequence(in.sequence);
    // The enumerator's number is carried over unchanged, so both Accuracy enums have to number
    // their levels alike.
    out->set_accuracy(static_cast<pi::Accuracy>(static_cast<std::uint8_t>(in.accuracy)));
    detail::writeTimestamp(out->mutable_ts(), in.timestamp);
    detail::writeTimestamp(out->mutable_tsdevice(), in.tsDevice);
    // Calling mutable_tssystem would mark the field as present, so a missing time must not reach
    // it. Presence is what lets readReport tell "no system time" from a time of zero.
    if(in.tsSystem) {
        detail::writeTimestamp(out->mutable_tssystem(), *in.tsSystem);
    } else {
        out->clear_tssystem();
    }
}

// Copies both parts as they are, with no range check or carry from nsec into sec. A timestamp
// absent from the message reads as sec 0, nsec 0, because protobuf getters return the default
// instance.
Timestamp readTimestamp(const proto::common::Timestamp& in) {
    Timestamp out;
    out.sec = in.sec();
    out.nsec = in.nsec();
    return out;
}

void readReport(IMUReport& out, const pi::IMUReport& in) {
    out.sequence = in.sequence();
    // Keeps the low byte only, so 258 on the wire reads as 2; writeReport likewise narrows to one
    // byte before storing.
    out.accuracy = static_cast<IMUReport::Accuracy>(static_cast<std::uint8_t>(in.accuracy() & 0xFF));
    out.timestamp = readTimestamp(in.ts());
    out.tsDevice = readTimestamp(in.tsdevice());
    // An absent field leaves out.tsSystem as it was, so callers must pass a fresh report.
    // readPacket does, since it fills a newly built IMUPacket.
    if(in.has_tssystem()) out.tsSystem = readTimestamp(in.tssystem());
}

// Works for a report type that has x, y and z and also converts to IMUReport, which writeReport
// needs for the shared fields.
template <typename Report>
void writeVectorReport(pi::IMUReportVec* out, const Report& in) {
    auto* vec = out->mutable_vec();
    vec->set_x(in.x);
    vec->set_y(in.y);
    vec->set_z(in.z);
    writeReport(out->mutable_report(), in);
}

template <typename Report>
void readVectorReport(Report& out, const pi::IMUReportVec& in) {
    out.x = in.vec().x();
    out.y = in.vec().y();
    out.z = in.vec().z();
    readReport(out, in.report());
}

void writePacket(pi::IMUPacket* out, const IMUPacket& in) {
    writeVectorReport(out->mutable_accelerometer(), in.acceleroMeter);
    writeVectorReport(out->mutable_gyroscope(), in.gyroscope);
    writeVectorReport(out->mutable_magnetometer(), in.magneticField);
    // The rotation has four components and an accuracy of its own, so it cannot go through
    // writeVectorReport. i, j, k and real become x, y, z and w: a rotation with i = j = k = 0 and
    // real = 1 is stored as (0, 0, 0, 1).
    auto* rotation = out->mutable_rotationvector();
    auto* quat = rotation->mutable_quat();
    quat->set_x(in.rotationVector.i);
    quat->set_y(in.rotationVector.j);
    quat->set_z(in.rotationVector.k);
    quat->set_w(in.rotationVector.real);
    writeReport(rotation->mutable_report(), in.rotationVector);
    rotation->set_rotationvectoraccuracy(in.rotationVector.rotationVectorAccuracy);
}

// Mirrors writePacket field by field; a change to the component mapping in one must be made in the
// other. Sensors absent from the message read as zeros.
IMUPacket readPacket(const pi::IMUPacket& in) {
    IMUPacket out;
    readVectorReport(out.acceleroMeter, in.accelerometer());
    readVectorReport(out.gyroscope, in.gyroscope());
    readVectorReport(out.magneticField, in.magnetometer());
    const auto& rotation = in.rotationvector();
    out.rotationVector.i = rotation.quat().x();
    out.rotationVector.j = rotation.quat().y();
    out.rotationVector.k = rotation.quat().z();
    out.rotationVector.real = rotation.quat().w();
    out.rotationVector.rotationVectorAccuracy = rotation.rotationvectoraccuracy();
    readReport(out.rotationVector, rotation.report());
    return out;
}

/// One RGBD frame slot: the set oneof member becomes a new frame of its kind, none clears the slot.
template <typename Set>
void readFrame(const proto::img_frame::ImgFrame* imgFrame, const proto::encoded_frame::EncodedFrame* encodedFrame, bool metadataOnly, Set set) {
    // A null pointer stands for "this oneof member is not set". At most one of the two can be set,
    // so the order of the tests does not matter.
    if(imgFrame != nullptr) {
        // Allocates a new frame instead of refilling the one in the slot, which other holders of
        // the shared_ptr may still be using.
        auto frame = std::make_shared<ImgFrame>();
        // If this throws, set is not reached and the slot keeps its earlier frame.
        detail::readProto(*frame, *imgFrame, metadataOnly);
        set(RGBDData::FrameVariant(frame));
    } else if(encodedFrame != nullptr) {
        auto frame = std::make_shared<EncodedFrame>();
        detail::readProto(*frame, *encodedFrame, metadataOnly);
        set(RGBDData::FrameVariant(frame));
    } else {
        set(RGBDData::FrameVariant(std::shared_ptr<ImgFrame>()));
    }
}

}  // namespace

// The metadata flag is ignored here: the packets are written whatever its value.
template <>
std::unique_ptr<google::protobuf::Message> getProtoMessage<IMUData>(const IMUData* message, bool /*metadataOnly*/) {
    auto out = std::make_unique<pi::IMUData>();
    out->mutable_packets()->Reserve(static_cast<int>(message->packets.size()));
    for(const auto& packet : message->packets) writePacket(out->add_packets(), packet);
    detail::writeBufferFields(*out, *message);
    return out;
}

template <>
void setProtoMessage<IMUData>(IMUData& object, const google::protobuf::Message* message, bool /*metadataOnly*/) {
    const auto& in = detail::protoAs<pi::IMUData>(message, "IMUData");
    // Packets are collected aside and moved in at the end, so they replace the old list instead of
    // extending it: an object with three packets that reads a message with two ends up with two.
    std::vector<IMUPacket> packets;
    packets.reserve(static_cast<std::size_t>(in.packets_size()));
    for(const auto& packet : in.packets()) packets.push_back(readPacket(packet));
    detail::readBufferFields(object, in);
    object.packets = std::move(packets);
}

template <>
std::unique_ptr<google::protobuf::Message> getProtoMessage<PointCloudData>(const PointCloudData* message, bool metadataOnly) {
    auto out = std::make_unique<proto::point_cloud_data::PointCloudData>();
    detail::writeBufferFields(*out, *message);
    out->set_width(message->getWidth());
    out->set_height(message->getHeight());
    out->set_instancenum(message->getInstanceNum());
    out->set_minx(message->getMinX());
    out->set_miny(message->getMinY());
    out->set_minz(message->getMinZ());
    out->set_maxx(message->getMaxX());
    out->set_maxy(message->getMaxY());
    out->set_maxz(message->getMaxZ());
    // Derived from the height: a 5000 x 1 cloud is marked sparse, a 640 x 480 one is not.
    // setProtoMessage restores the height and does not read this flag.
    out->set_sparse(message->getHeight() == 1);
    out->set_color(message->isColor());
    // PointCloudData::serializeProto passes true to skip this copy and adds the payload to the
    // encoded bytes itself.
    if(!metadataOnly) detail::writePayload(out->mutable_data(), *message);
    return out;
}

template <>
void setProtoMessage<PointCloudData>(PointCloudData& object, const google::protobuf::Message* message, bool metadataOnly) {
    const auto& in = detail::protoAs<proto::point_cloud_data::PointCloudData>(message, "PointCloudData");
    detail::readBufferFields(object, in);
    object.setWidth(in.width()).setHeight(in.height()).setInstanceNum(in.instancenum());
    object.setMinX(in.minx()).setMinY(in.miny()).setMinZ(in.minz());
    object.setMaxX(in.maxx()).setMaxY(in.maxy()).setMaxZ(in.maxz());
    object.setColor(in.color());
    // Must stay the last step: deserializeKind reads into a copy that shares payload memory with
    // the original, so a failure after this point could show in both.
    if(!metadataOnly) detail::readPayload(object, in.data());
}

template <>
std::unique_ptr<google::protobuf::Message> getProtoMessage<RGBDData>(const RGBDData* message, bool metadataOnly) {
    auto out = std::make_unique<proto::rgbd_data::RGBDData>();
    detail::writeBufferFields(*out, *message);
    // Color and depth are independent, and either may be missing. An empty slot leaves its oneof
    // unset, which readFrame later turns into a cleared slot.
    if(const auto color = message->getRGBFrame()) {
        // get_if yields a pointer to the shared_ptr, hence the double dereference below; it is
        // null when the variant holds the other kind of frame.
        if(const auto* frame = std::get_if<std::shared_ptr<ImgFrame>>(&*color)) {
            detail::fillProto(*out->mutable_colorimgframe(), **frame, metadataOnly);
        } else {
            // std::get throws std::bad_variant_access if the variant holds anything but an
            // EncodedFrame, so a further frame kind would need a branch of its own.
            detail::fillProto(*out->mutable_colorencodedframe(), *std::get<std::shared_ptr<EncodedFrame>>(*color), metadataOnly);
        }
    }
    if(const auto depth = message->getDepthFrame()) {
        if(const auto* frame = std::get_if<std::shared_ptr<ImgFrame>>(&*depth)) {
            detail::fillProto(*out->mutable_depthimgframe(), **frame, metadataOnly);
        } else {
            detail::fillProto(*out->mutable_depthencodedframe(), *std::get<std::shared_ptr<EncodedFrame>>(*depth), metadataOnly);
        }
    }
    return out;
}

template <>
void setProtoMessage<RGBDData>(RGBDData& object, const google::protobuf::Message* message, bool metadataOnly) {
    const auto& in = detail::protoAs<proto::rgbd_data::RGBDData>(message, "RGBDData");
    detail::readBufferFields(object, in);
    // The has_ tests are needed because the getter of an unset member returns a default instance,
    // which would look like a real, empty frame.
    readFrame(in.has_colorimgframe() ? &in.colorimgframe() : nullptr,
              in.has_colorencodedframe() ? &in.colorencodedframe() : nullptr,
              metadataOnly,
              [&](const RGBDData::FrameVariant& frame) { object.setRGBFrame(frame); });
    readFrame(in.has_depthimgframe() ? &in.depthimgframe() : nullptr,
              in.has_depthencodedframe() ? &in.depthencodedframe() : nullptr,
              metadataOnly,
              [&](const RGBDData::FrameVariant& frame) { object.setDepthFrame(frame); });
}

}  // namespace utility

std::vector<std::uint8_t> IMUData::serializeProto(bool metadataOnly) const {
    return utility::serializeProto(utility::getProtoMessage(this, metadataOnly));
}

// Goes through deserializeKind, so an exception while parsing or reading leaves this object as it
// was.
void IMUData::deserializeProto(const std::vector<std::uint8_t>& data) {
    utility::deserializeProtoMessage(*this, data);
}

ProtoSerializable::SchemaPair IMUData::serializeSchema() const {
    return utility::getProtoSchema<IMUData>();
}

std::vector<std::uint8_t> PointCloudData::serializeProto(bool metadataOnly) const {
    // Asks for the metadata form even when the payload is wanted, so the points are not copied
    // into a temporary message first.
    const auto message = utility::getProtoMessage(this, true);
    // 15 is the field number under which the payload is written, and has to match the data field
    // that setProtoMessage reads. An empty span adds no field at all, which gives the
    // metadata-only encoding.
    return utility::detail::serializeWithPayload(*message, 15, metadataOnly ? span<const std::uint8_t>() : getData());
}

void PointCloudData::deserializeProto(const std::vector<std::uint8_t>& data) {
    utility::deserializeProtoMessage(*this, data);
}

ProtoSerializable::SchemaPair PointCloudData::serializeSchema() const {
    return utility::getProtoSchema<PointCloudData>();
}

// Frame payloads lie inside nested messages, so the single top-level splice used for point clouds
// does not fit; metadataOnly is handed down to both frames instead.
std::vector<std::uint8_t> RGBDData::serializeProto(bool metadataOnly) const {
    return utility::serializeProto(utility::getProtoMessage(this, metadataOnly));
}

void RGBDData::deserializeProto(const std::vector<std::uint8_t>& data) {
    utility::deserializeProtoMessage(*this, data);
}

ProtoSerializable::SchemaPair RGBDData::serializeSchema() const {
    return utility::getProtoSchema<RGBDData>();
}

}  // namespace zel
