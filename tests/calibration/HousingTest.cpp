// The housing coordinate table, row by row, and the housing transforms against Eigen.
#include <array>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "calibration/CalibrationFixtures.hpp"
#include "zelvio/calibration/CalibrationHandler.hpp"
#include "zelvio/calibration/HousingCoordinates.hpp"

using namespace caltest;
using zel::CalibrationHandler;
using zel::HousingCoordinateSystem;
using zel::LengthUnit;
using H = HousingCoordinateSystem;

namespace {

using Point = std::array<float, 3>;
using PointSet = std::map<H, Point>;

// The reference positions of the four housing families, in millimetres.
const PointSet kSet1{
    {H::CAM_A, {37.5f, 11.23f, 64.03f}},      {H::CAM_B, {0, 11.23f, 60.83f}},         {H::CAM_C, {75, 11.23f, 60.83f}},
    {H::FRONT_CAM_A, {37.5f, 11.23f, 66.5f}}, {H::FRONT_CAM_B, {0, 11.23f, 66.5f}},    {H::FRONT_CAM_C, {75, 11.23f, 66.5f}},
    {H::IMU, {85.24f, 9.26f, 55.14f}},        {H::VESA_A, {0, 0, 0}},                  {H::VESA_B, {75, 0, 0}},
    {H::VESA_C, {0, 32.74f, 19.39f}},         {H::VESA_D, {64.34f, 32.74f, 25.52f}},   {H::VESA_E, {75, 32.74f, 19.39f}},
};
// Differs from kSet1 only in the depth of the three rear camera points: CAM_A is 62.04 instead of
// 64.03, CAM_B and CAM_C are 60.17 instead of 60.83. A model bound to the wrong one of the two
// sets therefore fails on those z values alone.
const PointSet kSet2{
    {H::CAM_A, {37.5f, 11.23f, 62.04f}},      {H::CAM_B, {0, 11.23f, 60.17f}},         {H::CAM_C, {75, 11.23f, 60.17f}},
    {H::FRONT_CAM_A, {37.5f, 11.23f, 66.5f}}, {H::FRONT_CAM_B, {0, 11.23f, 66.5f}},    {H::FRONT_CAM_C, {75, 11.23f, 66.5f}},
    {H::IMU, {85.24f, 9.26f, 55.14f}},        {H::VESA_A, {0, 0, 0}},                  {H::VESA_B, {75, 0, 0}},
    {H::VESA_C, {0, 32.74f, 19.39f}},         {H::VESA_D, {64.34f, 32.74f, 25.52f}},   {H::VESA_E, {75, 32.74f, 19.39f}},
};
// The narrow housing has a single camera column, so CAM_B, CAM_C and their front points are absent
// rather than zero. The tests for table misses depend on that absence.
const PointSet kSet3{
    {H::CAM_A, {25, 10.2f, 67.62f}}, {H::FRONT_CAM_A, {25, 10.2f, 69.5f}}, {H::IMU, {12.7f, 30.55f, 59.93f}}, {H::VESA_A, {0, 0, 0}},
    {H::VESA_B, {50, 0, 0}},         {H::VESA_C, {5, 39.3f, 32.59f}},      {H::VESA_D, {25, 39.3f, 32.59f}},  {H::VESA_E, {45, 39.3f, 32.59f}},
};
// Same points as kSet3 except the CAM_A depth, 65.63 instead of 67.62.
const PointSet kSet4{
    {H::CAM_A, {25, 10.2f, 65.63f}}, {H::FRONT_CAM_A, {25, 10.2f, 69.5f}}, {H::IMU, {12.7f, 30.55f, 59.93f}}, {H::VESA_A, {0, 0, 0}},
    {H::VESA_B, {50, 0, 0}},         {H::VESA_C, {5, 39.3f, 32.59f}},      {H::VESA_D, {25, 39.3f, 32.59f}},  {H::VESA_E, {45, 39.3f, 32.59f}},
};

// Expected row for each product name. Models of one family share a set by pointer, so changing a
// set changes the expectation for each name that points to it.
const std::map<std::string, const PointSet*> kModels{
    {"VEK-B2-HN", &kSet1}, {"VEK-B2-JT", &kSet1}, {"VEK-B3-HN", &kSet1}, {"VEK-B3-JT", &kSet1}, {"VEK-B2-RV", &kSet2},
    {"VEK-B3-RV", &kSet2}, {"VEK-B1-HN", &kSet3}, {"VEK-B1-JT", &kSet3}, {"VEK-B1-RV", &kSet4},
};

// A record of a wide housing: CAM_B -> CAM_C -> CAM_A, the housing transform stored against CAM_A.
const Matrix kHousingRotation = rotation(4.0, 0.3, 1.0, -0.2);
// The two link rotations turn about different axes, so multiplying the links in the wrong order
// gives a different matrix and cannot pass unnoticed.
const Matrix kRotB = rotation(3.0, 0, 1, 0);
const Matrix kRotC = rotation(-2.0, 1, 0, 0.5);

// Builds the record the transform tests start from, varying only the product name, which selects
// the table row. Camera A has no onward link and ends the chain. In the linked cameras the first
// translation is the measured one and the second the design one, in centimetres.
zel::EepromData housingRecord(const std::string& product) {
    zel::EepromData data;
    data.productName = product;
    data.cameraData[A] = camera();
    data.cameraData[C] = camera(A, kRotC, {3.75f, 0.1f, -0.2f}, {3.75f, 0, 0});
    data.cameraData[B] = camera(C, kRotB, {-7.5f, 0.05f, 0.1f}, {-7.5f, 0, 0});
    // Measured and design translations differ on each axis, so a result shows which one was read.
    // The design values are also close to, but not equal to, the table: CAM_A of kSet1 gives 3.75,
    // 1.123, 6.403 cm against the stored 3.75, 1.1, 6.4. A lookup that wrongly falls back to the
    // record is thus visible.
    auto& housing = data.housingExtrinsics;
    housing.rotationMatrix = kHousingRotation;
    housing.translation = {-3.5f, -1.0f, -6.0f};
    housing.specTranslation = {-3.75f, -1.1f, -6.4f};
    housing.toCameraSocket = A;
    return data;
}

// Homogeneous offset with no rotation. The scale turns the table's millimetres into the unit under
// test, so 75 with scale 0.1 becomes 7.5 cm.
Eigen::Matrix4d translationOnly(const Point& p, double scale) {
    Eigen::Matrix4d t = Eigen::Matrix4d::Identity();
    for(int i = 0; i < 3; ++i) t(i, 3) = p[i] * scale;
    return t;
}

// Copies element by element, keeping row and column order, since the nested vectors have no
// contiguous storage that Eigen could map.
Eigen::Matrix3d eigen3(const Matrix& r) {
    Eigen::Matrix3d m;
    for(int i = 0; i < 3; ++i)
        for(int j = 0; j < 3; ++j) m(i, j) = r[i][j];
    return m;
}

}  // namespace

