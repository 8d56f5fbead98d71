// The synthetic scene: reproducible per frame, moving, pixels the means over their footprints that
// OpenCV's supersampling approaches, and a stereo pair whose disparity is the one the calibration
// predicts, checked by exact pixel shifts and by OpenCV's block matcher; the room layout's objects
// and floor at the distances OpenCV's matcher finds.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "EmuSceneSupport.hpp"
#include "scene/Scene.hpp"
#include "support/SupersampledScene.hpp"

namespace {

using zel::CameraBoardSocket;
using zel::emulator::PinholeCamera;
using zel::emulator::Scene;

TEST(Scene, SameTimeSamePicturesAndFramesMove) {
    const auto calibration = emutest::roundCalibration();
    const PinholeCamera camera = zel::emulator::cameraFromCalibration(calibration, CameraBoardSocket::CAM_A, 640, 400);
    const cv::Mat a = Scene::render(camera, Scene::frameTime(17, 30.0));
    const cv::Mat b = Scene::render(camera, Scene::frameTime(17, 30.0));
    EXPECT_EQ(cv::norm(a, b, cv::NORM_INF), 0.0);
    const cv::Mat next = Scene::render(camera, Scene::frameTime(18, 30.0));
    // Between consecutive frames at 30 fps the card moves by several pixels: a good share of the
    // pixels change.
    cv::Mat diff;
    cv::absdiff(a, next, diff);
    cv::Mat grey;
    cv::cvtColor(diff, grey, cv::COLOR_BGR2GRAY);
    EXPECT_GT(cv::countNonZero(grey), 640 * 400 / 50);
    EXPECT_THROW(Scene::frameTime(1, 0.0), std::invalid_argument);
}

TEST(Scene, CamerasComeFromTheCalibrationOrTheDefaultBoard) {
    const auto calibration = emutest::roundCalibration();
    const PinholeCamera left = zel::emulator::cameraFromCalibration(calibration, CameraBoardSocket::CAM_B, 640, 400);
    EXPECT_NEAR(left.fx, 400.0, 1e-3);  // 800 at 1280 wide, scaled to 640
    EXPECT_NEAR(left.positionX, -0.0375, 1e-6);
    const PinholeCamera right = zel::emulator::cameraFromCalibration(calibration, CameraBoardSocket::CAM_C, 640, 400);
    EXPECT_NEAR(right.positionX, 0.0375, 1e-6);

    // Without calibration: a 72-degree lens, CAM_B and CAM_C 7.5 cm apart around CAM_A.
    const zel::CalibrationHandler none;
    const PinholeCamera fallback = zel::emulator::cameraFromCalibration(none, CameraBoardSocket::CAM_C, 1000, 500);
    EXPECT_NEAR(fallback.fx, 500.0 / std::tan(36.0 * CV_PI / 180.0), 1e-6);
    EXPECT_NEAR(fallback.positionX, 0.0375, 1e-9);
    EXPECT_THROW(zel::emulator::cameraFromCalibration(none, CameraBoardSocket::CAM_A, 0, 10), std::invalid_argument);
}

// With an 800-pixel focal length and a 7.5 cm baseline the wall at 3 m is 20 pixels of disparity and
// the card at 1 m 60 pixels: a left pixel reappears that far to the left in the right image.
TEST(Scene, StereoPairHasTheDisparityOfTheCalibratedBaseline) {
    const auto calibration = emutest::roundCalibration();
    const PinholeCamera left = zel::emulator::cameraFromCalibration(calibration, CameraBoardSocket::CAM_B, 1280, 800);
    const PinholeCamera right = zel::emulator::cameraFromCalibration(calibration, CameraBoardSocket::CAM_C, 1280, 800);
    ASSERT_NEAR(calibration.getBaselineDistance(CameraBoardSocket::CAM_C, CameraBoardSocket::CAM_B, false), 7.5f, 1e-4);
    for(const double t : {0.0, 0.7, 2.9}) {
        const cv::Mat l = Scene::render(left, t);
        const cv::Mat r = Scene::render(right, t);
        int compared = 0, equal = 0, cardPixels = 0;
        for(int v = 0; v < l.rows; v += 3) {
            for(int u = 80; u < l.cols; u += 3) {
                const double depth = Scene::depthAt(left, t, u, v);
                const int d = static_cast<int>(std::lround(left.fx * 0.075 / depth));
                ASSERT_TRUE(d == 20 || d == 60);
                // Skip pixels whose partner is hidden behind the card's edge in the other view.
                if(Scene::depthAt(right, t, u - d, v) != depth) continue;
                cardPixels += depth == Scene::CardDepth;
                ++compared;
                // Both pixels see the same footprint on the plane; its mean is the same up to the
                // rounding of sums computed from two camera positions.
                equal += cv::norm(cv::Vec3d(l.at<cv::Vec3b>(v, u)) - cv::Vec3d(r.at<cv::Vec3b>(v, u - d)), cv::NORM_INF) <= 1.0;
            }
        }
        EXPECT_GT(cardPixels, 1000) << "the card should be in view at t=" << t;
        EXPECT_GT(equal, compared * 99 / 100) << "t=" << t;
    }

    // OpenCV's semi-global matcher, knowing nothing of the scene, finds the same two depths.
    const cv::Mat l = Scene::render(left, 0.0), r = Scene::render(right, 0.0);
    cv::Mat lg, rg, disparity;
    cv::cvtColor(l, lg, cv::COLOR_BGR2GRAY);
    cv::cvtColor(r, rg, cv::COLOR_BGR2GRAY);
    cv::StereoSGBM::create(0, 96, 5)->compute(lg, rg, disparity);  // fixed point, 4 fractional bits
    std::vector<float> wall, card;
    for(int v = 20; v < l.rows - 20; v += 4) {
        for(int u = 120; u < l.cols - 20; u += 4) {
            const short value = disparity.at<short>(v, u);
            if(value <= 0) continue;
            const bool onCard = Scene::depthAt(left, 0.0, u, v) == Scene::CardDepth;
            // Stay clear of the card's outline, where either view sees the other layer.
            if(Scene::depthAt(left, 0.0, u - 70, v) != Scene::depthAt(left, 0.0, u + 70, v)) continue;
            (onCard ? card : wall).push_back(value / 16.0f);
        }
    }
    ASSERT_FALSE(wall.empty());
    ASSERT_FALSE(card.empty());
    std::nth_element(wall.begin(), wall.begin() + wall.size() / 2, wall.end());
    std::nth_element(card.begin(), card.begin() + card.size() / 2, card.end());
    EXPECT_NEAR(wall[wall.size() / 2], 20.0f, 0.5f);
    EXPECT_NEAR(card[card.size() / 2], 60.0f, 0.5f);
}

// Each pixel is the mean of the texture over its footprint: OpenCV, knowing the textures alone,
// renders the view with more and more point samples per pixel and averages them down with
// INTER_AREA; its picture comes nearer ours at every step, halving the difference as the samples
// per axis double (a renderer that took one sample per pixel, or shifted or mis-weighed the cells
// at a footprint's edges, would stay several grey levels away).
TEST(Scene, PixelsAreTheMeansThatSupersamplingApproaches) {
    const auto calibration = emutest::roundCalibration();
    // Texture cells 3 to 5 pixels wide, both layers in view, the card away from the middle.
    const PinholeCamera camera = zel::emulator::cameraFromCalibration(calibration, CameraBoardSocket::CAM_B, 320, 200);
    const double t = 0.7;
    const cv::Mat ours = Scene::render(camera, t);
    const auto meanDifference = [&](int factor) {
        zel::test::SupersampledScene reference(camera, factor);
        cv::Mat picture;
        reference.render(t, picture);
        return cv::norm(picture, ours, cv::NORM_L1) / static_cast<double>(ours.total() * ours.channels());
    };
    double previous = meanDifference(2);
    for(const int factor : {4, 8, 16}) {
        const double difference = meanDifference(factor);
        EXPECT_LT(difference, 0.7 * previous) << factor << " x " << factor << " samples per pixel";
        previous = difference;
    }
    // 256 samples per pixel: within a grey level on average.
    EXPECT_LT(previous, 1.0);
}

}  // namespace

