// The image-space model: builders, masks, fields of view, checks, link form, and remapping between images.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "support/TestUtil.hpp"
#include "zelvio/pipeline/datatype/ImgTransformation.hpp"
#include "zelvio/utility/Serialization.hpp"

using namespace zel;
using zel::test::bytes;
using zel::test::hex;

namespace {

// Setting both sizes to the same values leaves the matrix an identity, so a point keeps its
// coordinates until a test adds a step. The tests chain builder steps onto this start and then
// compare mapped points, sizes and crops.
ImgTransformation sourceOf(std::size_t w, std::size_t h) {
    ImgTransformation t;
    t.setSourceSize(w, h).setSize(w, h);
    return t;
}

// Only the coordinates are compared. The normalized flags are left out, so a test that depends on
// them has to check them itself.
void expectPoint(const Point2f& p, float x, float y, float tolerance = 1e-3f) {
    EXPECT_NEAR(p.x, x, tolerance);
    EXPECT_NEAR(p.y, y, tolerance);
}

// Rows of a rotation about the y axis, with the angle converted to radians first. At 90 degrees
// the x axis (1, 0, 0) turns into (0, 0, -1), which is the first column; the rebase test relies on
// this sign.
Extrinsics::VectorMatrix rotY(float deg) {
    const float t = deg * 3.14159265f / 180.0f;
    return {{std::cos(t), 0, std::sin(t)}, {0, 1, 0}, {-std::sin(t), 0, std::cos(t)}};
}

}  // namespace

// A default transformation has no size and is therefore invalid, yet mapping a point still works
// through the identity matrix. The point goes in flagged as normalized and comes out with both
// flags cleared.
TEST(ImgTransformation, DefaultIsIdentityAndInvalid) {
    ImgTransformation t;
    EXPECT_FALSE(t.isValid());
    const Point2f p = t.transformPoint(Point2f(10, 20, true));
    expectPoint(p, 10, 20);
    EXPECT_FALSE(p.normalized);
    EXPECT_FALSE(p.hasNormalized);
}

TEST(ImgTransformation, ScaleRounding) {
    struct Case {
        std::size_t width;
        float scale;
        std::size_t expected;
        const char* why;
    };
    // The new size is width times scale plus 0.001, cut to an integer. The small addend repairs
    // float error: 300 * 0.21f is 62.999996 and would otherwise become 62. It is too small to
    // round 1.5 up, so 3 * 0.5 still gives 1.
    const Case cases[] = {
        {1920, 0.5f, 960, "plain halving"},
        {3, 0.5f, 1, "1.5 truncates"},
        {300, 0.21f, 63, "0.001 lifts 62.999996 to 63"},
    };
    for(const auto& c : cases) {
        auto t = sourceOf(c.width, 1080);
        t.addScale(c.scale, 0.5f);
        EXPECT_EQ(t.getSize().first, c.expected) << c.why;
        EXPECT_EQ(t.getSize().second, 540u);
    }
    auto t = sourceOf(100, 100);
    EXPECT_THROW(t.addScale(0.0f, 1.0f), std::runtime_error) << "a singular step is refused";
    // The point still maps to itself, which shows that the refused step did not reach the matrix.
    expectPoint(t.transformPoint(Point2f(7, 7)), 7, 7);
}

