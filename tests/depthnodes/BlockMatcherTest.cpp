// The stereo matcher the emulated depth nodes run, on pairs of the emulator's scene rendered by ideal
// cameras 7.5 cm apart: disparity against the scene's known depth (focal length times baseline over
// depth), and against OpenCV's cv::StereoSGBM on the same pair.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

#include "pipeline/node/host/stereo/BlockMatcher.hpp"
#include "scene/Scene.hpp"
#include "support/Median.hpp"

using zel::emulator::PinholeCamera;
using zel::emulator::Scene;

namespace {

constexpr int Width = 640;
constexpr int Height = 400;
constexpr double Baseline = 0.075;

PinholeCamera rigCamera(double x) {
    PinholeCamera camera;
    camera.width = Width;
    camera.height = Height;
    camera.fx = camera.fy = 450.0;
    camera.cx = (Width - 1) / 2.0;
    camera.cy = (Height - 1) / 2.0;
    camera.positionX = x;
    return camera;
}

cv::Mat grey(const PinholeCamera& camera, double t) {
    cv::Mat out;
    cv::cvtColor(Scene::render(camera, t), out, cv::COLOR_BGR2GRAY);
    return out;
}

using zel::test::median;

struct Score {
    double fill = 0.0;
    double medianError = 0.0;
};

// Disparity (with `bits` fractional bits) against the truth at `reference`'s pixels, over columns
// [firstColumn, lastColumn).
Score score(const cv::Mat& disparity, int bits, const PinholeCamera& reference, double t, int firstColumn, int lastColumn) {
    std::vector<double> errors;
    int considered = 0;
    for(int v = 4; v < Height - 4; ++v) {
        for(int u = firstColumn; u < lastColumn; ++u) {
            ++considered;
            const std::uint16_t d = disparity.at<std::uint16_t>(v, u);
            if(d == 0) continue;
            const double truth = reference.fx * Baseline / Scene::depthAt(reference, t, u, v);
            errors.push_back(std::abs(d / double(1 << bits) - truth));
        }
    }
    return {static_cast<double>(errors.size()) / considered, median(errors)};
}

}  // namespace

TEST(BlockMatcher, DisparityMatchesTheScene) {
    const PinholeCamera left = rigCamera(-Baseline / 2);
    const PinholeCamera right = rigCamera(Baseline / 2);
    const double t = 0.7;
    const cv::Mat l = grey(left, t);
    const cv::Mat r = grey(right, t);
    struct Case {
        const char* name;
        bool rightReference;
        int bits;
    };
    for(const Case c : {Case{"left, whole pixels", false, 0}, Case{"left, 5 bits", false, 5}, Case{"right, 3 bits", true, 3}}) {
        SCOPED_TRACE(c.name);
        zel::engine::StereoSettings settings;
        settings.rightReference = c.rightReference;
        settings.subpixelBits = c.bits;
        zel::engine::BlockMatcher matcher(settings);
        zel::engine::StereoResult result;
        matcher.compute(l, r, result);
        ASSERT_EQ(result.disparity.type(), CV_16UC1);
        ASSERT_EQ(result.confidence.type(), CV_8UC1);
        // The reference image's columns that have a partner within the search range.
        const Score s = c.rightReference ? score(result.disparity, c.bits, right, t, 4, Width - 100) : score(result.disparity, c.bits, left, t, 100, Width - 4);
        EXPECT_GT(s.fill, 0.9);
        // The truths here are 11.25 and 33.75 pixels: whole pixels are a quarter off at best. The
        // scene's pixels integrate the light over their footprint, so the pair carries the quarter
        // pixel and a sub-pixel fit recovers it.
        EXPECT_LT(s.medianError, c.bits > 0 ? 0.15 : 0.5);
    }
}

