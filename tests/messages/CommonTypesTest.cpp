// Shared geometry, units and extrinsics: normalization rules, corners, unit arithmetic, link form.
#include <gtest/gtest.h>

#include <cmath>

#include "support/TestUtil.hpp"
#include "zelvio/common/CameraModel.hpp"
#include "zelvio/common/Extrinsics.hpp"
#include "zelvio/common/Rect.hpp"
#include "zelvio/common/RotatedRect.hpp"
#include "zelvio/utility/Serialization.hpp"

using namespace zel;
using zel::test::bytes;
using zel::test::hex;

// Without an explicit flag the kind is inferred: both values must lie in [0, 1] and at least one
// strictly between the ends. Pairs made only of 0 and 1 are ambiguous and count as pixels; a
// caller who means normalized corners has to pass the flag.
TEST(Point2f, NormalizationRule) {
    struct Case {
        Point2f p;
        bool normalized;
        const char* why;
    };
    const Case cases[] = {
        {{0.5f, 1.0f}, true, "inside [0,1], not only corners"},
        {{0.0f, 0.5f}, true, "one value strictly inside"},
        {{0.0f, 0.0f}, false, "origin counts as a pixel"},
        {{0.0f, 1.0f}, false, "0/1 pair counts as pixels"},
        {{1.0f, 0.0f}, false, "0/1 pair counts as pixels"},
        {{1.0f, 1.0f}, false, "0/1 pair counts as pixels"},
        {{3.0f, 4.0f}, false, "outside [0,1]"},
        {{NAN, 0.5f}, false, "NaN is never normalized"},
        {{3.0f, 4.0f, true}, true, "explicit flag wins"},
        {{0.5f, 0.5f, false}, false, "explicit flag wins"},
    };
    for(const auto& c : cases) EXPECT_EQ(c.p.isNormalized(), c.normalized) << c.why;
}

// Corners run top-left, top-right, bottom-right, bottom-left before rotation, and the outer box is
// min x, min y, max x, max y. Centre 100 with width 40 gives x from 80 to 120.
TEST(RotatedRect, CornersAndOuterBox) {
    RotatedRect r(Point2f(100, 50), Size2f(40, 20), 0);
    auto pts = r.getPoints();
    const float expected[4][2] = {{80, 40}, {120, 40}, {120, 60}, {80, 60}};
    for(int i = 0; i < 4; ++i) {
        EXPECT_FLOAT_EQ(pts[i].x, expected[i][0]);
        EXPECT_FLOAT_EQ(pts[i].y, expected[i][1]);
        EXPECT_FALSE(pts[i].normalized);
        // The corners carry an explicit flag, so a corner that happens to fall at 0 or 1 is not
        // reinterpreted by the inference rule.
        EXPECT_TRUE(pts[i].hasNormalized);
    }
    auto outer = r.getOuterRect();
    EXPECT_EQ(outer, (std::array<float, 4>{80, 40, 120, 60}));

    // The first corner lies at offset (-0.1, -0.2) from the centre. Turning it by 90 degrees maps
    // (x, y) to (-y, x), that is (0.2, -0.1), which puts it at (0.7, 0.4).
    RotatedRect n(Point2f(0.5f, 0.5f), Size2f(0.2f, 0.4f), 90);
    pts = n.getPoints();
    EXPECT_NEAR(pts[0].x, 0.7f, 1e-6);
    EXPECT_NEAR(pts[0].y, 0.4f, 1e-6);
    EXPECT_TRUE(pts[0].normalized);

    // The corners of a 2 by 2 square are √2 from its centre, so at 45 degrees the box reaches
    // 1.41421 to each side. Negative coordinates are kept, not clipped.
    RotatedRect diag(Point2f(0, 0, false), Size2f(2, 2, false), 45);
    outer = diag.getOuterRect();
    EXPECT_NEAR(outer[0], -1.4142135f, 1e-5);
    EXPECT_NEAR(outer[3], 1.4142135f, 1e-5);
}

