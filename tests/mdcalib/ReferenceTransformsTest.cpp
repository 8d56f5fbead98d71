// Chaining pairwise device transforms into reference-relative ones. Oracle: the expected transforms
// are composed and inverted independently with Eigen's Isometry3d.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include <Eigen/Geometry>

#include "zelvio/pipeline/node/MultiDeviceCalibration.hpp"

namespace {

using zel::beta::node::detail::PairwiseDeviceTransform;
using zel::beta::node::detail::Transform4x4;

// The angle is in degrees and the axis may have any non-zero length. The result rotates first,
// then translates: pose(30, {0, 0, 1}, {0.5, -0.2, 0.1}) takes (1, 0, 0) to about (1.366, 0.3,
// 0.1).
Eigen::Isometry3d pose(double angleDeg, Eigen::Vector3d axis, Eigen::Vector3d translation) {
    Eigen::Isometry3d t = Eigen::Isometry3d::Identity();
    t.linear() = Eigen::AngleAxisd(angleDeg * M_PI / 180.0, axis.normalized()).toRotationMatrix();
    t.translation() = translation;
    return t;
}

// Indexed as [row][column], so the translation lands in column 3. Copying Eigen's column-major
// storage directly would transpose the matrix.
Transform4x4 toArray(const Eigen::Isometry3d& t) {
    Transform4x4 out{};
    const Eigen::Matrix4d m = t.matrix();
    for(int i = 0; i < 4; ++i) {
        for(int j = 0; j < 4; ++j) out[static_cast<std::size_t>(i)][static_cast<std::size_t>(j)] = static_cast<float>(m(i, j));
    }
    return out;
}

// The 1e-5 tolerance leaves room for the rounding to float in toArray, which the double-precision
// expectation does not share.
void expectNear(const Transform4x4& got, const Eigen::Isometry3d& want, const std::string& what) {
    const Eigen::Matrix4d m = want.matrix();
    for(int i = 0; i < 4; ++i) {
        for(int j = 0; j < 4; ++j) EXPECT_NEAR(got[static_cast<std::size_t>(i)][static_cast<std::size_t>(j)], m(i, j), 1e-5) << what << " at " << i << "," << j;
    }
}

// Two transforms that do not commute, so a product in the wrong order shows.
const Eigen::Isometry3d T1 = pose(30, {0, 0, 1}, {0.5, -0.2, 0.1});
// The order is visible in the z translation alone: 1.3 for T1 * T2, about 1.62 for T2 * T1.
const Eigen::Isometry3d T2 = pose(-45, {1, 1, 0}, {-0.3, 0.4, 1.2});

// A pair reads source, target, and the matrix taking source coordinates to target coordinates.
// Expected entries take reference coordinates to the device, so each further hop multiplies on the
// left: north to east by T2, then east to south by T1, gives T1 * T2.
TEST(ReferenceTransforms, DocumentedCases) {
    struct Case {
        const char* reason;
        std::vector<PairwiseDeviceTransform> pairs;
        std::map<std::string, Eigen::Isometry3d> expected;
    };
    const std::vector<Case> cases = {
        {"a pair whose source is reached on a later walk: south = T1 * T2",
         {{"east", "south", toArray(T1)}, {"north", "east", toArray(T2)}},
         {{"north", Eigen::Isometry3d::Identity()}, {"east", T2}, {"south", T1 * T2}}},
        {"a group not joined to the reference is relative to its seed",
         {{"south", "west", toArray(T1)}},
         {{"north", Eigen::Isometry3d::Identity()}, {"south", Eigen::Isometry3d::Identity()}, {"west", T1}}},
        {"a pair towards the reference is inverted", {{"east", "north", toArray(T1)}}, {{"north", Eigen::Isometry3d::Identity()}, {"east", T1.inverse()}}},
        {"no pairs: the reference alone", {}, {{"north", Eigen::Isometry3d::Identity()}}},
        {"the first pair to reach a device decides; a later one is not compared",
         {{"north", "east", toArray(T1)}, {"north", "east", toArray(T2)}, {"east", "south", toArray(T2)}},
         {{"north", Eigen::Isometry3d::Identity()}, {"east", T1}, {"south", T2 * T1}}},
    };
    for(const auto& c : cases) {
        const auto got = zel::beta::node::detail::makeReferenceRelativeTransforms("north", c.pairs);
        // Equal sizes, plus finding each expected name below, rule out extra devices as well as
        // absent ones.
        ASSERT_EQ(got.size(), c.expected.size()) << c.reason;
        for(const auto& [device, want] : c.expected) {
            // Stops the test before at() would throw on an absent device.
            ASSERT_EQ(got.count(device), 1u) << c.reason << ": " << device;
            expectNear(got.at(device), want, std::string(c.reason) + ": " + device);
        }
    }
}

TEST(ReferenceTransforms, IdentityIsTheUnitMatrix) {
    expectNear(zel::beta::node::detail::identityTransform(), Eigen::Isometry3d::Identity(), "identity");
}

}  // namespace
