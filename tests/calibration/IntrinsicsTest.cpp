// Intrinsics for other output sizes and crops (fit and fill rules), fields of view against OpenCV,
// distortion and the intrinsic setters.
#include <cmath>
#include <tuple>

#include <gtest/gtest.h>
#include <opencv2/calib3d.hpp>

#include "calibration/CalibrationFixtures.hpp"
#include "zelvio/calibration/CalibrationHandler.hpp"

using namespace caltest;
using zel::CalibrationHandler;
using zel::Point2f;

namespace {

// The two focal lengths differ, and so do the centre coordinates, so a result that swaps x and y
// cannot match. The centre is also off the middle of a 1920x1080 image, which would be (960, 540).
constexpr float kFx = 1500.0f;
constexpr float kFy = 1490.0f;
constexpr float kCx = 950.0f;
constexpr float kCy = 545.0f;

// Handler with one calibrated camera at socket A. The matrix is the same for any size passed in,
// so the tests vary the calibration size alone. The size is narrowed to 16 bits, hence callers
// must stay within 0 to 65535.
CalibrationHandler calibrated(int width, int height) {
    zel::EepromData data;
    auto info = camera();
    info.width = static_cast<std::uint16_t>(width);
    info.height = static_cast<std::uint16_t>(height);
    info.intrinsicMatrix = {{kFx, 0, kCx}, {0, kFy, kCy}, {0, 0, 1}};
    data.cameraData[A] = info;
    return CalibrationHandler(data);
}

}  // namespace

// Each case states the expected scale per axis and the shift of the centre afterwards, in output
// pixels. A positive shift stands for padding, a negative one for a crop.
TEST(CalibrationIntrinsics, ResizeFitAndFill) {
    struct Case {
        const char* why;
        int w0, h0, W, H;
        bool keepAspect;
        float sx, sy, shiftX, shiftY;
    };
    // Two traces: 1920x1080 to 640x480 scales by 1/3, giving 640x360, and the 120 missing rows are
    // split into 60 above and below. To 640x400 it scales by 400/1080, giving a width of about
    // 711.1, and the excess of 71.1 is cut by about 35.6 on each side.
    const Case cases[] = {
        {"no resize", 1920, 1080, -1, -1, true, 1, 1, 0, 0},
        {"fit: wide sensor into 4:3, letterboxed", 1920, 1080, 640, 480, true, 1 / 3.0f, 1 / 3.0f, 0, 60},
        {"fill: same aspect, exact half", 1280, 800, 640, 400, true, 0.5f, 0.5f, 0, 0},
        {"fill: wider target crops the sides", 1920, 1080, 640, 400, true, 400 / 1080.0f, 400 / 1080.0f, -(1920 * 400 / 1080.0f - 640) / 2, 0},
        {"fill: taller target crops top and bottom", 1280, 800, 1280, 400, true, 1, 1, 0, -200},
        {"stretch without aspect", 1920, 1080, 640, 480, false, 1 / 3.0f, 4 / 9.0f, 0, 0},
        {"height from width", 1920, 1080, 1280, -1, true, 2 / 3.0f, 2 / 3.0f, 0, 0},
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(c.why);
        const auto k = calibrated(c.w0, c.h0).getCameraIntrinsics(A, c.W, c.H, Point2f(), Point2f(), c.keepAspect);
        // Scale comes first, then shift, and the shift moves the centre only. In the letterboxed
        // case cy is 545 / 3 + 60, about 241.67, while the focal lengths are just divided by
        // three.
        const Matrix expected{{kFx * c.sx, 0, kCx * c.sx + c.shiftX}, {0, kFy * c.sy, kCy * c.sy + c.shiftY}, {0, 0, 1}};
        ASSERT_EQ(k.size(), 3u);
        for(int i = 0; i < 3; ++i)
            for(int j = 0; j < 3; ++j) EXPECT_NEAR(k[i][j], expected[i][j], 2e-3f) << i << "," << j;
    }
}

// The derived side is not returned, so the test finds it through the crop limit: the largest
// bottom-right corner that is accepted equals the resized size.
TEST(CalibrationIntrinsics, MissingSideFollowsCalibrationAspect) {
    const auto handler = calibrated(1920, 1080);
    // W = -1, H = 500: W = trunc(1920 * 500 / 1080) = 888; a bottom-right x of 888 fits, 889 does not.
    EXPECT_NO_THROW(handler.getCameraIntrinsics(A, -1, 500, Point2f(0, 0), Point2f(888, 500)));
    EXPECT_EQ(errorOf([&] { handler.getCameraIntrinsics(A, -1, 500, Point2f(0, 0), Point2f(889, 500)); }),
              "Invalid Crop size. Crop width or height is more than the original resized height and width");
    // H = -1 with W = 1280 gives 720.
    EXPECT_NO_THROW(handler.getCameraIntrinsics(A, 1280, -1, Point2f(0, 0), Point2f(1280, 720)));
    EXPECT_THROW(handler.getCameraIntrinsics(A, 1280, -1, Point2f(0, 0), Point2f(1280, 721)), std::runtime_error);
    // The size and pair forms reach the same result.
    const auto byInts = handler.getCameraIntrinsics(A, 640, 400);
    // The getter drops the fraction of a float size, so 640.9 by 400.2 acts as 640 by 400. The
    // setter is stricter and refuses fractions.
    EXPECT_EQ(handler.getCameraIntrinsics(A, zel::Size2f(640.9f, 400.2f)), byInts) << "sizes are truncated";
    EXPECT_EQ(handler.getCameraIntrinsics(A, std::make_tuple(640, 400)), byInts);
}

