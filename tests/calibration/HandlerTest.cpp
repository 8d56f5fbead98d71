// The handler's record: presence queries, board information, the extrinsic graph check with its
// messages, chain tests, unit scaling and the IMU parameters.
#include <sstream>

#include <gtest/gtest.h>

#include "calibration/CalibrationFixtures.hpp"
#include "zelvio/calibration/CalibrationHandler.hpp"

using namespace caltest;
using zel::CalibrationHandler;
using zel::ExtrinsicGraphIssue;
using zel::LengthUnit;

namespace {

// Builds a default EepromData whose camera map is replaced by the given entries, so each test
// states just its sockets and links. The version stays at its default, and the presence test
// relies on that default being high enough to count as calibrated. The pair's key is const because
// that is the element type of a map, which lets the list be assigned directly.
zel::EepromData record(std::initializer_list<std::pair<const CameraBoardSocket, zel::CameraInfo>> cameras) {
    zel::EepromData data;
    data.cameraData = cameras;
    return data;
}

}  // namespace

TEST(CalibrationRecord, PresenceFollowsVersionAndEntries) {
    EXPECT_FALSE(CalibrationHandler().hasCalibrationData());
    auto data = record({{A, camera()}});
    EXPECT_TRUE(CalibrationHandler(data).hasCameraCalibration(A));
    EXPECT_FALSE(CalibrationHandler(data).hasCameraCalibration(B));
    // An old record (version 3 and below) has no intrinsics and counts as uncalibrated.
    data.version = 3;
    EXPECT_FALSE(CalibrationHandler(data).hasCalibrationData());
    EXPECT_FALSE(CalibrationHandler(data).hasCameraCalibration(A));
    // Version 4 is the lowest that counts: the same camera entry is hidden at 3 and visible here,
    // so the version alone decides.
    data.version = 4;
    EXPECT_TRUE(CalibrationHandler(data).hasCameraCalibration(A));
}

TEST(CalibrationRecord, BoardInformationSetters) {
    CalibrationHandler handler(record({}));
    auto data = handler.getEepromData();
    // Starting from 5 makes a change of version visible: a setter that leaves it gives 5, one that
    // raises it gives 7.
    data.version = 5;
    handler = CalibrationHandler(data);
    handler.setBoardInfo("board", "rev");
    EXPECT_EQ(handler.getEepromData().boardName, "board");
    EXPECT_EQ(handler.getEepromData().boardRev, "rev");
    EXPECT_EQ(handler.getEepromData().version, 5u) << "the two-field form keeps the version";

    // A batch name is no longer stored: the rest is, and the version becomes 7.
    handler.setBoardInfo("PRODUCT", "board2", "rev2", "conf", "hw", "batch", 1234, 7, "custom");
    auto after = handler.getEepromData();
    EXPECT_EQ(after.productName, "PRODUCT");
    EXPECT_EQ(after.boardName, "board2");
    EXPECT_EQ(after.boardConf, "conf");
    EXPECT_EQ(after.hardwareConf, "hw");
    EXPECT_EQ(after.batchName, "");
    EXPECT_EQ(after.batchTime, 1234u);
    EXPECT_EQ(after.boardOptions, 7u);
    EXPECT_EQ(after.boardCustom, "custom");
    EXPECT_EQ(after.version, 7u);

    // One more leading string selects the overload that begins with the device name, which moves
    // each later argument one place to the right: "P2" is now the product name.
    handler.setBoardInfo("device", "P2", "b3", "r3", "c3", "h3", "", 9, 1, "x");
    EXPECT_EQ(handler.getEepromData().deviceName, "device");
    EXPECT_EQ(handler.getEepromData().productName, "P2");

    data.version = 5;
    CalibrationHandler named(data);
    named.setDeviceName("dev");
    EXPECT_EQ(named.getEepromData().version, 7u);
    // Rebuilt from the record at version 5. Keeping the handler would carry over the 7 left by
    // setDeviceName, and the version check below would pass even if setProductName did not touch
    // it.
    named = CalibrationHandler(data);
    named.setProductName("prod");
    EXPECT_EQ(named.getEepromData().productName, "prod");
    EXPECT_EQ(named.getEepromData().version, 7u);
}