// Equal sizes plus a lookup of each expected key prove that the table has no extra rows or points
// as well as no missing ones. Positions are compared as exact floats, so a value that differs in
// the last bit fails.
TEST(HousingTable, ExactRows) {
    const auto& table = zel::getHousingCoordinates();
    EXPECT_EQ(table.size(), kModels.size());
    for(const auto& [name, points] : kModels) {
        SCOPED_TRACE(name);
        // Has to be an ASSERT: with an EXPECT the test would go on to at(), which throws for a
        // missing name and hides which check failed.
        ASSERT_EQ(table.count(name), 1u);
        const auto& row = table.at(name);
        EXPECT_EQ(row.size(), points->size());
        for(const auto& [system, position] : *points) {
            ASSERT_EQ(row.count(system), 1u) << static_cast<int>(system);
            EXPECT_EQ(row.at(system), position) << static_cast<int>(system);
        }
        EXPECT_EQ(row.at(H::VESA_A), (Point{0, 0, 0})) << "VESA_A is the housing origin";
    }
    EXPECT_EQ(table.at("VEK-B1-RV").count(H::CAM_B), 0u);
    EXPECT_EQ(table.count("vek-b2-hn"), 0u) << "names compare exactly";
    EXPECT_EQ(table.count(""), 0u);
    EXPECT_EQ(&table, &zel::getHousingCoordinates()) << "one table for the process";
}