// The crop is given in pixels of the resized image and applied after scaling, so its top-left
// corner is subtracted from the scaled centre: 950 * 0.5 - 10 = 465 and 545 * 0.5 - 20 = 252.5. A
// corner exactly at 640x400 is still inside.
TEST(CalibrationIntrinsics, CropBoundsAndOrder) {
    const auto handler = calibrated(1280, 800);
    const auto k = handler.getCameraIntrinsics(A, 640, 400, Point2f(10, 20), Point2f(640, 400));
    EXPECT_FLOAT_EQ(k[0][2], kCx * 0.5f - 10);
    EXPECT_FLOAT_EQ(k[1][2], kCy * 0.5f - 20);
    EXPECT_FLOAT_EQ(k[0][0], kFx * 0.5f) << "the crop moves the centre only";

    // The two texts tell which size was the limit: the resized one, or the calibration size when
    // no resize is asked for. The second text holds a double space, which the comparison needs.
    const std::string resized = "Invalid Crop size. Crop width or height is more than the original resized height and width";
    const std::string original = "Invalid Crop size. Crop width or height is more than the original  height and width";
    EXPECT_EQ(errorOf([&] { handler.getCameraIntrinsics(A, 640, 400, Point2f(10, 20), Point2f(641, 400)); }), resized);
    // Both corners lie inside the image, but the right edge at 50 is left of the left edge at 100,
    // so only the order test can refuse it.
    EXPECT_EQ(errorOf([&] { handler.getCameraIntrinsics(A, 640, 400, Point2f(100, 0), Point2f(50, 400)); }), "Invalid Crop ratio.");
    EXPECT_EQ(errorOf([&] { handler.getCameraIntrinsics(A, -1, -1, Point2f(0, 0), Point2f(1281, 10)); }), original);
    EXPECT_EQ(errorOf([&] { handler.getCameraIntrinsics(A, -1, -1, Point2f(0, 0), Point2f(10, 801)); }), original);
    // The bound test comes before the order test.
    EXPECT_EQ(errorOf([&] { handler.getCameraIntrinsics(A, 640, 400, Point2f(700, 0), Point2f(650, 10)); }), resized);
}

TEST(CalibrationIntrinsics, NonPositiveOutputSizeIsRefused) {
    // A zero size would give a zero focal length, a negative one a mirrored matrix.
    const auto handler = calibrated(1280, 800);
    // A value of -1 means that a side is to be derived, but it does not excuse the other side: -1
    // with 0 is refused like 0 with 400. Other negative numbers such as -2 have no special
    // meaning.
    const std::pair<int, int> sizes[] = {{0, 400}, {640, 0}, {-2, 400}, {-1, 0}, {0, -1}};
    for(const auto& size : sizes) {
        EXPECT_EQ(errorOf([&] { handler.getCameraIntrinsics(A, size.first, size.second); }),
                  "Invalid output size: width and height must be positive")
            << size.first << "x" << size.second;
    }
}

