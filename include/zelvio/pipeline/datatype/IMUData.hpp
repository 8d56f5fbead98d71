// A batch of IMU packets: accelerometer, gyroscope, magnetometer and rotation-vector reports.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "zelvio/common/Timestamp.hpp"
#include "zelvio/pipeline/datatype/Buffer.hpp"
#include "zelvio/pipeline/datatype/ProtoSerializable.hpp"

namespace zel {

/// Head of every report. Values come from the device unchecked.
struct IMUReport {
    /// How much the IMU trusts a report.
    enum class Accuracy : std::uint8_t { UNRELIABLE = 0, LOW = 1, MEDIUM = 2, HIGH = 3 };

    /// The report's number in the IMU's sequence.
    std::int32_t sequence = 0;
    /// How much the IMU trusts the report.
    Accuracy accuracy = Accuracy::UNRELIABLE;
    /// When the sample was taken, on the host clock.
    Timestamp timestamp;
    /// When the sample was taken, on the device clock.
    Timestamp tsDevice;
    /// When the sample was taken, on the system clock, when known.
    std::optional<Timestamp> tsSystem;
};

// On the link the axis values come first and the head after them.
/// One accelerometer sample, in metres per second squared, gravity included.
struct IMUReportAccelerometer : IMUReport {
    /// Acceleration along the IMU's x axis.
    float x = 0.0f;
    /// Acceleration along the IMU's y axis.
    float y = 0.0f;
    /// Acceleration along the IMU's z axis.
    float z = 0.0f;
    NOP_STRUCTURE(IMUReportAccelerometer, x, y, z, sequence, accuracy, timestamp, tsDevice, tsSystem);
};

/// One gyroscope sample, in radians per second.
struct IMUReportGyroscope : IMUReport {
    /// Rotation rate about the IMU's x axis.
    float x = 0.0f;
    /// Rotation rate about the IMU's y axis.
    float y = 0.0f;
    /// Rotation rate about the IMU's z axis.
    float z = 0.0f;
    NOP_STRUCTURE(IMUReportGyroscope, x, y, z, sequence, accuracy, timestamp, tsDevice, tsSystem);
};

/// One magnetometer sample, in microtesla.
struct IMUReportMagneticField : IMUReport {
    /// Field strength along the IMU's x axis.
    float x = 0.0f;
    /// Field strength along the IMU's y axis.
    float y = 0.0f;
    /// Field strength along the IMU's z axis.
    float z = 0.0f;
    NOP_STRUCTURE(IMUReportMagneticField, x, y, z, sequence, accuracy, timestamp, tsDevice, tsSystem);
};

/// The IMU's orientation as a unit quaternion (i, j, k, real), with an accuracy estimate.
struct IMUReportRotationVectorWAcc : IMUReport {
    /// The quaternion's i part.
    float i = 0.0f;
    /// The quaternion's j part.
    float j = 0.0f;
    /// The quaternion's k part.
    float k = 0.0f;
    /// The quaternion's real part.
    float real = 0.0f;
    /// Estimated accuracy of the orientation, in radians.
    float rotationVectorAccuracy = 0.0f;
    NOP_STRUCTURE(IMUReportRotationVectorWAcc, i, j, k, real, rotationVectorAccuracy, sequence, accuracy, timestamp, tsDevice, tsSystem);
};

/// The sensor reports of one moment; only the sensors the IMU node enabled carry values.
struct IMUPacket {
    /// The accelerometer report.
    IMUReportAccelerometer acceleroMeter;
    /// The gyroscope report.
    IMUReportGyroscope gyroscope;
    /// The magnetometer report.
    IMUReportMagneticField magneticField;
    /// The orientation report.
    IMUReportRotationVectorWAcc rotationVector;
    NOP_STRUCTURE(IMUPacket, acceleroMeter, gyroscope, magneticField, rotationVector);
};

/// What the IMU node sends: a batch of packets, oldest first, each with the enabled sensors' reports.
class IMUData : public Buffer, public ProtoSerializable {
   public:
    /// A message without packets.
    IMUData() = default;
    /// Ends the message.
    ~IMUData() override;

    /// The message's metadata in the wire form the device and link use.
    void serialize(std::vector<std::uint8_t>& metadata, DatatypeEnum& datatype) const override;
    /// The message's type tag (IMUData).
    DatatypeEnum getDatatype() const override;

    /// The message as protobuf bytes (as recordings and the visualizer store it), or its metadata only.
    std::vector<std::uint8_t> serializeProto(bool metadataOnly = false) const override;
    /// Fills the message from protobuf bytes.
    void deserializeProto(const std::vector<std::uint8_t>& data) override;
    /// The protobuf schema of the message, for recordings.
    ProtoSerializable::SchemaPair serializeSchema() const override;

    /// The packets of the batch, oldest first.
    std::vector<IMUPacket> packets;

    NOP_STRUCTURE(IMUData, ts, tsDevice, tsSystem, sequenceNum, packets);
};

}  // namespace zel
