// Vpp's painted patches of a rectified pair, found again in the right view against the scene.
#pragma once

#include <algorithm>
#include <cmath>

#include <opencv2/core.hpp>

#include "scene/Scene.hpp"

namespace zel {
namespace test {

struct PatchesFound {
    int patches = 0;  ///< patches painted into the left view
    int matched = 0;  ///< of those, found in the right view at the scene's disparity (within 1.5 px)
};

/// The square patches of `patch` pixels painted into `left`, where every pixel differs from
/// `original` and the patch starts there (its left and upper neighbours unchanged), from x = 100 on
/// (the left edge is seen by the left camera alone), each searched in `right` up to 96 pixels to the
/// left and compared with the disparity of the scene seen by `camera` at time `t`.
inline PatchesFound paintedPatchesAtSceneDisparity(
    const cv::Mat& left, const cv::Mat& right, const cv::Mat& original, const emulator::PinholeCamera& camera, double t, double baselineMm, int patch) {
    const cv::Mat changed = left != original;
    const auto block = [patch](const cv::Mat& image, int x, int y) { return image(cv::Rect(x, y, patch, patch)); };
    PatchesFound found;
    for(int y = 1; y + patch < left.rows; ++y) {
        for(int x = 100; x + patch < left.cols; ++x) {
            if(cv::countNonZero(block(changed, x, y)) != patch * patch || changed.at<std::uint8_t>(y, x - 1) || changed.at<std::uint8_t>(y - 1, x)) continue;
            ++found.patches;
            const double truth = camera.fx * baselineMm / (emulator::Scene::depthAt(camera, t, x + patch / 2, y + patch / 2) * 1000.0);
            for(int xr = x; xr >= std::max(0, x - 96); --xr) {
                if(cv::countNonZero(block(left, x, y) != block(right, xr, y)) == 0) {
                    found.matched += std::abs((x - xr) - truth) <= 1.5;
                    break;
                }
            }
        }
    }
    return found;
}

}  // namespace test
}  // namespace zel
