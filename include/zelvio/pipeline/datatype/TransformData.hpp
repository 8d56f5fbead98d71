// A rigid pose message: one 4x4 transformation in double precision.
#pragma once

#include <array>

#include "zelvio/common/Point3d.hpp"
#include "zelvio/common/Quaterniond.hpp"
#include "zelvio/common/Transform.hpp"
#include "zelvio/pipeline/datatype/Buffer.hpp"

namespace zel {

class TransformData : public Buffer {
   public:
    /// The identity pose.
    TransformData() = default;
    explicit TransformData(const Transform& transform);
    explicit TransformData(const std::array<std::array<double, 4>, 4>& matrix);
    /// Translation and rotation of the quaternion (normalised first).
    TransformData(double x, double y, double z, double qx, double qy, double qz, double qw);
    /// Translation and R = Rz(yaw) * Ry(pitch) * Rx(roll), angles in radians.
    TransformData(double x, double y, double z, double roll, double pitch, double yaw);
    ~TransformData() override;

    Point3d getTranslation() const;
    /// (roll, pitch, yaw) in radians; at a pitch of +-pi/2 yaw is 0.
    Point3d getRotationEuler() const;
    Quaterniond getQuaternion() const;

    void serialize(std::vector<std::uint8_t>& metadata, DatatypeEnum& datatype) const override;
    DatatypeEnum getDatatype() const override;

    Transform transform;

    NOP_STRUCTURE(TransformData, sequenceNum, ts, tsDevice, tsSystem, transform);
};

}  // namespace zel