// Steps that describe no image are refused, and the transformation stays as it was: a negative
// size or a size past 2^32 taken as unsigned would state an image of some 2^64 pixels, and a
// non-finite matrix maps every point to NaN.
TEST(ImgTransformation, StepsThatDescribeNoImageAreRefused) {
    // This NaN is positive, so the expected message prints it as "nan" without a sign.
    const float nan = std::nanf("");
    const float inf = INFINITY;
    struct Case {
        const char* why;
        std::function<void(ImgTransformation&)> step;
        std::string error;
    };
    // Each step runs on a 600 x 350 crop, and the numbers in the messages follow from that.
    // Padding arguments run top, bottom, left, right: a left padding of -700 gives 600 - 700 =
    // -100, while -200 and -151 give 350 - 351 = -1. In the last case the matrix itself is finite,
    // but inverting 1e-39 gives 1e39, beyond the float maximum of about 3.4e38, so the inverse has
    // to be checked too.
    const Case cases[] = {
        {"crop of negative width", [](auto& t) { t.addCrop(0, 0, -10, 20); }, "Crop width and height must not be negative. Provided: -10 x 20"},
        {"crop of negative height", [](auto& t) { t.addCrop(5, 5, 10, -1); }, "Crop width and height must not be negative. Provided: 10 x -1"},
        {"padding that cuts more than the width", [](auto& t) { t.addPadding(0, 0, -700, 0); },
         "Padding leaves a negative image size: -100 x 350"},
        {"padding that cuts more than the height", [](auto& t) { t.addPadding(-200, -151, 0, 0); },
         "Padding leaves a negative image size: 600 x -1"},
        {"negative scale", [](auto& t) { t.addScale(-1.0f, 1.0f); },
         "Scale factors must be greater than 0 and give a size of at most 2^32 pixels. Provided: -1, 1"},
        {"scale that is not a number", [=](auto& t) { t.addScale(1.0f, nan); },
         "Scale factors must be greater than 0 and give a size of at most 2^32 pixels. Provided: 1, nan"},
        {"scale past 2^32 pixels", [](auto& t) { t.addScale(1e30f, 1.0f); },
         "Scale factors must be greater than 0 and give a size of at most 2^32 pixels. Provided: 1e+30, 1"},
        {"matrix with a NaN", [=](auto& t) { t.addTransformation({{{nan, 0, 0}, {0, 1, 0}, {0, 0, 1}}}); }, "Transformation matrix must be finite."},
        {"matrix with an infinity", [=](auto& t) { t.addTransformation({{{1, 0, inf}, {0, 1, 0}, {0, 0, 1}}}); }, "Transformation matrix must be finite."},
        {"matrix whose inverse overflows", [](auto& t) { t.addTransformation({{{1e-39f, 0, 0}, {0, 1e-39f, 0}, {0, 0, 1}}}); },
         "Transformation matrix must be finite."},
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(c.why);
        auto t = sourceOf(640, 400);
        t.addCrop(10, 20, 600, 350);
        // The snapshot is taken after the valid crop, so the comparisons below cover a state with
        // a non-identity matrix and one recorded crop. Size, both matrices and the crop list must
        // all survive the throw, otherwise a caller that catches the error would hold a
        // half-applied step.
        const ImgTransformation before = t;
        EXPECT_EQ(zel::test::errorOf([&] { c.step(t); }), c.error);
        EXPECT_EQ(t.getSize(), before.getSize());
        EXPECT_EQ(t.getMatrix(), before.getMatrix());
        EXPECT_EQ(t.getMatrixInv(), before.getMatrixInv());
        EXPECT_EQ(t.getSrcCrops().size(), before.getSrcCrops().size());
    }
}

