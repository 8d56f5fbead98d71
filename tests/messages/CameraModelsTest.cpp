// Lens models against OpenCV's own projection and undistortion (cv::projectPoints, cv::undistortPoints,
// cv::fisheye) and the reference values of the lens documentation.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <opencv2/calib3d.hpp>

#include "zelvio/pipeline/datatype/CameraModels.hpp"
#include "zelvio/pipeline/datatype/ImgTransformation.hpp"

using namespace zel;

namespace {

// Coefficients follow OpenCV's order: k1, k2, p1, p2, k3, k4 to k6, s1 to s4, and the two tilt
// angles. The lengths 5, 8, 12 and 14 are the ones OpenCV accepts for these models, and unused
// groups in the longer lists are zero so that each lens stresses its own terms.
const std::vector<std::vector<float>> kPerspectiveLenses = {
    {-0.3f, 0.1f, 0.001f, -0.0005f, -0.02f},                                                     // classic 5-term lens
    {0.12f, -0.05f, 0.002f, 0.001f, 0.01f, 0.05f, -0.01f, 0.002f},                              // rational model
    {-0.2f, 0.05f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.001f, -0.0005f, 0.002f, 0.0001f},         // thin prism
    {-0.1f, 0.02f, 0.0005f, 0.0005f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.02f, -0.01f}, // tilted sensor
};

// Normalized image coordinates at z = 1, not pixels. The centre point is there because its radius
// is zero, where a formula that divides by the radius needs a special case.
const std::vector<cv::Point2f> kPoints = {{0.3f, -0.2f}, {0.0f, 0.0f}, {-0.4f, 0.25f}, {0.1f, 0.45f}, {-0.05f, -0.33f}};

// Widens to double and fills up with zeros, which switch the missing terms off, so one OpenCV call
// serves every lens length. The input may hold at most 14 values, the number of slots in out.
std::vector<double> padded(const std::vector<float>& c) {
    std::vector<double> out(14, 0.0);
    for(std::size_t i = 0; i < c.size(); ++i) out[i] = c[i];
    return out;
}

}  // namespace

// Compares distortPoint with OpenCV for each lens and point, then pins one result to a fixed
// number so that a change in both at once would still be noticed.
TEST(CameraModels, PerspectiveDistortionMatchesProjectPoints) {
    for(const auto& lens : kPerspectiveLenses) {
        std::vector<cv::Point3f> object;
        for(const auto& p : kPoints) object.emplace_back(p.x, p.y, 1.0f);
        std::vector<cv::Point2f> projected;
        // Zero rotation and translation with an identity camera matrix reduce the projection to
        // the lens alone, so the result is a distorted normalized point that compares directly
        // with distortPoint.
        cv::projectPoints(object, cv::Vec3d(0, 0, 0), cv::Vec3d(0, 0, 0), cv::Matx33d::eye(), padded(lens), projected);
        for(std::size_t i = 0; i < kPoints.size(); ++i) {
            // Homogeneous input: the lens works on the dehomogenised point.
            const auto d = distortPoint({kPoints[i].x * 2.0f, kPoints[i].y * 2.0f, 2.0f}, CameraModel::PERSPECTIVE, lens);
            EXPECT_NEAR(d[0], projected[i].x, 2e-5) << "lens " << lens.size() << " point " << i;
            EXPECT_NEAR(d[1], projected[i].y, 2e-5);
            // The output is always at z = 1, although the input was given at z = 2.
            EXPECT_EQ(d[2], 1.0f);
        }
    }
    // Worked by hand: r² = 0.09 + 0.04 = 0.13, and the radial factor is 1 - 0.039 + 0.00169 -
    // 0.00004 = 0.96265. That gives x = 0.28879, and the tangential terms -0.00012 and -0.000155
    // bring it to 0.28852.
    const auto ref = distortPoint({0.3f, -0.2f, 1.0f}, CameraModel::PERSPECTIVE, kPerspectiveLenses[0]);
    EXPECT_NEAR(ref[0], 0.28852f, 5e-6);
    EXPECT_NEAR(ref[1], -0.19226f, 5e-6);
}

