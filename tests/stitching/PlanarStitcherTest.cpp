// The planar projection of the Stitching node. Oracle: numpy renders a textured plane as each camera
// and as the view see it (tests/stitching/planar_reference.py); the mosaic of the camera images must
// match the view's rendering by PSNR where a camera sees the plane. Then the geometry rules (units
// and the normal's side give the same maps, the automatic view's numbers) and every refusal as
// tables.
#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include <functional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include "betautil/NumpyOracle.hpp"
#include "pipeline/node/host/stitching/PanoramaTools.hpp"
#include "pipeline/node/host/stitching/PlanarStitcher.hpp"
#include "support/TestUtil.hpp"
#include "stitching/PlanarFixture.hpp"

namespace zel {
namespace {

using utilities::PlanarStitcher;
using test::planar::Cam;
using SeamFinder = StitchingProperties::SeamFinder;

// Peak signal-to-noise ratio in dB over the pixels where the mask is set. The mask must not be
// empty: the error would be 0 / 0 = NaN, and std::max passes that NaN on. Callers therefore check
// the mask first.
double psnrWhere(const cv::Mat& a, const cv::Mat& b, const cv::Mat& mask) {
    cv::Mat diff;
    cv::absdiff(a, b, diff);
    // Squaring has to happen in floating point, because 8-bit multiplication saturates: a
    // difference of 20 would count as 255 instead of 400.
    diff.convertTo(diff, CV_64F);
    diff = diff.mul(diff);
    // Pixels outside the mask are set to zero before summing, so they add nothing, and the divisor
    // below counts only masked pixels. The two reshapes cancel out, leaving three channels as
    // cv::sum needs to give one total per channel.
    const cv::Scalar sum = cv::sum(diff.reshape(1, diff.rows * diff.cols).reshape(3, diff.rows).clone().setTo(cv::Scalar::all(0), mask == 0));
    const double n = 3.0 * cv::countNonZero(mask);
    const double mse = (sum[0] + sum[1] + sum[2]) / n;
    // The floor of 1e-12 keeps identical images finite, at about 168 dB, where a zero error would
    // divide by zero.
    return 10.0 * std::log10(255.0 * 255.0 / std::max(mse, 1e-12));
}

// Runs the whole path once per seam finder: numpy renders the camera images and the view, the
// stitcher maps the images onto the view, and both views are compared where at least one camera
// sees the floor.
TEST(PlanarStitcher, TheMosaicShowsThePlaneTheViewSees) {
    // A camera turned about the vertical and tilted, so that a rotation used the wrong way round shows.
    const std::vector<Cam> cameras = {test::planar::downward(-20, 0, 100), test::planar::turned(test::planar::downward(20, 5, 100), 30.0, 8.0)};
    // From 150 cm the view covers 96 / 80 x 150 = 180 cm by 135 cm of floor. The untilted camera
    // covers about 133 cm by 100 cm, so parts of the view are seen by no camera, and the
    // comparison needs the mask.
    const Cam view = test::planar::downward(0, 0, 150, 96, 72, 80.0f);
    const auto rendered = test::planar::render(cameras, view);
    // The value 9 lies outside the enum and must still give a working seam finder.
    for(const auto finder : {SeamFinder::NONE, SeamFinder::VORONOI, SeamFinder::DP_COLOR, SeamFinder::GRAPH_CUT_COLOR, static_cast<SeamFinder>(9)}) {
        SCOPED_TRACE("seam finder " + std::to_string(static_cast<int>(finder)));
        PlanarStitcher stitcher;
        auto config = test::planar::config();
        config.view = test::planar::virtualCamera(view);
        config.seamFinder = finder;
        stitcher.setConfig(config);
        // The order is fixed: the configuration supplies the plane, prepare() builds the maps from
        // the calibration, and compose() uses them.
        stitcher.prepare(test::planar::transformations(cameras));
        const cv::Mat mosaic = stitcher.compose(rendered.images);
        ASSERT_EQ(mosaic.type(), CV_8UC3);
        ASSERT_EQ(mosaic.size(), cv::Size(96, 72));
        // Demands that more than 3456 of the 6912 pixels are seen, so the ratio can't rest on a
        // few lucky pixels or an empty mask.
        ASSERT_GT(cv::countNonZero(rendered.seen), 96 * 72 / 2);
        const double psnr = psnrWhere(mosaic, rendered.view, rendered.seen);
        // 30 dB corresponds to a mean squared error of 65, or about 8 grey levels on average,
        // which leaves room for resampling, seams and gains but not for a wrong rotation.
        EXPECT_GT(psnr, 30.0);
        RecordProperty("psnr", std::to_string(psnr));
        // Composed again with the cached seams and gains: the same mosaic.
        EXPECT_EQ(cv::norm(stitcher.compose(rendered.images), mosaic, cv::NORM_INF), 0.0);
    }
}

// One physical plane is described in four ways, and the first row serves as the reference for the
// others. Neither the unit nor the sign or length of the normal may reach the result.
TEST(PlanarStitcher, UnitsAndTheNormalsSideGiveTheSameMaps) {
    const std::vector<Cam> cameras = {test::planar::downward(-20, 0, 100), test::planar::downward(20, 0, 100)};
    struct Case {
        const char* why;
        Point3f point;
        Point3f normal;
        LengthUnit unit;
    };
    // A plane 10 cm above the floor.
    const Case cases[] = {
        {"centimetres", {0.0f, 0.0f, 10.0f}, {0.0f, 0.0f, 1.0f}, LengthUnit::CENTIMETER},
        {"millimetres", {0.0f, 0.0f, 100.0f}, {0.0f, 0.0f, 1.0f}, LengthUnit::MILLIMETER},
        {"metres", {0.0f, 0.0f, 0.1f}, {0.0f, 0.0f, 1.0f}, LengthUnit::METER},
        {"a normal pointing away from the cameras, of another length", {0.0f, 0.0f, 10.0f}, {0.0f, 0.0f, -3.0f}, LengthUnit::CENTIMETER},
    };
    // These copies outlive the stitcher they come from, which is destroyed at the end of its loop
    // pass.
    std::vector<PlanarStitcher::Source> first;
    PlanarStitcher::VirtualCamera firstView;
    for(const auto& c : cases) {
        SCOPED_TRACE(c.why);
        PlanarStitcher stitcher;
        auto config = test::planar::config();
        config.plane = StitchingProperties::Plane{c.point, c.normal, c.unit};
        // No view is configured, so the stitcher resolves one itself and the comparison covers the
        // automatic view as well as the maps.
        config.maxViewWidth = 160;
        config.maxViewHeight = 160;
        stitcher.setConfig(config);
        stitcher.prepare(test::planar::transformations(cameras));
        const auto& sources = stitcher.getSources();
        const auto& view = stitcher.getResolvedView();
        if(first.empty()) {
            first = sources;
            firstView = view;
            ASSERT_EQ(first.size(), 2U);
            continue;
        }
        EXPECT_EQ(view.width, firstView.width);
        EXPECT_EQ(view.height, firstView.height);
        // Row-major walk over the 4x4 pose: element 7 is row 1, column 3. The pose may differ by
        // rounding from the unit conversion.
        for(int i = 0; i < 16; ++i) EXPECT_NEAR(view.pose[i / 4][i % 4], firstView.pose[i / 4][i % 4], 1e-4) << "pose element " << i;
        ASSERT_EQ(sources.size(), first.size());
        for(std::size_t k = 0; k < sources.size(); ++k) {
            EXPECT_EQ(sources[k].roi, first[k].roi);
            // No tolerance here: the lookup maps have to be equal in each element, and so do the
            // rectangles they fill.
            EXPECT_EQ(cv::norm(sources[k].map1, first[k].map1, cv::NORM_INF), 0.0);
            EXPECT_EQ(cv::norm(sources[k].map2, first[k].map2, cv::NORM_INF), 0.0);
        }
    }
}

// Without a configured view the stitcher has to choose size, focal and pose from the area its
// inputs see on the plane.
TEST(PlanarStitcher, TheAutomaticViewLooksStraightDownOnTheFootprint) {
    // One camera 100 cm above the floor whose border rays span 200 cm along x and 400 cm along y.
    Cam camera = test::planar::downward(0, 0, 100, 1280, 800, 639.5f);
    // With fx = cx = 639.5 the outermost pixels 0 and 1279 look along slopes -1 and +1, which is
    // 200 cm on the floor from a height of 100 cm. Here cy / fy = 399.5 / 199.75 = 2, so y spans
    // slopes -2 to +2, or 400 cm.
    camera.fy = 199.75f;
    camera.cx = 639.5f;
    camera.cy = 399.5f;
    struct Case {
        const char* why;
        std::uint32_t maxWidth;
        unsigned width;
        unsigned height;
    };
    // The longer side of the footprint gets the largest input side, 1280 pixels for 400 cm, and
    // the other side follows from the aspect: 1280 x 200 / 400 = 640. A limit of 640 halves both,
    // giving 640x320, so the aspect is kept.
    const Case cases[] = {
        {"within the limits: the largest input side across, the footprint's aspect", 1920, 1280, 640},
        {"a narrower limit scales both sides", 640, 640, 320},
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(c.why);
        PlanarStitcher stitcher;
        auto config = test::planar::config();
        config.maxViewWidth = c.maxWidth;
        stitcher.setConfig(config);
        stitcher.prepare(test::planar::transformations({camera}));
        const auto& view = stitcher.getResolvedView();
        EXPECT_EQ(view.width, c.width);
        EXPECT_EQ(view.height, c.height);
        // The view stands 400 cm up and its width spans 400 cm, so the focal length in pixels
        // equals the width.
        EXPECT_NEAR(view.intrinsics[0][0], static_cast<float>(c.width), 1e-2) << "focal = width x 400 / 400";
        EXPECT_FLOAT_EQ(view.intrinsics[0][0], view.intrinsics[1][1]);
        // The principal point is the middle between the first and last pixel centres, (1280 - 1) /
        // 2 = 639.5, the same convention as in the input cameras.
        EXPECT_FLOAT_EQ(view.intrinsics[0][2], (c.width - 1) * 0.5f);
        EXPECT_FLOAT_EQ(view.intrinsics[1][2], (c.height - 1) * 0.5f);
        // Axes: x along -y of the origin, y along -x, looking down; 400 cm above the footprint centre.
        const float expected[3][4] = {{0, -1, 0, 0}, {-1, 0, 0, 0}, {0, 0, -1, 400}};
        for(int r = 0; r < 3; ++r) {
            for(int k = 0; k < 4; ++k) EXPECT_NEAR(view.pose[r][k], expected[r][k], 1e-3) << r << "," << k;
        }
        EXPECT_EQ(stitcher.getOrigin(), CameraBoardSocket::CAM_A);
    }
}

// Each row must be refused with its exact text and leave the stitcher unprepared.
TEST(PlanarStitcher, PrepareRefusesWhatItCannotProject) {
    // Go by the coordinates: this camera stands at z = 100 looking down and is the valid one in
    // the rows below, while the next one stands at z = -100. Both face the floor, so combining
    // them isolates the rule that all centres lie on one side.
    const Cam below = test::planar::downward(-20, 0, 100);
    Cam above = test::planar::downward(20, 0, -100);
    above.rotation = cv::Matx33d::eye();  // looks up at the floor from under it
    Cam away = test::planar::downward(20, 0, 100);
    away.rotation = cv::Matx33d::eye();  // above the floor, looking up
    const Cam onPlane = test::planar::downward(20, 0, 0);
    Cam noOrigin = test::planar::downward(20, 0, 100);
    noOrigin.origin = CameraBoardSocket::AUTO;
    Cam otherOrigin = test::planar::downward(20, 0, 100);
    // Both inputs have a known origin here, but relative poses can't be combined unless the origin
    // is the same.
    otherOrigin.origin = CameraBoardSocket::CAM_B;
    Cam empty = test::planar::downward(20, 0, 100);
    empty.width = 0;
    struct Case {
        const char* why;
        std::vector<Cam> cameras;
        std::function<void(PlanarStitcher::Config&)> change;
        std::string error;
    };
    const auto none = [](PlanarStitcher::Config&) {};
    // The camera facing away appears twice because a configured view does not lift the check on
    // border rays. A view looking away and a too short range share one message, since both end
    // with no input contributing.
    const Case cases[] = {
        {"no input", {}, none, "Stitching in PLANAR_PROJECTION mode needs at least one input"},
        {"a transformation without sizes", {below, empty}, none, "Input 1 carries no valid transformation"},
        {"input 0 without origin", {noOrigin, below}, none,
         "Stitching in PLANAR_PROJECTION mode needs calibrated inputs with a known origin camera socket, but input 0 has no origin"},
        {"inputs of two origins", {below, otherOrigin}, none,
         "Stitching in PLANAR_PROJECTION mode needs all inputs expressed relative to the same origin camera socket, but input 0 uses CAM_A and input 1 uses CAM_B"},
        {"one camera on each side", {below, above}, none, "The input camera centers lie on opposite sides of the plane (inputs 0 and 1)"},
        {"a camera centre on the plane", {below, onPlane}, none, "Input 1 camera center lies on the plane, so the plane cannot be projected onto"},
        {"a camera facing away", {below, away}, none, "Input 1 has no forward-facing border rays that intersect the plane; check that the camera faces the plane"},
        {"a camera facing away, also with a configured view", {below, away},
         [](PlanarStitcher::Config& c) { c.view = test::planar::virtualCamera(test::planar::downward(0, 0, 150, 96, 72, 80.0f)); },
         "Input 1 has no forward-facing border rays that intersect the plane; check that the camera faces the plane"},
        {"a configured view looking away", {below},
         [](PlanarStitcher::Config& c) {
             // The identity rotation points the viewing axis at +z, away from the floor, while the
             // input camera itself stays valid.
             Cam up = test::planar::downward(0, 0, 150, 96, 72, 80.0f);
             up.rotation = cv::Matx33d::eye();
             c.view = test::planar::virtualCamera(up);
         },
         "None of the 1 inputs sees the plane, check the plane definition, the extrinsics of the inputs and the range and incidence limits"},
        {"a range shorter than the distance to the plane", {below}, [](PlanarStitcher::Config& c) { c.maxRange = 50.0f; },
         "None of the 1 inputs sees the plane, check the plane definition, the extrinsics of the inputs and the range and incidence limits"},
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(c.why);
        PlanarStitcher stitcher;
        auto config = test::planar::config();
        // The change is applied to a working configuration, so a row alters nothing but what it
        // names.
        c.change(config);
        stitcher.setConfig(config);
        EXPECT_EQ(test::errorOf<std::runtime_error>([&] { stitcher.prepare(test::planar::transformations(c.cameras)); }), c.error);
        EXPECT_FALSE(stitcher.isPrepared());
    }
    // setConfig() was never called here, so prepare() has to check for the plane on its own.
    PlanarStitcher unconfigured;
    EXPECT_EQ(test::errorOf<std::runtime_error>([&] { unconfigured.prepare(test::planar::transformations({below})); }),
              "Stitching in PLANAR_PROJECTION mode needs a plane, set it with setPlane()");
    EXPECT_EQ(test::errorOf<std::runtime_error>([&] { unconfigured.getResolvedView(); }), "The planar projection was not prepared yet");
    EXPECT_EQ(test::errorOf<std::runtime_error>([&] { unconfigured.getOrigin(); }), "The planar projection was not prepared yet");
    // The empty image list is not what gets reported: the missing preparation is checked first.
    EXPECT_EQ(test::errorOf<std::runtime_error>([&] { unconfigured.compose({}); }), "The planar projection was not prepared yet");
}

// Settings are checked when they are set, before any calibration is known, so a bad value is
// refused without prepare() being called.
TEST(PlanarStitcher, SetConfigChecksEverySetting) {
    struct Case {
        const char* why;
        std::function<void(PlanarStitcher::Config&)> change;
        std::string error;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Builds a view that is valid apart from the number under test; a row chooses its width,
    // height and focal length.
    const auto view = [](unsigned w, unsigned h, float f) {
        return test::planar::virtualCamera(test::planar::downward(0, 0, 150, w, h, f));
    };
    // The limits are probed at their edges. 2147483648 is one more than the largest 32-bit signed
    // integer, which matters because OpenCV sizes are ints. The incidence range is half open, so
    // 90 is refused and 0 accepted. The accepted row also proves that the base configuration is
    // valid.
    const Case cases[] = {
        {"no plane", [](PlanarStitcher::Config& c) { c.plane.reset(); }, "Stitching in PLANAR_PROJECTION mode needs a plane, set it with setPlane()"},
        {"a zero normal", [](PlanarStitcher::Config& c) { c.plane->normal = {0.0f, 0.0f, 0.0f}; }, "The plane normal must not be a zero vector"},
        {"an empty view limit", [](PlanarStitcher::Config& c) { c.maxViewHeight = 0; }, "The maximum view size must not be empty, got 1920x0 pixels"},
        {"a view limit beyond a signed integer", [](PlanarStitcher::Config& c) { c.maxViewWidth = 2147483648U; },
         "The maximum view size must fit in a signed integer, got 2147483648x1920 pixels"},
        {"a range of 0", [](PlanarStitcher::Config& c) { c.maxRange = 0.0f; }, "The maximum range must be positive, got 0"},
        {"a NaN range", [nan](PlanarStitcher::Config& c) { c.maxRange = nan; }, "The maximum range must be positive, got nan"},
        {"an incidence of 90 degrees", [](PlanarStitcher::Config& c) { c.minIncidenceAngle = 90.0f; }, "The minimum incidence angle must be within [0, 90) degrees, got 90"},
        {"a negative incidence", [](PlanarStitcher::Config& c) { c.minIncidenceAngle = -1.0f; }, "The minimum incidence angle must be within [0, 90) degrees, got -1"},
        {"a view 15 pixels wide", [view](PlanarStitcher::Config& c) { c.view = view(15, 40, 50.0f); }, "The view is 15x40 pixels, which is too small"},
        {"a view beyond a signed integer", [view](PlanarStitcher::Config& c) { c.view = view(40, 2147483648U, 50.0f); },
         "The view must fit in a signed integer, got 40x2147483648 pixels"},
        {"a view without focal length", [view](PlanarStitcher::Config& c) { c.view = view(40, 40, 0.0f); }, "The view needs a positive focal length"},
        {"an incidence of 0 is fine", [](PlanarStitcher::Config& c) { c.minIncidenceAngle = 0.0f; }, test::NoError},
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(c.why);
        PlanarStitcher stitcher;
        auto config = test::planar::config();
        c.change(config);
        EXPECT_EQ(test::errorOf([&] { stitcher.setConfig(config); }), c.error);
    }
}

// The maps are built once for a calibration, so each later group has to be compared with the
// prepared one before its images are used.
TEST(PlanarStitcher, LaterGroupsMustMatchThePreparedOne) {
    const std::vector<Cam> cameras = {test::planar::downward(-20, 0, 100), test::planar::downward(20, 0, 100)};
    const Cam view = test::planar::downward(0, 0, 150, 64, 48, 60.0f);
    PlanarStitcher stitcher;
    auto config = test::planar::config();
    config.view = test::planar::virtualCamera(view);
    // Voronoi seams follow from the image positions and sizes, not from colours, so the flat
    // images below are enough.
    config.seamFinder = SeamFinder::VORONOI;
    stitcher.setConfig(config);
    const auto prepared = test::planar::transformations(cameras);
    stitcher.prepare(prepared);
    EXPECT_EQ(test::errorOf([&] { stitcher.validateTransformations(prepared); }), test::NoError);

    auto moved = prepared;
    // Only fx of input 1 changes, from 60 to 61. The maps computed for the old value would no
    // longer fit, so even one pixel of focal length has to be noticed.
    moved[1].setIntrinsicMatrix({{{61.0f, 0.0f, 39.5f}, {0.0f, 60.0f, 29.5f}, {0.0f, 0.0f, 1.0f}}});
    auto otherOrigin = test::planar::transformations({cameras[0], cameras[1]});
    // The origin changes on all inputs together, so the group still agrees within itself and
    // differs only from the prepared one.
    for(auto& t : otherOrigin) t.extrinsics.toCameraSocket = CameraBoardSocket::CAM_C;
    struct Case {
        const char* why;
        std::vector<ImgTransformation> group;
        std::string error;
    };
    const Case cases[] = {
        {"one input fewer", {prepared[0]}, "The planar projection was prepared for 2 inputs, but the current group has 1"},
        {"another origin", otherOrigin, "The planar projection was prepared relative to origin CAM_A, but the current group uses CAM_C"},
        {"a changed calibration", moved, "Input 1 transformation changed after the planar projection was prepared"},
    };
    // The rows share one stitcher on purpose: a refusal must leave the preparation in place, or
    // the next row would report a different error.
    for(const auto& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(test::errorOf<std::runtime_error>([&] { stitcher.validateTransformations(c.group); }), c.error);
        EXPECT_TRUE(stitcher.isPrepared()) << "a mismatch changes nothing";
    }
    const cv::Mat image(60, 80, CV_8UC3, cv::Scalar(10, 20, 30));
    const cv::Mat smaller(50, 80, CV_8UC3, cv::Scalar(10, 20, 30));
    EXPECT_EQ(test::errorOf<std::runtime_error>([&] { stitcher.compose({image}); }), "Expected 2 images, got 1");
    // The count is right here, so the size is what gets refused; 50 rows by 80 columns reads as
    // 80x50.
    EXPECT_EQ(test::errorOf<std::runtime_error>([&] { stitcher.compose({image, smaller}); }), "Input 1 changed its size from 80x60 to 80x50");
    // A matching group still composes after the refusals, and the result has the view's 64x48
    // pixels instead of the inputs' 80x60.
    EXPECT_EQ(stitcher.compose({image, image}).size(), cv::Size(64, 48)) << "always the view's size";
}

// The factories return base class pointers, so the choice is visible only through a dynamic cast
// to the expected OpenCV class.
TEST(PanoramaTools, WarpersAndSeamFindersBySetting) {
    EXPECT_TRUE(std::dynamic_pointer_cast<cv::PlaneWarper>(utilities::stitching::createWarper(CameraModel::PERSPECTIVE)));
    EXPECT_TRUE(std::dynamic_pointer_cast<cv::SphericalWarper>(utilities::stitching::createWarper(CameraModel::EQUIRECTANGULAR)));
    EXPECT_TRUE(std::dynamic_pointer_cast<cv::CylindricalWarper>(utilities::stitching::createWarper(CameraModel::CYLINDRICAL)));
    struct Case {
        CameraModel model;
        std::string error;
    };
    // The value 7 is outside the enum and must be refused with a readable name, not mapped to some
    // default projection.
    const Case refused[] = {
        {CameraModel::FISHEYE, "Stitching cannot warp onto the Fisheye camera model"},
        {CameraModel::RADIALDIVISION, "Stitching cannot warp onto the RadialDivision camera model"},
        {static_cast<CameraModel>(7), "Stitching cannot warp onto the Unknown camera model"},
    };
    for(const auto& c : refused) {
        EXPECT_EQ(test::errorOf<std::invalid_argument>([&] { utilities::stitching::createWarper(c.model); }), c.error);
    }
    // Reduces the created object to a word, so that a failed check prints what was made. The two
    // DP variants, and likewise the two graph cut ones, give the same word: the cost function is
    // not told apart.
    const auto kind = [](SeamFinder finder) {
        const auto made = utilities::stitching::createSeamFinder(finder);
        if(made.dynamicCast<cv::detail::NoSeamFinder>()) return std::string("none");
        if(made.dynamicCast<cv::detail::VoronoiSeamFinder>()) return std::string("voronoi");
        if(made.dynamicCast<cv::detail::DpSeamFinder>()) return std::string("dp");
        if(made.dynamicCast<cv::detail::GraphCutSeamFinder>()) return std::string("graph cut");
        return std::string("other");
    };
    EXPECT_EQ(kind(SeamFinder::NONE), "none");
    EXPECT_EQ(kind(SeamFinder::VORONOI), "voronoi");
    EXPECT_EQ(kind(SeamFinder::DP_COLOR_GRAD), "dp");
    EXPECT_EQ(kind(SeamFinder::GRAPH_CUT_COLOR_GRAD), "graph cut");
    // 6 is the first value past the enum's range. Unlike an unknown camera model, it falls back to
    // a working choice instead of throwing.
    EXPECT_EQ(kind(static_cast<SeamFinder>(6)), "graph cut") << "bytes above 5 act as GRAPH_CUT_COLOR";
}

}  // namespace
}  // namespace zel
