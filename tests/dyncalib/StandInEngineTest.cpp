// Our calibration engine on synthetic stereo matches with a known true rotation. Oracles: the truth
// the matches were generated from, OpenCV's essential-matrix pose recovery on the same matches, and
// images rendered through the plane homography of the true geometry.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

#include "dyncalib/StereoScene.hpp"
#include "tuvo/StereoEngine.hpp"
#include "tuvo/StereoGeometry.hpp"

namespace {

using zel::test::StereoTruth;

// Rodrigues packs the matrix into a three-element vector whose direction is the axis and whose
// length is the angle in radians, the form in which the handle takes its rotation. The intrinsics
// go in row by row, so k(0, 2) lands at index 2 and k(1, 2) at index 5. The distortion is
// default-constructed, so tests that need lens coefficients build their own handle.
tuvo::CalibrationPtr handleFor(const cv::Matx33d& rotation, const cv::Vec3d& translation, const cv::Matx33d& k) {
    cv::Vec3d rvec;
    cv::Rodrigues(rotation, rvec);
    return std::make_shared<const tuvo::CameraCalibrationHandle>(std::array<double, 3>{rvec[0], rvec[1], rvec[2]},
                                                                 std::array<double, 3>{translation[0], translation[1], translation[2]},
                                                                 std::array<double, 9>{k(0, 0), k(0, 1), k(0, 2), k(1, 0), k(1, 1), k(1, 2), k(2, 0), k(2, 1), k(2, 2)},
                                                                 tuvo::PerspectiveDistortion{});
}

// Left camera at the base; the right camera registered with `reportedRotation`.
struct EngineFixture {
    tuvo::StereoEngine engine;
    // Member initialisers run in declaration order, and both sensors take the device in theirs, so
    // it has to be declared above them.
    std::shared_ptr<tuvo::Device> device = std::make_shared<tuvo::Device>(1);
    tuvo::SensorPtr left = std::make_shared<const tuvo::CameraSensorHandle>(2, device);
    tuvo::SensorPtr right = std::make_shared<const tuvo::CameraSensorHandle>(3, device);
    StereoTruth truth;

