// The point-cloud engine against independent oracles: cv::rgbd::depthTo3d and Open3D's
// create_from_depth_image for back-projection (metres from 16-bit millimetres),
// cv::undistortPoints / cv::fisheye::undistortPoints for the ray table and the distorted points,
// Eigen::Isometry3f for the transform; the row split, the modes and the GPU hand-off as tables.
#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <functional>
#include <cmath>
#include <cstring>
#include <sstream>
#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>
#include <opencv2/rgbd.hpp>
#include <stdexcept>

#include "pipeline/node/host/pointcloud/PointCloudEngine.hpp"
#include "support/Oracle.hpp"
#include "zelvio/pipeline/datatype/CameraModels.hpp"

namespace {

using zel::CameraModel;
using zel::LengthUnit;
using zel::Point3f;
using zel::Point3fRGBA;
using zel::engine::PointCloudEngine;

struct Intrinsics {
    float fx, fy, cx, cy;
};
// fx and fy differ, so swapping the axes gives wrong points. With cx = 31.75 and cy = 22.5 no
// whole pixel lies on the principal point, so no ray component is zero and no negative zero arises
// by accident.
constexpr Intrinsics kK{412.5f, 409.25f, 31.75f, 22.5f};

// Millimetre depth with zeros sprinkled in (every 7th pixel), little-endian bytes as a payload holds them.
cv::Mat depthImage(int width, int height, unsigned seed = 7) {
    cv::Mat depth(height, width, CV_16UC1);
    cv::RNG rng(seed);
    // The upper bound of a uniform fill is exclusive, so the values are 200 to 8999. None of them
    // is zero, and the invalid pixels are exactly those the next loop writes.
    rng.fill(depth, cv::RNG::UNIFORM, 200, 9000);
    // Pixel 0 is hit first, so the first pixel of every fixture is invalid. Tests that need a
    // valid pixel look at index 1 or later. A 6 x 4 image gets zeros at 0, 7, 14 and 21.
    for(int i = 0; i < width * height; i += 7) depth.at<std::uint16_t>(i / width, i % width) = 0;
    return depth;
}

// Splits each value by shifting instead of copying memory, so the byte order does not depend on
// the host. A depth of 1000 (0x03e8) becomes e8 03.
std::vector<std::uint8_t> payloadOf(const cv::Mat& depth) {
    std::vector<std::uint8_t> bytes(depth.total() * 2);
    for(std::size_t i = 0; i < depth.total(); ++i) {
        const std::uint16_t d = depth.at<std::uint16_t>(static_cast<int>(i / depth.cols), static_cast<int>(i % depth.cols));
        bytes[2 * i] = static_cast<std::uint8_t>(d & 0xff);
        bytes[2 * i + 1] = static_cast<std::uint8_t>(d >> 8);
    }
    return bytes;
}

// Three bytes per pixel from a pattern that repeats only after 256 bytes, because 31 is odd.
// Neighbouring channels and pixels therefore differ: pixel 0 is 5, 36, 67 and pixel 1 is 98, 129,
// 160. A swapped channel or a shifted pixel shows up.
std::vector<std::uint8_t> colourPayload(std::size_t pixels) {
    std::vector<std::uint8_t> bytes(pixels * 3);
    for(std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 31 + 5);
    return bytes;
}

// The span only points into the vector, so the vector has to outlive the call that reads it. The
// tests keep their payloads in named locals for that reason.
zel::span<const std::uint8_t> view(const std::vector<std::uint8_t>& bytes) {
    return {bytes.data(), bytes.size()};
}

// Row-major 3 x 3 matrix in double, as the OpenCV functions take it. Widening from float is exact,
// so the oracle works with the same intrinsics as the engine.
cv::Matx33d cameraMatrix(const Intrinsics& k) {
    return {k.fx, 0, k.cx, 0, k.fy, k.cy, 0, 0, 1};
}

// Sets neither distortion nor extrinsics nor a compute mode, so each test starts from a plain
// pinhole camera and adds only what it examines.
PointCloudEngine configured(int width, int height, LengthUnit unit) {
    PointCloudEngine engine;
    engine.setLengthUnit(unit);
    engine.setIntrinsics(kK.fx, kK.fy, kK.cx, kK.cy, static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height));
    return engine;
}

