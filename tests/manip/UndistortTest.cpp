// Undistortion: against cv::undistort with the same K and D, a round trip through a distortion made
// with cv::undistortPoints (checked against cv::projectPoints), map caching and the size checks.
#include <gtest/gtest.h>

#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

#include "ManipTestSupport.hpp"

namespace {

using namespace maniptest;
using zel::ImageManipConfig;
using zel::impl::UndistortOpenCvImpl;

// Both sides are even, so the NV12 chroma planes are exactly 160 x 120.
constexpr int kW = 320, kH = 240;
// The matrix is stored row by row: focal lengths 260 and 255 at indexes 0 and 4, the principal
// point (161, 118) at 2 and 5. The two axes differ and the point is off the centre, so swapped
// axes would show up in the comparisons.
const std::array<float, 9> kK = {260.0f, 0.0f, 161.0f, 0.0f, 255.0f, 118.0f, 0.0f, 0.0f, 1.0f};
// The order is OpenCV's: k1, k2, p1, p2, k3.
const std::vector<float> kD = {-0.28f, 0.09f, 0.0012f, -0.0008f, -0.012f};

cv::Mat kMat() {
    // The clone gives the caller its own memory. Without it, the matrix would alias the constant
    // array and the scaling of the half-size matrix below would write into it.
    return cv::Mat(3, 3, CV_32F, const_cast<float*>(kK.data())).clone();
}

void calibrate(zel::ImgFrame& frame) {
    frame.transformation.setIntrinsicMatrix({{{kK[0], kK[1], kK[2]}, {kK[3], kK[4], kK[5]}, {kK[6], kK[7], kK[8]}}});
    frame.transformation.setDistortionCoefficients(kD);
}

// A smooth chequer: bilinear sampling of it differs little from its exact value.
cv::Mat smoothChequer(int w, int h) {
    // The values stay within 128 - 100 = 28 and 128 + 100 = 228, so nothing saturates. One period
    // is 2 * pi / 0.15, about 42 pixels.
    cv::Mat m(h, w, CV_8UC1);
    for(int y = 0; y < h; ++y)
        for(int x = 0; x < w; ++x) m.at<std::uint8_t>(y, x) = cv::saturate_cast<std::uint8_t>(128 + 100 * std::sin(x * 0.15) * std::sin(y * 0.15));
    return m;
}

TEST(Undistortion, MatchesCvUndistort) {
    const cv::Mat grey = noise(kW, kH, CV_8UC1, 21);
    auto frame = frameOf(Type::GRAY8, {grey});
    calibrate(*frame);
    const Output out = run(ImageManipConfig().setUndistort(true), *frame);
    cv::Mat expected;
    cv::undistort(grey, expected, kMat(), cv::Mat(kD, true));
    // The tolerance of 1 leaves room for rounding in the interpolation.
    EXPECT_LE(maxDiff(out.plane(0, CV_8UC1, kW, kH), expected), 1);
    EXPECT_TRUE(out.frame.transformation.getDistortionCoefficients().empty()) << "the output carries no distortion";

    // NV12: luma with the full maps, chroma with maps of halved focal lengths and principal point.
    const cv::Mat y = noise(kW, kH, CV_8UC1, 22), uv = noise(kW / 2, kH / 2, CV_8UC2, 23);
    auto nv12 = frameOf(Type::NV12, {y, uv});
    calibrate(*nv12);
    const Output yuv = run(ImageManipConfig().setUndistort(true), *nv12);
    cv::undistort(y, expected, kMat(), cv::Mat(kD, true));
    EXPECT_LE(maxDiff(yuv.plane(0, CV_8UC1, kW, kH), expected), 1);
    cv::Mat half = kMat();
    // Chroma has half the resolution, so the focal lengths and the principal point halve, for
    // example 260 to 130 and 161 to 80.5. The distortion coefficients work on normalised
    // coordinates and stay as they are.
    for(auto [r, c] : {std::pair{0, 0}, std::pair{1, 1}, std::pair{0, 2}, std::pair{1, 2}}) half.at<float>(r, c) *= 0.5f;
    cv::undistort(uv, expected, half, cv::Mat(kD, true));
    const cv::Rect inner(20, 15, kW / 2 - 40, kH / 2 - 30);  // away from the border values (127 here, 0 there)
    EXPECT_LE(maxDiff(yuv.plane(1, CV_8UC2, kW / 2, kH / 2)(inner), expected(inner)), 1);
}

TEST(Undistortion, RoundTripOfADistortedChequer) {
    const cv::Mat original = smoothChequer(kW, kH);
    // Distorted image: each distorted pixel shows the original at its undistorted position.
    std::vector<cv::Point2f> pixels, ideal;
    for(int y = 0; y < kH; ++y)
        for(int x = 0; x < kW; ++x) pixels.emplace_back(static_cast<float>(x), static_cast<float>(y));
    // Passing the camera matrix again as the last argument makes OpenCV return pixel positions
    // instead of normalised ones. ideal keeps the row by row order of pixels, which the index y *
    // kW + x below relies on.
    cv::undistortPoints(pixels, ideal, kMat(), cv::Mat(kD, true), cv::noArray(), kMat());
    // The independent check of that inverse: projecting the ideal points with the distortion
    // lands on the pixels again.
    std::vector<cv::Point3f> rays;
    // projectPoints needs points in space, so each pixel position is turned back into a ray at
    // depth 1 by removing the principal point and dividing by the focal length.
    for(const auto& p : ideal) rays.emplace_back((p.x - kK[2]) / kK[0], (p.y - kK[5]) / kK[4], 1.0f);
    std::vector<cv::Point2f> projected;
    cv::projectPoints(rays, cv::Vec3d(0, 0, 0), cv::Vec3d(0, 0, 0), kMat(), cv::Mat(kD, true), projected);
    // The step of 997 shares no factor with the width of 320, so the 78 samples fall on changing
    // columns.
    for(std::size_t i = 0; i < pixels.size(); i += 997) EXPECT_NEAR(cv::norm(projected[i] - pixels[i]), 0, 0.2) << i;
    cv::Mat mapX(kH, kW, CV_32F), mapY(kH, kW, CV_32F);
    for(int y = 0; y < kH; ++y)
        for(int x = 0; x < kW; ++x) {
            mapX.at<float>(y, x) = ideal[static_cast<std::size_t>(y * kW + x)].x;
            mapY.at<float>(y, x) = ideal[static_cast<std::size_t>(y * kW + x)].y;
        }
    cv::Mat distorted;
    // remap reads the source at the position in the maps, so each distorted pixel takes the
    // original's value at its ideal position. Positions outside the original repeat its edge
    // pixels.
    cv::remap(original, distorted, mapX, mapY, cv::INTER_LINEAR, cv::BORDER_REPLICATE);

    auto frame = frameOf(Type::GRAY8, {distorted});
    calibrate(*frame);
    const Output out = run(ImageManipConfig().setUndistort(true), *frame);
    // The margin keeps out the edges, where the image has no true content to restore. The
    // remaining area is 240 x 180.
    const cv::Rect inner(40, 30, kW - 80, kH - 60);
    // The image has been interpolated twice, so single pixels may differ by up to 6, while the
    // next check holds the mean difference to 1.
    EXPECT_LE(maxDiff(out.plane(0, CV_8UC1, kW, kH)(inner), original(inner)), 6);
    EXPECT_LE(cv::norm(out.plane(0, CV_8UC1, kW, kH)(inner), original(inner), cv::NORM_L1) / inner.area(), 1.0);
}

TEST(Undistortion, MapsAreCachedAndStatusesFollowTheMatrices) {
    // One object takes all the steps, and its cached maps carry over from each to the next. The
    // order of the table is therefore part of the test.
    UndistortOpenCvImpl impl(nullptr);
    // A new matrix of zeros means that none is given.
    const std::array<float, 9> zeros{};
    struct Step {
        const char* why;
        std::array<float, 9> k, newK;
        std::vector<float> d;
        int status;
    };
    auto changed = kD;
    // Adding 1e-6 to -0.012 is still a change in float precision, so it shows that the cache
    // compares coefficients exactly and without a tolerance.
    changed[4] += 1e-6f;
    std::array<float, 9> noFocal = kK;
    noFocal[0] = 0;
    std::array<float, 9> zoomed = kK;
    zoomed[0] *= 0.5f;
    zoomed[4] *= 0.5f;
    // Zeros make the build use K itself as the new matrix, which is why the later step that passes
    // K explicitly finds the maps cached. It reports kCached and not kFinal although its new
    // matrix differs from the one of the step before.
    const Step steps[] = {
        {"first build at the output size", kK, zoomed, kD, UndistortOpenCvImpl::kFinal},
        {"identical parameters keep the maps", kK, zoomed, kD, UndistortOpenCvImpl::kCached},
        {"one coefficient changed by any amount", kK, zoomed, changed, UndistortOpenCvImpl::kFinal},
        {"new matrix of zeros: source size, a warp follows", kK, zeros, changed, UndistortOpenCvImpl::kWarpFollows},
        {"the same again", kK, zeros, changed, UndistortOpenCvImpl::kCached},
        {"maps built with K as new matrix serve K again", kK, kK, changed, UndistortOpenCvImpl::kCached},
        {"no coefficients", kK, kK, {}, UndistortOpenCvImpl::kNoCoefficients},
        {"fx of 0", noFocal, kK, kD, UndistortOpenCvImpl::kInvalidCamera},
    };
    for(const auto& s : steps) EXPECT_EQ(impl.build(s.k, s.newK, s.d, Type::NV12, 1280, 720, 1280, 720), s.status) << s.why;

    // The maps are built at 1280 x 720 for a type whose planes all have full size, so no half-size
    // maps exist. Both refusals below depend on this build.
    impl.build(kK, kK, kD, Type::RGB888p, 1280, 720, 1280, 720);
    auto src = std::make_shared<zel::impl::_ImageManipMemory>(100 * 100);
    auto dst = std::make_shared<zel::impl::_ImageManipMemory>(100 * 100);
    try {
        // The destination of 100 x 100 matches neither the full size nor the half size, so it is
        // refused before any map is used.
        impl.undistort({100, 100, 100, 1, 1, src}, {100, 100, 100, 1, 1, dst}, 0);
        FAIL();
    } catch(const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "UndistortImpl: Output size does not match the expected size (got 100x100, expected 1280x720 or 640x360)");
    }
    auto halfDst = std::make_shared<zel::impl::_ImageManipMemory>(640 * 360);
    try {
        // 640 x 360 passes the size check as a half-size plane and then fails for want of half
        // maps. The source is still 100 x 100, so it is the destination that the size check looks
        // at.
        impl.undistort({100, 100, 100, 1, 1, src}, {640, 360, 640, 1, 1, halfDst}, 1);
        FAIL();
    } catch(const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "UndistortImpl: Undistort maps for this type are not initialized") << "RGB888p has no half maps";
    }
}