namespace {

using zel::emulator::SceneLayout;

// The room, checked by OpenCV's semi-global matcher alone: on a stereo pair of it the card, the box
// and the poster each lie at their own distance (disparity = focal length x baseline / depth), the
// wall behind them, and the floor comes nearer row by row towards the bottom of the picture.
TEST(Scene, RoomShowsItsObjectsAndFloorAtTheirDistances) {
    const auto calibration = emutest::roundCalibration();
    const PinholeCamera left = zel::emulator::cameraFromCalibration(calibration, CameraBoardSocket::CAM_B, 1280, 800);
    const PinholeCamera right = zel::emulator::cameraFromCalibration(calibration, CameraBoardSocket::CAM_C, 1280, 800);
    const double t = 0.0;
    const auto objects = Scene::objects(SceneLayout::Room, t);
    ASSERT_EQ(objects.size(), 3u);
    EXPECT_EQ(objects[0].name, "card");
    EXPECT_EQ(objects[1].name, "box");
    EXPECT_EQ(objects[2].name, "poster");
    // The card scene has the card alone, and renders as it always did.
    ASSERT_EQ(Scene::objects(SceneLayout::Card, t).size(), 1u);
    EXPECT_EQ(cv::norm(Scene::render(left, t), Scene::render(left, t, SceneLayout::Card), cv::NORM_INF), 0.0);

    const cv::Mat l = Scene::render(left, t, SceneLayout::Room), r = Scene::render(right, t, SceneLayout::Room);
    cv::Mat lg, rg, disparity;
    cv::cvtColor(l, lg, cv::COLOR_BGR2GRAY);
    cv::cvtColor(r, rg, cv::COLOR_BGR2GRAY);
    cv::StereoSGBM::create(0, 96, 5)->compute(lg, rg, disparity);  // fixed point, 4 fractional bits
    // Per surface (each object by name, the wall), OpenCV's disparities at its pixels; the floor's
    // by band of 40 rows.
    std::map<std::string, std::vector<float>> found;
    std::map<int, std::vector<float>> floorRows;
    const auto depthAt = [&](int u, int v) { return Scene::depthAt(left, t, u, v, SceneLayout::Room); };
    for(int v = 20; v < l.rows - 20; v += 2) {
        for(int u = 120; u < l.cols - 20; u += 2) {
            const short value = disparity.at<short>(v, u);
            if(value <= 0) continue;
            const double depth = depthAt(u, v);
            if(v > left.cy && std::abs(depth * (v - left.cy) / left.fy - Scene::FloorHeight) < 1e-3) {
                floorRows[v / 40].push_back(value / 16.0f);
                continue;
            }
            // Stay clear of outlines, where either view sees another surface.
            if(std::abs(depthAt(u - 70, v) - depth) > 1e-3 || std::abs(depthAt(u + 70, v) - depth) > 1e-3) continue;
            for(const auto& object : objects) {
                if(std::abs(depth - object.depth) < 1e-3) found[object.name].push_back(value / 16.0f);
            }
            if(std::abs(depth - Scene::WallDepth) < 1e-3) found["wall"].push_back(value / 16.0f);
        }
    }
    const auto median = [](std::vector<float> values) {
        std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
        return values[values.size() / 2];
    };
    const double focalTimesBaseline = left.fx * 0.075;
    for(const auto& object : objects) {
        ASSERT_GT(found[object.name].size(), 200u) << object.name << " should be in view";
        EXPECT_NEAR(median(found[object.name]), focalTimesBaseline / object.depth, 0.75) << object.name;
    }
    ASSERT_GT(found["wall"].size(), 200u);
    EXPECT_NEAR(median(found["wall"]), focalTimesBaseline / Scene::WallDepth, 0.75);
    // The floor: a band of rows further down is nearer, so its disparity is larger.
    ASSERT_GE(floorRows.size(), 3u);
    float previous = 0.0f;
    for(const auto& [band, values] : floorRows) {
        if(values.size() < 50) continue;
        const float value = median(values);
        EXPECT_GT(value, previous) << "floor rows " << band * 40 << ".." << band * 40 + 39;
        previous = value;
    }
}

}  // namespace
