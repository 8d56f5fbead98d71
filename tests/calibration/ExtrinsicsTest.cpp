// The extrinsic graph between camera sockets: chains and inverses against Eigen, unit conversion,
// every error text of the graph operations, the refused cycle, stereo rectification and the IMU link.
#include <cmath>

#include <gtest/gtest.h>

#include "calibration/CalibrationFixtures.hpp"
#include "zelvio/calibration/CalibrationHandler.hpp"

using namespace caltest;
using zel::CalibrationHandler;
using zel::LengthUnit;

namespace {

// C -> B -> A, A the origin; D -> E, E a second origin. Rotations about different axes so that a
// wrong multiplication order or a missing transpose shows.
const Matrix kRotB = rotation(12.0, 0.2, 1.0, 0.1);
const Matrix kRotC = rotation(-25.0, 1.0, 0.3, -0.4);
const zel::Point3f kTransB{-7.5f, 0.25f, 0.5f};
const zel::Point3f kTransC{3.0f, -1.5f, 2.25f};
// The design translations differ from the measured ones by at least half a centimetre in x, far
// above the tolerances used below, so a getter that picks the wrong set fails.
const zel::Point3f kSpecB{-7.0f, 0.0f, 0.0f};
const zel::Point3f kSpecC{3.5f, 0.0f, 0.0f};

// Each link maps points from the entry's own camera into its target camera. The record holds two
// separate trees, so C and D have no path between them.
zel::EepromData chainRecord() {
    zel::EepromData data;
    data.cameraData[A] = camera();
    data.cameraData[B] = camera(A, kRotB, kTransB, kSpecB);
    data.cameraData[C] = camera(B, kRotC, kTransC, kSpecC);
    data.cameraData[D] = camera(E, rotation(5.0, 0, 0, 1), {1, 2, 3}, {1, 0, 0});
    data.cameraData[E] = camera();
    return data;
}

// Expected transform from a camera to CAM_A, built without the handler. A point seen by C passes
// through C's link first and B's second, hence linkB * linkC. Any socket other than A and B gets
// the result for C, so call it only with A, B or C.
Eigen::Matrix4d toOrigin(CameraBoardSocket socket, bool spec) {
    const Eigen::Matrix4d linkB = eigenLink(kRotB, spec ? kSpecB : kTransB);
    const Eigen::Matrix4d linkC = eigenLink(kRotC, spec ? kSpecC : kTransC);
    if(socket == A) return Eigen::Matrix4d::Identity();
    if(socket == B) return linkB;
    return linkB * linkC;
}

// Takes the matrix by value, so the caller's copy stays in centimetres. Only the translation
// column is multiplied, since a rotation has no unit.
Eigen::Matrix4d scaled(Eigen::Matrix4d m, double factor) {
    m.block<3, 1>(0, 3) *= factor;
    return m;
}

}  // namespace