// Runs each record through four routes: the graph check that returns an issue kind, the strict
// validation that throws, the constructor with its flag, and the lenient validation that prints.
// All have to agree on the same finding, so a new kind of issue needs one more row here with its
// exact message.
TEST(CalibrationRecord, GraphCheckKindsAndMessages) {
    struct Case {
        const char* why;
        zel::EepromData data;
        ExtrinsicGraphIssue issue;
        std::string message;  // empty: validation passes
    };
    // camera(X) links to socket X, while camera() has no link and so forms an origin. In the last
    // row B leads to A and D leads to C, which leaves two origins. The message names those
    // origins, C and A, and not the cameras that lead to them.
    const Case cases[] = {
        {"no cameras", record({}), ExtrinsicGraphIssue::NONE, ""},
        {"chain into one origin", record({{B, camera(C)}, {C, camera()}}), ExtrinsicGraphIssue::NONE, ""},
        {"two cameras linking each other", record({{B, camera(C)}, {C, camera(B)}}), ExtrinsicGraphIssue::CYCLE,
         "Extrinsic cycle detected: CAM_B" + kArrow + "CAM_C"},
        {"link to a socket without entry", record({{B, camera(D)}, {A, camera()}}), ExtrinsicGraphIssue::DANGLING_REFERENCE,
         "Dangling extrinsic reference: CAM_B" + kArrow + "CAM_D"},
        {"two chains", record({{B, camera(A)}, {A, camera()}, {D, camera(C)}, {C, camera()}}), ExtrinsicGraphIssue::SEVERAL_ORIGINS,
         "Missing extrinsic link in calibration chain: CAM_C" + kArrow + "CAM_A"},
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(c.why);
        const CalibrationHandler handler(c.data);
        const auto check = handler.validateExtrinsicGraph();
        EXPECT_EQ(check.issue, c.issue);
        // A sound graph has no message to compare, so the throwing and printing checks below are
        // skipped for it.
        if(c.message.empty()) {
            EXPECT_NO_THROW(handler.validateCalibrationHandler(true));
            EXPECT_NO_THROW(CalibrationHandler(c.data, true));
            continue;
        }
        EXPECT_EQ(errorOf([&] { handler.validateCalibrationHandler(true); }), c.message);
        EXPECT_EQ(errorOf([&] { CalibrationHandler(c.data, true); }), c.message);
        // Without the flag, or with it false, nothing is validated.
        EXPECT_NO_THROW(CalibrationHandler(c.data));
        EXPECT_NO_THROW(CalibrationHandler(c.data, false));

        // The lenient form prints the message as a warning line on standard output.
        testing::internal::CaptureStdout();
        EXPECT_NO_THROW(handler.validateCalibrationHandler(false));
        // Compares the whole captured output, so a second line or a missing line feed fails too.
        // Fetching it also ends the capture, which has to happen before the next case starts
        // another one.
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "Warning: " + c.message + "\n");
    }
    // The origin of a chain is reported with the cycle-free walk.
    auto origin = AUTO;
    // The socket is returned through the last argument. It starts as AUTO, so reading C afterwards
    // proves that the walk from B wrote it.
    CalibrationHandler(record({{B, camera(C)}, {C, camera()}})).getExtrinsicsToOrigin(B, false, origin);
    EXPECT_EQ(origin, C);
}

TEST(CalibrationRecord, GraphCheckPassesOriginErrorsThrough) {
    // A link without rotation cannot be walked to its origin: that error is the check's.
    auto broken = camera(C);
    // Only the rotation is removed; the link to C stays, and C is a proper origin. The graph has
    // no cycle, dangling link or second origin, so the check has no issue kind to return and the
    // exception comes from the walk itself.
    broken.extrinsics.rotationMatrix.clear();
    CalibrationHandler handler(record({{B, broken}, {C, camera()}}));
    EXPECT_EQ(errorOf([&] { handler.validateExtrinsicGraph(); }),
              "Defined Extrinsic conenction but rotation matrix is not available. Please cross check your calibration data configuration.");
}