// With the design flag off, the requested housing point has no effect: all four systems must
// return the same stored matrix, even though the product has a table row with other numbers.
TEST(HousingTransforms, MeasuredTranslationIgnoresTable) {
    const CalibrationHandler handler(housingRecord("VEK-B2-HN"));
    const Eigen::Matrix4d stored = eigenLink(kHousingRotation, {-3.5f, -1.0f, -6.0f});
    for(const auto system : {H::AUTO, H::VESA_B, H::IMU, H::CAM_C}) {
        // The reference argument is an output. It is reset to AUTO in each round, so finding A
        // afterwards proves that this call wrote the record's camera socket.
        auto reference = AUTO;
        EXPECT_TRUE(near4x4(handler.getHousingToHousingOriginExtrinsics(system, false, reference, LengthUnit::CENTIMETER), stored));
        EXPECT_EQ(reference, A);
        Eigen::Matrix4d inMetres = stored;
        // A unit change touches the translation column only, as rotation has no unit: -3.5 cm
        // becomes -0.035 m. The tolerance is tighter because the numbers are a hundred times
        // smaller.
        inMetres.block<3, 1>(0, 3) *= 0.01;
        EXPECT_TRUE(near4x4(handler.getHousingToHousingOriginExtrinsics(system, false, reference, LengthUnit::METER), inMetres, 1e-6));
    }
}

// With the design flag on and a known product, the translation is rebuilt from the table and the
// stored one is ignored. For VESA_B on VEK-B2-HN the point difference is (75 - 37.5, 0 - 11.23, 0
// - 64.03) mm, or (3.75, -1.123, -6.403) cm, which the housing rotation then turns.
TEST(HousingTransforms, DesignTranslationFromTable) {
    struct Case {
        const char* why;
        std::string product;
        H system;
        LengthUnit unit;
        double scale;  // millimetres to the unit
    };
    const Case cases[] = {
        {"origin only, centimetres", "VEK-B2-HN", H::AUTO, LengthUnit::CENTIMETER, 0.1},
        {"to a mounting point", "VEK-B2-HN", H::VESA_B, LengthUnit::CENTIMETER, 0.1},
        {"to the IMU in metres", "VEK-B3-RV", H::IMU, LengthUnit::METER, 0.001},
        {"to a front point in millimetres", "VEK-B2-JT", H::FRONT_CAM_C, LengthUnit::MILLIMETER, 1.0},
        {"in inches", "VEK-B2-HN", H::VESA_D, LengthUnit::INCH, 0.0393701},
        {"custom counts as metres", "VEK-B2-HN", H::VESA_C, LengthUnit::CUSTOM, 0.001},
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(c.why);
        const CalibrationHandler handler(housingRecord(c.product));
        const auto& points = *kModels.at(c.product);
        // [R | R(-s p)] with p the reference camera's point, then the housing point's offset.
        const Eigen::Matrix3d r = eigen3(kHousingRotation);
        // CAM_A is the right point here because housingRecord stores A as the reference socket.
        // Changing that socket means changing this lookup too.
        const Eigen::Vector3d p(points.at(H::CAM_A)[0], points.at(H::CAM_A)[1], points.at(H::CAM_A)[2]);
        Eigen::Matrix4d expected = Eigen::Matrix4d::Identity();
        expected.block<3, 3>(0, 0) = r;
        expected.block<3, 1>(0, 3) = r * (-c.scale * p);
        // Multiplying on the right applies the offset in the housing frame, before the rotation.
        // On the left it would be added along the camera's axes and give another result whenever
        // the rotation is not identity. AUTO asks for the origin itself and adds no offset.
        if(c.system != H::AUTO) expected = expected * translationOnly(points.at(c.system), c.scale);

        auto reference = AUTO;
        EXPECT_TRUE(near4x4(handler.getHousingToHousingOriginExtrinsics(c.system, true, reference, c.unit), expected, 1e-4));
        EXPECT_EQ(reference, A);
    }

    // The worked example: identity rotation, centimetres.
    auto data = housingRecord("VEK-B1-HN");
    // Without rotation the translation is simply point minus reference: CAM_A is (25, 10.2, 67.62)
    // mm and VESA_B is (50, 0, 0) mm, so x is -2.5 + 5.0 = 2.5 cm while y and z are the negated
    // camera position.
    data.housingExtrinsics.rotationMatrix = identity3();
    auto reference = AUTO;
    const auto m = CalibrationHandler(data).getHousingToHousingOriginExtrinsics(H::VESA_B, true, reference, LengthUnit::CENTIMETER);
    EXPECT_NEAR(m[0][3], -2.5f + 5.0f, 1e-5f);
    EXPECT_NEAR(m[1][3], -1.02f, 1e-5f);
    EXPECT_NEAR(m[2][3], -6.762f, 1e-5f);
}