TEST(CalibrationExtrinsics, ChainsAndInversesMatchEigen) {
    const CalibrationHandler handler(chainRecord());
    const CameraBoardSocket sockets[] = {A, B, C};
    // Both translation sets run through the same checks; the rotations are shared between them.
    for(const bool spec : {false, true}) {
        for(const auto src : sockets) {
            auto origin = AUTO;
            EXPECT_TRUE(near4x4(handler.getExtrinsicsToOrigin(src, spec, origin), toOrigin(src, spec)));
            // The origin is handed back through the third argument. It starts as AUTO, so finding
            // CAM_A proves that the call wrote it, also when the source is the origin itself.
            EXPECT_EQ(origin, A);
            for(const auto dst : sockets) {
                SCOPED_TRACE(toString(src) + " to " + toString(dst) + (spec ? " (spec)" : ""));
                // Go from the source up to the origin, then back down to the destination. For B to
                // C this is inverse(linkB * linkC) * linkB, which reduces to inverse(linkC); for
                // equal sockets it is the identity.
                const Eigen::Matrix4d expected = rigidInverse(toOrigin(dst, spec)) * toOrigin(src, spec);
                EXPECT_TRUE(near4x4(handler.getCameraExtrinsics(src, dst, spec, LengthUnit::CENTIMETER), expected));
                // The tolerance follows the unit: 1e-4 cm is 1e-6 m and 1e-3 mm. It covers the
                // rotation entries too, although these do not change with the unit.
                EXPECT_TRUE(near4x4(handler.getCameraExtrinsics(src, dst, spec, LengthUnit::METER), scaled(expected, 0.01), 1e-6));
                EXPECT_TRUE(near4x4(handler.getCameraExtrinsics(src, dst, spec, LengthUnit::MILLIMETER), scaled(expected, 10.0), 1e-3));
                EXPECT_TRUE(near4x4(handler.getCameraExtrinsics(src, dst, spec, LengthUnit::INCH), scaled(expected, 0.393701), 1e-4));

                const auto t = handler.getCameraTranslationVector(src, dst, spec, LengthUnit::CENTIMETER);
                ASSERT_EQ(t.size(), 3u);
                for(int i = 0; i < 3; ++i) EXPECT_NEAR(t[i], expected(i, 3), 1e-4);
                // The baseline is the length of the translation vector, so it is the same in both
                // directions between two cameras.
                EXPECT_NEAR(handler.getBaselineDistance(src, dst, spec, LengthUnit::CENTIMETER), (expected.block<3, 1>(0, 3).norm()), 1e-4);
            }
        }
    }
    // Rotation part and the angle between the optical axes, also through the origin.
    const Eigen::Matrix4d cToB = rigidInverse(toOrigin(B, false)) * toOrigin(C, false);
    const auto r = handler.getCameraRotationMatrix(C, B);
    for(int i = 0; i < 3; ++i)
        for(int j = 0; j < 3; ++j) EXPECT_NEAR(r[i][j], cToB(i, j), 1e-5);
    // The third column of a rotation is the camera's optical axis expressed in the target's
    // coordinates. CAM_A is the origin, so its own axis is simply (0, 0, 1), and the dot product
    // of the two unit vectors is the cosine of the angle.
    const Eigen::Vector3d zC = toOrigin(C, false).block<3, 1>(0, 2);
    const Eigen::Vector3d zA(0, 0, 1);
    EXPECT_NEAR(handler.getCameraZAxisAngle(C, A), std::acos(zC.dot(zA)), 1e-4);
}

TEST(CalibrationExtrinsics, SimpleLinkValues) {
    zel::EepromData data;
    data.cameraData[A] = camera();
    data.cameraData[B] = camera(A, identity3(), {-7.5f, 0, 0});
    const CalibrationHandler handler(data);
    EXPECT_EQ(handler.getCameraTranslationVector(B, A, false, LengthUnit::CENTIMETER), (std::vector<float>{-7.5f, 0, 0}));
    // Without rotation the inverse only changes the sign. The value 7.5 is exact in binary and
    // needs no unit conversion, so plain equality is possible here.
    EXPECT_EQ(handler.getCameraTranslationVector(A, B, false, LengthUnit::CENTIMETER), (std::vector<float>{7.5f, 0, 0}));
    // -7.5 cm becomes -0.075 m, which a float cannot hold exactly, hence the tolerance.
    EXPECT_NEAR(handler.getCameraTranslationVector(B, A, false, LengthUnit::METER)[0], -0.075f, 1e-7f);
    EXPECT_FLOAT_EQ(handler.getBaselineDistance(B, A, false, LengthUnit::CENTIMETER), 7.5f);

    // An origin is the identity, also when the design translation is asked for.
    auto origin = AUTO;
    // camera() leaves the design translation at zero, which is an error on a link that is being
    // followed. An origin has no link to follow, so it has to give the identity instead.
    EXPECT_TRUE(near4x4(handler.getExtrinsicsToOrigin(A, true, origin), Eigen::Matrix4d::Identity()));
    EXPECT_EQ(origin, A);
    EXPECT_TRUE(near4x4(handler.getCameraExtrinsics(A, A, false, LengthUnit::CENTIMETER), Eigen::Matrix4d::Identity()));

    // Optical axes a quarter turn apart about Y.
    data.cameraData[B] = camera(A, rotation(90.0, 0, 1, 0), {1, 0, 0});
    // A quarter turn about Y takes (0, 0, 1) to (1, 0, 0); the dot product is 0 and its arc cosine
    // is pi/2. The translation of 1 cm plays no part in the angle.
    EXPECT_NEAR(CalibrationHandler(data).getCameraZAxisAngle(B, A), M_PI / 2, 1e-5);
}

