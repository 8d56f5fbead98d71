// The geometry our engine works with: feature matches between two images, Sampson residuals of the
// epipolar constraint, and the Gauss-Newton refinement of a pair's relative rotation with the
// translation held fixed.
#pragma once

#include <vector>

#include <opencv2/core.hpp>

namespace tuvo {
namespace geometry {

/// Matched pixel positions of two grey images (ORB features, cross-checked Hamming matches).
struct PixelMatches {
    std::vector<cv::Point2f> first;
    std::vector<cv::Point2f> second;
};
PixelMatches matchFeatures(const cv::Mat& firstGrey, const cv::Mat& secondGrey, int maxFeatures);

/// E = [t]x R for points of camera 1 carried into camera 2 by X2 = R X1 + t.
cv::Matx33d essential(const cv::Matx33d& rotation, const cv::Vec3d& translation);
/// Signed Sampson distance of one normalised match under E (normalised image units).
double sampsonResidual(const cv::Matx33d& e, const cv::Point2d& x1, const cv::Point2d& x2);
/// Root mean square of the Sampson residuals; 0 for no matches.
double rmsSampson(const cv::Matx33d& rotation, const cv::Vec3d& translation, const std::vector<cv::Point2d>& x1, const std::vector<cv::Point2d>& x2);

struct RotationFit {
    cv::Matx33d rotation;
    int iterations = 0;
    bool converged = false;
};
/// Refines the rotation from `start` by Gauss-Newton on Huber-weighted Sampson residuals; the
/// translation never changes. `huberScale` is in normalised units.
RotationFit refineRotation(const std::vector<cv::Point2d>& x1,
                           const std::vector<cv::Point2d>& x2,
                           const cv::Matx33d& start,
                           const cv::Vec3d& translation,
                           double huberScale);

/// Angle of R_a R_b^T in degrees.
double angleBetweenDegrees(const cv::Matx33d& a, const cv::Matx33d& b);

}  // namespace geometry
}  // namespace tuvo
