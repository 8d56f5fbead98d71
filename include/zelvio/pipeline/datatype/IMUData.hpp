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
    enum class Accuracy : std::uint8_t { UNRELIABLE = 0, LOW = 1, MEDIUM = 2, HIGH = 3 };

    std::int32_t sequence = 0;
    Accuracy accuracy = Accuracy::UNRELIABLE;
    Timestamp timestamp;
    Timestamp tsDevice;
    std::optional<Timestamp> tsSystem;
};

// On the link the axis values come first and the head after them.
struct IMUReportAccelerometer : IMUReport {
    float x = 0.0f;
    float y = 0.0f;
    float z = 0.0f;
    NOP_STRUCTURE(IMUReportAccelerometer, x, y, z, sequence, accuracy, timestamp, tsDevice, tsSystem);
};

struct IMUReportGyroscope : IMUReport {
    float x = 0.0f;
    float y = 0.0f;
    float z = 0.0f;
    NOP_STRUCTURE(IMUReportGyroscope, x, y, z, sequence, accuracy, timestamp, tsDevice, tsSystem);
};

struct IMUReportMagneticField : IMUReport {
    float x = 0.0f;
    float y = 0.0f;
    float z = 0.0f;
    NOP_STRUCTURE(IMUReportMagneticField, x, y, z, sequence, accuracy, timestamp, tsDevice, tsSystem);
};

struct IMUReportRotationVectorWAcc : IMUReport {
    float i = 0.0f;
    float j = 0.0f;
    float k = 0.0f;
    float real = 0.0f;
    float rotationVectorAccuracy = 0.0f;
    NOP_STRUCTURE(IMUReportRotationVectorWAcc, i, j, k, real, rotationVectorAccuracy, sequence, accuracy, timestamp, tsDevice, tsSystem);
};

struct IMUPacket {
    IMUReportAccelerometer acceleroMeter;
    IMUReportGyroscope gyroscope;
    IMUReportMagneticField magneticField;
    IMUReportRotationVectorWAcc rotationVector;
    NOP_STRUCTURE(IMUPacket, acceleroMeter, gyroscope, magneticField, rotationVector);
};

class IMUData : public Buffer, public ProtoSerializable {
   public:
    IMUData() = default;
    ~IMUData() override;

    void serialize(std::vector<std::uint8_t>& metadata, DatatypeEnum& datatype) const override;
    DatatypeEnum getDatatype() const override;

    std::vector<std::uint8_t> serializeProto(bool metadataOnly = false) const override;
    void deserializeProto(const std::vector<std::uint8_t>& data) override;
    ProtoSerializable::SchemaPair serializeSchema() const override;

    std::vector<IMUPacket> packets;

    NOP_STRUCTURE(IMUData, ts, tsDevice, tsSystem, sequenceNum, packets);
};

}  // namespace zel