TEST(CalibrationIntrinsics, GetterErrors) {
    zel::EepromData old;
    // Camera A is present and filled, so the version number is the only reason left for these two
    // getters to fail.
    old.version = 3;
    old.cameraData[A] = camera();
    const std::string oldText = "Your device contains old calibration which doesn't include Intrinsic data. Please recalibrate your device";
    EXPECT_EQ(errorOf([&] { CalibrationHandler(old).getCameraIntrinsics(A); }), oldText);
    EXPECT_EQ(errorOf([&] { CalibrationHandler(old).getDefaultIntrinsics(A); }), oldText);

    const auto handler = calibrated(1280, 800);
    EXPECT_EQ(errorOf([&] { handler.getCameraIntrinsics(B); }),
              "Your device contains old calibration which doesn't include Intrinsic data or there is no Camera data available for the "
              "requested cameraID. Please recalibrate your device");
    // The getters spell the last word in two ways, Id and ID, and the texts are compared in full.
    // Merging the two constants would break part of the checks below.
    const std::string noId = "There is no Camera data available corresponding to the requested cameraId";
    const std::string noID = "There is no Camera data available corresponding to the requested cameraID";
    EXPECT_EQ(errorOf([&] { handler.getDefaultIntrinsics(B); }), noId);
    EXPECT_EQ(errorOf([&] { handler.getSourceWidth(B); }), noId);
    EXPECT_EQ(errorOf([&] { handler.getSourceHeight(B); }), noId);
    EXPECT_EQ(errorOf([&] { handler.getLensPosition(B); }), noID);
    EXPECT_EQ(errorOf([&] { handler.getDistortionModel(B); }), noID);
    EXPECT_EQ(errorOf([&] { handler.getDistortionCoefficients(B); }), noID);
    EXPECT_EQ(errorOf([&] { handler.getFov(B); }), noID);
    // This one reports a missing camera through the exception type std::out_of_range, so the type
    // is checked here instead of a message.
    EXPECT_THROW(handler.validateIntrinsicsMatrix(B), std::out_of_range);
    EXPECT_TRUE(handler.validateIntrinsicsMatrix(A));

    // An entry made by setFov alone has no usable intrinsics.
    auto withFovOnly = handler;
    // setFov creates the entry for C when there is none. The stored lens value can then be read,
    // while the computed field of view and the intrinsics need a matrix the entry does not have.
    withFovOnly.setFov(C, 70.0f);
    EXPECT_FLOAT_EQ(withFovOnly.getFov(C, true), 70.0f);
    const std::string noIntrinsics = "There is no Intrinsic matrix available for the requested cameraID";
    EXPECT_EQ(errorOf([&] { withFovOnly.getCameraIntrinsics(C); }), noIntrinsics);
    EXPECT_EQ(errorOf([&] { withFovOnly.getFov(C, false); }), noIntrinsics);
}

// The computed value is the horizontal angle, 2 * atan(width / (2 * fx)) for a centred principal
// point. For 1920 wide with fx 1500 that is 2 * atan(0.64), about 65.2 degrees.
TEST(CalibrationIntrinsics, FieldOfViewMatchesOpenCv) {
    struct Case {
        int width, height;
        float fx;
    };
    const Case cases[] = {{1280, 800, 640.0f}, {1920, 1080, 1500.0f}, {640, 400, 250.5f}, {4056, 3040, 3100.0f}};
    for(const auto& c : cases) {
        zel::EepromData data;
        auto info = camera();
        info.width = static_cast<std::uint16_t>(c.width);
        info.height = static_cast<std::uint16_t>(c.height);
        info.intrinsicMatrix = {{c.fx, 0, c.width / 2.0f}, {0, c.fx, c.height / 2.0f}, {0, 0, 1}};
        data.cameraData[B] = info;
        const CalibrationHandler handler(data);

        double fovx = 0, fovy = 0, focal = 0, aspect = 0;
        cv::Point2d principal;
        const cv::Mat k = (cv::Mat_<double>(3, 3) << c.fx, 0, c.width / 2.0, 0, c.fx, c.height / 2.0, 0, 0, 1);
        // The two zeros are the sensor's physical size, which the angles do not depend on. OpenCV
        // also fills in the vertical angle and other values, but only fovx is compared.
        cv::calibrationMatrixValues(k, cv::Size(c.width, c.height), 0, 0, fovx, fovy, focal, principal, aspect);
        EXPECT_NEAR(handler.getFov(B, false), fovx, 1e-3) << c.width << " " << c.fx;
        EXPECT_FLOAT_EQ(handler.getFov(B, true), 80.0f) << "the lens specification as stored";
    }
    // 1280 wide with fx 640 is a right angle.
    zel::EepromData data;
    auto info = camera();
    // Width is not set here and comes from the camera() fixture, so this check depends on the
    // fixture's default size.
    info.intrinsicMatrix = {{640, 0, 640}, {0, 640, 400}, {0, 0, 1}};
    data.cameraData[A] = info;
    EXPECT_NEAR(CalibrationHandler(data).getFov(A, false), 90.0f, 1e-4f);
}