TEST(CalibrationRecord, ChainTests) {
    // With no cameras there is nothing left unvisited, so even AUTO passes as the head. One entry
    // is enough to make the same call fail.
    EXPECT_TRUE(CalibrationHandler(record({})).checkSrcLinks(AUTO));
    EXPECT_TRUE(CalibrationHandler(record({})).validateCameraArray());
    EXPECT_FALSE(CalibrationHandler(record({{A, camera()}})).checkSrcLinks(AUTO));

    const CalibrationHandler chain(record({{B, camera(C)}, {C, camera(A)}, {A, camera()}}));
    // The walk from the head has to visit every camera of the record: B, C, A covers all three,
    // whereas starting at C covers two of them.
    EXPECT_TRUE(chain.checkSrcLinks(B));
    EXPECT_FALSE(chain.checkSrcLinks(C)) << "B is not reached from C";
    EXPECT_TRUE(chain.validateCameraArray());

    // A third camera off the chain.
    const CalibrationHandler offChain(record({{B, camera(C)}, {C, camera()}, {A, camera()}}));
    EXPECT_FALSE(offChain.checkSrcLinks(B));
    // Both heads fail here: B reaches C but not A, and C has no link to follow.
    EXPECT_FALSE(offChain.validateCameraArray());

    // C as the head when B's chain fails.
    const CalibrationHandler fromC(record({{C, camera(B)}, {B, camera()}}));
    // From B the walk ends at once with C unvisited. From C it visits C and then B, which is the
    // whole record.
    EXPECT_TRUE(fromC.validateCameraArray());

    EXPECT_FALSE(CalibrationHandler(record({{B, camera(C)}, {C, camera(B)}})).checkSrcLinks(B)) << "loop";
    EXPECT_FALSE(CalibrationHandler(record({{B, camera(D)}, {C, camera()}})).checkSrcLinks(B)) << "link to a missing camera";
    // A walk from C would visit both cameras, yet the array is refused because it has no CAM_B
    // entry. The single camera below passes without one, so that case is decided separately.
    EXPECT_FALSE(CalibrationHandler(record({{A, camera()}, {C, camera(A)}})).validateCameraArray()) << "no CAM_B head";
    EXPECT_TRUE(CalibrationHandler(record({{A, camera()}})).validateCameraArray()) << "a single camera";
}

TEST(CalibrationRecord, ScaleTranslationColumnOnly) {
    struct Case {
        LengthUnit unit;
        float expected;
    };
    // Each row is the same 10 cm in another unit: 10 / 100 = 0.1 m, 10 * 10 = 100 mm, 10 / 2.54 =
    // 3.93701 in and 10 / 30.48 = 0.328084 ft.
    const Case cases[] = {
        {LengthUnit::METER, 0.1f},
        {LengthUnit::CENTIMETER, 10.0f},
        {LengthUnit::MILLIMETER, 100.0f},
        {LengthUnit::INCH, 3.93701f},
        {LengthUnit::FOOT, 0.328084f},
        {LengthUnit::CUSTOM, 0.1f},  // treated as metres
    };
    const CalibrationHandler handler;
    // The expected values in the table hold only while a default record stores its translations in
    // centimetres, so that is checked first.
    EXPECT_EQ(handler.getEepromTranslationUnits(), LengthUnit::CENTIMETER);
    for(const auto& c : cases) {
        // Built anew for each unit, since the scaling happens in place and would otherwise add up
        // from case to case.
        Matrix m{{0.5f, 2, 3, 10}, {4, 5, 6, 0}, {7, 8, 9, -10}, {0, 0, 0, 1}};
        handler.scaleTranslationInPlace(m, c.unit);
        EXPECT_NEAR(m[0][3], c.expected, 1e-5f) << static_cast<int>(c.unit);
        EXPECT_NEAR(m[2][3], -c.expected, 1e-5f);
        EXPECT_EQ(m[0][0], 0.5f);
        // The 1 in the corner shares the column of the translation but is not part of it. Scaling
        // all four rows would turn it into 0.1 for metres and break the homogeneous matrix.
        EXPECT_EQ(m[3], (std::vector<float>{0, 0, 0, 1}));
    }
    // A matrix too small to hold a translation column is refused, not read past its end.
    Matrix small{{1, 0}, {0, 1}};
    EXPECT_THROW(handler.scaleTranslationInPlace(small, LengthUnit::METER), std::invalid_argument);
}