TEST(ImgTransformation, CropPaddingFlipRotation) {
    // A crop moves its top left corner to the origin, so source point (100, 50) becomes (0, 0).
    auto crop = sourceOf(640, 480);
    crop.addCrop(100, 50, 200, 100);
    expectPoint(crop.transformPoint(Point2f(100, 50)), 0, 0);
    EXPECT_EQ(crop.getSize(), (std::pair<std::size_t, std::size_t>(200, 100)));
    ASSERT_EQ(crop.getSrcCrops().size(), 1u);
    // The recorded crop is kept in source coordinates, as edges rather than width and height: left
    // 100, top 50, right 100 + 200 = 300, bottom 50 + 100 = 150.
    const auto outer = crop.getSrcCrops()[0].getOuterRect();
    EXPECT_NEAR(outer[0], 100, 1e-3);
    EXPECT_NEAR(outer[1], 50, 1e-3);
    EXPECT_NEAR(outer[2], 300, 1e-3);
    EXPECT_NEAR(outer[3], 150, 1e-3);

    // A crop that covers the whole image changes no point, but it is still recorded as a source
    // crop.
    auto whole = sourceOf(640, 480);
    whole.addCrop(0, 0, 640, 480);
    EXPECT_EQ(whole.getSrcCrops().size(), 1u);
    expectPoint(whole.transformPoint(Point2f(3, 4)), 3, 4);

    // With the order top, bottom, left, right the width becomes 100 + 30 + 40 = 170 and the height
    // 100 + 10 + 20 = 130. The old origin moves by left and top only, to (30, 10).
    auto pad = sourceOf(100, 100);
    pad.addPadding(10, 20, 30, 40);
    EXPECT_EQ(pad.getSize(), (std::pair<std::size_t, std::size_t>(170, 130)));
    expectPoint(pad.transformPoint(Point2f(0, 0)), 30, 10);

    // The flip maps x to 640 - x, using the image edge and not the last pixel index 639. Applying
    // it twice must therefore return each point exactly to where it was.
    auto flip = sourceOf(640, 480);
    flip.addFlipHorizontal();
    expectPoint(flip.transformPoint(Point2f(0, 5)), 640, 5);
    expectPoint(flip.transformPoint(Point2f(640, 5)), 0, 5);
    flip.addFlipHorizontal();
    expectPoint(flip.transformPoint(Point2f(123, 45)), 123, 45);
    auto flipV = sourceOf(640, 480);
    flipV.addFlipVertical();
    expectPoint(flipV.transformPoint(Point2f(5, 0)), 5, 480);

    // The centre (0.5, 0.5) is relative to the size and means pixel (320, 240), which stays fixed.
    // A point 10 to the right of it ends 10 below it, so with y pointing down a positive angle
    // turns clockwise on screen.
    auto rot = sourceOf(640, 480);
    rot.addRotation(90, Point2f(0.5f, 0.5f));
    expectPoint(rot.transformPoint(Point2f(320, 240)), 320, 240);
    expectPoint(rot.transformPoint(Point2f(330, 240)), 320, 250);
    // The centre (1, 1) is taken as a pixel. Read as a relative position it would be the corner
    // (640, 480), and point (1, 1) would not stay in place.
    auto rotPixel = sourceOf(640, 480);
    rotPixel.addRotation(90, Point2f(1, 1));
    expectPoint(rotPixel.transformPoint(Point2f(1, 1)), 1, 1);
}

TEST(ImgTransformation, RectsKeepTheirAngle) {
    auto t = sourceOf(640, 480);
    // An angle of 170 degrees must come back as 170, not as an equivalent description of the same
    // rectangle such as -10 degrees, or 80 degrees with width and height swapped.
    const RotatedRect r(Point2f(200, 100), Size2f(80, 40), 170);
    const auto same = t.transformRect(r);
    EXPECT_NEAR(same.angle, 170, 1e-3);
    EXPECT_NEAR(same.size.width, 80, 1e-3);
    EXPECT_NEAR(same.size.height, 40, 1e-3);
    EXPECT_NEAR(same.center.x, 200, 1e-3);

    t.addScale(0.5f, 0.5f);
    // Halving and undoing it must restore both centre and size, so the inverse has to scale the
    // sides as well as move the centre.
    const auto back = t.invTransformRect(t.transformRect(r));
    EXPECT_NEAR(back.center.y, 100, 1e-3);
    EXPECT_NEAR(back.size.width, 80, 1e-3);
    // The centre reads as relative and the size as pixels. A rectangle that mixes the two units
    // has no single meaning and is refused.
    EXPECT_THROW(t.transformRect(RotatedRect(Point2f(0.5f, 0.5f), Size2f(100, 50), 0)), std::runtime_error);
}