    // The matches come from `truth`, while the right camera is registered with `reportedRotation`;
    // the gap between the two is what a search has to close. A test that wants no gap must pass
    // the same rotation expression as the one assigned below. The seed makes the matches
    // repeatable, so another makeMatches call with equal arguments can stand for the same data.
    EngineFixture(const cv::Matx33d& reportedRotation, std::size_t matches, unsigned seed = 7) {
        // Set before makeMatches runs, because the matches are generated from this rotation.
        truth.rotation = zel::test::rotationAbout(0.3, {0.2, 1.0, -0.4});
        const tuvo::Resolution resolution{1280, 800};
        engine.addSensor(left, handleFor(cv::Matx33d::eye(), {0, 0, 0}, truth.intrinsics), resolution);
        engine.addSensor(right, handleFor(reportedRotation, truth.translation, truth.intrinsics), resolution);
        const auto m = zel::test::makeMatches(truth, matches, 0.3, seed);
        // A constructor cannot use the fatal ASSERT macros, which return from the function, so a
        // failure here is recorded and the test carries on. A count of 0 is also expected to give
        // NoError; the coverage test relies on that.
        EXPECT_EQ(engine.addMatches(left, right, m.leftNormalised, m.rightNormalised, m.leftPixels, m.rightPixels), tuvo::errors::NoError);
    }
    std::vector<tuvo::SensorPtr> sensors() const {
        return {left, right};
    }
    // Scores a candidate against the matches already held. The candidate travels in the call, so
    // one fixture can judge several rotations whatever was registered. The translation is the true
    // one each time, which leaves rotation as the sole difference. The handles must be listed in
    // the order of sensors(), left then right.
    double confidenceOf(const cv::Matx33d& rightRotation) {
        const auto result = engine.computeCalibrationConfidence(
            {handleFor(cv::Matx33d::eye(), {0, 0, 0}, truth.intrinsics), handleFor(rightRotation, truth.translation, truth.intrinsics)}, sensors());
        EXPECT_EQ(result.code, tuvo::errors::NoError);
        return result.value;
    }
};

struct AxisCase {
    const char* name;
    cv::Vec3d axis;
};
const AxisCase axes[] = {{"about x", {1, 0, 0}}, {"about y", {0, 1, 0}}, {"about z", {0, 0, 1}}};

// The thresholds the nodes use: 0.9 for the calibration, 0.85 (narrow) and 0.65 (wide) for the data.
TEST(StandInEngine, TruthPassesAndHalfADegreeFailsTheConfidences) {
    for(const auto& axis : axes) {
        EngineFixture f(cv::Matx33d::eye(), 600);
        EXPECT_GT(f.confidenceOf(f.truth.rotation), 0.9) << axis.name;
        // Multiplying on the left applies the extra half degree after the true rotation, that is,
        // about the axes of the right camera. Both signs are tried, so a score that reacts to one
        // direction only would show.
        EXPECT_LT(f.confidenceOf(zel::test::rotationAbout(0.5, axis.axis) * f.truth.rotation), 0.9) << axis.name;
        EXPECT_LT(f.confidenceOf(zel::test::rotationAbout(-0.5, axis.axis) * f.truth.rotation), 0.9) << axis.name;
    }
    EngineFixture good(cv::Matx33d::eye(), 600);
    const auto data = good.engine.computeDataConfidence(good.sensors());
    EXPECT_EQ(data.code, tuvo::errors::NoError);
    EXPECT_GT(data.value, 0.85);
    // The same geometry with 40 matches instead of 600, so the drop in confidence comes from the
    // amount of data.
    EngineFixture sparse(cv::Matx33d::eye(), 40);
    EXPECT_LT(sparse.engine.computeDataConfidence(sparse.sensors()).value, 0.65);
}

// From a reported rotation 0.3 to 0.5 degrees off about each axis, the search lands within 0.05
// degrees of the truth, keeps the translation and beats pose recovery from the essential matrix.
TEST(StandInEngine, FindNewCalibrationRecoversTheTrueRotation) {
    for(const auto& axis : axes) {
        for(double degrees : {0.3, -0.5}) {
            StereoTruth truth;
            truth.rotation = zel::test::rotationAbout(0.3, {0.2, 1.0, -0.4});
            // Repeats the rotation the fixture gives itself; if one changes, the other must too,
            // or the perturbation is no longer `degrees`.
            const cv::Matx33d reported = zel::test::rotationAbout(degrees, axis.axis) * truth.rotation;
            EngineFixture f(reported, 800, 11);
            const auto result = f.engine.findNewCalibration(f.sensors(), tuvo::PerformanceMode::DEFAULT, false, {}, false);
            // Tests for success, not for NoError, since an advisory code such as
            // NoSignificantImpact also counts as success and comes with results.
            ASSERT_TRUE(tuvo::succeeded(result.code)) << axis.name << ": " << tuvo::getStringFromErrCode(result.code);
            ASSERT_EQ(result.calibrations.size(), 2u);
            const auto newLeft = tuvo::viewOf(*result.calibrations[0]);
            const auto newRight = tuvo::viewOf(*result.calibrations[1]);
            // A search may express its result through either camera, so neither rotation is
            // compared alone. Right times transposed left cancels any motion common to both and
            // leaves the left-to-right rotation, which is what the truth describes.
            const cv::Matx33d relative = newRight.rotation * newLeft.rotation.t();
            const double error = tuvo::geometry::angleBetweenDegrees(relative, f.truth.rotation);
            EXPECT_LT(error, 0.05) << axis.name << " " << degrees;
            // The relative translation stays what was reported.
            const cv::Vec3d relativeT = newRight.translation - relative * newLeft.translation;
            // The tolerance leaves room for rounding and nothing more: the translation must be
            // carried through, not estimated again.
            EXPECT_LT(cv::norm(relativeT - f.truth.translation), 1e-9) << axis.name;
            EXPECT_LT(result.sampsonErrorNew, result.sampsonErrorCurrent) << axis.name;
            // The reported change about the axis is close to the perturbation undone.
            const auto& change = result.rotationDifferences.at({f.left, f.right});
            ASSERT_EQ(change.size(), 3u);
            // The length of the three components is the total angle, whatever the axis. It has no
            // sign, hence the abs: for -0.5 the accepted range is 0.44 to 0.56, for 0.3 it is 0.24
            // to 0.36.
            EXPECT_NEAR(std::sqrt(change[0] * change[0] + change[1] * change[1] + change[2] * change[2]), std::abs(degrees), 0.06) << axis.name;

            // Peer: pose recovery without knowing the translation.
            const auto m = zel::test::makeMatches(f.truth, 800, 0.3, 11);
            cv::Mat mask, r, t;
            // Count, noise argument and seed equal those of the fixture, so both methods see the
            // same matches. The mask filled here marks the RANSAC inliers, and recoverPose then
            // works on those, so the two calls must keep this order.
            const cv::Mat e = cv::findEssentialMat(m.leftPixels, m.rightPixels, f.truth.intrinsics, cv::RANSAC, 0.999, 1.0, mask);
            cv::recoverPose(e, m.leftPixels, m.rightPixels, f.truth.intrinsics, r, t, mask);
            const double peerError = tuvo::geometry::angleBetweenDegrees(cv::Matx33d(r), f.truth.rotation);
            // The small slack lets the two methods tie. With a peer error of 0.02 degrees the
            // engine may reach 0.021; the 0.05 bound above still holds on its own.
            EXPECT_LE(error, peerError + 1e-3) << axis.name;
        }
    }
}

TEST(StandInEngine, ResultCodesFollowTheDataAndTheMode) {
    struct Case {
        const char* reason;
        std::size_t matches;
        tuvo::PerformanceMode mode;
        tuvo::ErrorCode expected;
    };
    // The first two rows differ only in mode, so they show that the checks cause the refusal at 60
    // matches. The third shows that skipping the checks still leaves a lower limit.
    const Case cases[] = {
        {"too few matches for a checked search", 60, tuvo::PerformanceMode::DEFAULT, tuvo::errors::NotEnoughData},
        {"the same matches without checks", 60, tuvo::PerformanceMode::SKIP_CHECKS, tuvo::errors::NoError},
        {"nothing to work on without checks", 5, tuvo::PerformanceMode::SKIP_CHECKS, tuvo::errors::TooFewMatchedPoints},
    };
    for(const auto& c : cases) {
        EngineFixture f(zel::test::rotationAbout(0.4, {1, 0, 0}), c.matches);
        EXPECT_EQ(f.engine.findNewCalibration(f.sensors(), c.mode, false, {}, false).code, c.expected) << c.reason;
    }
    // The truth itself: an advisory code, still a success with results.
    StereoTruth truth;
    // Reports exactly the rotation the fixture uses as truth, so the search has nothing worthwhile
    // to correct.
    EngineFixture exact(zel::test::rotationAbout(0.3, {0.2, 1.0, -0.4}), 2000, 3);
    const auto advisory = exact.engine.findNewCalibration(exact.sensors(), tuvo::PerformanceMode::DEFAULT, false, {}, false);
    EXPECT_EQ(advisory.code, tuvo::errors::NoSignificantImpact);
    EXPECT_TRUE(tuvo::succeeded(advisory.code));
    EXPECT_EQ(advisory.calibrations.size(), 2u);

    // Removed data leaves nothing to judge.
    EngineFixture cleared(cv::Matx33d::eye(), 300);
    // The pair is given as right, left although the matches were added as left, right: removal
    // must not depend on the order.
    cleared.engine.removeAllData(cleared.right, cleared.left);
    EXPECT_EQ(cleared.engine.computeDataConfidence(cleared.sensors()).code, tuvo::errors::NoData);
    EXPECT_EQ(cleared.engine.findNewCalibration(cleared.sensors(), tuvo::PerformanceMode::DEFAULT, false, {}, false).code, tuvo::errors::NoData);
    const auto coverage = cleared.engine.computeCoverage(cleared.sensors(), tuvo::PerformanceMode::DEFAULT);
    // Unlike the two calls above, coverage treats an empty engine as a valid case and answers with
    // zeros, not with NoData.
    EXPECT_EQ(coverage.code, tuvo::errors::NoError);
    EXPECT_EQ(coverage.values[2], 0.0);

    // Shares a known device but was never passed to addSensor, so a lookup has to go by the sensor
    // and not by its device.
    auto stranger = std::make_shared<const tuvo::CameraSensorHandle>(99, cleared.device);
    EXPECT_EQ(cleared.engine.computeCoverage({cleared.left, stranger}, tuvo::PerformanceMode::DEFAULT).code, tuvo::errors::SensorNotFound);
    // Raw numbers instead of the named constants pin the numeric values to their texts. The table
    // size is pinned too, so adding a text means updating the count below.
    EXPECT_EQ(tuvo::getStringFromErrCode(0xA9000), "New calibration does not have a significant impact");
    EXPECT_EQ(tuvo::getStringFromErrCode(1), "Unknown error code");
    EXPECT_EQ(tuvo::errorCodeTexts.size(), 49u);
}

// Undistortion through either lens model. Oracle: OpenCV's own distortion of known normalised
// points (cv::projectPoints for the perspective model, cv::fisheye::distortPoints for fisheye),
// which the engine must invert back to the same points.
TEST(StandInEngine, UndistortionInvertsBothLensModels) {
    // The focal lengths differ, 800 and 810, so mixing up the axes would move the points. Without
    // distortion x = -0.6 falls at pixel 640 - 480 = 160.
    const cv::Matx33d k(800, 0, 640, 0, 810, 400, 0, 0, 1);
    std::vector<cv::Point2d> truth;
    for(double x = -0.6; x <= 0.6; x += 0.3) {
        for(double y = -0.4; y <= 0.4; y += 0.2) truth.emplace_back(x, y);
    }
    struct Case {
        const char* name;
        tuvo::Distortion distortion;
    };
    tuvo::PerspectiveDistortion perspective;
    perspective.k[0] = -0.12;  // k1
    perspective.k[1] = 0.03;   // k2
    perspective.k[2] = 0.001;  // p1
    perspective.k[3] = -0.0005;  // p2
    tuvo::FisheyeDistortion fisheye;
    fisheye.k = {0.05, -0.01, 0.002, -0.0003};
    const Case cases[] = {{"perspective", perspective}, {"fisheye", fisheye}};
    for(const auto& c : cases) {
        const tuvo::CameraCalibrationHandle handle({0, 0, 0}, {0, 0, 0}, {k(0, 0), 0, k(0, 2), 0, k(1, 1), k(1, 2), 0, 0, 1}, c.distortion);
        const auto view = tuvo::viewOf(handle);
        std::vector<cv::Point2f> pixels;
        // The flag follows the distortion type held by the handle and selects the matching oracle.
        // The fisheye function takes normalised points directly; projectPoints wants 3D points, so
        // each one is placed at depth 1 with an identity pose, which keeps x/z and y/z equal to
        // the original values.
        if(view.fisheye) {
            std::vector<cv::Point2d> distorted;
            cv::fisheye::distortPoints(truth, distorted, cv::Mat(k), view.distortion);
            for(const auto& p : distorted) pixels.emplace_back(static_cast<float>(p.x), static_cast<float>(p.y));
        } else {
            std::vector<cv::Point3d> rays;
            for(const auto& p : truth) rays.emplace_back(p.x, p.y, 1.0);
            std::vector<cv::Point2d> projected;
            cv::projectPoints(rays, cv::Vec3d(0, 0, 0), cv::Vec3d(0, 0, 0), cv::Mat(k), view.distortion, projected);
            for(const auto& p : projected) pixels.emplace_back(static_cast<float>(p.x), static_cast<float>(p.y));
        }
        const auto back = tuvo::undistortToNormalised(pixels, view);
        ASSERT_EQ(back.size(), truth.size()) << c.name;
        for(std::size_t i = 0; i < truth.size(); ++i) {
            // A float pixel (about 1e-4 px) is about 1e-7 in normalised units; the iterative
            // inversion leaves a little more at the corners.
            EXPECT_NEAR(back[i].x, truth[i].x, 1e-4) << c.name << " " << i;
            EXPECT_NEAR(back[i].y, truth[i].y, 1e-4) << c.name << " " << i;
        }
    }
}

// Coverage grids count where the matches lie: matches only in the left half of the images fill
// only the left half of each grid.
TEST(StandInEngine, CoverageGridsFollowTheMatches) {
    // Starts with no matches, so the grids reflect just the filtered set added below.
    EngineFixture f(cv::Matx33d::eye(), 0);
    const auto m = zel::test::makeMatches(f.truth, 2000, 0.0, 5);
    zel::test::SyntheticMatches half;
    for(std::size_t i = 0; i < m.leftPixels.size(); ++i) {
        // Each sensor has its own grid, so a match is dropped when either of its pixels lies too
        // far right. The limit of 600 stays 40 pixels short of the middle of a 1280-pixel image.
        // The four arrays are filled together because they are parallel, index by index.
        if(m.leftPixels[i].x >= 600 || m.rightPixels[i].x >= 600) continue;
        half.leftPixels.push_back(m.leftPixels[i]);
        half.rightPixels.push_back(m.rightPixels[i]);
        half.leftNormalised.push_back(m.leftNormalised[i]);
        half.rightNormalised.push_back(m.rightNormalised[i]);
    }
    ASSERT_EQ(f.engine.addMatches(f.left, f.right, half.leftNormalised, half.rightNormalised, half.leftPixels, half.rightPixels), tuvo::errors::NoError);
    const auto coverage = f.engine.computeCoverage(f.sensors(), tuvo::PerformanceMode::DEFAULT);
    ASSERT_EQ(coverage.code, tuvo::errors::NoError);
    ASSERT_EQ(coverage.coveragePerSensor.size(), 2u);
    for(const auto& grid : coverage.coveragePerSensor) {
        ASSERT_EQ(grid.size(), static_cast<std::size_t>(tuvo::scales::GridRows));
        for(const auto& row : grid) {
            EXPECT_EQ(row.front(), 1.0f);
            EXPECT_EQ(row.back(), 0.0f);
        }
    }
    // 600 of 1280 pixels is about 0.47, inside the accepted 0.43 to 0.57.
    EXPECT_NEAR(coverage.values[0], 0.5, 0.07);
}

// Rendered images: a textured plane 2 m in front of the left camera, seen by the right camera
// through the plane's homography. Loading them finds matches that agree with the true geometry.
TEST(StandInEngine, LoadImagesMatchesRenderedStereoImages) {
    StereoTruth truth;
    truth.intrinsics = cv::Matx33d(400, 0, 320, 0, 400, 200, 0, 0, 1);
    truth.width = 640;
    truth.height = 400;
    // Coarse noise enlarged four times gives smooth blobs several pixels wide, which survive the
    // warp better than single-pixel noise. The fixed RNG seed keeps the texture the same on each
    // run.
    cv::Mat noise(100, 160, CV_8UC1), texture;
    cv::RNG rng(3);
    rng.fill(noise, cv::RNG::UNIFORM, 0, 255);
    cv::resize(noise, texture, cv::Size(640, 400), 0, 0, cv::INTER_CUBIC);
    const double depth = 2.0;
    // Read from the right: the inverse intrinsics turn a left pixel into a ray, the middle factor
    // moves the plane point into the right camera, and the intrinsics project it. The vector (0,
    // 0, 1) is the plane's normal, so the plane faces the left camera.
    const cv::Matx33d h = truth.intrinsics * (truth.rotation - truth.translation * cv::Vec3d(0, 0, 1).t() * (1.0 / depth)) * truth.intrinsics.inv();
    cv::Mat rightImage;
    cv::warpPerspective(texture, rightImage, cv::Mat(h), texture.size());

    // Built by hand because EngineFixture would add synthetic matches and register 1280 x 800
    // sensors; here the matches must come from the images.
    tuvo::StereoEngine engine;
    auto device = std::make_shared<tuvo::Device>(1);
    auto left = std::make_shared<const tuvo::CameraSensorHandle>(2, device);
    auto right = std::make_shared<const tuvo::CameraSensorHandle>(3, device);
    engine.addSensor(left, handleFor(cv::Matx33d::eye(), {0, 0, 0}, truth.intrinsics), {640, 400});
    engine.addSensor(right, handleFor(truth.rotation, truth.translation, truth.intrinsics), {640, 400});
    // Copies the whole underlying buffer, so the matrix must own a continuous one. A bare 320 x
    // 200 region of the right image would bring along all 256000 bytes of its parent instead of
    // 64000, which is why the crop at the end is cloned first.
    auto image = [](const cv::Mat& m) {
        tuvo::ImageData d;
        d.data.assign(m.datastart, m.dataend);
        d.width = static_cast<std::uint32_t>(m.cols);
        d.height = static_cast<std::uint32_t>(m.rows);
        d.format = 1;
        return d;
    };
    ASSERT_EQ(engine.loadImages({{left, image(texture)}, {right, image(rightImage)}}, 5), tuvo::errors::NoError);
    const auto coverage = engine.computeCoverage({left, right}, tuvo::PerformanceMode::DEFAULT);
    ASSERT_EQ(coverage.code, tuvo::errors::NoError);
    // The same entry is 0 for an engine without data, so a positive value shows that loading
    // produced matches.
    EXPECT_GT(coverage.values[2], 0.0);
    const auto confidence = engine.computeCalibrationConfidence(
        {handleFor(cv::Matx33d::eye(), {0, 0, 0}, truth.intrinsics), handleFor(truth.rotation, truth.translation, truth.intrinsics)}, {left, right});
    EXPECT_EQ(confidence.code, tuvo::errors::NoError);
    // A wrong size is refused before anything is loaded.
    EXPECT_EQ(engine.loadImages({{left, image(texture)}, {right, image(rightImage(cv::Rect(0, 0, 320, 200)).clone())}}, 6), tuvo::errors::LoadingStereoImageFailed);
}

}  // namespace