TEST(CameraModels, PerspectiveUndistortionMatchesUndistortPoints) {
    for(const auto& lens : kPerspectiveLenses) {
        std::vector<cv::Point3f> object;
        for(const auto& p : kPoints) object.emplace_back(p.x, p.y, 1.0f);
        std::vector<cv::Point2f> distorted, undistorted;
        cv::projectPoints(object, cv::Vec3d(0, 0, 0), cv::Vec3d(0, 0, 0), cv::Matx33d::eye(), padded(lens), distorted);
        // Undistortion is iterative and OpenCV stops after a few rounds by default, so the
        // criteria are tightened to make its answer a usable reference. Without a rectification or
        // new camera matrix, the output stays in normalized coordinates.
        cv::undistortPoints(distorted, undistorted, cv::Matx33d::eye(), padded(lens), cv::noArray(), cv::noArray(),
                            cv::TermCriteria(cv::TermCriteria::COUNT | cv::TermCriteria::EPS, 100, 1e-10));
        for(std::size_t i = 0; i < kPoints.size(); ++i) {
            const auto u = undistortPoint({distorted[i].x, distorted[i].y, 1.0f}, CameraModel::PERSPECTIVE, lens);
            // Two checks on the same value: agreement with OpenCV, and return to the point that
            // was distorted. The second catches a case where both solvers stop at the same wrong
            // place.
            EXPECT_NEAR(u[0], undistorted[i].x, 1e-4) << "lens " << lens.size() << " point " << i;
            EXPECT_NEAR(u[1], undistorted[i].y, 1e-4);
            EXPECT_NEAR(u[0], kPoints[i].x, 1e-4) << "round trip";
            EXPECT_NEAR(u[1], kPoints[i].y, 1e-4);
        }
    }
}

// The fisheye lens bends the angle from the optical axis, not the radius, and takes exactly four
// coefficients. The points go forward and back through both implementations.
TEST(CameraModels, FisheyeMatchesOpenCvFisheye) {
    const std::vector<float> lens = {0.1f, 0.01f, -0.002f, 0.0005f};
    const cv::Vec4d d(lens[0], lens[1], lens[2], lens[3]);
    std::vector<cv::Point2f> distorted, undistorted;
    cv::fisheye::distortPoints(kPoints, distorted, cv::Matx33d::eye(), d);
    cv::fisheye::undistortPoints(distorted, undistorted, cv::Matx33d::eye(), d);
    for(std::size_t i = 0; i < kPoints.size(); ++i) {
        const auto ours = distortPoint({kPoints[i].x, kPoints[i].y, 1.0f}, CameraModel::FISHEYE, lens);
        EXPECT_NEAR(ours[0], distorted[i].x, 1e-5) << i;
        EXPECT_NEAR(ours[1], distorted[i].y, 1e-5) << i;
        // Undistorts our own distorted point rather than OpenCV's, so errors of both directions
        // add up within the tolerance.
        const auto back = undistortPoint(ours, CameraModel::FISHEYE, lens);
        EXPECT_NEAR(back[0], undistorted[i].x, 1e-5) << i;
        EXPECT_NEAR(back[1], undistorted[i].y, 1e-5) << i;
    }
    const std::vector<float> ref = {0.1f, 0.01f, 0.0f, 0.0f};
    // For (0.5, 0.25) the radius is 0.55902 and the angle atan(0.55902) = 0.50974. The polynomial
    // stretches it by 1.02666 to 0.52333, and 0.52333 / 0.55902 = 0.93616 scales x to 0.46808.
    const auto r = distortPoint({0.5f, 0.25f, 1.0f}, CameraModel::FISHEYE, ref);
    EXPECT_NEAR(r[0], 0.46808f, 5e-6);
    EXPECT_NEAR(r[1], 0.23404f, 5e-6);
    const auto back = undistortPoint(r, CameraModel::FISHEYE, ref);
    EXPECT_NEAR(back[0], 0.5f, 5e-6);
    EXPECT_NEAR(back[1], 0.25f, 5e-6);
    // On the axis the scale would be zero divided by zero, so the point has to come back exactly,
    // without NaN.
    EXPECT_EQ(distortPoint({0, 0, 1}, CameraModel::FISHEYE, ref), (Vec3f{0, 0, 1}));
}