TEST(ImgTransformation, MasksAndCrops) {
    auto whole = sourceOf(64, 48);
    EXPECT_TRUE(whole.getSrcMaskPt(0, 0));
    EXPECT_TRUE(whole.getSrcMaskPt(64, 48)) << "edges included";
    EXPECT_FALSE(whole.getSrcMaskPt(65, 10));

    // Ten columns were added on the left, so destination x = 5 corresponds to source x = -5,
    // outside the image, while x = 20 corresponds to x = 10 inside it.
    auto padded = sourceOf(64, 48);
    padded.addPadding(0, 0, 10, 0);
    EXPECT_FALSE(padded.getDstMaskPt(5, 10)) << "padding lies outside the image of the source";
    EXPECT_TRUE(padded.getDstMaskPt(20, 10));

    // The source mask covers x from 100 to 300 and y from 50 to 150. Destination point (10, 10) is
    // source point (110, 60), which lies in that range.
    auto cropped = sourceOf(640, 480);
    cropped.addCrop(100, 50, 200, 100);
    EXPECT_TRUE(cropped.getSrcMaskPt(150, 60));
    EXPECT_FALSE(cropped.getSrcMaskPt(50, 60));
    EXPECT_TRUE(cropped.getDstMaskPt(10, 10));

    // Crops that share no pixel leave nothing, not a crop of wrapped-around size.
    auto apart = sourceOf(640, 480);
    // The crops span x 30 to 70 and 480 to 520, so their intersection would run from 480 back to
    // 70. The resulting size must be zero or negative.
    apart.addSrcCrops({RotatedRect(Point2f(50, 50), Size2f(40, 40), 0), RotatedRect(Point2f(500, 400), Size2f(40, 40), 0)});
    apart.calcCrops();
    EXPECT_LE(apart.srcCrop.size.width, 0.0f);
    EXPECT_LE(apart.srcCrop.size.height, 0.0f);
    // The probes include the centres of both crops, (50, 50) and (500, 400), and the midpoint
    // between them, (275, 225), where a rectangle built from the inverted edges would be centred.
    for(std::size_t x : {0u, 50u, 275u, 500u, 639u})
        for(std::size_t y : {0u, 50u, 225u, 400u}) {
            EXPECT_FALSE(apart.getSrcMaskPt(x, y)) << x << "," << y;
            EXPECT_FALSE(apart.getDstMaskPt(x, y)) << x << "," << y;
        }

    // The cache is dropped by builders.
    auto cached = sourceOf(100, 100);
    // This first query fills the cache with the whole image. The crop added next covers only 0 to
    // 50 on both axes, so a stale cache would still report (90, 90) as inside.
    EXPECT_TRUE(cached.getSrcMaskPt(90, 90));
    cached.addSrcCrops({RotatedRect(Point2f(25, 25), Size2f(50, 50), 0)});
    EXPECT_FALSE(cached.getSrcMaskPt(90, 90));
}

TEST(ImgTransformation, FieldsOfView) {
    auto t = sourceOf(1280, 800);
    // The focal lengths are half of the width and half of the height, so both angles are 2 *
    // atan(1) = 90 degrees.
    t.setIntrinsicMatrix({{{640.0f, 0, 640.0f}, {0, 400.0f, 400.0f}, {0, 0, 1}}});
    EXPECT_NEAR(t.getHFov(true), 90.0f, 1e-4);
    EXPECT_NEAR(t.getVFov(true), 90.0f, 1e-4);
    // The current intrinsics shrink together with the current size: 320 for the focal length
    // against a width of 640 gives the same 90 degrees.
    t.addScale(0.5f, 0.5f);
    EXPECT_NEAR(t.getHFov(false), 90.0f, 1e-4) << "scaling keeps the field of view";
    const double d = std::hypot(1280.0, 800.0);
    // The diagonal angle uses the horizontal focal length, 640, and not the vertical 400: half the
    // diagonal of about 1509 over 640 gives roughly 99.4 degrees.
    EXPECT_NEAR(t.getDFov(true), 2.0 * std::atan(d / 1280.0) * 180.0 / M_PI, 1e-3);

    // The argument true selects the source size. Its height is 0 here although the current height
    // is 800, and the message must name the source value.
    auto noHeight = sourceOf(1280, 0);
    noHeight.setSize(1280, 800);
    try {
        noHeight.getDFov(true);
        FAIL();
    } catch(const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "fovHeight is invalid. Height: 0");
    }
}