TEST(PointCloudEngine, BackProjectionMatchesOpenCvDepthTo3dInEveryMode) {
    const int width = 64, height = 48;
    const cv::Mat depth = depthImage(width, height);
    const auto payload = payloadOf(depth);
    const auto colour = colourPayload(depth.total());
    cv::Mat reference;  // metres, NaN where the depth is 0
    cv::rgbd::depthTo3d(depth, cv::Mat(cameraMatrix(kK)), reference);
    // The loop below reads the matrix with at<cv::Vec3f>, which does not check the element type in
    // release builds. Another type would be read as garbage, so the test stops here instead.
    ASSERT_EQ(reference.type(), CV_32FC3);

    struct Mode {
        const char* why;
        int threads;  // 0: single-threaded
    };
    // The image has 48 rows. Seven tasks get 48 / 7 = 6 rows each and the last one gets the
    // remaining 12. With 100 tasks the quotient is 0, so the last task does all 48 rows.
    const Mode modes[] = {{"one thread", 0}, {"two tasks", 2}, {"seven tasks, uneven rows", 7}, {"more tasks than rows", 100}};
    for(const Mode& mode : modes) {
        SCOPED_TRACE(mode.why);
        // A new engine for each mode, so no mode inherits the thread settings of the one before.
        PointCloudEngine engine = configured(width, height, LengthUnit::METER);
        if(mode.threads > 0) engine.useCPUMT(static_cast<std::uint32_t>(mode.threads));
        std::vector<Point3f> points;
        std::vector<Point3fRGBA> coloured;
        engine.computePointCloudDense(view(payload), points);
        engine.computePointCloudDenseColored(view(payload), view(colour), coloured);
        // The sizes must be fatal checks, because the loop indexes both vectors by pixel number
        // without further tests.
        ASSERT_EQ(points.size(), depth.total());
        ASSERT_EQ(coloured.size(), depth.total());
        for(int v = 0; v < height; ++v) {
            for(int u = 0; u < width; ++u) {
                const std::size_t i = static_cast<std::size_t>(v) * width + u;
                const cv::Vec3f expected = reference.at<cv::Vec3f>(v, u);
                const Point3f& p = points[i];
                // The two sides mark a missing depth differently: OpenCV writes NaN, the engine
                // writes three zeros. NaN compares unequal to everything, so these pixels need a
                // branch of their own.
                if(depth.at<std::uint16_t>(v, u) == 0) {
                    EXPECT_TRUE(std::isnan(expected[2]));
                    EXPECT_EQ(p.x, 0.0f);
                    EXPECT_EQ(p.y, 0.0f);
                    EXPECT_EQ(p.z, 0.0f);
                } else {
                    // x and y can be close to zero near the principal point, where a purely
                    // relative tolerance would shrink to nothing. The absolute term covers that
                    // region.
                    EXPECT_NEAR(p.x, expected[0], 1e-5f + 1e-5f * std::fabs(expected[0])) << u << "," << v;
                    EXPECT_NEAR(p.y, expected[1], 1e-5f + 1e-5f * std::fabs(expected[1])) << u << "," << v;
                    // z is at least 0.2 m for a valid pixel, so a relative tolerance is enough
                    // here.
                    EXPECT_NEAR(p.z, expected[2], 1e-6f * expected[2]) << u << "," << v;
                }
                // Exact comparison on purpose: the plain and the coloured computation must give
                // the same coordinates, not merely close ones.
                EXPECT_EQ(coloured[i].x, p.x);
                EXPECT_EQ(coloured[i].y, p.y);
                EXPECT_EQ(coloured[i].z, p.z);
                EXPECT_EQ(coloured[i].r, colour[3 * i]);
                EXPECT_EQ(coloured[i].g, colour[3 * i + 1]);
                EXPECT_EQ(coloured[i].b, colour[3 * i + 2]);
                EXPECT_EQ(coloured[i].a, 255) << "alpha is 255 also for invalid points";
            }
        }
    }
}

// Open3D (Debian's python3-open3d) back-projects the same millimetre depth with the same intrinsics:
// its organized cloud (NaN where the depth is 0) matches ours point for point, with our zeros in
// those places, and its valid-only cloud is our sparse one in the same order.
TEST(PointCloudEngine, BackProjectionMatchesOpen3d) {
    const int width = 64, height = 48;
    const cv::Mat depth = depthImage(width, height, 9);
    const auto payload = payloadOf(depth);
    PointCloudEngine engine = configured(width, height, LengthUnit::METER);
    // Three tasks share the 48 rows as 16 each, so the external comparison also covers points put
    // together from several tasks.
    engine.useCPUMT(3);
    std::vector<Point3f> organized;
    engine.computePointCloudDense(view(payload), organized);
    // Returns a new vector and leaves the organized cloud alone, which is still needed below as a
    // full grid.
    const std::vector<Point3f> sparse = PointCloudEngine::filterValidPoints(organized);
    // Without any dropped point the sparse comparison would repeat the organized one and prove
    // nothing about filtering.
    ASSERT_LT(sparse.size(), organized.size()) << "the fixture has zero depths";
    // Little-endian float triples, as numpy reads them ('<f4').
    auto floats = [](const std::vector<Point3f>& points) {
        std::vector<std::uint8_t> out(points.size() * 3 * sizeof(float));
        for(std::size_t i = 0; i < points.size(); ++i) {
            // Going through a plain array of three floats makes the file format independent of the
            // layout and any padding of Point3f.
            const float xyz[3] = {points[i].x, points[i].y, points[i].z};
            std::memcpy(out.data() + i * sizeof xyz, xyz, sizeof xyz);
        }
        return out;
    };
    const zel::test::ScratchDir scratch;
    scratch.write("depth.u16", payload);
    scratch.write("organized.f32", floats(organized));
    scratch.write("sparse.f32", floats(sparse));
    std::ostringstream arguments;
    // Nine significant digits are enough to bring any float back unchanged, so the script computes
    // with the same intrinsics as the engine.
    arguments.precision(9);
    // The order matches sys.argv[1] to sys.argv[7] in the script: directory, width, height, fx,
    // fy, cx, cy.
    arguments << "'" << scratch.path().string() << "' " << width << ' ' << height << ' ' << kK.fx << ' ' << kK.fy << ' ' << kK.cx << ' ' << kK.cy;
    // depth_scale = 1000 turns millimetres into metres, and depth_trunc is set far beyond any
    // 16-bit depth so that no distant pixel is cut off. The shapes are compared before the values,
    // because numpy could otherwise broadcast or fail obscurely. The final line is printed only if
    // each assertion held.
    const std::string script = R"(
import sys
import numpy as np
import open3d as o3d
d = sys.argv[1]
w, h = int(sys.argv[2]), int(sys.argv[3])
fx, fy, cx, cy = (float(v) for v in sys.argv[4:8])
depth = np.fromfile(d + '/depth.u16', dtype='<u2').reshape(h, w)
ours = np.fromfile(d + '/organized.f32', dtype='<f4').reshape(-1, 3)
ours_sparse = np.fromfile(d + '/sparse.f32', dtype='<f4').reshape(-1, 3)
intrinsic = o3d.camera.PinholeCameraIntrinsic(w, h, fx, fy, cx, cy)
image = o3d.geometry.Image(depth)
def cloud(valid_only):
    return np.asarray(o3d.geometry.PointCloud.create_from_depth_image(image, intrinsic, depth_scale=1000.0, depth_trunc=1e6, project_valid_depth_only=valid_only).points)
theirs = cloud(False)
valid = depth.reshape(-1) > 0
assert theirs.shape == ours.shape, (theirs.shape, ours.shape)
assert np.all(np.isnan(theirs[~valid])) and np.all(ours[~valid] == 0)
assert np.allclose(ours[valid], theirs[valid], rtol=1e-5, atol=1e-6), np.abs(ours[valid] - theirs[valid]).max()
theirs_sparse = cloud(True)
assert theirs_sparse.shape == ours_sparse.shape, (theirs_sparse.shape, ours_sparse.shape)
assert np.allclose(ours_sparse, theirs_sparse, rtol=1e-5, atol=1e-6)
print('ok', int(valid.sum()))
)";
    // The script counts the non-zero depths itself, so the expected text also checks the number of
    // points the engine kept. For 64 x 48 pixels, 439 of 3072 are zero and the text is "ok 2633".
    EXPECT_EQ(zel::test::runPythonScript(script, {}, arguments.str()), "ok " + std::to_string(sparse.size()) + "\n");
}

