// Synthetic stereo data for the calibration tests: a left camera at the base, a right camera 7.5 cm
// to its right with a known true rotation, and matches of points on planes at several depths.
#pragma once

#include <cmath>
#include <random>
#include <vector>

#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>

namespace zel::test {

struct StereoTruth {
    cv::Matx33d intrinsics{800, 0, 640, 0, 800, 400, 0, 0, 1};
    int width = 1280;
    int height = 800;
    /// X_right = rotation * X_left + translation (metres).
    cv::Matx33d rotation = cv::Matx33d::eye();
    cv::Vec3d translation{-0.075, 0.0, 0.0};
};

struct SyntheticMatches {
    std::vector<cv::Point2d> leftNormalised, rightNormalised;
    std::vector<cv::Point2f> leftPixels, rightPixels;
};

inline cv::Matx33d rotationAbout(double degrees, cv::Vec3d axis) {
    cv::Matx33d r;
    cv::Rodrigues(axis / cv::norm(axis) * (degrees * CV_PI / 180.0), r);
    return r;
}

/// `count` matches seen by both cameras, pixel noise of `noisePx` (standard deviation) in each image.
inline SyntheticMatches makeMatches(const StereoTruth& truth, std::size_t count, double noisePx, unsigned seed) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> u(0.0, truth.width), v(0.0, truth.height);
    std::normal_distribution<double> noise(0.0, noisePx);
    const double depths[] = {0.8, 1.5, 2.5, 4.0};
    const cv::Matx33d inverse = truth.intrinsics.inv();
    SyntheticMatches out;
    for(std::size_t attempt = 0; out.leftPixels.size() < count && attempt < count * 20; ++attempt) {
        const cv::Vec3d ray = inverse * cv::Vec3d(u(random), v(random), 1.0);
        const cv::Vec3d point = ray * depths[attempt % 4];
        const cv::Vec3d right = truth.rotation * point + truth.translation;
        if(right[2] <= 0.1) continue;
        const cv::Vec3d leftPx = truth.intrinsics * (point / point[2]);
        const cv::Vec3d rightPx = truth.intrinsics * (right / right[2]);
        if(rightPx[0] < 0 || rightPx[0] >= truth.width || rightPx[1] < 0 || rightPx[1] >= truth.height) continue;
        const cv::Point2f l(static_cast<float>(leftPx[0] + noise(random)), static_cast<float>(leftPx[1] + noise(random)));
        const cv::Point2f r(static_cast<float>(rightPx[0] + noise(random)), static_cast<float>(rightPx[1] + noise(random)));
        out.leftPixels.push_back(l);
        out.rightPixels.push_back(r);
        const cv::Vec3d ln = inverse * cv::Vec3d(l.x, l.y, 1.0);
        const cv::Vec3d rn = inverse * cv::Vec3d(r.x, r.y, 1.0);
        out.leftNormalised.emplace_back(ln[0], ln[1]);
        out.rightNormalised.emplace_back(rn[0], rn[1]);
    }
    return out;
}

}  // namespace zel::test