TEST(Undistortion, BeforeARotationTheIntermediateFrameFitsTheWarpedType) {
    // Rotation makes K' invalid: undistortion at the source size into the stage's buffer, then the
    // warp. The buffer is sized for the stage's own type, so NV12 with its chroma fits (ASan watches).
    const cv::Mat y = smoothChequer(kW, kH);
    // Chroma of one constant colour stays exactly (100, 150) under undistortion and rotation away
    // from the border, so the check below can ask for a difference of 0.
    const cv::Mat uv(kH / 2, kW / 2, CV_8UC2, cv::Scalar(100, 150));
    auto frame = frameOf(Type::NV12, {y, uv});
    calibrate(*frame);
    const Output out = run(ImageManipConfig().setUndistort(true).addRotateDeg(180), *frame);
    ASSERT_GT(out.size, 0u);
    cv::Mat undistorted, rotated;
    cv::undistort(y, undistorted, kMat(), cv::Mat(kD, true));
    // The expected image undistorts first and rotates second, the same order as in the engine. The
    // other order would apply the distortion around the wrong principal point.
    cv::rotate(undistorted, rotated, cv::ROTATE_180);
    EXPECT_LE(maxDiff(out.plane(0, CV_8UC1, kW, kH), rotated), 1);
    const cv::Rect inner(20, 15, kW / 2 - 40, kH / 2 - 30);
    EXPECT_EQ(cv::norm(out.plane(1, CV_8UC2, kW / 2, kH / 2)(inner) - cv::Scalar(100, 150), cv::NORM_INF), 0);

    // The stage refuses undistortion built for another type than the one it warps.
    zel::impl::WarpH warp(nullptr);
    // The warp is built for NV12 with an identity matrix, so the type BGR888i is what the next
    // call is refused for.
    warp.build(zel::impl::getSrcFrameSpecs(frame->fb), zel::impl::getDstFrameSpecs(kW, kH, Type::NV12), Type::NV12, {{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}}, {});
    EXPECT_THROW(warp.buildUndistort(true, kK, kK, kD, std::nullopt, Type::BGR888i, kW, kH, kW, kH), std::runtime_error);
}

}  // namespace