TEST(PointCloudEngine, LengthUnitsScaleTheMillimetreDepth) {
    struct Case {
        const char* why;
        LengthUnit unit;
        // Units per metre. The engine's scale factor is this divided by 1000, that is, units per
        // millimetre of depth.
        float multiplier;
    };
    const Case cases[] = {
        {"millimetres: z equals the depth value", LengthUnit::MILLIMETER, 1000.0f},
        {"metres: 1000 mm is 1.0", LengthUnit::METER, 1.0f},
        {"custom counts as metres", LengthUnit::CUSTOM, 1.0f},
        {"value outside the enumeration counts as metres", static_cast<LengthUnit>(9), 1.0f},
        {"centimetres", LengthUnit::CENTIMETER, 100.0f},
        {"inches", LengthUnit::INCH, 39.3701f},
        {"feet", LengthUnit::FOOT, 3.28084f},
    };
    // One pixel of 1000 mm at the principal point and one of 2500 mm beside it.
    const std::vector<std::uint8_t> payload{0xe8, 0x03, 0xc4, 0x09};
    // The payload holds 0x03e8 = 1000 and 0x09c4 = 2500. In centimetres the factor is 0.1, which
    // gives z = 100 and z = 250.
    for(const Case& c : cases) {
        SCOPED_TRACE(c.why);
        PointCloudEngine engine;
        engine.setLengthUnit(c.unit);
        EXPECT_EQ(engine.getMultiplier(), c.multiplier);
        EXPECT_EQ(engine.getScaleFactor(), c.multiplier / 1000.0f);
        // With cx = cy = 0 and fx = 100 the two pixels have the rays (0, 0) and (0.01, 0). The
        // second point's x is then a hundredth of its z, for example 2.5 at 250 cm.
        engine.setIntrinsics(100.0f, 100.0f, 0.0f, 0.0f, 2, 1);
        std::vector<Point3f> points;
        engine.computePointCloudDense(view(payload), points);
        ASSERT_EQ(points.size(), 2u);
        // Multiplying before dividing may round differently from applying a ready scale factor, so
        // these checks allow a few float steps, while the factor itself is compared exactly.
        EXPECT_FLOAT_EQ(points[0].z, 1000.0f * c.multiplier / 1000.0f);
        EXPECT_FLOAT_EQ(points[1].z, 2500.0f * c.multiplier / 1000.0f);
        EXPECT_FLOAT_EQ(points[1].x, points[1].z / 100.0f);
    }
}