TEST(RotatedRect, MixedNormalizationFails) {
    // Both rows combine a normalized centre with a size in pixels, the first through inference and
    // the second through the flag. There is no image size to convert with, so getPoints and
    // getOuterRect must refuse.
    const RotatedRect mixed[] = {
        {Point2f(0.5f, 0.5f), Size2f(0, 0), 0},        // size (0,0) counts as pixels
        {Point2f(0.5f, 0.5f, true), Size2f(50, 30), 0},  // explicit normalized center, pixel size
    };
    for(const auto& r : mixed) {
        try {
            r.getPoints();
            FAIL() << "expected a failure";
        } catch(const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Cannot determine normalization as size and center have mixed normalization.");
        }
        EXPECT_THROW(r.getOuterRect(), std::runtime_error);
    }
    // Both parts are made of 0 and 1 only, so each counts as pixels; that is consistent and
    // nothing is thrown.
    EXPECT_FALSE(RotatedRect(Point2f(0, 0), Size2f(1, 1), 0).isNormalized());
}

TEST(RotatedRect, DenormalizeAndNormalize) {
    // Horizontal values scale with the width and vertical ones with the height: 0.5 · 200 = 100
    // but 0.25 · 100 = 25. Unequal dimensions make a swapped axis visible.
    RotatedRect n(Point2f(0.5f, 0.25f), Size2f(0.5f, 0.5f), 10);
    auto d = n.denormalize(200, 100);
    EXPECT_FLOAT_EQ(d.center.x, 100);
    EXPECT_FLOAT_EQ(d.center.y, 25);
    EXPECT_FLOAT_EQ(d.size.width, 100);
    EXPECT_FLOAT_EQ(d.size.height, 50);
    EXPECT_FALSE(d.isNormalized());
    auto back = d.normalize(200, 100);
    EXPECT_TRUE(back.isNormalized());
    EXPECT_FLOAT_EQ(back.center.y, 0.25f);
    // A zero in either dimension is refused in both directions; for normalize it would be a
    // division by zero.
    EXPECT_THROW(n.denormalize(0, 100), std::runtime_error);
    EXPECT_THROW(d.normalize(200, 0), std::runtime_error);
}

TEST(Rect, NormalizeRoundTrip) {
    EXPECT_TRUE(Rect(0.25f, 0.25f, 0.5f, 0.5f).isNormalized());
    EXPECT_FALSE(Rect(0.25f, 0.25f, 0.5f, 0.5f, false).isNormalized());
    auto d = Rect(0.25f, 0.25f, 0.5f, 0.5f).denormalize(1920, 1080);
    EXPECT_EQ(d.x, 480);
    EXPECT_EQ(d.height, 540);
    // After denormalize the flag is unset, so the kind is inferred again from the values, whereas
    // normalize marks its result explicitly.
    EXPECT_FALSE(d.hasNormalized);
    auto n = Rect(480, 270, 960, 540).normalize(1920, 1080);
    EXPECT_FLOAT_EQ(n.x, 0.25f);
    EXPECT_TRUE(n.normalized && n.hasNormalized);
}

// Values outside the enumeration give a fallback name instead of failing, spelled "Unknown" for
// models and "UNKNOWN" for sockets.
TEST(CameraModel, DisplayNames) {
    EXPECT_EQ(toString(CameraModel::RADIALDIVISION), "RadialDivision");
    EXPECT_EQ(toString(static_cast<CameraModel>(9)), "Unknown");
    EXPECT_EQ(toString(CameraBoardSocket::CBA), "CBA");
    EXPECT_EQ(toString(CameraBoardSocket::CAM_J), "CAM_J");
    EXPECT_EQ(toString(static_cast<CameraBoardSocket>(11)), "UNKNOWN");
}

namespace {
// Row-major rotation about z by an angle in degrees, counter-clockwise for positive values.
// Because it is a pure rotation, rotZ(-deg) is its inverse, which the matrix test relies on.
Extrinsics::VectorMatrix rotZ(float deg) {
    const float t = deg * 3.14159265f / 180.0f;
    return {{std::cos(t), -std::sin(t), 0}, {std::sin(t), std::cos(t), 0}, {0, 0, 1}};
}
}  // namespace

