// A pose with the linear velocity its producer estimated.
#pragma once

#include "zelvio/pipeline/datatype/TransformData.hpp"

namespace zel {

class Odometry : public TransformData {
   public:
    /// The identity pose at rest.
    Odometry() = default;
    Odometry(const Transform& transform, const Point3d& velocity);
    Odometry(double x, double y, double z, double qx, double qy, double qz, double qw, const Point3d& velocity);
    ~Odometry() override;

    void serialize(std::vector<std::uint8_t>& metadata, DatatypeEnum& datatype) const override;
    DatatypeEnum getDatatype() const override;

    Point3d velocity;

    NOP_STRUCTURE(Odometry, sequenceNum, ts, tsDevice, tsSystem, transform, velocity);
};

}  // namespace zel
