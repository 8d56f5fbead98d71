// Content-registered panoramas: views cut from a synthetic scene by a camera turned about its centre
// by known angles give those turns back, and the estimation agrees with a peer built directly from
// OpenCV's cv::detail stages with the same settings (ORB features, best-of-two-nearest matching, the
// biggest confident component, homography-based cameras, ray bundle adjustment, horizontal wave
// correction): the same component and the same cameras. Matching builds randomised search trees from
// the C library's generator, so both start from the same seeds.
#include <cmath>
#include <cstdlib>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/calib3d.hpp>
#include <opencv2/features2d.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/stitching/detail/matchers.hpp>
#include <opencv2/stitching/detail/motion_estimators.hpp>

#include "pipeline/node/host/stitching/PanoramaEstimation.hpp"

namespace zel {
namespace {

namespace geo = utilities::stitching;

constexpr int ViewWidth = 320;
constexpr int ViewHeight = 240;
constexpr double ViewFocal = 300.0;
const double Turns[] = {-14.0, 0.0, 13.0};  // degrees about the vertical axis

// A scene rich in corners: a reference pinhole's picture of blobs, boxes and noise at many scales.
cv::Mat scene(cv::Size size, std::uint64_t seed) {
    cv::RNG random(seed);
    cv::Mat coarse(size.height / 16, size.width / 16, CV_8UC3);
    random.fill(coarse, cv::RNG::UNIFORM, 40, 215);
    cv::Mat picture;
    cv::resize(coarse, picture, size, 0, 0, cv::INTER_CUBIC);
    for(int i = 0; i < 900; ++i) {
        const cv::Point centre(random.uniform(0, size.width), random.uniform(0, size.height));
        const cv::Scalar colour(random.uniform(0, 256), random.uniform(0, 256), random.uniform(0, 256));
        const int extent = random.uniform(3, 18);
        if(i % 2 == 0) {
            cv::circle(picture, centre, extent, colour, cv::FILLED, cv::LINE_AA);
        } else {
            cv::rectangle(picture, cv::Rect(centre.x, centre.y, extent, random.uniform(3, 18)), colour, cv::FILLED);
        }
    }
    return picture;
}

cv::Matx33d turnAboutY(double degrees) {
    const double a = degrees * CV_PI / 180.0;
    return {std::cos(a), 0, std::sin(a), 0, 1, 0, -std::sin(a), 0, std::cos(a)};
}

// What a camera of focal ViewFocal turned by `degrees` sees: each view pixel's ray, turned, is
// looked up in the reference picture.
cv::Mat view(const cv::Mat& reference, double referenceFocal, double degrees) {
    const cv::Matx33d k(ViewFocal, 0, (ViewWidth - 1) / 2.0, 0, ViewFocal, (ViewHeight - 1) / 2.0, 0, 0, 1);
    const cv::Matx33d k0(referenceFocal, 0, (reference.cols - 1) / 2.0, 0, referenceFocal, (reference.rows - 1) / 2.0, 0, 0, 1);
    const cv::Matx33d viewToReference = k0 * turnAboutY(degrees) * k.inv();
    cv::Mat out;
    cv::warpPerspective(reference, out, cv::Mat(viewToReference), cv::Size(ViewWidth, ViewHeight), cv::INTER_LINEAR | cv::WARP_INVERSE_MAP);
    return out;
}

std::vector<cv::Mat> views() {
    const cv::Mat reference = scene(cv::Size(960, 520), 17);
    std::vector<cv::Mat> out;
    for(const double turn : Turns) out.push_back(view(reference, 300.0, turn));
    return out;
}

cv::Vec3d rotationVector(const cv::Mat& from, const cv::Mat& to) {
    cv::Mat a, b;
    from.convertTo(a, CV_64F);
    to.convertTo(b, CV_64F);
    cv::Vec3d r;
    cv::Rodrigues(cv::Mat(a.t() * b), r);
    return r;
}

double degreesOf(double radians) {
    return radians * 180.0 / CV_PI;
}

TEST(PanoramaEstimation, ViewsOfKnownTurnsGiveTheTurnsBack) {
    const auto images = views();
    const StitchingProperties properties;
    auto made = geo::createPanoramaStitcher(cv::Size(900, 260), properties);
    ASSERT_EQ(made.stitcher->estimateTransform(images), cv::Stitcher::OK);
    ASSERT_EQ(made.stitcher->component(), (std::vector<int>{0, 1, 2}));
    const auto cameras = made.stitcher->cameras();
    ASSERT_EQ(cameras.size(), 3U);
    for(const auto& camera : cameras) EXPECT_NEAR(camera.focal, ViewFocal, ViewFocal * 0.02) << "focal length, pixels";
    // Every pair turns by the difference of its angles, about the vertical axis; one sign for all.
    const cv::Vec3d first = rotationVector(cameras[0].R, cameras[1].R);
    const double sign = first[1] >= 0 ? 1.0 : -1.0;
    for(const auto& [i, j] : {std::make_pair(0, 1), std::make_pair(1, 2), std::make_pair(0, 2)}) {
        SCOPED_TRACE("views " + std::to_string(i) + " and " + std::to_string(j));
        const cv::Vec3d r = rotationVector(cameras[i].R, cameras[j].R);
        EXPECT_NEAR(degreesOf(sign * r[1]), Turns[j] - Turns[i], 0.15) << "turn about the vertical, degrees";
        EXPECT_NEAR(degreesOf(std::hypot(r[0], r[2])), 0.0, 0.15) << "tilt or roll, degrees";
    }
}

TEST(PanoramaEstimation, AgreesWithOpenCvsDetailStages) {
    const auto images = views();
    const StitchingProperties properties;
    ASSERT_EQ(properties.cameraModel, CameraModel::EQUIRECTANGULAR) << "the peer below applies horizontal wave correction";
    const auto seed = [] {
        std::srand(5);
        cv::theRNG().state = 5;
    };
    auto made = geo::createPanoramaStitcher(cv::Size(900, 260), properties);
    seed();
    ASSERT_EQ(made.stitcher->estimateTransform(images), cv::Stitcher::OK);

    seed();
    // The peer. The views are below the registration resolution (0.6 Mpx), so features are found
    // on the views themselves.
    const auto orb = cv::ORB::create(1500, 1.2f, 8, 31, 0, 2, cv::ORB::HARRIS_SCORE, 31, 20);
    std::vector<cv::detail::ImageFeatures> features(images.size());
    for(std::size_t i = 0; i < images.size(); ++i) features[i].img_idx = static_cast<int>(i);
    cv::detail::computeImageFeatures(orb, images, features);
    std::vector<cv::detail::MatchesInfo> pairs;
    cv::detail::BestOf2NearestMatcher matcher(false, 0.3f, 6, 6);
    matcher(features, pairs);
    const float confidence = static_cast<float>(properties.panoConfidenceThreshold);
    const std::vector<int> component = cv::detail::leaveBiggestComponent(features, pairs, confidence);
    std::vector<cv::detail::CameraParams> cameras;
    cv::detail::HomographyBasedEstimator estimator(false);
    ASSERT_TRUE(estimator(features, pairs, cameras));
    for(auto& camera : cameras) {
        cv::Mat r;
        camera.R.convertTo(r, CV_32F);
        camera.R = r;
    }
    cv::detail::BundleAdjusterRay adjuster;
    adjuster.setConfThresh(properties.panoConfidenceThreshold);
    ASSERT_TRUE(adjuster(features, pairs, cameras));
    std::vector<cv::Mat> rotations;
    for(const auto& camera : cameras) rotations.push_back(camera.R.clone());
    cv::detail::waveCorrect(rotations, cv::detail::WAVE_CORRECT_HORIZ);

    EXPECT_EQ(made.stitcher->component(), component);
    const auto ours = made.stitcher->cameras();
    ASSERT_EQ(ours.size(), cameras.size());
    for(std::size_t i = 0; i < ours.size(); ++i) {
        SCOPED_TRACE("camera " + std::to_string(i));
        EXPECT_NEAR(ours[i].focal, cameras[i].focal, cameras[i].focal * 1e-6);
        EXPECT_NEAR(ours[i].ppx, cameras[i].ppx, 1e-9);
        EXPECT_NEAR(ours[i].ppy, cameras[i].ppy, 1e-9);
        EXPECT_NEAR(ours[i].aspect, cameras[i].aspect, 1e-9);
        EXPECT_LT(degreesOf(cv::norm(rotationVector(rotations[i], ours[i].R))), 1e-4) << "rotation difference, degrees";
    }
}

}  // namespace
}  // namespace zel