TEST(CameraModels, ZeroCoefficientsAndPadding) {
    // Untouched, z included, when no coefficient is non-zero.
    EXPECT_EQ(distortPoint({2, 4, 2}, CameraModel::PERSPECTIVE, std::vector<float>(5, 0.0f)), (Vec3f{2, 4, 2}));
    // With no coefficients even this model passes the point through; it is refused only once a
    // coefficient is non-zero, as the Errors test shows.
    EXPECT_EQ(distortPoint({2, 4, 2}, CameraModel::RADIALDIVISION, {}), (Vec3f{2, 4, 2}));
    auto five = kPerspectiveLenses[0];
    auto fourteen = five;
    fourteen.resize(14, 0.0f);
    auto longer = fourteen;
    longer.push_back(5.0f);
    // Missing coefficients count as zero and anything after the fourteenth is ignored, so the 5.0
    // appended to longer changes nothing. Exact equality holds because the same arithmetic runs in
    // each case.
    EXPECT_EQ(distortPoint({0.2f, 0.1f, 1}, CameraModel::PERSPECTIVE, five), distortPoint({0.2f, 0.1f, 1}, CameraModel::PERSPECTIVE, fourteen));
    EXPECT_EQ(distortPoint({0.2f, 0.1f, 1}, CameraModel::PERSPECTIVE, longer), distortPoint({0.2f, 0.1f, 1}, CameraModel::PERSPECTIVE, fourteen));
    // A strongly negative lens turns the undistortion factor negative: the plain input comes back.
    const auto u = undistortPoint({3.0f, 1.5f, 1.5f}, CameraModel::PERSPECTIVE, {0.0f, 0.0f, 0.0f, 0.0f, 0.0f, -1.0f});
    // The input dehomogenises to (2, 1), so r² = 5. The sixth coefficient is k4, and 1 - 1 · 5 =
    // -4 makes the factor negative. The result is the dehomogenised point, not the original (3,
    // 1.5, 1.5).
    EXPECT_EQ(u, (Vec3f{2.0f, 1.0f, 1.0f}));
}

// Pins the exact message texts, including the full stop that ends the unknown-model text for
// distortion but not for undistortion. Unknown and non-pinhole models are refused by distortPoint
// even with an empty coefficient list.
TEST(CameraModels, Errors) {
    struct Case {
        std::function<void()> call;
        const char* text;
    };
    const std::vector<float> some = {0.1f};
    const Case cases[] = {
        {[&] { distortPoint({0, 0, 1}, static_cast<CameraModel>(5), {}); }, "Unsupported distortion model."},
        {[&] { undistortPoint({0, 0, 1}, static_cast<CameraModel>(5), some); }, "Unsupported distortion model"},
        {[&] { distortPoint({0, 0, 1}, CameraModel::RADIALDIVISION, some); }, "Unsupported distortion model: RadialDivision"},
        {[&] { undistortPoint({0, 0, 1}, CameraModel::RADIALDIVISION, some); }, "Unsupported distortion model: RadialDivision"},
        {[&] { distortPoint({0, 0, 1}, CameraModel::EQUIRECTANGULAR, {}); }, "Unsupported camera model for pinhole projection: Equirectangular"},
        {[&] { undistortPoint({0, 0, 1}, CameraModel::CYLINDRICAL, some); }, "Unsupported camera model for pinhole projection: Cylindrical"},
        {[&] { distortPoint({1, 1, 0}, CameraModel::PERSPECTIVE, some); }, "Cannot dehomogenize point with z close to zero."},
    };
    for(const auto& c : cases) {
        try {
            c.call();
            // Records the failure without leaving the test, so the remaining cases still run.
            ADD_FAILURE() << "no error for " << c.text;
        } catch(const std::exception& e) {
            EXPECT_STREQ(e.what(), c.text);
        }
    }
}