TEST(PointCloudEngine, RaysMatchOpenCvUndistortion) {
    const int width = 40, height = 30;
    struct Case {
        const char* why;
        CameraModel model;
        std::vector<float> coeffs;
    };
    const Case cases[] = {
        {"no coefficients: exact pinhole rays, no half-pixel offset", CameraModel::PERSPECTIVE, {}},
        {"all-zero coefficients behave like none", CameraModel::PERSPECTIVE, {0, 0, 0, 0, 0}},
        {"radial division with zero coefficients is accepted as no distortion", CameraModel::RADIALDIVISION, {0, 0, 0, 0}},
        {"radial and tangential", CameraModel::PERSPECTIVE, {-0.12f, 0.03f, 0.001f, -0.0015f, -0.004f}},
        {"rational model", CameraModel::PERSPECTIVE, {0.2f, -0.05f, 0.0005f, 0.0008f, 0.01f, 0.15f, -0.03f, 0.005f}},
        {"fisheye", CameraModel::FISHEYE, {0.05f, -0.01f, 0.002f, -0.0004f}},
    };
    for(const Case& c : cases) {
        SCOPED_TRACE(c.why);
        PointCloudEngine engine = configured(width, height, LengthUnit::MILLIMETER);
        // Read after the intrinsics are set, so that the difference below belongs to setDistortion
        // alone.
        const std::uint64_t versionBefore = engine.getRaysVersion();
        engine.setDistortion(c.model, c.coeffs);
        // The version rises by one even when the coefficients change nothing, as in the first
        // case. It is handed to a GPU back end together with the ray table.
        EXPECT_EQ(engine.getRaysVersion(), versionBefore + 1);
        const auto& rays = engine.getUndistortedRays();
        ASSERT_EQ(rays.size(), static_cast<std::size_t>(width * height));

        std::vector<cv::Point2f> pixels;
        for(int v = 0; v < height; ++v)
            for(int u = 0; u < width; ++u) pixels.emplace_back(static_cast<float>(u), static_cast<float>(v));
        std::vector<cv::Point2f> expected;
        // Zero coefficients take the closed pinhole formula as their oracle, whichever model is
        // named. That is how radial division, for which OpenCV is not asked, can appear in the
        // table.
        const bool distorted = zel::hasNonZeroDistortion(c.coeffs);
        if(!distorted) {
            // The same float operations in the same order as the expected result of the engine,
            // which is what allows the exact comparison below. Pixel (0, 0) gives x = (0 - 31.75)
            // / 412.5, with no half pixel added.
            for(const auto& p : pixels) expected.emplace_back((p.x - kK.cx) / kK.fx, (p.y - kK.cy) / kK.fy);
        } else if(c.model == CameraModel::FISHEYE) {
            // Without a rectification or a new camera matrix the result is in normalized
            // coordinates, which is the form of a ray. The coefficients are passed as a single
            // row. Undoing the distortion is iterative, so the criteria demand tight convergence
            // to keep the oracle's own error small.
            cv::fisheye::undistortPoints(pixels, expected, cv::Mat(cameraMatrix(kK)), cv::Mat(c.coeffs, true).reshape(1, 1), cv::noArray(), cv::noArray(),
                                         cv::TermCriteria(cv::TermCriteria::MAX_ITER + cv::TermCriteria::EPS, 100, 1e-12));
        } else {
            cv::undistortPoints(pixels, expected, cv::Mat(cameraMatrix(kK)), cv::Mat(c.coeffs, true).reshape(1, 1), cv::noArray(), cv::noArray(),
                                cv::TermCriteria(cv::TermCriteria::MAX_ITER + cv::TermCriteria::EPS, 200, 1e-12));
        }
        for(std::size_t i = 0; i < rays.size(); ++i) {
            if(!distorted) {
                ASSERT_EQ(rays[i].x, expected[i].x) << i;
                ASSERT_EQ(rays[i].y, expected[i].y) << i;
            } else {
                // A tolerance of 2e-5 in normalized coordinates is about 0.008 pixel at a focal
                // length of 412.5.
                ASSERT_NEAR(rays[i].x, expected[i].x, 2e-5) << i;
                ASSERT_NEAR(rays[i].y, expected[i].y, 2e-5) << i;
            }
            // The entries are x and y at depth 1, not unit vectors; multiplying by z gives the
            // point. Both flags have to say so.
            EXPECT_FALSE(rays[i].normalized);
            EXPECT_FALSE(rays[i].hasNormalized);
        }
    }
}

// The points of a distorted lens, on one thread and on row-chunk tasks: each valid pixel's point is
// OpenCV's undistorted ray (cv::fisheye::undistortPoints for the fisheye lens, cv::undistortPoints
// for the perspective one) times its depth in metres; zero depth stays (0, 0, 0).
TEST(PointCloudEngine, DistortedLensPointsMatchOpenCvUndistortion) {
    const int width = 48, height = 36;
    const cv::Mat depth = depthImage(width, height, 11);
    const auto payload = payloadOf(depth);
    const auto colour = colourPayload(depth.total());
    std::vector<cv::Point2f> pixels;
    for(int v = 0; v < height; ++v)
        for(int u = 0; u < width; ++u) pixels.emplace_back(static_cast<float>(u), static_cast<float>(v));
    struct Case {
        const char* why;
        CameraModel model;
        std::vector<float> coeffs;
        // The fisheye coefficients appear once with 0 and once with 5, so a failure in only one of
        // them points at the row split. Five tasks on 36 rows get 7 rows each, and the last gets
        // 8.
        std::uint32_t threads;  // 0: single-threaded
    };
    const Case cases[] = {
        {"fisheye, one thread", CameraModel::FISHEYE, {0.08f, -0.02f, 0.004f, -0.001f}, 0},
        {"fisheye, five tasks on uneven rows", CameraModel::FISHEYE, {0.08f, -0.02f, 0.004f, -0.001f}, 5},
        {"perspective, radial and tangential, four tasks", CameraModel::PERSPECTIVE, {-0.12f, 0.03f, 0.001f, -0.0015f, -0.004f}, 4},
    };
    const cv::TermCriteria criteria(cv::TermCriteria::MAX_ITER + cv::TermCriteria::EPS, 200, 1e-12);
    for(const Case& c : cases) {
        SCOPED_TRACE(c.why);
        std::vector<cv::Point2f> rays;
        if(c.model == CameraModel::FISHEYE) {
            cv::fisheye::undistortPoints(pixels, rays, cv::Mat(cameraMatrix(kK)), cv::Mat(c.coeffs, true).reshape(1, 1), cv::noArray(), cv::noArray(), criteria);
        } else {
            cv::undistortPoints(pixels, rays, cv::Mat(cameraMatrix(kK)), cv::Mat(c.coeffs, true).reshape(1, 1), cv::noArray(), cv::noArray(), criteria);
        }
        PointCloudEngine engine = configured(width, height, LengthUnit::METER);
        // Distortion is set after the intrinsics, since the rays depend on both.
        engine.setDistortion(c.model, c.coeffs);
        if(c.threads > 0) engine.useCPUMT(c.threads);
        std::vector<Point3f> points;
        std::vector<Point3fRGBA> coloured;
        engine.computePointCloudDense(view(payload), points);
        engine.computePointCloudDenseColored(view(payload), view(colour), coloured);
        ASSERT_EQ(points.size(), depth.total());
        ASSERT_EQ(coloured.size(), depth.total());
        for(std::size_t i = 0; i < points.size(); ++i) {
            const float z = depth.at<std::uint16_t>(static_cast<int>(i) / width, static_cast<int>(i) % width) / 1000.0f;
            const Point3f& p = points[i];
            // An exact test is fine: the smallest valid depth is 0.2 m, and only a stored zero
            // gives 0.0f.
            if(z == 0.0f) {
                EXPECT_EQ(p.x, 0.0f);
                EXPECT_EQ(p.y, 0.0f);
                EXPECT_EQ(p.z, 0.0f);
            } else {
                // An error in the ray grows with the distance, so the tolerance is the ray
                // tolerance of 2e-5 multiplied by z. At 5 m it is 0.1 mm.
                EXPECT_NEAR(p.x, rays[i].x * z, 2e-5f * z) << i;
                EXPECT_NEAR(p.y, rays[i].y * z, 2e-5f * z) << i;
                // Dividing by 1000 and multiplying by 0.001f can differ in the last bit, hence the
                // comparison within a few float steps.
                EXPECT_FLOAT_EQ(p.z, z) << i;
            }
            EXPECT_EQ(coloured[i].x, p.x) << i;
            EXPECT_EQ(coloured[i].y, p.y) << i;
            EXPECT_EQ(coloured[i].z, p.z) << i;
        }
    }
}

