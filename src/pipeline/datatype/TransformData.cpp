// Pose construction from quaternions and Euler angles, their inverses, and the pose link form.
#include "zelvio/pipeline/datatype/TransformData.hpp"

#include <cmath>

#include "zelvio/utility/Serialization.hpp"

namespace zel {

// Keeps a pose as a 4x4 matrix with the rotation in the upper left 3x3 block and the translation
// in the last column. The constructors bring quaternions and Euler angles into that one form, and
// the getters derive translation, angles or quaternion from it on each call. Nothing besides the
// matrix is remembered, so a quaternion read back may differ in sign or scale from the one passed
// in.
TransformData::TransformData(const Transform& transform) : transform(transform) {}

// The matrix is taken as it is; the angle and quaternion getters assume its upper left block is a
// rotation.
TransformData::TransformData(const std::array<std::array<double, 4>, 4>& matrix) {
    transform.matrix = matrix;
}

TransformData::TransformData(double x, double y, double z, double qx, double qy, double qz, double qw) {
    // A zero quaternion is not rejected: it yields non-finite values, as any degenerate input does.
    const double n = std::sqrt(qx * qx + qy * qy + qz * qz + qw * qw);
    // Scaling to unit length comes first because the formulas below hold only for unit
    // quaternions: (0, 0, 0, 2) then gives the identity, just like (0, 0, 0, 1).
    qx /= n;
    qy /= n;
    qz /= n;
    qw /= n;
    auto& m = transform.matrix;
    // For a quarter turn about z, qz = qw = 0.7071, so this row starts 0, -1, 0 and the next one
    // 1, 0, 0.
    m[0] = {1 - 2 * qy * qy - 2 * qz * qz, 2 * qx * qy - 2 * qz * qw, 2 * qx * qz + 2 * qy * qw, x};
    m[1] = {2 * qx * qy + 2 * qz * qw, 1 - 2 * qx * qx - 2 * qz * qz, 2 * qy * qz - 2 * qx * qw, y};
    m[2] = {2 * qx * qz - 2 * qy * qw, 2 * qy * qz + 2 * qx * qw, 1 - 2 * qx * qx - 2 * qy * qy, z};
    m[3] = {0, 0, 0, 1};
}

// Angles are in radians. The product is yaw about z times pitch about y times roll about x, so a
// point is rolled first and yawed last.
TransformData::TransformData(double x, double y, double z, double roll, double pitch, double yaw) {
    const double cr = std::cos(roll), sr = std::sin(roll);
    const double cp = std::cos(pitch), sp = std::sin(pitch);
    const double cy = std::cos(yaw), sy = std::sin(yaw);
    auto& m = transform.matrix;
    m[0] = {cy * cp, cy * sp * sr - sy * cr, cy * sp * cr + sy * sr, x};
    m[1] = {sy * cp, sy * sp * sr + cy * cr, sy * sp * cr - cy * sr, y};
    m[2] = {-sp, cp * sr, cp * cr, z};
    m[3] = {0, 0, 0, 1};
}

TransformData::~TransformData() = default;

Point3d TransformData::getTranslation() const {
    const auto& m = transform.matrix;
    return {m[0][3], m[1][3], m[2][3]};
}

Point3d TransformData::getRotationEuler() const {
    const auto& m = transform.matrix;
    // The constructor stores -sin(pitch) in this cell, so the arcsine is the negated pitch and the
    // return flips its sign.
    const double a = std::asin(m[2][0]);
    double roll = 0.0;
    double yaw = 0.0;
    if(std::abs(a) < 1.5707963267948966) {
        // Both arguments carry the factor cos(pitch), which is positive in this branch and cancels
        // in atan2; yaw works the same way.
        roll = std::atan2(m[2][1], m[2][2]);
        yaw = std::atan2(m[1][0], m[0][0]);
    } else {
        // Gimbal lock: roll and yaw turn about the same axis, so all of it is reported as roll.
        roll = std::atan2(-m[0][1], m[1][1]);
    }
    return {roll, -a, yaw};
}

// In each branch s is four times the component that gets s / 4, and the others are divided by s.
// The choice keeps s away from zero: a half turn about x has the diagonal 1, -1, -1 and trace -1,
// so the x branch runs with s = 4 and gives x = 1, w = 0.
Quaterniond TransformData::getQuaternion() const {
    const auto& m = transform.matrix;
    const double tr = m[0][0] + m[1][1] + m[2][2];
    if(tr > 0) {
        const double s = 2 * std::sqrt(tr + 1);
        return {(m[2][1] - m[1][2]) / s, (m[0][2] - m[2][0]) / s, (m[1][0] - m[0][1]) / s, s / 4};
    }
    if(m[0][0] > m[1][1] && m[0][0] > m[2][2]) {
        const double s = 2 * std::sqrt(1 + m[0][0] - m[1][1] - m[2][2]);
        return {s / 4, (m[0][1] + m[1][0]) / s, (m[0][2] + m[2][0]) / s, (m[2][1] - m[1][2]) / s};
    }
    if(m[1][1] > m[2][2]) {
        const double s = 2 * std::sqrt(1 + m[1][1] - m[0][0] - m[2][2]);
        return {(m[0][1] + m[1][0]) / s, s / 4, (m[1][2] + m[2][1]) / s, (m[0][2] - m[2][0]) / s};
    }
    const double s = 2 * std::sqrt(1 + m[2][2] - m[0][0] - m[1][1]);
    return {(m[0][2] + m[2][0]) / s, (m[1][2] + m[2][1]) / s, s / 4, (m[1][0] - m[0][1]) / s};
}

void TransformData::serialize(std::vector<std::uint8_t>& metadata, DatatypeEnum& datatype) const {
    metadata = utility::serializeNop(*this);
    datatype = getDatatype();
}

DatatypeEnum TransformData::getDatatype() const {
    return DatatypeEnum::TransformData;
}

}  // namespace zel