// Conversions go from the stored unit to the requested one, for example 1 cm to 10 mm, 0.01 m or 1
// / 2.54 = 0.393701 in. The getter returns converted values, so the same record serves every row.
TEST(Extrinsics, UnitConversions) {
    Extrinsics e(rotZ(0), Point3f(1, 2, 3), CameraBoardSocket::CAM_A, LengthUnit::CENTIMETER);
    struct Case {
        LengthUnit unit;
        Point3f expected;
    };
    const Case cases[] = {
        {LengthUnit::MILLIMETER, {10, 20, 30}},
        {LengthUnit::METER, {0.01f, 0.02f, 0.03f}},
        {LengthUnit::CUSTOM, {0.01f, 0.02f, 0.03f}},  // CUSTOM is one per metre
        {LengthUnit::INCH, {0.393701f, 0.787402f, 1.181103f}},
    };
    for(const auto& c : cases) {
        auto t = e.getTranslationInUnit(false, c.unit);
        EXPECT_NEAR(t.x, c.expected.x, 1e-5);
        EXPECT_NEAR(t.z, c.expected.z, 1e-5);
    }
    // From CUSTOM: the stored numbers count as metres.
    e.lengthUnit = LengthUnit::CUSTOM;
    EXPECT_FLOAT_EQ(e.getTranslationInUnit(false, LengthUnit::CENTIMETER).x, 100);

    Extrinsics mm = Extrinsics(rotZ(0), Point3f(10, 0, 0), CameraBoardSocket::CAM_A, LengthUnit::MILLIMETER);
    Extrinsics cm = Extrinsics(rotZ(0), Point3f(1, 0, 0), CameraBoardSocket::CAM_A, LengthUnit::CENTIMETER);
    // 10 mm and 1 cm compare equal, so the comparison brings both to one unit first and does not
    // look at the raw numbers.
    EXPECT_TRUE(mm.isEqualExtrinsics(cm, 1e-6f));
    auto w = cm.withLengthUnit(LengthUnit::MILLIMETER);
    EXPECT_EQ(w.lengthUnit, LengthUnit::MILLIMETER);
    EXPECT_FLOAT_EQ(w.translation.x, 10);
}

TEST(Extrinsics, MatrixFormsAndErrors) {
    // A default record has no rotation matrix at all, not an identity. Anything that needs one
    // throws until a matrix has been set.
    Extrinsics def;
    EXPECT_FALSE(def.validRotationMatrix());
    EXPECT_TRUE(def.getRotationMatrix().empty());
    EXPECT_THROW(def.getTransformationMatrix(), std::runtime_error);
    EXPECT_THROW(def.getInverseRotationMatrix(), std::runtime_error);
    EXPECT_THROW(Extrinsics({{1, 0}, {0, 1}}, Point3f(), CameraBoardSocket::CAM_A, LengthUnit::METER), std::runtime_error);

    Extrinsics e(rotZ(30), Point3f(1, 2, 3), CameraBoardSocket::CAM_B, LengthUnit::CENTIMETER);
    EXPECT_TRUE(e.hasValidRotationMatrix());
    // Going from a frame to itself must give the identity, which only works out if rotation and
    // translation are both inverted correctly.
    auto self = e.getExtrinsicsTransformationTo(e);
    for(int i = 0; i < 4; ++i)
        for(int j = 0; j < 4; ++j) EXPECT_NEAR(self[i][j], i == j ? 1.0f : 0.0f, 1e-6) << i << "," << j;
    auto inv = e.getInverseRotationMatrix();
    // Inverting a rotation flips the sign of the sine terms: this element is -0.5 in rotZ(30) and
    // 0.5 in its inverse.
    EXPECT_NEAR(inv[0][1], rotZ(-30)[0][1], 1e-6);

    Extrinsics v;
    // The last row has to be 0, 0, 0, 1, and even 1.0001 is refused. The second input fails on its
    // shape, since its rows have three columns.
    EXPECT_THROW(v.setTransformationMatrix(Extrinsics::VectorMatrix{{1, 0, 0, 1}, {0, 1, 0, 2}, {0, 0, 1, 3}, {0, 0, 0, 1.0001f}}, LengthUnit::METER),
                 std::runtime_error);
    EXPECT_THROW(v.setTransformationMatrix(Extrinsics::VectorMatrix{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {0, 0, 0}}, LengthUnit::METER),
                 std::runtime_error);
    EXPECT_FALSE(v.validRotationMatrix()) << "a refused matrix leaves the record unchanged";
    v.setTransformationMatrix(Extrinsics::VectorMatrix{{1, 0, 0, 1}, {0, 1, 0, 2}, {0, 0, 1, 3}, {0, 0, 0, 1}}, LengthUnit::METER);
    EXPECT_FLOAT_EQ(v.translation.z, 3);
    EXPECT_EQ(v.lengthUnit, LengthUnit::METER);

    Extrinsics bad(rotZ(0), Point3f(), CameraBoardSocket::CAM_A, LengthUnit::CENTIMETER);
    // The matrix is changed after construction, so the constructor cannot catch it. It is still 3
    // by 3, but its first row has length 2, which no rotation has.
    bad.rotationMatrix[0][0] = 2;
    EXPECT_FALSE(bad.hasValidRotationMatrix());
}