TEST(BlockMatcher, AgreesWithSemiGlobalMatching) {
    const double t = 1.9;
    const PinholeCamera left = rigCamera(-Baseline / 2);
    const cv::Mat l = grey(left, t);
    const cv::Mat r = grey(rigCamera(Baseline / 2), t);
    zel::engine::StereoSettings settings;
    settings.subpixelBits = 4;
    zel::engine::BlockMatcher matcher(settings);
    zel::engine::StereoResult ours;
    matcher.compute(l, r, ours);
    cv::Mat theirs;
    cv::StereoSGBM::create(0, 96, 5)->compute(l, r, theirs);  // 4 fractional bits too
    std::vector<double> differences, oursOff, theirsOff;
    for(int v = 4; v < Height - 4; ++v) {
        for(int u = 100; u < Width - 4; ++u) {
            const std::int16_t s = theirs.at<std::int16_t>(v, u);
            const std::uint16_t o = ours.disparity.at<std::uint16_t>(v, u);
            if(s <= 0 || o == 0) continue;
            differences.push_back(std::abs(o - s) / 16.0);
            const double truth = left.fx * Baseline / Scene::depthAt(left, t, u, v);
            oursOff.push_back(std::abs(o / 16.0 - truth));
            theirsOff.push_back(std::abs(s / 16.0 - truth));
        }
    }
    ASSERT_GT(differences.size(), 150000u);
    // The two agree to well under a pixel, and where they differ it is not ours that is off the
    // scene's truth (the semi-global matcher's sub-pixel fit is the coarser of the two).
    EXPECT_LT(median(differences), 0.4);
    EXPECT_LE(median(oursOff), median(theirsOff));
}

// Stricter confidence and the left-right check only take pixels away; a flat pair has no unique match.
TEST(BlockMatcher, ConfidenceAndConsistency) {
    const double t = 0.3;
    const cv::Mat l = grey(rigCamera(-Baseline / 2), t);
    const cv::Mat r = grey(rigCamera(Baseline / 2), t);
    const auto filled = [&](int threshold, bool check) {
        zel::engine::StereoSettings settings;
        settings.confidenceThreshold = threshold;
        settings.leftRightCheck = check;
        zel::engine::BlockMatcher matcher(settings);
        zel::engine::StereoResult result;
        matcher.compute(l, r, result);
        return cv::countNonZero(result.disparity);
    };
    EXPECT_LE(filled(255, true), filled(255, false));
    EXPECT_LT(filled(5, true), filled(255, true));

    const cv::Mat flat(Height, Width, CV_8UC1, cv::Scalar(128));
    zel::engine::BlockMatcher matcher(zel::engine::StereoSettings{});
    zel::engine::StereoResult result;
    matcher.compute(flat, flat, result);
    EXPECT_EQ(cv::countNonZero(result.disparity), 0);
}

TEST(BlockMatcher, RefusesBadSettingsAndPairs) {
    const auto refused = [](auto change) {
        zel::engine::StereoSettings settings;
        change(settings);
        EXPECT_THROW(zel::engine::BlockMatcher{settings}, std::invalid_argument);
    };
    refused([](auto& s) { s.blockSize = 4; });
    refused([](auto& s) { s.blockSize = 1; });
    refused([](auto& s) { s.blockSize = 17; });
    refused([](auto& s) { s.maxDisparity = 1; });
    refused([](auto& s) { s.maxDisparity = 257; });
    refused([](auto& s) { s.subpixelBits = 6; });
    zel::engine::BlockMatcher matcher(zel::engine::StereoSettings{});
    zel::engine::StereoResult result;
    EXPECT_THROW(matcher.compute(cv::Mat(10, 10, CV_8UC1), cv::Mat(10, 11, CV_8UC1), result), std::invalid_argument);
    EXPECT_THROW(matcher.compute(cv::Mat(10, 10, CV_8UC3), cv::Mat(10, 10, CV_8UC3), result), std::invalid_argument);
}

TEST(BlockMatcher, DepthFromDisparity) {
    cv::Mat disparity = (cv::Mat_<std::uint16_t>(1, 3) << 0, 32, 64);  // 5 bits: 0, 1 and 2 pixels
    cv::Mat depth;
    zel::engine::disparityToDepth(disparity, 5, 450.0, 75.0, depth);
    EXPECT_EQ(depth.at<std::uint16_t>(0, 0), 0);
    EXPECT_EQ(depth.at<std::uint16_t>(0, 1), 33750);
    EXPECT_EQ(depth.at<std::uint16_t>(0, 2), 16875);
    disparity.at<std::uint16_t>(0, 1) = 1;  // 1/32 pixel: far beyond 16 bits
    zel::engine::disparityToDepth(disparity, 5, 450.0, 75.0, depth);
    EXPECT_EQ(depth.at<std::uint16_t>(0, 1), 65535);
}