// Every point, bit for bit, is the ray table's entry times the depth, or (+0, +0, 0) for a zero
// depth, whichever way the rows read the rays: the column and row lists of an undistorted lens, or
// the whole table where a list entry would be negative zero or the lens is distorted.
TEST(PointCloudEngine, PointsAreTheRayTableTimesTheDepthBitForBit) {
    const int width = 37, height = 23;
    const cv::Mat depth = depthImage(width, height, 5);
    const auto payload = payloadOf(depth);
    const auto colour = colourPayload(depth.total());
    struct Case {
        const char* why;
        // Only the column intrinsics vary; fy and cy come from kK. With fx = -412.5 and cx = 18
        // the ray of column 18 is 0 / -412.5, which is negative zero.
        float fx, cx;
        std::vector<float> coeffs;
        std::uint32_t threads;
    };
    const Case cases[] = {
        {"undistorted: the column and row lists", 412.5f, 18.25f, {}, 0},
        {"undistorted on three tasks", 412.5f, 18.25f, {}, 3},
        {"a mirrored focal length whose centre column ray is negative zero", -412.5f, 18.0f, {}, 2},
        {"a distorted lens reads the table", 412.5f, 18.25f, {-0.1f, 0.02f, 0.001f, 0.0f, 0.0f}, 0},
    };
    // Comparing floats with == treats +0 and -0 as equal. Comparing the bit patterns tells them
    // apart, which is the point of this test.
    auto bits = [](float f) {
        std::uint32_t b;
        std::memcpy(&b, &f, sizeof b);
        return b;
    };
    for(const Case& c : cases) {
        SCOPED_TRACE(c.why);
        PointCloudEngine engine;
        engine.setLengthUnit(LengthUnit::METER);
        engine.setIntrinsics(c.fx, kK.fy, c.cx, kK.cy, width, height);
        // An empty list skips the call altogether, so those cases use the table that setIntrinsics
        // alone has built.
        if(!c.coeffs.empty()) engine.setDistortion(CameraModel::PERSPECTIVE, c.coeffs);
        if(c.threads > 0) engine.useCPUMT(c.threads);
        std::vector<Point3f> points;
        std::vector<Point3fRGBA> coloured;
        engine.computePointCloudDense(view(payload), points);
        engine.computePointCloudDenseColored(view(payload), view(colour), coloured);
        const auto& rays = engine.getUndistortedRays();
        ASSERT_EQ(points.size(), rays.size());
        for(std::size_t i = 0; i < points.size(); ++i) {
            // Multiplication by 0.001f is required here: the bits are compared, and a division by
            // 1000 could round to a neighbouring float.
            const float z = static_cast<float>(depth.at<std::uint16_t>(static_cast<int>(i) / width, static_cast<int>(i) % width)) * 0.001f;
            // The zero is written out because a negative ray times zero depth is -0. Column 0 with
            // cx = 18.25 has such a ray, yet its invalid points must be +0.
            const float x = z > 0.0f ? rays[i].x * z : 0.0f;
            const float y = z > 0.0f ? rays[i].y * z : 0.0f;
            ASSERT_EQ(bits(points[i].x), bits(x)) << i;
            ASSERT_EQ(bits(points[i].y), bits(y)) << i;
            ASSERT_EQ(bits(points[i].z), bits(z)) << i;
            ASSERT_EQ(bits(coloured[i].x), bits(x)) << i;
            ASSERT_EQ(bits(coloured[i].y), bits(y)) << i;
            ASSERT_EQ(bits(coloured[i].z), bits(z)) << i;
        }
        if(c.fx < 0.0f) {
            // Index 18 is row 0, column 18. Its depth is not one of the zeroed pixels, as 18 is no
            // multiple of 7, so the -0 does reach a point. If the ray lost its sign the case would
            // no longer cover the special path.
            EXPECT_TRUE(std::signbit(rays[18].x)) << "the case holds a negative-zero ray";
        }
    }
}