// The setter keeps the full list whatever the model is, and the getter shortens it to four values
// for a fisheye camera. Switching the model thus changes what is returned without losing
// coefficients.
TEST(CalibrationIntrinsics, DistortionByModel) {
    auto handler = calibrated(1280, 800);
    const std::vector<float> six{0.1f, -0.2f, 0.3f, -0.4f, 0.5f, -0.6f};
    handler.setDistortionCoefficients(A, six);
    EXPECT_EQ(handler.getDistortionCoefficients(A), six);
    EXPECT_EQ(handler.getDistortionModel(A), zel::CameraModel::PERSPECTIVE);
    handler.setCameraType(A, zel::CameraModel::FISHEYE);
    EXPECT_EQ(handler.getDistortionModel(A), zel::CameraModel::FISHEYE);
    EXPECT_EQ(handler.getDistortionCoefficients(A), std::vector<float>(six.begin(), six.begin() + 4));
    // A fisheye entry holding fewer than four values returns what it has.
    handler.setDistortionCoefficients(A, {0.25f, 0.5f});
    EXPECT_EQ(handler.getDistortionCoefficients(A), (std::vector<float>{0.25f, 0.5f}));

    handler.setDistortionCoefficients(A, std::vector<float>(14, 0.01f));
    EXPECT_EQ(errorOf([&] { handler.setDistortionCoefficients(A, std::vector<float>(15, 0.5f)); }), "Too many distortion coefficients! Max is 14.");
    // Back to perspective before reading, because a fisheye read would show four values only and
    // could not prove that all 14 are intact.
    handler.setCameraType(A, zel::CameraModel::PERSPECTIVE);
    EXPECT_EQ(handler.getDistortionCoefficients(A), std::vector<float>(14, 0.01f)) << "the refused list changed nothing";
}

// Starts from an empty handler, so the setters have to create the entries themselves. The three
// overloads each fill a different socket, which keeps their results apart, and A stays empty for
// the refusals further down.
TEST(CalibrationIntrinsics, SettersAndSimpleGetters) {
    CalibrationHandler handler;
    const Matrix k{{500, 0, 320}, {0, 510, 240}, {0, 0, 1}};
    handler.setCameraIntrinsics(D, k, 640, 480);
    handler.setCameraIntrinsics(B, k, zel::Size2f(1280, 720));
    handler.setCameraIntrinsics(C, k, std::make_tuple(320, 200));
    handler.setLensPosition(D, 130);
    EXPECT_EQ(handler.getDefaultIntrinsics(D), std::make_tuple(k, 640, 480));
    EXPECT_EQ(handler.getSourceWidth(B), 1280);
    EXPECT_EQ(handler.getSourceHeight(B), 720);
    EXPECT_EQ(handler.getSourceWidth(C), 320);
    EXPECT_EQ(handler.getLensPosition(D), 130);
    EXPECT_EQ(handler.getCameraIntrinsics(D), k) << "no resize, no crop";
    // B was set after D, so the answer follows the socket order and not the order of insertion.
    EXPECT_EQ(handler.getCameraWithLowestId(), B);
    EXPECT_EQ(errorOf([] { CalibrationHandler().getCameraWithLowestId(); }), "No camera data available in the calibration data.");

    const std::string badResolution = "Invalid calibration resolution entered!!";
    EXPECT_EQ(errorOf([&] { handler.setCameraIntrinsics(A, k, 0, 480); }), badResolution);
    // One more than a 16-bit width can hold. Without the range check, narrowing would turn 65536
    // into 0.
    EXPECT_EQ(errorOf([&] { handler.setCameraIntrinsics(A, k, 65536, 480); }), badResolution);
    EXPECT_EQ(errorOf([&] { handler.setCameraIntrinsics(A, k, 640, -1); }), badResolution);
    EXPECT_EQ(errorOf([&] { handler.setCameraIntrinsics(A, k, zel::Size2f(640.5f, 480)); }), badResolution);
    // Comparisons with NaN are false, so a range check written as "too small or too large" would
    // let it through. It has to be refused explicitly or by a condition that must hold.
    EXPECT_EQ(errorOf([&] { handler.setCameraIntrinsics(A, k, zel::Size2f(640, NAN)); }), badResolution);
    EXPECT_EQ(errorOf([&] { handler.setCameraIntrinsics(A, k, zel::Size2f(70000, 480)); }), badResolution);
    // The 1 below the diagonal breaks the required form of an intrinsic matrix. The size is valid,
    // so the matrix alone causes the refusal, and the text prints it with one decimal per number.
    EXPECT_EQ(errorOf([&] { handler.setCameraIntrinsics(A, {{500, 0, 320}, {1, 510, 240}, {0, 0, 1}}, 640, 480); }),
              "Invalid Intrinsic Matrix entered: [[500.0,0.0,320.0],[1.0,510.0,240.0],[0.0,0.0,1.0]]");
    EXPECT_EQ(handler.getEepromData().cameraData.count(A), 0u) << "refused setters create no entry";

    // Setters never touch the version.
    zel::EepromData data;
    // Set to an explicit value so that any setter that writes a version of its own shows up. The
    // first call below creates the entry and the next two change the same one.
    data.version = 5;
    CalibrationHandler versioned(data);
    versioned.setFov(A, 60);
    versioned.setCameraType(A, zel::CameraModel::FISHEYE);
    versioned.setCameraIntrinsics(A, k, 640, 480);
    EXPECT_EQ(versioned.getEepromData().version, 5u);
}
