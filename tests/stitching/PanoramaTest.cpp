// The panorama pieces of the Stitching node. Oracles: python3-opencv's cv2.PyRotationWarper for the
// canvas of calibrated cameras; OpenCV's own pairwise matcher for the matcher's score; the numbers
// the compositor and the geometry must give (medians, scales, levelling) as tables.
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <opencv2/features2d.hpp>
#include <opencv2/imgproc.hpp>

#include "betautil/NumpyOracle.hpp"
#include "pipeline/node/host/stitching/FixedPanoramaCompositor.hpp"
#include "pipeline/node/host/stitching/PanoramaEstimation.hpp"
#include "pipeline/node/host/stitching/PanoramaGeometry.hpp"
#include "support/TestUtil.hpp"

namespace zel {
namespace {

using utilities::FixedPanoramaCompositor;
namespace geo = utilities::stitching;

// Builds a pinhole camera that differs from its neighbours only by a rotation about the vertical
// axis, since the translation stays zero. The default principal point is the centre of an 80x60
// image in pixel-centre terms: (80 - 1) / 2 = 39.5 and (60 - 1) / 2 = 29.5. Callers with another
// image size must pass their own.
cv::detail::CameraParams cameraOf(double focal, double yawDegrees, double ppx = 39.5, double ppy = 29.5) {
    cv::detail::CameraParams c;
    c.focal = focal;
    c.aspect = 1.0;
    c.ppx = ppx;
    c.ppy = ppy;
    const double a = yawDegrees * CV_PI / 180.0;
    // The third column is the viewing axis, (sin a, 0, cos a), so a positive yaw turns the camera
    // towards +x: 30 degrees gives (0.5, 0, 0.866). The elements are floats because OpenCV's
    // warpers assert a CV_32F rotation.
    const cv::Matx33f r(static_cast<float>(std::cos(a)), 0, static_cast<float>(std::sin(a)), 0, 1, 0, static_cast<float>(-std::sin(a)), 0, static_cast<float>(std::cos(a)));
    c.R = cv::Mat(r).clone();
    c.t = cv::Mat::zeros(3, 1, CV_64F);
    return c;
}

// Seeded noise, so the same size and seed give the same pixels on each run and different seeds
// give unrelated images. The blur ties neighbouring pixels together, which leaves blobs and
// gradients instead of single-pixel noise.
cv::Mat textured(int w, int h, int seed) {
    cv::Mat m(h, w, CV_8UC3);
    cv::RNG rng(seed);
    rng.fill(m, cv::RNG::UNIFORM, 0, 255);
    cv::GaussianBlur(m, m, cv::Size(5, 5), 1.5);
    return m;
}

// Checks two independent calculations: the compose scale that prepare() derives from the megapixel
// setting and the input size, and the median of the registered focals.
TEST(FixedPanoramaCompositor, ScalesAndMedians) {
    struct Case {
        const char* why;
        double composeMegapix;
        cv::Size input;
        double scale;
        cv::Size composeSize;
    };
    // The scale is the square root of wanted over actual pixels: sqrt(500000 / (1280 x 800)) =
    // 0.69877. The sides are then rounded, 1280 x 0.69877 = 894.4 to 894 and 800 x 0.69877 =
    // 559.02 to 559. A negative megapixel value means no scaling at all.
    const Case cases[] = {
        {"full resolution", -1.0, {160, 100}, 1.0, {160, 100}},
        {"0.5 megapixel of 1280x800", 0.5, {1280, 800}, 0.69877, {894, 559}},
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(c.why);
        FixedPanoramaCompositor compositor;
        FixedPanoramaCompositor::Config config;
        config.composeMegapix = c.composeMegapix;
        config.composition = FixedPanoramaCompositor::Composition::DIRECT;
        config.cameraModel = CameraModel::PERSPECTIVE;
        compositor.setConfig(config);
        compositor.prepare({cv::Mat(c.input, CV_8UC3, cv::Scalar(1, 2, 3))}, {cameraOf(c.input.width * 0.8, 0.0, c.input.width / 2.0, c.input.height / 2.0)}, 1.0);
        // The table holds five decimals, so the tolerance matches its precision; the rounded size
        // below is compared exactly.
        EXPECT_NEAR(compositor.getComposeScale(), c.scale, 1e-5);
        EXPECT_EQ(compositor.getSources().at(0).composeSize, c.composeSize);
    }
    // The focals are deliberately unsorted. Sorted they are 700, 710, 720, 1000, and an even count
    // takes the mean of the middle two, (710 + 720) / 2 = 715. A plain mean would give 782.5,
    // pulled up by the outlier.
    EXPECT_DOUBLE_EQ(utilities::medianFocal({cameraOf(700, 0), cameraOf(1000, 0), cameraOf(710, 0), cameraOf(720, 0)}), 715.0);
    EXPECT_DOUBLE_EQ(utilities::medianFocal({cameraOf(300, 0), cameraOf(100, 0), cameraOf(200, 0)}), 200.0);
}

// Bad input to prepare() has to throw and leave the compositor unprepared, and the calls that
// depend on a preparation have to refuse until one succeeded.
TEST(FixedPanoramaCompositor, RefusalsBeforeAnyMap) {
    const cv::Mat image(60, 80, CV_8UC3, cv::Scalar(9, 9, 9));
    struct Case {
        const char* why;
        std::vector<cv::Mat> images;
        std::vector<cv::detail::CameraParams> cameras;
        double scale;
        std::string error;
    };
    // Input indices in the messages count from 0, so the empty second image is input 1. NaN needs
    // its own row because it compares false with everything: a check written as "scale <= 0" would
    // let it through.
    const Case cases[] = {
        {"no image", {}, {}, 1.0, "A fixed panorama needs at least one image"},
        {"two images, three cameras", {image, image}, {cameraOf(60, 0), cameraOf(60, 10), cameraOf(60, 20)}, 1.0, "Got 2 panorama images but 3 registered cameras"},
        {"a registration scale of 0", {image}, {cameraOf(60, 0)}, 0.0, "The panorama registration scale must be positive, got 0"},
        {"a NaN registration scale", {image}, {cameraOf(60, 0)}, std::nan(""), "The panorama registration scale must be positive, got nan"},
        {"an empty second image", {image, cv::Mat()}, {cameraOf(60, 0), cameraOf(60, 10)}, 1.0, "Panorama input 1 is empty"},
    };
    // A new compositor for each row makes isPrepared() speak about that row's refusal alone.
    for(const auto& c : cases) {
        SCOPED_TRACE(c.why);
        FixedPanoramaCompositor compositor;
        EXPECT_EQ(test::errorOf<std::runtime_error>([&] { compositor.prepare(c.images, c.cameras, c.scale); }), c.error);
        EXPECT_FALSE(compositor.isPrepared());
    }
    FixedPanoramaCompositor compositor;
    EXPECT_EQ(test::errorOf<std::runtime_error>([&] { compositor.compose({image}); }), "The fixed panorama compositor was not prepared yet");
    EXPECT_EQ(test::errorOf<std::runtime_error>([&] { compositor.getCanvas(); }), "The fixed panorama compositor was not prepared yet");
    FixedPanoramaCompositor::Config fisheye;
    fisheye.cameraModel = CameraModel::FISHEYE;
    // The camera model is accepted here and refused only by prepare(), as an invalid_argument
    // instead of the runtime_error used for bad inputs. The image and camera passed below are
    // valid, so the model is the sole reason.
    compositor.setConfig(fisheye);
    EXPECT_EQ(test::errorOf<std::invalid_argument>([&] { compositor.prepare({image}, {cameraOf(60, 0)}, 1.0); }), "Stitching cannot warp onto the Fisheye camera model");
}

// Flat, clearly different colours let each canvas pixel be traced back to its input, so the masks
// can be compared with what compose() really painted. In the overlap the input with the higher
// index wins.
TEST(FixedPanoramaCompositor, DirectCompositionShowsTheLaterInputAndItsMasksSayWhere) {
    // Two cameras 20 degrees apart: their warped images overlap.
    const std::vector<cv::detail::CameraParams> cameras = {cameraOf(60, -10), cameraOf(60, 10)};
    // Channel order is BGR: input 0 is blue and input 1 is red.
    const std::vector<cv::Mat> images = {cv::Mat(60, 80, CV_8UC3, cv::Scalar(200, 10, 10)), cv::Mat(60, 80, CV_8UC3, cv::Scalar(10, 10, 200))};
    FixedPanoramaCompositor compositor;
    FixedPanoramaCompositor::Config config;
    config.composition = FixedPanoramaCompositor::Composition::DIRECT;
    compositor.setConfig(config);
    compositor.prepare(images, cameras, 1.0);
    const cv::Mat panorama = compositor.compose(images);
    ASSERT_EQ(panorama.size(), compositor.getCanvasSize());
    EXPECT_EQ(panorama.type(), CV_8UC3);
    const cv::Mat first = compositor.getSourceMask(0);
    const cv::Mat second = compositor.getSourceMask(1);
    EXPECT_EQ(cv::countNonZero(first & second), 0) << "DIRECT masks never overlap";
    cv::Mat blue;
    // The band of 10 levels around each colour absorbs small interpolation errors. Canvas pixels
    // that no input covers must fall in neither band, or the comparison with the masks below
    // counts them as differences.
    cv::inRange(panorama, cv::Scalar(190, 0, 0), cv::Scalar(210, 20, 20), blue);
    cv::Mat red;
    cv::inRange(panorama, cv::Scalar(0, 0, 190), cv::Scalar(20, 20, 210), red);
    // The comparison yields 255 wherever the two masks differ, so a count of zero means equality
    // over the whole canvas. It also requires the source mask to hold 255 for covered pixels, as
    // inRange does.
    EXPECT_EQ(cv::countNonZero(blue != first), 0) << "input 0 shows exactly where its mask says";
    EXPECT_EQ(cv::countNonZero(red != second), 0) << "input 1 covers the overlap";
    EXPECT_EQ(test::errorOf<std::runtime_error>([&] { compositor.getSourceMask(2); }), "The fixed panorama source 2 is unavailable");
    // cv::Mat takes rows first, so Mat(50, 80) is reported as 80x50. Its pixels are never set
    // because the size check comes before they matter. The refusal must not discard the existing
    // preparation, as the next check shows.
    EXPECT_EQ(test::errorOf<std::runtime_error>([&] { compositor.compose({images[0], cv::Mat(50, 80, CV_8UC3)}); }), "Panorama input 1 changed its size from 80x60 to 80x50");
    EXPECT_TRUE(compositor.isPrepared());

    // Blended: 8-bit, exactly the canvas.
    config.composition = FixedPanoramaCompositor::Composition::BLENDED;
    config.seamFinder = StitchingProperties::SeamFinder::VORONOI;
    // The same compositor is configured and prepared a second time, so this part also covers
    // replacing an earlier preparation.
    compositor.setConfig(config);
    const auto textures = std::vector<cv::Mat>{textured(80, 60, 1), textured(80, 60, 2)};
    compositor.prepare(textures, cameras, 1.0);
    const cv::Mat blended = compositor.compose(textures);
    EXPECT_EQ(blended.size(), compositor.getCanvasSize());
    // OpenCV's blenders work in 16-bit signed pixels, so the type check catches a result that was
    // not converted back to 8 bits.
    EXPECT_EQ(blended.type(), CV_8UC3);
}

// Compares the union of the warped image rectangles with the one computed through OpenCV's Python
// binding, for each supported projection, and then checks the refusals.
TEST(PanoramaGeometry, TheCanvasEqualsOpenCvsWarperRoi) {
    const std::vector<cv::detail::CameraParams> cameras = {cameraOf(100, -20), cameraOf(300, 0), cameraOf(200, 15), cameraOf(400, 30)};
    // The four entries share one pixel buffer that is never filled, which is enough because the
    // canvas depends on image sizes and not on content.
    const std::vector<cv::Mat> images(4, cv::Mat(60, 80, CV_8UC3));
    StitchingProperties properties;
    for(const auto model : {CameraModel::EQUIRECTANGULAR, CameraModel::CYLINDRICAL, CameraModel::PERSPECTIVE}) {
        SCOPED_TRACE(static_cast<int>(model));
        properties.cameraModel = model;
        const auto geometry = geo::computePanoramaGeometry(cameras, images, properties, 0.5);
        // Sorted focals are 100, 200, 300, 400, so the median is (200 + 300) / 2 = 250. Dividing
        // by the registration scale brings it to full resolution: 250 / 0.5 = 500.
        EXPECT_DOUBLE_EQ(geometry.warpScale, 500.0) << "median 250 at registration scale 0.5";
        // The same rectangles from python3-opencv's rotation warper, at full resolution.
        nlohmann::json request = {{"model", model == CameraModel::EQUIRECTANGULAR ? "spherical" : model == CameraModel::CYLINDRICAL ? "cylindrical" : "plane"},
                                  {"scale", geometry.warpScale},
                                  {"cameras", nlohmann::json::array()}};
        for(const auto& c : cameras) {
            cv::Mat r;
            c.R.convertTo(r, CV_64F);
            // Focal and principal point belong to the registration scale and are divided by it,
            // while the rotation has no scale. The first camera goes in with f = 200, ppx = 79 and
            // ppy = 59. The conversion to CV_64F above is what makes the double iterators valid.
            request["cameras"].push_back({{"f", c.focal / 0.5}, {"ppx", c.ppx / 0.5}, {"ppy", c.ppy / 0.5}, {"R", std::vector<double>(r.begin<double>(), r.end<double>())}});
        }
        // The script keeps the union as left, top, right and bottom edges, because a minimum and
        // maximum can't be taken on widths, and turns it back into x, y, width and height when
        // printing.
        const std::string script = R"(import json, sys
import cv2, numpy as np
q = json.load(open(sys.argv[1]))
warper = cv2.PyRotationWarper(q['model'], q['scale'])
union = None
for c in q['cameras']:
    K = np.array([[c['f'], 0, c['ppx']], [0, c['f'], c['ppy']], [0, 0, 1]], np.float32)
    x, y, w, h = warper.warpRoi((80, 60), K, np.array(c['R'], np.float32).reshape(3, 3))
    union = (x, y, x + w, y + h) if union is None else (min(union[0], x), min(union[1], y), max(union[2], x + w), max(union[3], y + h))
print(union[0], union[1], union[2] - union[0], union[3] - union[1]))";
        const auto text = request.dump();
        std::istringstream answer(test::runPython(script, std::vector<std::uint8_t>(text.begin(), text.end())));
        cv::Rect expected;
        answer >> expected.x >> expected.y >> expected.width >> expected.height;
        EXPECT_EQ(geometry.roi, expected);
    }
    properties.cameraModel = CameraModel::RADIALDIVISION;
    EXPECT_EQ(test::errorOf<std::invalid_argument>([&] { geo::computePanoramaGeometry(cameras, images, properties, 1.0); }),
              "Stitching cannot warp onto the RadialDivision camera model");
    // The model is still the refused RADIALDIVISION here, yet the error is about the counts: the
    // counts are checked before the warper is chosen.
    EXPECT_EQ(test::errorOf<std::runtime_error>([&] { geo::computePanoramaGeometry(cameras, {images[0]}, properties, 1.0); }), "Stitching camera and image counts differ");
}

// With the default arguments only the coefficients decide whether the input is acceptable. The
// translation of 2 cm is deliberately not zero, so that a test can see what becomes of it.
ImgTransformation calibrated(std::vector<float> coefficients, CameraBoardSocket to = CameraBoardSocket::CAM_A, std::string device = "EMU1") {
    ImgTransformation t;
    t.setSourceSize(80, 60).setSize(80, 60).setIntrinsicMatrix({{{60.0f, 0.0f, 39.5f}, {0.0f, 60.0f, 29.5f}, {0.0f, 0.0f, 1.0f}}});
    t.setDistortionCoefficients(std::move(coefficients));
    Extrinsics e({{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, Point3f(2.0f, 0.0f, 0.0f), to, LengthUnit::CENTIMETER);
    e.toDeviceId = std::move(device);
    t.setExtrinsics(e);
    return t;
}

TEST(PanoramaGeometry, CalibratedInputsAndLevelling) {
    struct Distortion {
        std::vector<float> coefficients;
        bool undistorted;
    };
    // The tolerance is inclusive: 1e-6 still counts as undistorted and 2e-6 does not. NaN must
    // count as distorted, which requires asking whether a coefficient is within the tolerance,
    // since asking whether it exceeds it is false for NaN.
    const Distortion distortions[] = {{{}, true}, {{0.0f, 0.0f, 0.0f}, true}, {{1e-6f}, true}, {{2e-6f}, false}, {{std::nanf("")}, false}};
    for(const auto& d : distortions) EXPECT_EQ(geo::isUndistorted(calibrated(d.coefficients)), d.undistorted) << d.coefficients.size();

    struct Case {
        const char* why;
        std::vector<ImgTransformation> inputs;
        std::string error;
    };
    // In the rows with two inputs the first one is valid, so the reported index and destination
    // must come from the second.
    const Case cases[] = {
        {"no input", {}, "Calibrated panorama stitching needs at least one input transformation"},
        {"no device id", {calibrated({}, CameraBoardSocket::CAM_A, "")}, "Calibrated panorama stitching needs a destination device ID, but input 0 has none"},
        {"no destination socket", {calibrated({}, CameraBoardSocket::AUTO)}, "Calibrated panorama stitching needs a concrete destination camera socket, but input 0 uses AUTO"},
        {"two destinations", {calibrated({}), calibrated({}, CameraBoardSocket::CAM_B)},
         "Calibrated panorama inputs must share one destination coordinate system, but input 0 uses EMU1/CAM_A and input 1 uses EMU1/CAM_B"},
        {"a distorted input", {calibrated({}), calibrated({0.1f})}, "Calibrated panorama input 1 is distorted; request an undistorted camera output"},
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(test::errorOf<std::runtime_error>([&] { geo::camerasFromInputCalibration(c.inputs); }), c.error);
    }
    const auto cameras = geo::camerasFromInputCalibration({calibrated({})});
    ASSERT_EQ(cameras.size(), 1U);
    EXPECT_DOUBLE_EQ(cameras[0].focal, 60.0);
    // The input lies 2 cm off its destination, but the panorama model is rotation only, so the
    // translation is dropped.
    EXPECT_EQ(cv::countNonZero(cameras[0].t), 0) << "coincident centres";

    auto upsideDown = std::vector<cv::detail::CameraParams>{cameraOf(60, 0), cameraOf(60, 30)};
    // Turns both cameras by 180 degrees about x. That rotation is its own inverse, so the
    // levelling correction expected below is the same matrix; cameras that are already upright
    // must give the identity.
    for(auto& c : upsideDown) c.R = cv::Mat(cv::Matx33f(1, 0, 0, 0, -1, 0, 0, 0, -1) * cv::Matx33f(c.R)).clone();
    EXPECT_LT(cv::norm(cv::Mat(geo::levelCalibratedCameras(upsideDown)), cv::Mat(cv::Matx33d(1, 0, 0, 0, -1, 0, 0, 0, -1)), cv::NORM_INF), 1e-9);
    auto upright = std::vector<cv::detail::CameraParams>{cameraOf(60, 0), cameraOf(60, 30)};
    EXPECT_LT(cv::norm(cv::Mat(geo::levelCalibratedCameras(upright)), cv::Mat(cv::Matx33d::eye()), cv::NORM_INF), 1e-9);

    // The canvas starts at (-10, 5) in warped coordinates, so the optical axis lands at minus that
    // corner: cx = 10 and cy = -5, five pixels above the top edge. The warp scale of 100 becomes
    // the focal length.
    const auto t = geo::makePanoramaTransformation(-10, 5, 120, 60, CameraModel::PERSPECTIVE, 100.0, Extrinsics());
    const ImgTransformation::Matrix3x3 expected = {{{100.0f, 0.0f, 10.0f}, {0.0f, 100.0f, -5.0f}, {0.0f, 0.0f, 1.0f}}};
    EXPECT_EQ(t.getSourceIntrinsicMatrix(), expected);
    EXPECT_TRUE(t.getDistortionCoefficients().empty());
    EXPECT_EQ(t.getSize(), std::make_pair(std::size_t{120}, std::size_t{60}));
}

// The wrapper runs the inner matcher and adds up inliers times confidence until resetScore(). One
// pair with a usable confidence and one above OpenCV's cutoff cover both outcomes.
TEST(ScoringFeaturesMatcher, AddsInliersTimesConfidenceOfEveryPair) {
    // The width is 280 + 400, so the shifted crop ends exactly at the right border and shares
    // columns 280 to 399 with the left one.
    const cv::Mat scene = textured(680, 400, 5);
    auto orb = cv::ORB::create(1500);
    cv::detail::ImageFeatures left;
    cv::detail::ImageFeatures same;
    cv::detail::ImageFeatures shifted;
    cv::detail::computeImageFeatures(orb, scene(cv::Rect(0, 0, 400, 400)), left);
    cv::detail::computeImageFeatures(orb, scene(cv::Rect(0, 0, 400, 400)), same);
    // A quarter of the view in common: a confident pair, but not a near copy.
    cv::detail::computeImageFeatures(orb, scene(cv::Rect(280, 0, 400, 400)), shifted);
    left.img_idx = 0;
    same.img_idx = 1;
    shifted.img_idx = 1;
    // The arguments are no GPU, a match confidence of 0.3, and 6 as the least number of matches
    // for the first homography and for its refinement on inliers.
    auto inner = cv::makePtr<cv::detail::BestOf2NearestMatcher>(false, 0.3f, 6, 6);
    geo::ScoringFeaturesMatcher matcher(inner);
    EXPECT_EQ(matcher.isThreadSafe(), inner->isThreadSafe());

    cv::detail::MatchesInfo overlap;
    matcher(left, shifted, overlap);
    // These bounds keep the score check meaningful: with no inliers or zero confidence it would
    // only compare 0 with 0.
    ASSERT_GT(overlap.num_inliers, 6);
    ASSERT_GT(overlap.confidence, 0.0);
    ASSERT_LE(overlap.confidence, 3.0);
    EXPECT_DOUBLE_EQ(matcher.score(), overlap.num_inliers * overlap.confidence);

    // This OpenCV has no matches-confidence setting: a pair more confident than 3.0 (an image and
    // itself) is taken as too close and gets confidence 0, so it adds nothing.
    matcher.resetScore();
    EXPECT_EQ(matcher.score(), 0.0);
    cv::detail::MatchesInfo identical;
    matcher(left, same, identical);
    // OpenCV computes the confidence as inliers / (8 + 0.3 x matches). If all n matches are
    // inliers, it passes 3 when n > 24 + 0.9n, which is n > 240; for example 241 / 80.3 = 3.001.
    EXPECT_GT(identical.num_inliers, 240) << "enough matches for a confidence above 3";
    EXPECT_EQ(identical.confidence, 0.0);
    EXPECT_EQ(matcher.score(), 0.0);
}

// Codes 0 to 3 are cv::Stitcher's status values. The rows 4 and -1 probe just outside that range
// on both sides, where the function must fall back to a text instead of failing.
TEST(PanoramaEstimation, StatusTexts) {
    const std::pair<int, const char*> cases[] = {{0, "OK"},
                                                 {1, "need more images, too few overlapping features"},
                                                 {2, "homography estimation failed"},
                                                 {3, "camera parameters adjustment failed"},
                                                 {4, "unknown error"},
                                                 {-1, "unknown error"}};
    for(const auto& [status, text] : cases) EXPECT_EQ(geo::stitcherStatusReason(status), text);
}

}  // namespace
}  // namespace zel