// When the table cannot serve the request, the design translation of the record is returned as
// stored, with no housing point offset added. That is why one expected matrix serves all cases
// although they ask for different systems.
TEST(HousingTransforms, TableMissesUseStoredDesignTranslation) {
    const Eigen::Matrix4d storedSpec = eigenLink(kHousingRotation, {-3.75f, -1.1f, -6.4f});
    struct Case {
        const char* why;
        std::string product;
        H system;
        CameraBoardSocket reference;
    };
    const Case cases[] = {
        {"empty product name", "", H::VESA_B, A},
        {"unknown product", "VEK-B9-XX", H::VESA_B, A},
        {"case differs", "vek-b2-hn", H::IMU, A},
        // Neither the reference camera nor the housing point exists for this model.
        {"compact housing has no CAM_B", "VEK-B1-RV", H::FRONT_CAM_B, B},
        // A module socket is no camera point of the table, although its number is a front point's.
        {"module socket", "VEK-B2-HN", H::AUTO, CameraBoardSocket::CBA},
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(c.why);
        auto data = housingRecord(c.product);
        // Set per case so that the miss can come from the reference camera as well as from the
        // product name. The output reference must report this socket even on the fallback path.
        data.housingExtrinsics.toCameraSocket = c.reference;
        auto reference = AUTO;
        EXPECT_TRUE(near4x4(CalibrationHandler(data).getHousingToHousingOriginExtrinsics(c.system, true, reference, LengthUnit::CENTIMETER), storedSpec));
        EXPECT_EQ(reference, c.reference);
    }
}

// Checks how the camera chain and the housing transform are combined. The housing matrix is taken
// from the handler itself, so its own correctness rests on the tests above and a fault there does
// not show here.
TEST(HousingTransforms, CameraToHousingMatchesEigen) {
    const CalibrationHandler handler(housingRecord("VEK-B2-HN"));
    for(const bool spec : {false, true}) {
        for(const auto source : {A, B, C}) {
            SCOPED_TRACE(toString(source) + (spec ? " (spec)" : ""));
            auto reference = AUTO;
            const auto h = handler.getHousingToHousingOriginExtrinsics(H::VESA_A, spec, reference, LengthUnit::CENTIMETER);
            Eigen::Matrix4d housing;
            for(int i = 0; i < 4; ++i)
                for(int j = 0; j < 4; ++j) housing(i, j) = h[i][j];
            // Source to the origin (CAM_A, also the reference camera), then into the housing frame.
            Eigen::Matrix4d sourceToOrigin = Eigen::Matrix4d::Identity();
            // The design flag has to select the translation in the links as well as in the housing
            // transform. Mixing a measured link with a design housing would miss the expected
            // matrix.
            const Eigen::Matrix4d linkC = eigenLink(kRotC, spec ? zel::Point3f{3.75f, 0, 0} : zel::Point3f{3.75f, 0.1f, -0.2f});
            const Eigen::Matrix4d linkB = eigenLink(kRotB, spec ? zel::Point3f{-7.5f, 0, 0} : zel::Point3f{-7.5f, 0.05f, 0.1f});
            if(source == C) sourceToOrigin = linkC;
            // Transforms apply from right to left: B goes to C first, then C to A. Source A keeps
            // the identity, since it already is the origin.
            if(source == B) sourceToOrigin = linkC * linkB;
            // The housing matrix leads from the housing frame to the reference camera, so it is
            // inverted to go the other way.
            const Eigen::Matrix4d expected = rigidInverse(housing) * sourceToOrigin;
            EXPECT_TRUE(near4x4(handler.getHousingCalibration(source, H::VESA_A, spec, LengthUnit::CENTIMETER), expected));
            Eigen::Matrix4d inMillimetres = expected;
            inMillimetres.block<3, 1>(0, 3) *= 10.0;
            EXPECT_TRUE(near4x4(handler.getHousingCalibration(source, H::VESA_A, spec, LengthUnit::MILLIMETER), inMillimetres, 1e-3));
        }
    }
    // The source is the reference camera: the inverse of the housing transform.
    auto reference = AUTO;
    const auto h = handler.getHousingToHousingOriginExtrinsics(H::IMU, true, reference, LengthUnit::METER);
    Eigen::Matrix4d housing;
    for(int i = 0; i < 4; ++i)
        for(int j = 0; j < 4; ++j) housing(i, j) = h[i][j];
    EXPECT_TRUE(near4x4(handler.getHousingCalibration(A, H::IMU, true, LengthUnit::METER), rigidInverse(housing), 1e-6));
}