TEST(Extrinsics, CompatibilityAndTransformTo) {
    Extrinsics a(rotZ(0), Point3f(), CameraBoardSocket::CAM_A, LengthUnit::CENTIMETER);
    // AUTO is compatible with any socket here in the comparison, yet a transformation to it is
    // refused, so a positive compatibility check alone does not mean that the transformation can
    // be computed.
    Extrinsics autoTarget(rotZ(0), Point3f(), CameraBoardSocket::AUTO, LengthUnit::CENTIMETER);
    EXPECT_TRUE(a.hasCompatibleCoordinateSystem(autoTarget));
    EXPECT_THROW(a.getExtrinsicsTransformationTo(autoTarget), std::runtime_error);

    Extrinsics otherDevice = a;
    // The copy is taken before a gets its own id, so the two records differ in nothing but the
    // device.
    otherDevice.toDeviceId = "B";
    a.toDeviceId = "A";
    EXPECT_FALSE(a.hasCompatibleCoordinateSystem(otherDevice));
    try {
        a.getExtrinsicsTransformationTo(otherDevice);
        FAIL();
    } catch(const std::runtime_error& e) {
        EXPECT_STREQ(e.what(),
                     "Cannot get extrinsics between different target coordinate systems. Source target: deviceId 'A', socket CAM_A. "
                     "Destination target: deviceId 'B', socket CAM_A.");
    }

    // Camera 1 at x = 5 cm, camera 2 at x = -5 cm in the same frame: camera 1's origin lies at +10 cm in camera 2.
    Extrinsics c1(rotZ(0), Point3f(5, 0, 0), CameraBoardSocket::CAM_A, LengthUnit::CENTIMETER);
    Extrinsics c2(rotZ(0), Point3f(-5, 0, 0), CameraBoardSocket::CAM_A, LengthUnit::CENTIMETER);
    // The result maps camera 1 coordinates into camera 2, so x is 5 - (-5) = 10 cm, given as 100
    // mm. Swapping the cameras would flip the sign.
    auto t = c1.getExtrinsicsTransformationTo(c2, false, LengthUnit::MILLIMETER);
    EXPECT_NEAR(t[0][3], 100.0f, 1e-4);
}

TEST(Extrinsics, LinkFormPutsUnitBeforeDeviceId) {
    Extrinsics e;
    e.toDeviceId = "x";
    const auto encoded = utility::serializeNop(e);
    // Six members in fixed order: an empty rotation (BA 00), two points of three floats each, the
    // socket as the one-byte value -1 (FF), the unit (01), and the device id as a string of length
    // 1 (78 is "x"). Reordering the members would change the link form.
    EXPECT_EQ(hex(encoded), "B9 06 BA 00 B9 03 88 00 00 00 00 88 00 00 00 00 88 00 00 00 00 B9 03 88 00 00 00 00 88 00 00 00 00 88 00 00 00 00 FF 01 BD 01 78");

    Extrinsics full(rotZ(90), Point3f(1, -2, 3.5f), CameraBoardSocket::CAM_C, LengthUnit::MILLIMETER);
    full.specTranslation = Point3f(7, 8, 9);
    full.toDeviceId = "device";
    // Both temporaries live until the end of the full expression, so the pointer stays valid while
    // the decoder reads. They encode the same record, so data and size match.
    const auto decoded = utility::deserializeNop<Extrinsics>(utility::serializeNop(full).data(), utility::serializeNop(full).size());
    // Zero tolerance works because floats travel with their exact bits and nothing is converted on
    // the way.
    EXPECT_TRUE(decoded.isEqualExtrinsics(full, 0.0f));
    EXPECT_EQ(decoded.lengthUnit, LengthUnit::MILLIMETER);
    EXPECT_FLOAT_EQ(decoded.specTranslation.y, 8);

    // libnop's own reader refuses another member count.
    auto five = bytes("B9 05 BA 00 B9 03 88 00 00 00 00 88 00 00 00 00 88 00 00 00 00 B9 03 88 00 00 00 00 88 00 00 00 00 88 00 00 00 00 FF 01");
    EXPECT_THROW(utility::deserializeNop<Extrinsics>(five.data(), five.size()), utility::NopDecodeError);
}
