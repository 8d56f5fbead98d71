// Poses: quaternion and roll-pitch-yaw construction and their inverses.
#include <gtest/gtest.h>

#include <cmath>

#include "zelvio/pipeline/datatype/Odometry.hpp"
#include "zelvio/pipeline/datatype/TransformData.hpp"

namespace zel {
namespace {

constexpr double kPi = 3.14159265358979323846;

TEST(TransformData, DefaultIsIdentityNeverGarbage) {
    const TransformData pose;
    for(int i = 0; i < 4; ++i)
        for(int j = 0; j < 4; ++j) EXPECT_EQ(pose.transform.matrix[i][j], i == j ? 1.0 : 0.0);
    const Odometry odometry;
    EXPECT_EQ(odometry.transform.matrix, pose.transform.matrix);
    EXPECT_EQ(odometry.velocity.x, 0.0);
    EXPECT_EQ(odometry.getDatatype(), DatatypeEnum::Odometry);
}

TEST(TransformData, QuaternionConstructionAndReadBack) {
    const TransformData pose(1, 2, 3, 0, 0, 0, 1);
    const auto t = pose.getTranslation();
    EXPECT_EQ(t.x, 1.0);
    EXPECT_EQ(t.y, 2.0);
    EXPECT_EQ(t.z, 3.0);
    const auto q = pose.getQuaternion();
    EXPECT_EQ(q.w, 1.0);
    EXPECT_EQ(q.x, 0.0);
    const auto e = pose.getRotationEuler();
    EXPECT_EQ(e.x, 0.0);
    EXPECT_EQ(e.y, 0.0);
    EXPECT_EQ(e.z, 0.0);

    // The quaternion is normalised before use.
    EXPECT_EQ(TransformData(0, 0, 0, 0, 0, 0, 2).transform.matrix, TransformData(0, 0, 0, 0, 0, 0, 1).transform.matrix);

    // A half turn about z takes the last case of the matrix-to-quaternion table.
    const TransformData half(0, 0, 0, 0, 0, 1, 0);
    EXPECT_EQ(half.transform.matrix[0][0], -1.0);
    EXPECT_EQ(half.transform.matrix[1][1], -1.0);
    EXPECT_EQ(half.transform.matrix[2][2], 1.0);
    const auto hq = half.getQuaternion();
    EXPECT_DOUBLE_EQ(hq.z, 1.0);
    EXPECT_DOUBLE_EQ(hq.x, 0.0);
    EXPECT_DOUBLE_EQ(hq.w, 0.0);
}

TEST(TransformData, QuaternionRoundTripsThroughEveryCase) {
    // Each quaternion makes a different branch of the matrix-to-quaternion table apply.
    const double quaternions[][4] = {{0.1, 0.2, 0.3, 0.927}, {0.9, 0.3, 0.2, 0.1}, {0.2, 0.9, 0.3, 0.1}, {0.2, 0.3, 0.9, 0.1}};
    for(const auto& q : quaternions) {
        const double n = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
        const auto back = TransformData(0, 0, 0, q[0], q[1], q[2], q[3]).getQuaternion();
        // q and -q are the same rotation.
        const double sign = (back.w * q[3] + back.x * q[0] + back.y * q[1] + back.z * q[2]) < 0 ? -1.0 : 1.0;
        EXPECT_NEAR(sign * back.x, q[0] / n, 1e-12);
        EXPECT_NEAR(sign * back.y, q[1] / n, 1e-12);
        EXPECT_NEAR(sign * back.z, q[2] / n, 1e-12);
        EXPECT_NEAR(sign * back.w, q[3] / n, 1e-12);
    }
}

TEST(TransformData, EulerAnglesInvertTheConstructor) {
    const auto e = TransformData(0, 0, 0, 0.1, -0.2, 0.3).getRotationEuler();
    EXPECT_NEAR(e.x, 0.1, 1e-12);
    EXPECT_NEAR(e.y, -0.2, 1e-12);
    EXPECT_NEAR(e.z, 0.3, 1e-12);

    // Roll-pitch-yaw and the quaternion of the same rotation build the same matrix.
    const double roll = 0.4, pitch = -0.7, yaw = 2.1;
    const double cr = std::cos(roll / 2), sr = std::sin(roll / 2), cp = std::cos(pitch / 2), sp = std::sin(pitch / 2), cy = std::cos(yaw / 2),
                 sy = std::sin(yaw / 2);
    const TransformData fromQ(0, 0, 0, sr * cp * cy - cr * sp * sy, cr * sp * cy + sr * cp * sy, cr * cp * sy - sr * sp * cy, cr * cp * cy + sr * sp * sy);
    const TransformData fromE(0, 0, 0, roll, pitch, yaw);
    for(int i = 0; i < 3; ++i)
        for(int j = 0; j < 3; ++j) EXPECT_NEAR(fromQ.transform.matrix[i][j], fromE.transform.matrix[i][j], 1e-12);

    // At a pitch of +-pi/2 roll and yaw share an axis; both signs use atan2(-m01, m11) and yaw 0.
    struct Lock {
        double pitch;
        double roll;
    };
    for(const Lock lock : {Lock{-kPi / 2, 0.4}, Lock{kPi / 2, -0.4}}) {
        TransformData locked(0, 0, 0, 0.4, lock.pitch, 0);
        locked.transform.matrix[2][0] = lock.pitch < 0 ? 1.0 : -1.0;  // exactly the gimbal-lock value
        const auto angles = locked.getRotationEuler();
        EXPECT_NEAR(angles.x, lock.roll, 1e-12);
        EXPECT_NEAR(angles.y, lock.pitch, 1e-12);
        EXPECT_EQ(angles.z, 0.0);
    }
}

}  // namespace
}  // namespace zel