TEST(CalibrationExtrinsics, LinkTestIsDirected) {
    const CalibrationHandler handler(chainRecord());
    struct Case {
        CameraBoardSocket src, dst;
        bool linked;
    };
    // The test follows links from the source towards its origin and never backwards: C reaches A
    // through B, but A does not reach C. A camera is not linked to itself, even though its
    // extrinsics to itself are the identity, and a socket without an entry gives false rather than
    // an error.
    const Case cases[] = {
        {C, A, true}, {C, B, true}, {B, A, true}, {A, C, false}, {B, C, false}, {A, A, false}, {C, D, false}, {D, E, true}, {C, CameraBoardSocket::CAM_J, false},
    };
    for(const auto& c : cases) EXPECT_EQ(handler.checkExtrinsicsLink(c.src, c.dst), c.linked) << toString(c.src) << " " << toString(c.dst);

    // B and C point at each other while A stands alone, so a walk from B can neither arrive at an
    // origin nor meet A. It has to end by noticing the repeat.
    zel::EepromData loop;
    loop.cameraData[A] = camera();
    loop.cameraData[B] = camera(C);
    loop.cameraData[C] = camera(B);
    EXPECT_FALSE(CalibrationHandler(loop).checkExtrinsicsLink(B, A)) << "a loop ends the walk";
    // The destination is met on the first step, before the loop closes, so the loop does not spoil
    // the answer.
    EXPECT_TRUE(CalibrationHandler(loop).checkExtrinsicsLink(B, C));
}

TEST(CalibrationExtrinsics, GetterErrorTexts) {
    const std::string noSource = "There is no Camera data available corresponding to the requested source cameraId";
    const std::string noDestination = "There is no Camera data available corresponding to the requested destination cameraId";

    auto loop = chainRecord();
    // With A linked to C, the chain C, B, A returns to C and has no origin left.
    loop.cameraData[A] = camera(C);
    auto dangling = chainRecord();
    dangling.cameraData[A] = camera(CameraBoardSocket::CAM_J);
    auto noRotation = chainRecord();
    // No rows at all counts as a missing rotation, while the two rows left by pop_back below count
    // as a wrong size; the two have different texts.
    noRotation.cameraData[B].extrinsics.rotationMatrix.clear();
    auto shortRotation = chainRecord();
    shortRotation.cameraData[B].extrinsics.rotationMatrix.pop_back();
    auto zeroSpec = chainRecord();
    // Only the design translation is cleared. The measured one stays, so the same record still
    // works when the design values are not asked for.
    zeroSpec.cameraData[B].extrinsics.specTranslation = {};

    struct Case {
        const char* why;
        zel::EepromData data;
        std::function<void(const CalibrationHandler&)> call;
        std::string text;
    };
    // The texts are matched to the letter, spelling and trailing blanks included. Several cases
    // start at C although the damage sits in B's entry, so the walk has to check each link it
    // follows and not just the first. C ends at origin A and D at origin E, which is why that pair
    // has no common path.
    const Case cases[] = {
        {"origin of a socket without entry", chainRecord(), [](const CalibrationHandler& h) { auto o = AUTO; h.getExtrinsicsToOrigin(F, false, o); },
         "Camera ID does not exist in the calibration data."},
        {"walk into a socket without entry", dangling, [](const CalibrationHandler& h) { auto o = AUTO; h.getExtrinsicsToOrigin(C, false, o); },
         "Invalid camera link detected."},
        {"walk around a loop", loop, [](const CalibrationHandler& h) { auto o = AUTO; h.getExtrinsicsToOrigin(B, false, o); },
         "Cyclic extrinsics detected in device calibration data."},
        {"source without entry", chainRecord(), [](const CalibrationHandler& h) { h.getCameraExtrinsics(F, A); }, noSource},
        {"destination without entry", chainRecord(), [](const CalibrationHandler& h) { h.getCameraExtrinsics(A, F); }, noDestination},
        {"different origins", chainRecord(), [](const CalibrationHandler& h) { h.getCameraExtrinsics(C, D); },
         "Missing extrinsic link from source camera to to destination camera."},
        {"link without rotation", noRotation, [](const CalibrationHandler& h) { h.getCameraExtrinsics(C, A); },
         "Defined Extrinsic conenction but rotation matrix is not available. Please cross check your calibration data configuration."},
        {"stored rotation with two rows", shortRotation, [](const CalibrationHandler& h) { h.getCameraExtrinsics(B, A); },
         "Rotation Matrix size should always be 3x3 "},
        {"design translation of zero", zeroSpec, [](const CalibrationHandler& h) { h.getCameraExtrinsics(C, A, true); },
         "Cannot use useSpecTranslation argument since specTranslation has {0, 0, 0}"},
        {"rotation between unrelated cameras", chainRecord(), [](const CalibrationHandler& h) { h.getCameraRotationMatrix(A, E); },
         "Missing extrinsic link from source camera to to destination camera."},
        {"stereo left without rectification", chainRecord(), [](const CalibrationHandler& h) { h.getStereoLeftRectificationRotation(); },
         "Rectified Rotation Matrix Doesn't exist "},
        {"stereo right without rectification", chainRecord(), [](const CalibrationHandler& h) { h.getStereoRightRectificationRotation(); },
         "Rectified Rotation Matrix Doesn't exist "},
        {"IMU without link", chainRecord(), [](const CalibrationHandler& h) { h.getImuToCameraExtrinsics(A); },
         "IMU calibration data is not available on device yet."},
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(c.why);
        // Building the handler stands outside errorOf, so the constructor has to accept even the
        // looped and dangling records; the errors arise when a getter walks the graph.
        const CalibrationHandler handler(c.data);
        EXPECT_EQ(errorOf([&] { c.call(handler); }), c.text);
    }
    // The measured translation of the zero-design link is still usable.
    EXPECT_NO_THROW(CalibrationHandler(zeroSpec).getCameraExtrinsics(C, A, false));
}