TEST(CameraModels, RaysAndPixels) {
    ImgTransformation t;
    // Equal source and output sizes mean no crop or scaling takes part, so the intrinsics apply to
    // the pixels as given.
    t.setSourceSize(1280, 800).setSize(1280, 800);
    t.setIntrinsicMatrix({{{800.0f, 0.0f, 640.0f}, {0.0f, 800.0f, 400.0f}, {0.0f, 0.0f, 1.0f}}});
    t.setDistortionCoefficients(kPerspectiveLenses[0]);

    // Against OpenCV with the real intrinsics.
    const std::vector<cv::Point3f> rays = {{0.1f, -0.05f, 1.0f}, {-0.3f, 0.2f, 1.0f}};
    std::vector<cv::Point2f> pixels;
    cv::projectPoints(rays, cv::Vec3d(0, 0, 0), cv::Vec3d(0, 0, 0), cv::Matx33d(800, 0, 640, 0, 800, 400, 0, 0, 1),
                      padded(kPerspectiveLenses[0]), pixels);
    for(std::size_t i = 0; i < rays.size(); ++i) {
        // rayToPixel applies lens and intrinsics together and is measured in pixels, hence the
        // wider tolerance. The pixel it gives is then fed to pixelToRay, which must recover the
        // ray.
        const Point2f px = rayToPixel({rays[i].x, rays[i].y, rays[i].z}, t);
        EXPECT_NEAR(px.x, pixels[i].x, 2e-3);
        EXPECT_NEAR(px.y, pixels[i].y, 2e-3);
        const auto ray = pixelToRay(px, t);
        EXPECT_NEAR(ray[0], rays[i].x, 1e-4);
        EXPECT_NEAR(ray[1], rays[i].y, 1e-4);
    }
    // Rays in or behind the camera plane give NaN coordinates instead of an exception, unlike
    // distortPoint, which throws when z is close to zero. Callers have to test for NaN.
    EXPECT_TRUE(std::isnan(rayToPixel({0.1f, 0.1f, 0.0f}, t).x));
    EXPECT_TRUE(std::isnan(rayToPixel({0.1f, 0.1f, -1.0f}, t).y));

    // These models are refused by distortPoint, so the ray functions must handle them on their own
    // path. The principal point (640, 400) and focal length 800 stay in force.
    for(const auto model : {CameraModel::EQUIRECTANGULAR, CameraModel::CYLINDRICAL}) {
        t.setDistortionModel(model);
        const Point2f px(900.0f, 300.0f);
        const auto ray = pixelToRay(px, t);
        if(model == CameraModel::EQUIRECTANGULAR) {
            // Equirectangular rays are unit vectors, so their z is not 1 as it is for a pinhole
            // ray.
            EXPECT_NEAR(std::hypot(ray[0], ray[1], ray[2]), 1.0f, 1e-6);
        } else {
            // On the cylinder the height is linear in the row: (300 - 400) / 800 = -0.125.
            EXPECT_NEAR(ray[1], (300.0f - 400.0f) / 800.0f, 1e-6);
        }
        const Point2f back = rayToPixel(ray, t);
        EXPECT_NEAR(back.x, px.x, 1e-2);
        EXPECT_NEAR(back.y, px.y, 1e-2);
    }
    // The loop ended on the cylindrical model, so it has to be set back. A ray straight along y
    // has no horizontal heading, hence no defined column.
    t.setDistortionModel(CameraModel::EQUIRECTANGULAR);
    EXPECT_TRUE(std::isnan(rayToPixel({0.0f, 1.0f, 0.0f}, t).x));
}