TEST(HousingTransforms, Errors) {
    auto data = housingRecord("VEK-B2-HN");
    // D exists but has no link to the others, so the chain from D never reaches reference camera
    // A. This separates a missing path from F, which has no entry at all.
    data.cameraData[D] = camera();  // a second origin
    const CalibrationHandler handler(data);
    EXPECT_EQ(errorOf([&] { handler.getHousingCalibration(F, H::VESA_A); }),
              "There is no Camera data available corresponding to the requested source cameraId");
    EXPECT_EQ(errorOf([&] { handler.getHousingCalibration(D, H::VESA_A); }), "Missing extrinsic link from source camera to destination camera.");

    auto noReference = data;
    // The cameras stay intact here, so the failure comes from the unset reference socket alone.
    noReference.housingExtrinsics.toCameraSocket = AUTO;
    EXPECT_EQ(errorOf([&] { CalibrationHandler(noReference).getHousingCalibration(A, H::VESA_A); }), "Camera ID does not exist in the calibration data.");

    // A record that never received a housing transform has no rotation to build on.
    auto noHousing = data;
    noHousing.housingExtrinsics = zel::Extrinsics();
    auto reference = B;
    EXPECT_EQ(errorOf([&] { CalibrationHandler(noHousing).getHousingToHousingOriginExtrinsics(H::AUTO, false, reference, LengthUnit::METER); }),
              "Housing calibration data is not available on device yet.");
}

// Each case passes 10 and -10, so the stored number is ten times the unit's length in centimetres:
// 10 inches give 25.4 and 10 feet 304.8. The negative z shows that the sign survives the
// conversion.
TEST(HousingTransforms, SetterConvertsToCentimetres) {
    struct Case {
        LengthUnit unit;
        float stored;
    };
    const Case cases[] = {
        {LengthUnit::MILLIMETER, 1.0f}, {LengthUnit::CENTIMETER, 10.0f}, {LengthUnit::METER, 1000.0f},
        {LengthUnit::CUSTOM, 1000.0f},  {LengthUnit::INCH, 25.4f},       {LengthUnit::FOOT, 304.8f},
    };
    for(const auto& c : cases) {
        CalibrationHandler handler(housingRecord("VEK-B2-HN"));
        handler.setHousingToHousingOriginExtrinsics(identity3(), {10, 0, -10}, c.unit);
        const auto housing = handler.getEepromData().housingExtrinsics;
        // The tolerance grows with the value, because float spacing does: 0.01 at 1000 cm but
        // 0.00001 at 1 cm.
        EXPECT_NEAR(housing.translation.x, c.stored, c.stored * 1e-5f) << static_cast<int>(c.unit);
        EXPECT_NEAR(housing.translation.z, -c.stored, c.stored * 1e-5f);
        EXPECT_EQ(housing.rotationMatrix, identity3());
        // Only rotation and measured translation change.
        EXPECT_EQ(housing.toCameraSocket, A);
        EXPECT_EQ(housing.specTranslation.x, -3.75f);
    }

    CalibrationHandler handler(housingRecord("VEK-B2-HN"));
    const auto before = normalized(handler);
    EXPECT_EQ(errorOf([&] { handler.setHousingToHousingOriginExtrinsics(identity3(), {1, 2}, LengthUnit::CENTIMETER); }),
              "Translation vector size should always be 3x1");
    // This matrix is orthogonal but mirrors the z axis, so its determinant is -1. A check of
    // orthogonality alone would accept it.
    EXPECT_EQ(errorOf([&] { handler.setHousingToHousingOriginExtrinsics({{1, 0, 0}, {0, 1, 0}, {0, 0, -1}}, {1, 2, 3}, LengthUnit::CENTIMETER); }),
              "Rotation Matrix determinant should be 1.");
    // Both refused calls must leave the whole record as it was, so validation has to finish before
    // the first field is written.
    EXPECT_EQ(normalized(handler), before);
}