TEST(CalibrationExtrinsics, SetterErrorTextsLeaveRecordUnchanged) {
    const auto before = chainRecord();
    const auto beforeJson = normalized(CalibrationHandler(before));
    // Its determinant is still 1, but the first row has length sqrt(1.01) and its product with the
    // second row is 0.1, so only the orthonormality test can refuse it.
    const Matrix notOrthonormal{{1, 0.1f, 0}, {0, 1, 0}, {0, 0, 1}};
    // The counterpart: rows of unit length at right angles, but a determinant of -1, so only the
    // determinant test catches it.
    const Matrix reflection{{-1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    // Comparisons with NaN are false, so a test of the form "deviation above tolerance" would let
    // this matrix through; it needs the separate test for finite values.
    const Matrix nonFinite{{NAN, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    const Matrix twoByThree{{1, 0, 0}, {0, 1, 0}};
    const std::vector<float> t3{1, 2, 3};

    struct Case {
        const char* why;
        std::function<void(CalibrationHandler&)> call;
        std::string text;
    };
    // The shape and value cases for setCameraExtrinsics link E to A, which joins the two trees
    // without a loop, so the faulty argument is the only ground for refusal. Closing a loop is
    // reported by the new link alone: A to C is named, but not B, which lies between them. An
    // update needs an existing link to the same target, hence the three separate refusals for F,
    // for A and for B with target C.
    const Case cases[] = {
        {"set: rotation shape", [&](CalibrationHandler& h) { h.setCameraExtrinsics(E, A, twoByThree, t3, t3); }, "Rotation Matrix size should always be 3x3 "},
        {"set: rotation values", [&](CalibrationHandler& h) { h.setCameraExtrinsics(E, A, nonFinite, t3, t3); }, "Rotation Matrix values should be finite."},
        {"set: not orthonormal", [&](CalibrationHandler& h) { h.setCameraExtrinsics(E, A, notOrthonormal, t3, t3); }, "Rotation Matrix must be orthonormal."},
        {"set: reflection", [&](CalibrationHandler& h) { h.setCameraExtrinsics(E, A, reflection, t3, t3); }, "Rotation Matrix determinant should be 1."},
        {"set: translation of two", [&](CalibrationHandler& h) { h.setCameraExtrinsics(E, A, identity3(), {1, 2}, t3); },
         "Translation vector size should always be 3x1"},
        {"set: design translation of four", [&](CalibrationHandler& h) { h.setCameraExtrinsics(E, A, identity3(), t3, {1, 2, 3, 4}); },
         "specTranslation vector size should always be 3x1"},
        {"set: closes a loop", [&](CalibrationHandler& h) { h.setCameraExtrinsics(A, C, identity3(), t3, t3); },
         "Extrinsic cycle detected: CAM_A" + kArrow + "CAM_C"},
        {"set: onto itself", [&](CalibrationHandler& h) { h.setCameraExtrinsics(B, B, identity3(), t3, t3); },
         "Extrinsic cycle detected: CAM_B" + kArrow + "CAM_B"},
        {"update: no entry", [&](CalibrationHandler& h) { h.updateCameraExtrinsics(F, A, identity3(), t3); },
         "No existing extrinsics found for the source camera socket"},
        {"update: origin has no link", [&](CalibrationHandler& h) { h.updateCameraExtrinsics(A, B, identity3(), t3); },
         "Cannot overwrite extrinsics for source camera socket CAM_A because toCameraSocket is AUTO and there is no existing link to update."},
        {"update: other target", [&](CalibrationHandler& h) { h.updateCameraExtrinsics(B, C, identity3(), t3); },
         "overwriteExtrinsics crash: source camera socket CAM_B has different toCameraSocket CAM_A. Correct link should be set with "
         "setCameraExtrinsics(sourceCameraSocket, destinationCameraSocket, rotationMatrix, translation, specTranslation)."},
        {"update: translation of two", [&](CalibrationHandler& h) { h.updateCameraExtrinsics(B, A, identity3(), {1, 2}); },
         "Translation vector size should always be 3x1"},
        {"update: not orthonormal", [&](CalibrationHandler& h) { h.updateCameraExtrinsics(B, A, notOrthonormal, t3); }, "Rotation Matrix must be orthonormal."},
        {"stereo: short rotation", [&](CalibrationHandler& h) { h.setStereoLeft(B, twoByThree); }, "Rotation Matrix size should always be 3x3 "},
        {"stereo: ragged rotation", [&](CalibrationHandler& h) { h.setStereoRight(C, {{1, 0, 0}, {0, 1}, {0, 0, 1}}); }, "Rotation Matrix size should always be 3x3 "},
        {"imu: reflection", [&](CalibrationHandler& h) { h.setImuExtrinsics(A, reflection, t3, t3); }, "Rotation Matrix determinant should be 1."},
        {"imu: translation of two", [&](CalibrationHandler& h) { h.setImuExtrinsics(A, identity3(), {1, 2}, t3); }, "Translation vector size should always be 3x1"},
        {"imu: design translation of two", [&](CalibrationHandler& h) { h.setImuExtrinsics(A, identity3(), t3, {1, 2}); },
         "specTranslation vector size should always be 3x1"},
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(c.why);
        // Each case gets a new handler from the untouched record, so one case cannot affect the
        // next.
        CalibrationHandler handler(before);
        EXPECT_EQ(errorOf([&] { c.call(handler); }), c.text);
        // This catches a setter that stores first and validates afterwards, or that creates a
        // source entry before it refuses the arguments.
        EXPECT_EQ(normalized(handler), beforeJson) << "a refused change leaves the record as it was";
    }
}

TEST(CalibrationExtrinsics, RefusedCycleKeepsTheGraph) {
    // B -> A exists; A -> B would close a loop. The handler must keep exactly the old graph, so
    // that neither a later flash nor a later validation meets the loop.
    zel::EepromData data;
    data.cameraData[A] = camera();
    data.cameraData[B] = camera(A, identity3(), {-7.5f, 0, 0});
    CalibrationHandler handler(data);
    const auto before = normalized(handler);
    // The refused link is the exact inverse of the existing one, 7.5 cm against -7.5 cm. It agrees
    // geometrically, yet a loop is refused whatever its values, because a walk along it would find
    // no origin.
    EXPECT_EQ(errorOf([&] { handler.setCameraExtrinsics(A, B, identity3(), {7.5f, 0, 0}, {7.5f, 0, 0}); }),
              "Extrinsic cycle detected: CAM_A" + kArrow + "CAM_B");
    EXPECT_EQ(normalized(handler), before);
    EXPECT_NO_THROW(handler.validateCalibrationHandler(true));

    // A loop behind a dangling reference elsewhere is still found: the whole-graph check alone
    // would stop at CAM_A's link to the missing CAM_J.
    data.cameraData[A] = camera(CameraBoardSocket::CAM_J);
    // C links to D and D is an origin, so linking D to C closes a loop of two cameras. B and A lie
    // in another part of the graph, which is already incomplete.
    data.cameraData[C] = camera(D);
    data.cameraData[D] = camera();
    CalibrationHandler partial(data);
    const auto partialBefore = normalized(partial);
    // The part of the graph around the changed link has to be checked by itself, from D to C and
    // back to D. The incomplete part must neither hide the loop nor replace its error text.
    EXPECT_EQ(errorOf([&] { partial.setCameraExtrinsics(D, C, identity3(), {1, 0, 0}); }), "Extrinsic cycle detected: CAM_D" + kArrow + "CAM_C");
    EXPECT_EQ(normalized(partial), partialBefore);
}

TEST(CalibrationExtrinsics, SettingLinks) {
    CalibrationHandler handler;
    // Incomplete graphs are accepted while they are being built: a link to a socket without entry,
    // then two separate origins.
    handler.setCameraExtrinsics(B, C, kRotB, {-7.5f, 0, 0}, {-7.5f, 0, 0});
    // B now has an entry whose target C has none. The setter accepts this, and only the separate
    // graph check reports it.
    EXPECT_EQ(handler.validateExtrinsicGraph().issue, zel::ExtrinsicGraphIssue::DANGLING_REFERENCE);
    handler.setCameraExtrinsics(D, A, identity3(), {1, 0, 0});
    // Setting intrinsics creates the missing entry for C, without a link, which settles B's
    // reference. D's link to A is still open, so the issue stays the same.
    handler.setCameraIntrinsics(C, {{800, 0, 640}, {0, 800, 400}, {0, 0, 1}}, 1280, 800);
    EXPECT_EQ(handler.validateExtrinsicGraph().issue, zel::ExtrinsicGraphIssue::DANGLING_REFERENCE) << "A has no entry yet";
    // Setting the field of view creates an entry for A as well. Every link now has a target, but C
    // and A are both origins, B belonging to the first and D to the second.
    handler.setFov(A, 70.0f);
    EXPECT_EQ(handler.validateExtrinsicGraph().issue, zel::ExtrinsicGraphIssue::SEVERAL_ORIGINS);

    // The new entry holds the link as given, in centimetres, with no device id.
    const auto link = handler.getEepromData().cameraData.at(B).extrinsics;
    // Exact equality: the float rows are stored as given, with no normalising on the way in.
    EXPECT_EQ(link.rotationMatrix, kRotB);
    EXPECT_EQ(link.toCameraSocket, C);
    EXPECT_EQ(link.translation.x, -7.5f);
    EXPECT_EQ(link.specTranslation.x, -7.5f);
    EXPECT_EQ(link.lengthUnit, LengthUnit::CENTIMETER);
    EXPECT_EQ(handler.getEepromData().cameraData.at(B).width, 0) << "a new entry has no intrinsics";

    // Replacing a link replaces all of it; an update keeps the design translation.
    handler.setCameraExtrinsics(B, C, identity3(), {-5, 0, 0}, {-6, 0, 0});
    // The update takes no design translation, and its target has to be the one already stored,
    // here C.
    handler.updateCameraExtrinsics(B, C, kRotC, {-4, 1, 0});
    const auto updated = handler.getEepromData().cameraData.at(B).extrinsics;
    EXPECT_EQ(updated.rotationMatrix, kRotC);
    EXPECT_EQ(updated.translation.x, -4.0f);
    EXPECT_EQ(updated.translation.y, 1.0f);
    // The value comes from the second setCameraExtrinsics call, not the -7 and a half of the
    // first: replacing the link renewed it and the update left it alone.
    EXPECT_EQ(updated.specTranslation.x, -6.0f);
    EXPECT_TRUE(handler.checkExtrinsicsLink(B, C));
}

TEST(CalibrationExtrinsics, StereoRectification) {
    CalibrationHandler handler;
    // AUTO stands for "not set" on both sides until a rectification has been stored.
    EXPECT_EQ(handler.getStereoLeftCameraId(), AUTO);
    EXPECT_EQ(handler.getStereoRightCameraId(), AUTO);
    // No orthonormality test for rectification rotations.
    const Matrix left{{1, 0, 0}, {0, 2, 0}, {0, 0, 1}};
    const Matrix right = rotation(3.0, 1, 0, 0);
    // Left and right get different cameras and different rotations, so a mix-up of the two sides
    // would show in the checks below.
    handler.setStereoLeft(C, left);
    handler.setStereoRight(B, right);
    EXPECT_EQ(handler.getStereoLeftRectificationRotation(), left);
    EXPECT_EQ(handler.getStereoRightRectificationRotation(), right);
    EXPECT_EQ(handler.getStereoLeftCameraId(), C);
    EXPECT_EQ(handler.getStereoRightCameraId(), B);
}

TEST(CalibrationExtrinsics, ImuLinkMatchesEigen) {
    auto data = chainRecord();
    CalibrationHandler handler(data);
    // The axis is not of unit length; rotation() normalises it, so the matrix is a proper rotation
    // and passes the setter's checks.
    const Matrix imuRotation = rotation(30.0, 0.5, -1.0, 0.25);
    const zel::Point3f imuTranslation{0.5f, -1.25f, 2.0f};
    // Differs from the measured translation only in y, by 0.25 cm, which is enough to tell the two
    // apart at the tolerances below.
    const zel::Point3f imuSpec{0.5f, -1.0f, 2.0f};
    // The camera of the IMU link need not have an entry when it is set.
    EXPECT_NO_THROW(handler.setImuExtrinsics(CameraBoardSocket::CAM_J, imuRotation, {1, 2, 3}, {1, 2, 3}));
    // The camera of the IMU link acts as the source of the camera-to-camera lookup, so its missing
    // entry surfaces there with the text for a source, although A itself exists.
    EXPECT_EQ(errorOf([&] { handler.getImuToCameraExtrinsics(A); }), "There is no Camera data available corresponding to the requested source cameraId");
    // E has an entry, but it is the origin of the other tree, so no path leads from it to A. The
    // call replaces the link to CAM_J.
    handler.setImuExtrinsics(E, imuRotation, {1, 2, 3}, {1, 2, 3});
    EXPECT_EQ(errorOf([&] { handler.getImuToCameraExtrinsics(A); }), "Missing extrinsic link from source camera to to destination camera.");

    handler.setImuExtrinsics(B, imuRotation, {imuTranslation.x, imuTranslation.y, imuTranslation.z}, {imuSpec.x, imuSpec.y, imuSpec.z});
    // This time the requested camera is the one without an entry, and the text is the same as for
    // a missing camera in the IMU link.
    EXPECT_EQ(errorOf([&] { handler.getImuToCameraExtrinsics(F); }), "There is no Camera data available corresponding to the requested source cameraId");
    for(const bool spec : {false, true}) {
        const Eigen::Matrix4d imuToB = eigenLink(imuRotation, spec ? imuSpec : imuTranslation);
        const CameraBoardSocket targets[] = {A, B, C};
        for(const auto target : targets) {
            SCOPED_TRACE(toString(target) + (spec ? " (spec)" : ""));
            // The IMU reaches a target in two steps: through its own link into B, then from B to
            // the target by way of the origin. For target B the second step is the identity,
            // leaving just the IMU link.
            const Eigen::Matrix4d bToTarget = rigidInverse(toOrigin(target, spec)) * toOrigin(B, spec);
            const Eigen::Matrix4d expected = bToTarget * imuToB;
            EXPECT_TRUE(near4x4(handler.getImuToCameraExtrinsics(target, spec, LengthUnit::CENTIMETER), expected));
            EXPECT_TRUE(near4x4(handler.getImuToCameraExtrinsics(target, spec, LengthUnit::MILLIMETER), scaled(expected, 10.0), 1e-3));
            EXPECT_TRUE(near4x4(handler.getCameraToImuExtrinsics(target, spec, LengthUnit::CENTIMETER), rigidInverse(expected)));
            // Scaling before inverting is valid: the inverse has translation -R^T * t, which grows
            // by the same factor as t, so the order of the two makes no difference.
            EXPECT_TRUE(near4x4(handler.getCameraToImuExtrinsics(target, spec, LengthUnit::METER), rigidInverse(scaled(expected, 0.01)), 1e-6));
        }
    }
    // A handler keeps one IMU link, so the last of the three calls is what remains. It is stored
    // in centimetres whatever unit the getters were asked for.
    const auto stored = handler.getEepromData().imuExtrinsics;
    EXPECT_EQ(stored.toCameraSocket, B);
    EXPECT_EQ(stored.lengthUnit, LengthUnit::CENTIMETER);
    EXPECT_TRUE(stored.toDeviceId.empty());
}