TEST(PointCloudEngine, ConfigurationErrorsLeaveTheStateAsItWas) {
    PointCloudEngine engine = configured(4, 3, LengthUnit::MILLIMETER);
    // Gives the engine a recognisable state, distinct from the default, that each failing call
    // below must leave in place.
    engine.setDistortion(CameraModel::FISHEYE, {0.1f, 0, 0, 0});

    struct Case {
        const char* why;
        // The lambdas capture the one engine by reference and run on it in turn, so damage done by
        // one case would also be seen by the later ones.
        std::function<void()> call;
        const char* text;
    };
    const Case cases[] = {
        {"zero fx", [&] { engine.setIntrinsics(0.0f, 10.0f, 1, 1, 4, 3); }, "Focal lengths fx and fy must be non-zero"},
        {"zero fy", [&] { engine.setIntrinsics(10.0f, 0.0f, 1, 1, 4, 3); }, "Focal lengths fx and fy must be non-zero"},
        {"radial division with a coefficient", [&] { engine.setDistortion(CameraModel::RADIALDIVISION, {0, 0.1f}); },
         "PointCloud does not support distortion model: RadialDivision"},
        {"equirectangular with a coefficient", [&] { engine.setDistortion(CameraModel::EQUIRECTANGULAR, {0.1f}); },
         "PointCloud does not support distortion model: Equirectangular"},
        {"cylindrical with a coefficient", [&] { engine.setDistortion(CameraModel::CYLINDRICAL, {0.1f}); }, "PointCloud does not support distortion model: Cylindrical"},
        {"unknown model with a coefficient", [&] { engine.setDistortion(static_cast<CameraModel>(7), {0.1f}); }, "PointCloud does not support distortion model: Unknown"},
        {"3 rows", [&] { engine.setExtrinsics({{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}}); }, "Transformation matrix must be 4x4"},
        {"rows of 3", [&] { engine.setExtrinsics({{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {0, 0, 0}}); }, "Transformation matrix must be 4x4"},
    };
    // Plain auto copies the table. A reference would compare the engine's rays with themselves.
    const auto raysBefore = engine.getUndistortedRays();
    for(const Case& c : cases) {
        SCOPED_TRACE(c.why);
        try {
            c.call();
            ADD_FAILURE() << "no error";
        } catch(const std::exception& e) {
            // The full text is compared, so changing a message in the engine means changing it
            // here too.
            EXPECT_STREQ(e.what(), c.text);
        }
        EXPECT_TRUE(engine.hasDistortion()) << "the fisheye model stays";
        EXPECT_FALSE(engine.hasTransform());
        EXPECT_EQ(engine.getWidth(), 4u);
        ASSERT_EQ(engine.getUndistortedRays().size(), raysBefore.size());
        // Ray 5 of the 4 x 3 image is pixel (1, 1). It stands for the rest of the table as a
        // sample.
        EXPECT_EQ(engine.getUndistortedRays()[5].x, raysBefore[5].x);
    }

    // The undistortion service refuses the angle models even without coefficients; its error passes out.
    EXPECT_THROW(engine.setDistortion(CameraModel::EQUIRECTANGULAR, {}), std::invalid_argument);
    // Zero coefficients do not help these models, unlike radial division, which is accepted with
    // zeros in the ray test.
    EXPECT_THROW(engine.setDistortion(CameraModel::CYLINDRICAL, {0, 0}), std::invalid_argument);

    PointCloudEngine fresh;
    std::vector<Point3f> points;
    std::vector<Point3fRGBA> coloured;
    // Bytes for four pixels, 2 each for depth and 3 each for colour. The engine has no image size
    // yet, so the missing intrinsics are what it has to report.
    const std::vector<std::uint8_t> payload(8), colour(12);
    try {
        fresh.computePointCloudDense(view(payload), points);
        ADD_FAILURE() << "computed without intrinsics";
    } catch(const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Intrinsics not set");
    }
    EXPECT_THROW(fresh.computePointCloudDenseColored(view(payload), view(colour), coloured), std::runtime_error);
    // Asking for the rays before any intrinsics is no error; the table is just empty.
    EXPECT_TRUE(fresh.getUndistortedRays().empty());
}

TEST(PointCloudEngine, RowChunksOfTheMultiThreadedPath) {
    using Chunks = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
    struct Case {
        const char* why;
        std::uint32_t height, tasks;
        Chunks expected;
    };
    const Case cases[] = {
        {"4 tasks on 10 rows: the last takes the remainder", 10, 4, {{0, 2}, {2, 4}, {4, 6}, {6, 10}}},
        {"3 tasks on 480 rows", 480, 3, {{0, 160}, {160, 320}, {320, 480}}},
        {"more tasks than rows: only the last has rows", 4, 6, {{0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 4}}},
        {"one task", 7, 1, {{0, 7}}},
        {"no task", 7, 0, {}},
    };
    for(const Case& c : cases) {
        SCOPED_TRACE(c.why);
        // Ranges are half-open, and each task but the last gets height / tasks rows, rounded down.
        // For 10 rows and 4 tasks that is 2 rows, and the last range runs from 3 * 2 = 6 to 10.
        // Together they cover each row once.
        EXPECT_EQ(PointCloudEngine::rowChunks(c.height, c.tasks), c.expected);
    }
    PointCloudEngine engine;
    // A stored 0 would matter, since rowChunks with no task covers no rows, while one task covers
    // all of them.
    engine.useCPUMT(0);
    EXPECT_EQ(engine.getComputeMode(), PointCloudEngine::CPU_MT);
    EXPECT_EQ(engine.getThreadNum(), 1u) << "0 threads stores 1";
    engine.useCPU();
    EXPECT_EQ(engine.getComputeMode(), PointCloudEngine::CPU);
}

// Rotation about a skewed axis and a translation, as Eigen composes them.
Eigen::Isometry3f testIsometry() {
    Eigen::Isometry3f iso = Eigen::Isometry3f::Identity();
    // rotate multiplies from the right and pretranslate from the left, so a point p maps to R * p
    // + t. The translation itself is not rotated.
    iso.rotate(Eigen::AngleAxisf(0.4f, Eigen::Vector3f(0.3f, -1.0f, 0.5f).normalized()));
    iso.pretranslate(Eigen::Vector3f(75.0f, -12.5f, 40.0f));
    return iso;
}

std::vector<std::vector<float>> rowsOf(const Eigen::Isometry3f& iso) {
    // Eigen stores its matrix by columns, so the elements are copied by index into row lists. The
    // translation ends up as the last element of the first three rows, and the fourth row is 0, 0,
    // 0, 1.
    std::vector<std::vector<float>> rows(4, std::vector<float>(4));
    for(int r = 0; r < 4; ++r)
        for(int c = 0; c < 4; ++c) rows[r][c] = iso.matrix()(r, c);
    return rows;
}

TEST(PointCloudEngine, StreamOutputOrganizedAndSparseWithTransform) {
    const int width = 16, height = 12;
    const cv::Mat depth = depthImage(width, height, 3);
    const auto payload = payloadOf(depth);
    const auto colour = colourPayload(depth.total());
    const Eigen::Isometry3f iso = testIsometry();

    // An engine without extrinsics supplies the camera-frame points, to which Eigen then applies
    // the transform as the oracle.
    PointCloudEngine plain = configured(width, height, LengthUnit::MILLIMETER);
    std::vector<Point3f> untransformed;
    plain.computePointCloudDense(view(payload), untransformed);

    struct Case {
        const char* why;
        bool organized;
        bool transform;
    };
    const Case cases[] = {
        {"organized with transform: zero depth stays (0,0,0) in place, untransformed", true, true},
        {"sparse with transform: zero depth dropped, the rest transformed", false, true},
        {"organized without transform", true, false},
        {"sparse without transform", false, false},
    };
    for(const Case& c : cases) {
        SCOPED_TRACE(c.why);
        PointCloudEngine engine = configured(width, height, LengthUnit::MILLIMETER);
        engine.useCPUMT(3);
        if(c.transform) engine.setExtrinsics(rowsOf(iso));
        std::vector<Point3f> points;
        std::vector<Point3fRGBA> coloured;
        engine.computeDepthOnly(view(payload), nullptr, c.organized, points);
        engine.computeColorized(view(payload), nullptr, view(colour), nullptr, c.organized, coloured);
        // k counts output points and i counts pixels. They run together in the organized cases,
        // while in the sparse ones k falls behind: with pixels 0 and 7 dropped, pixel 8 is output
        // point 6.
        std::size_t k = 0;
        for(std::size_t i = 0; i < untransformed.size(); ++i) {
            const Point3f& p = untransformed[i];
            // Validity is judged by z before the transform. Transformed first, an invalid (0, 0,
            // 0) would become (75, -12.5, 40), whose positive z would let it pass the filter.
            if(p.z <= 0.0f && !c.organized) continue;
            ASSERT_LT(k, points.size());
            Eigen::Vector3f expected(p.x, p.y, p.z);
            if(p.z > 0.0f && c.transform) expected = iso * expected;
            EXPECT_NEAR(points[k].x, expected.x(), 1e-3f) << i;
            EXPECT_NEAR(points[k].y, expected.y(), 1e-3f) << i;
            EXPECT_NEAR(points[k].z, expected.z(), 1e-3f) << i;
            EXPECT_EQ(coloured[k].x, points[k].x);
            EXPECT_EQ(coloured[k].z, points[k].z);
            EXPECT_EQ(coloured[k].r, colour[3 * i]) << "colour bytes survive compaction and transform";
            ++k;
        }
        // Nothing may follow the last expected point; the loop alone would not notice surplus
        // ones.
        EXPECT_EQ(points.size(), k);
        EXPECT_EQ(coloured.size(), k);
    }

    // After clearExtrinsics the stored matrix is no longer applied.
    PointCloudEngine engine = configured(width, height, LengthUnit::MILLIMETER);
    engine.setExtrinsics(rowsOf(iso));
    engine.clearExtrinsics();
    std::vector<Point3f> points;
    engine.computeDepthOnly(view(payload), nullptr, true, points);
    // Pixel 1 is used because pixel 0 has zero depth and stays (0, 0, 0) with or without a
    // transform.
    EXPECT_EQ(points[1].x, untransformed[1].x);
    EXPECT_FALSE(engine.gpuGeometry().hasTransform);
    EXPECT_EQ(engine.gpuGeometry().transform[0][0], 0.0f) << "no transform: the record's matrix is all zero";
}

TEST(PointCloudEngine, ValidPointHelpers) {
    // Only z decides validity. The third and fifth points have non-zero x and y but are dropped,
    // since -1 and 0 are not greater than 0.
    const std::vector<Point3f> points{{1, 2, 3}, {0, 0, 0}, {4, 5, -1}, {6, 7, 8}, {9, 9, 0}};
    const std::vector<Point3f> valid = PointCloudEngine::filterValidPoints(points);
    ASSERT_EQ(valid.size(), 2u);
    EXPECT_EQ(valid[1].x, 6.0f);
    std::vector<Point3f> compacted = points;
    PointCloudEngine::compactValidPoints(compacted);
    ASSERT_EQ(compacted.size(), 2u);
    EXPECT_EQ(compacted[0].z, 3.0f);
    EXPECT_EQ(compacted[1].z, 8.0f);
    // Starts longer than any result, so gatherPoints has to shrink the vector: from 9 to 5 with
    // the organized flag, then to 2 without it.
    std::vector<Point3f> gathered(9);
    PointCloudEngine::gatherPoints(points.data(), points.size(), true, gathered);
    EXPECT_EQ(gathered.size(), points.size());
    // With the organized flag even a point with negative z is passed on unchanged and keeps its
    // index.
    EXPECT_EQ(gathered[2].z, -1.0f);
    PointCloudEngine::gatherPoints(points.data(), points.size(), false, gathered);
    EXPECT_EQ(gathered.size(), 2u);
}

// A stand-in GPU back end: answers from a fixed list, returns null or throws as told.
class FakeBackend : public zel::node::PointCloudGpuBackend {
   public:
    enum class Behaviour { Answer, Null, Throw };
    explicit FakeBackend(Behaviour behaviour) : behaviour_(behaviour) {}
    const Point3f* computeDense(const zel::node::PointCloudGpuGeometry& geometry, zel::span<const std::uint8_t>, const std::shared_ptr<zel::Memory>&) override {
        // Counting and recording come before the behaviour is chosen, so calls that fail or return
        // null are counted as well.
        ++calls;
        lastGeometry = geometry;
        if(behaviour_ == Behaviour::Throw) throw std::runtime_error("device lost");
        if(behaviour_ == Behaviour::Null) return nullptr;
        // The caller receives a bare pointer, so the points live in a member and stay valid until
        // the next call refills the vector or the back end is destroyed.
        points_.assign(static_cast<std::size_t>(geometry.width) * geometry.height, Point3f(1, 2, 3));
        // One invalid point lets the test see that sparse output also filters what a back end
        // delivers.
        points_[0] = Point3f(0, 0, 0);
        return points_.data();
    }
    const Point3fRGBA* computeDenseColored(const zel::node::PointCloudGpuGeometry& geometry,
                                           zel::span<const std::uint8_t> depth,
                                           const std::shared_ptr<zel::Memory>& memory,
                                           zel::span<const std::uint8_t>,
                                           const std::shared_ptr<zel::Memory>&) override {
        // Shares the count, the recorded geometry and the throwing with the plain version, so one
        // coloured request counts as one call.
        computeDense(geometry, depth, memory);
        if(behaviour_ != Behaviour::Answer) return nullptr;
        coloured_.assign(points_.size(), Point3fRGBA{1, 2, 3, 9, 9, 9, 9});
        return coloured_.data();
    }
    int calls = 0;
    zel::node::PointCloudGpuGeometry lastGeometry{};

   private:
    Behaviour behaviour_;
    std::vector<Point3f> points_;
    std::vector<Point3fRGBA> coloured_;
};

TEST(PointCloudEngine, GpuBackendHandOffAndFallback) {
    const int width = 6, height = 4;
    const cv::Mat depth = depthImage(width, height);
    const auto payload = payloadOf(depth);
    PointCloudEngine cpu = configured(width, height, LengthUnit::MILLIMETER);
    std::vector<Point3f> cpuPoints;
    cpu.computeDepthOnly(view(payload), nullptr, true, cpuPoints);

    // Without a backend the request fails and the mode stays.
    PointCloudEngine engine = configured(width, height, LengthUnit::MILLIMETER);
    // A mode other than the single-threaded one makes it visible that the failed request changed
    // nothing.
    engine.useCPUMT(2);
    try {
        engine.useGPU(0, nullptr);
        ADD_FAILURE() << "GPU without a backend";
    } catch(const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "GPU point cloud computation is not available in this build (no Kompute support and no platform GPU backend)");
    }
    EXPECT_EQ(engine.getComputeMode(), PointCloudEngine::CPU_MT);

    struct Case {
        const char* why;
        FakeBackend::Behaviour behaviour;
        bool backendResult;
    };
    const Case cases[] = {
        {"answering backend: its points are gathered untouched (sparse drops its zero point)", FakeBackend::Behaviour::Answer, true},
        {"null result: dropped, the CPU computes the same frame", FakeBackend::Behaviour::Null, false},
        {"throwing backend: dropped, the CPU computes the same frame", FakeBackend::Behaviour::Throw, false},
    };
    for(const Case& c : cases) {
        SCOPED_TRACE(c.why);
        PointCloudEngine gpu = configured(width, height, LengthUnit::MILLIMETER);
        // The identity sets the transform flag and matrix in the geometry but moves no point, so
        // the fallback result can still be compared with cpuPoints, which was computed without
        // extrinsics.
        gpu.setExtrinsics(rowsOf(Eigen::Isometry3f::Identity()));
        auto backend = std::make_shared<FakeBackend>(c.behaviour);
        gpu.useGPU(3, backend);
        EXPECT_TRUE(gpu.usesGPU());
        std::vector<Point3f> points;
        gpu.computeDepthOnly(view(payload), nullptr, false, points);
        EXPECT_EQ(backend->calls, 1);
        EXPECT_EQ(backend->lastGeometry.width, static_cast<std::uint32_t>(width));
        // In millimetres the multiplier is 1000, and 1000 / 1000 gives a scale of 1.
        EXPECT_EQ(backend->lastGeometry.depthScale, 1.0f);
        // The back end gets a pointer to the engine's own table, not a copy, so the addresses must
        // be equal.
        EXPECT_EQ(backend->lastGeometry.rays, gpu.getUndistortedRays().data());
        EXPECT_EQ(backend->lastGeometry.raysVersion, gpu.getRaysVersion());
        EXPECT_TRUE(backend->lastGeometry.hasTransform);
        EXPECT_EQ(backend->lastGeometry.transform[3][3], 1.0f);
        if(c.backendResult) {
            EXPECT_TRUE(gpu.usesGPU());
            // The count shows who answered: 24 pixels less the one zero point make 23, whereas the
            // CPU would leave out the four zero depths and return 20.
            ASSERT_EQ(points.size(), static_cast<std::size_t>(width * height - 1));
            EXPECT_EQ(points[0].z, 3.0f);
        } else {
            EXPECT_FALSE(gpu.usesGPU()) << "a failed backend is dropped";
            std::vector<Point3f> sparse = cpuPoints;
            // The reference was computed organized; compacting it gives the same points in the
            // same order as the sparse request.
            PointCloudEngine::compactValidPoints(sparse);
            ASSERT_EQ(points.size(), sparse.size());
            for(std::size_t i = 0; i < sparse.size(); ++i) EXPECT_EQ(points[i].z, sparse[i].z);
            // A second frame on the same engine, which has to go straight to the CPU.
            gpu.computeDepthOnly(view(payload), nullptr, false, points);
            EXPECT_EQ(backend->calls, 1) << "a dropped backend is not asked again";
        }
    }
}

}  // namespace