TEST(CalibrationRecord, ImuParameters) {
    CalibrationHandler handler;
    const Matrix identity34{{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}};
    EXPECT_EQ(handler.getAccelerometerCalibration(), identity34);
    EXPECT_EQ(handler.getGyroscopeCalibration(), identity34);
    EXPECT_EQ(handler.getImuNoiseParameters().name, "");
    EXPECT_EQ(handler.getImuNoiseParameters().gyroscope.z.biasStability, 0.0f);
    // A default parameter set passes the shape checks, and storing it leaves the identity matrices
    // that are compared again after the refused values.
    EXPECT_NO_THROW(handler.setImuParameters(zel::ImuCalibrationParams{}));

    const std::string rows = " calibration must contain exactly 3 rows for canonical 3x4 [Q|b] matrix";
    const std::string columns = " calibration must contain exactly 4 columns per row for canonical 3x4 [Q|b] matrix";
    struct Case {
        Matrix m;
        std::string text;
    };
    // A 3x3 matrix has the right rows but lacks the bias column b, and a 4x4 one has the right
    // columns but an extra row. The empty matrix is reported by its rows, as it has no row whose
    // columns could be counted.
    const Case cases[] = {
        {{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, columns},
        {{{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}}, rows},
        {{}, rows},
        {{{1, 0, 0, 0}, {0, 1, 0}, {0, 0, 1, 0}}, columns},  // only the second row is short
    };
    for(const auto& c : cases) {
        EXPECT_EQ(errorOf([&] { handler.setAccelerometerCalibration(c.m); }), "Accelerometer" + c.text);
        EXPECT_EQ(errorOf([&] { handler.setGyroscopeCalibration(c.m); }), "Gyroscope" + c.text);
    }
    EXPECT_EQ(handler.getAccelerometerCalibration(), identity34) << "refused values leave the matrix";

    const Matrix accel{{1.01f, 0, 0, 0.1f}, {0, 0.99f, 0, -0.2f}, {0, 0, 1, 0.05f}};
    handler.setAccelerometerCalibration(accel);
    EXPECT_EQ(handler.getAccelerometerCalibration(), accel);

    zel::ImuCalibrationParams params;
    params.noise.name = "bench";
    params.noise.accelerometer.x.noiseDensity = 0.002f;
    params.accelerometer = {{2, 0, 0, 0}, {0, 2, 0, 0}, {0, 0, 2, 0}};
    // The 3x3 shape makes the gyroscope the part that is refused, after a valid noise model and
    // accelerometer.
    params.gyroscope = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    const Matrix oldGyroscope = handler.getGyroscopeCalibration();
    EXPECT_EQ(errorOf([&] { handler.setImuParameters(params); }), "Gyroscope" + columns);
    // The parts before the refused gyroscope are stored, in order: noise model, then accelerometer.
    EXPECT_EQ(handler.getImuNoiseParameters().name, "bench");
    EXPECT_EQ(handler.getAccelerometerCalibration(), params.accelerometer);
    EXPECT_EQ(handler.getGyroscopeCalibration(), oldGyroscope);
    // A refused accelerometer stops before it: the new noise model stays with the old matrices.
    auto badAccelerometer = params;
    // A name other than "bench" shows whether the noise model was stored by this call or is left
    // from the previous one.
    badAccelerometer.noise.name = "second";
    badAccelerometer.accelerometer = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    // The copied gyroscope is still 3x3, so both matrices are wrong. The error names the
    // accelerometer because it is checked first.
    EXPECT_EQ(errorOf([&] { handler.setImuParameters(badAccelerometer); }), "Accelerometer" + columns);
    EXPECT_EQ(handler.getImuNoiseParameters().name, "second");
    EXPECT_EQ(handler.getAccelerometerCalibration(), params.accelerometer);

    // With a 3x4 gyroscope the whole set is accepted. params still carries the name "bench", so
    // finding it again shows that "second" was replaced.
    params.gyroscope = {{0.5f, 0, 0, 1}, {0, 0.5f, 0, 2}, {0, 0, 0.5f, 3}};
    handler.setImuParameters(params);
    EXPECT_EQ(handler.getImuParameters().noise.name, "bench");
    EXPECT_EQ(handler.getImuNoiseParameters().accelerometer.x.noiseDensity, 0.002f);
    EXPECT_EQ(handler.getAccelerometerCalibration(), params.accelerometer);
    EXPECT_EQ(handler.getGyroscopeCalibration(), params.gyroscope);
}