TEST(ImgTransformation, EqualityAndAlignment) {
    auto a = sourceOf(640, 480);
    auto b = sourceOf(640, 480);
    EXPECT_TRUE(a.isEqualTransformation(b));
    // Both sides get the same list, so nothing but the comparison rule for NaN can make them
    // differ.
    b.setDistortionCoefficients({NAN});
    a.setDistortionCoefficients({NAN});
    EXPECT_FALSE(a.isEqualTransformation(b)) << "NaN coefficients are never equal";

    struct Case {
        std::vector<float> mine, theirs;
        bool aligned;
    };
    // Small calibration differences still count as aligned: 0.002 passes and 0.004 does not. When
    // one list is longer, its extra entries are compared with zero, so a trailing 0.0005 passes
    // and 0.01 fails.
    const Case cases[] = {
        {{1.0f}, {1.002f}, true},
        {{1.0f}, {1.004f}, false},
        {{1.0f}, {1.0f, 0.0005f}, true},
        {{1.0f}, {1.0f, 0.01f}, false},
    };
    for(const auto& c : cases) {
        a.setDistortionCoefficients(c.mine);
        b.setDistortionCoefficients(c.theirs);
        EXPECT_EQ(a.isAlignedTo(b), c.aligned) << c.theirs.back();
    }
    b.setSize(320, 240);
    EXPECT_FALSE(a.isAlignedTo(b));
}

TEST(ImgTransformation, LinkFormHasTwelveMembersWithoutCache) {
    auto t = sourceOf(1920, 1080);
    t.addCrop(10, 20, 300, 200).setDistortionModel(CameraModel::FISHEYE).setDistortionCoefficients({0.5f});
    // Filling the crop cache before encoding shows that it adds nothing to the encoded form.
    t.calcCrops();
    const auto encoded = utility::serializeNop(t);
    // The twelve members are the extrinsics, four matrices, the distortion model, its
    // coefficients, four sizes and the crop list. The second pair of bytes opens the extrinsics
    // with their own six members.
    EXPECT_EQ(hex(std::vector<std::uint8_t>(encoded.begin(), encoded.begin() + 4)), "B9 0C B9 06");

    const auto defaults = utility::serializeNop(ImgTransformation());
    // Extrinsics (6 members), four identity matrices, model 0, no coefficients, four zero sizes, no crops.
    std::string identity = "BA 03 BA 03 88 00 00 80 3F 88 00 00 00 00 88 00 00 00 00 BA 03 88 00 00 00 00 88 00 00 80 3F 88 00 00 00 00 BA 03 88 00 00 00 00 88 00 00 00 00 88 00 00 80 3F";
    EXPECT_EQ(hex(defaults),
              "B9 0C B9 06 BA 00 B9 03 88 00 00 00 00 88 00 00 00 00 88 00 00 00 00 B9 03 88 00 00 00 00 88 00 00 00 00 88 00 00 00 00 FF 01 BD 00 "
                  + identity + " " + identity + " " + identity + " " + identity + " 00 BA 00 00 00 00 00 BA 00");

    ImgTransformation decoded;
    utility::deserializeNop(encoded, decoded);
    // The cache was filled in the encoded object but does not travel, so the decoded one must not
    // claim valid crops. The crop list itself does arrive.
    EXPECT_FALSE(decoded.cropsValid);
    EXPECT_TRUE(decoded.isEqualTransformation(t));
    EXPECT_EQ(decoded.getSrcCrops().size(), 1u);
    EXPECT_EQ(decoded.getDistortionModel(), CameraModel::FISHEYE);

    // The second byte holds the member count. Only that byte changes, from 12 to 11, so the
    // refusal comes from the count and not from damaged content.
    auto eleven = defaults;
    eleven[1] = 0x0B;
    EXPECT_THROW(utility::deserializeNop(eleven, decoded), utility::NopDecodeError);
}

