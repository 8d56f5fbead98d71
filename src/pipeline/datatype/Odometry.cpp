// Odometry construction and link form.
#include "zelvio/pipeline/datatype/Odometry.hpp"

#include "zelvio/utility/Serialization.hpp"

namespace zel {

Odometry::Odometry(const Transform& transform, const Point3d& velocity) : TransformData(transform), velocity(velocity) {}

Odometry::Odometry(double x, double y, double z, double qx, double qy, double qz, double qw, const Point3d& velocity)
    : TransformData(x, y, z, qx, qy, qz, qw), velocity(velocity) {}

Odometry::~Odometry() = default;

void Odometry::serialize(std::vector<std::uint8_t>& metadata, DatatypeEnum& datatype) const {
    metadata = utility::serializeNop(*this);
    datatype = getDatatype();
}

DatatypeEnum Odometry::getDatatype() const {
    return DatatypeEnum::Odometry;
}

}  // namespace zel