TEST(ImgTransformationRemap, BetweenCropsOfOneSource) {
    auto a = sourceOf(640, 480);
    a.addCrop(100, 50, 200, 100);
    auto b = sourceOf(640, 480);
    b.addCrop(120, 80, 200, 100);
    // Point (30, 40) of the first crop is source pixel (130, 90). Subtracting the second crop's
    // corner (120, 80) gives (10, 10). The From variant must give the same result with the roles
    // exchanged.
    expectPoint(a.remapPointTo(b, Point2f(30, 40)), 10, 10);
    expectPoint(b.remapPointFrom(a, Point2f(30, 40)), 10, 10);

    // Normalized in, normalized out (scaled by the other image's size).
    auto small = sourceOf(640, 480);
    small.addScale(0.5f, 0.5f);
    // The relative point becomes pixel (320, 240), then (160, 120) in the half-size image, and is
    // divided by 320 x 240 to give 0.5 again.
    const auto n = sourceOf(640, 480).remapPointTo(small, Point2f(0.5f, 0.5f));
    expectPoint(n, 0.5f, 0.5f, 1e-5f);
    EXPECT_TRUE(n.normalized && n.hasNormalized);
    // Pixel (1, 1) lands on the same numbers, 0.5 and 0.5, but as pixels. The flag has to stay
    // clear, since the values alone would look like a relative position.
    const auto px = sourceOf(640, 480).remapPointTo(small, Point2f(1, 1));
    expectPoint(px, 0.5f, 0.5f, 1e-5f);
    EXPECT_FALSE(px.hasNormalized);

    // The crops differ by 20 in x and 30 in y, so the centre (50, 50) moves to (30, 20) while
    // angle and size are kept.
    const RotatedRect r(Point2f(50, 50), Size2f(20, 10), 10);
    const auto there = a.remapRectTo(b, r);
    EXPECT_NEAR(there.center.x, 30, 1e-3);
    EXPECT_NEAR(there.angle, 10, 1e-3);
    EXPECT_NEAR(there.size.width, 20, 1e-3);
    const auto back = b.remapRectTo(a, there);
    EXPECT_NEAR(back.center.y, 50, 1e-3);

    // A relative rectangle must be multiplied by the image size to become pixels, which a width of
    // 0 makes meaningless. A pixel rectangle does not need the size and goes through.
    auto zeroSize = sourceOf(640, 480);
    zeroSize.setSize(0, 480);
    const RotatedRect normalizedRect(Point2f(0.5f, 0.5f), Size2f(0.2f, 0.2f), 0);
    EXPECT_THROW(zeroSize.remapRectTo(a, normalizedRect), std::runtime_error);
    EXPECT_NO_THROW(zeroSize.remapRectTo(a, RotatedRect(Point2f(10, 10), Size2f(5, 5), 0)));
}

TEST(ImgTransformationRemap, BetweenCamerasAndIn3D) {
    auto left = sourceOf(1280, 800);
    left.setIntrinsicMatrix({{{800.0f, 0, 640.0f}, {0, 800.0f, 400.0f}, {0, 0, 1}}});
    left.setExtrinsics(Extrinsics(rotY(0), Point3f(-7.5f, 0, 0), CameraBoardSocket::CAM_A, LengthUnit::CENTIMETER));
    // The right camera starts as a copy, so size and intrinsics match and only the pose differs:
    // 15 cm apart along x, and turned by 10 degrees about y.
    auto right = left;
    right.setExtrinsics(Extrinsics(rotY(10), Point3f(7.5f, 0, 0), CameraBoardSocket::CAM_A, LengthUnit::CENTIMETER));

    // A point far away lands where the rotation alone puts it; and back.
    const Point2f p(700, 420);
    const Point2f there = left.remapPointTo(right, p);
    expectPoint(right.remapPointTo(left, there), 700, 420, 1e-2f);

    // With a depth, the point is found where the projection of its 3D position lies.
    const float depthMm = 2000.0f;
    // The depth is given in millimetres although the extrinsics are in centimetres, so the two
    // results below agree only if the units are converted.
    const Point2f projected = left.projectPointTo(right, p, depthMm);
    // This is the pixel projected back by hand at 200 cm: x = 60 / 800 * 200 = 15, y = 20 / 800 *
    // 200 = 5, z = 200.
    const Point3f inLeftCm((700 - 640) / 800.0f * 200.0f, (420 - 400) / 800.0f * 200.0f, 200.0f);
    const Point2f expected = left.project3DPointTo(right, inLeftCm);
    expectPoint(projected, expected.x, expected.y, 1e-2f);

    const Point3f there3d = left.remap3DPointTo(right, inLeftCm);
    const Point3f back3d = left.remap3DPointFrom(right, there3d);
    EXPECT_NEAR(back3d.x, inLeftCm.x, 1e-3);
    EXPECT_NEAR(back3d.z, inLeftCm.z, 1e-3);
    // A point on the optical axis projects to the principal point at whatever positive depth. With
    // z = 0 the division by depth has no result, so the call throws.
    const Point2f principal = left.project3DPoint(Point3f(0, 0, 1000));
    expectPoint(principal, 640, 400);
    EXPECT_THROW(left.project3DPoint(Point3f(0, 0, 0)), std::runtime_error);

    for(float bad : {0.0f, -1.0f}) {
        try {
            left.projectPointTo(right, p, bad);
            FAIL();
        } catch(const std::runtime_error& e) {
            // Finding the text at position 0 checks only the start of the message, leaving the
            // formatting of the printed depth open.
            EXPECT_EQ(std::string(e.what()).rfind("Depth must be greater than 0. Provided depth: ", 0), 0u);
        }
    }

    // Targets AUTO: no rotation is applied between the sources, and the full matrix is refused.
    auto autoA = sourceOf(1280, 800);
    autoA.setIntrinsicMatrix(left.getSourceIntrinsicMatrix());
    auto autoB = autoA;
    // One side now has a coefficient list and the other has none. A coefficient of zero bends
    // nothing, so the point must keep its position.
    autoB.setDistortionCoefficients({0.0f});
    expectPoint(autoA.remapPointTo(autoB, p), 700, 420);
    EXPECT_THROW(autoA.remap3DPointTo(autoB, inLeftCm), std::runtime_error);

    // Different target frames are refused until one is rebased.
    auto other = left;
    // One pose leads to CAM_A and the other to CAM_C. Without a shared frame the two cannot be
    // chained, even though both are complete on their own.
    other.setExtrinsics(Extrinsics(rotY(0), Point3f(1, 0, 0), CameraBoardSocket::CAM_C, LengthUnit::CENTIMETER));
    EXPECT_THROW(left.remapPointTo(other, p), std::runtime_error);
}

TEST(ImgTransformationRemap, RebaseExtrinsics) {
    auto t = sourceOf(640, 480);
    // The unit here is millimetres while the second link uses centimetres, so the rebase has to
    // convert as well as chain.
    Extrinsics toB(rotY(0), Point3f(10, 0, 0), CameraBoardSocket::CAM_B, LengthUnit::MILLIMETER);
    toB.toDeviceId = "dev";
    t.setExtrinsics(toB);
    Extrinsics bToC(rotY(90), Point3f(0, 0, 5), CameraBoardSocket::CAM_C, LengthUnit::CENTIMETER);
    bToC.toDeviceId = "dev";

    // Own and new extrinsics both need a device ID, and the message tells which one lacks it.
    auto noDevice = bToC;
    noDevice.toDeviceId.clear();
    try {
        t.rebaseExtrinsics(noDevice);
        FAIL();
    } catch(const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "ImgTransformation rebase extrinsics device ID cannot be empty.");
    }
    // Here both IDs are empty. The message about the current extrinsics shows that they are
    // checked before the argument.
    auto autoOwn = sourceOf(640, 480);
    try {
        autoOwn.rebaseExtrinsics(noDevice);
        FAIL();
    } catch(const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "ImgTransformation current extrinsics device ID cannot be empty.");
    }
    // With a device ID set and a valid argument, the AUTO socket is the only reason left to
    // refuse.
    auto ownAuto = toB;
    ownAuto.toCameraSocket = CameraBoardSocket::AUTO;
    autoOwn.setExtrinsics(ownAuto);
    try {
        autoOwn.rebaseExtrinsics(bToC);
        FAIL();
    } catch(const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "ImgTransformation current extrinsics socket must be concrete.");
    }

    t.rebaseExtrinsics(bToC);
    const auto e = t.getExtrinsics();
    EXPECT_EQ(e.toCameraSocket, CameraBoardSocket::CAM_C);
    // Unit and target socket are taken from the new link, not from the old extrinsics.
    EXPECT_EQ(e.lengthUnit, LengthUnit::CENTIMETER);
    EXPECT_EQ(e.toDeviceId, "dev");
    // 1 cm along x, turned by 90 degrees about y, then moved 5 cm along z.
    EXPECT_NEAR(e.translation.x, 0.0f, 1e-5);
    // The rotation takes (1, 0, 0) to (0, 0, -1), so z ends at 5 - 1 = 4.
    EXPECT_NEAR(e.translation.z, 5.0f - 1.0f, 1e-5);
}
