// Feature matching, Sampson residuals and the rotation-only Gauss-Newton refinement.
#include "tuvo/StereoGeometry.hpp"

#include <cmath>

#include <opencv2/calib3d.hpp>
#include <opencv2/features2d.hpp>
#include <opencv2/imgproc.hpp>

namespace tuvo {
namespace geometry {

namespace {

// Upper limit of the steps in refineRotation; a run that reaches it is judged by the looser test
// after the loop.
constexpr int MaxIterations = 30;
// Update size (radians) below which the refinement has converged.
constexpr double ConvergedStep = 1e-9;
// Step of the numeric derivative (radians).
constexpr double DerivativeStep = 1e-6;

// The vector's direction is the axis and its length the angle in radians; a zero vector gives the
// identity.
cv::Matx33d rotationFromVector(const cv::Vec3d& omega) {
    cv::Matx33d r;
    cv::Rodrigues(omega, r);
    return r;
}

}  // namespace

// Entry i of both output lists is one match, in pixels of the full images. An image without
// features gives empty lists.
PixelMatches matchFeatures(const cv::Mat& firstGrey, const cv::Mat& secondGrey, int maxFeatures) {
    auto orb = cv::ORB::create(maxFeatures);
    std::vector<cv::KeyPoint> k1, k2;
    cv::Mat d1, d2;
    orb->detectAndCompute(firstGrey, cv::noArray(), k1, d1);
    orb->detectAndCompute(secondGrey, cv::noArray(), k2, d2);
    PixelMatches out;
    if(d1.empty() || d2.empty()) return out;
    // Cross-checking keeps a match only when each descriptor is the other's best, so no keypoint
    // is used twice.
    cv::BFMatcher matcher(cv::NORM_HAMMING, true);
    std::vector<cv::DMatch> matches;
    matcher.match(d1, d2, matches);
    for(const auto& m : matches) {
        // A distant descriptor is as likely wrong as right.
        if(m.distance > 64) continue;
        out.first.push_back(k1[static_cast<std::size_t>(m.queryIdx)].pt);
        out.second.push_back(k2[static_cast<std::size_t>(m.trainIdx)].pt);
    }
    if(out.first.empty()) return out;
    // Corners of the coarser pyramid levels sit on that level's pixel grid: refine every match to
    // sub-pixel positions in the full images.
    const cv::TermCriteria criteria(cv::TermCriteria::EPS + cv::TermCriteria::COUNT, 20, 0.01);
    // Searches a 7 x 7 window around each point and moves it in place, so the pairing by index is
    // kept.
    cv::cornerSubPix(firstGrey, out.first, cv::Size(3, 3), cv::Size(-1, -1), criteria);
    cv::cornerSubPix(secondGrey, out.second, cv::Size(3, 3), cv::Size(-1, -1), criteria);
    return out;
}

// Builds [t]x R, for which p2 . E p1 is 0 on a perfect match. With no rotation and t = (1, 0, 0)
// this is y1 - y2.
cv::Matx33d essential(const cv::Matx33d& rotation, const cv::Vec3d& t) {
    const cv::Matx33d skew(0, -t[2], t[1], t[2], 0, -t[0], -t[1], t[0], 0);
    return skew * rotation;
}

// Divides the epipolar error by its gradient, giving a first-order distance. For that same E, y1 =
// 0.100 and y2 = 0.102 give -0.002 / sqrt(2), about -0.0014. The sign is kept for the refinement;
// a zero denominator gives 0.
double sampsonResidual(const cv::Matx33d& e, const cv::Point2d& x1, const cv::Point2d& x2) {
    const cv::Vec3d p1(x1.x, x1.y, 1.0);
    const cv::Vec3d p2(x2.x, x2.y, 1.0);
    const cv::Vec3d ep1 = e * p1;
    const cv::Vec3d etp2 = e.t() * p2;
    const double numerator = p2.dot(ep1);
    const double denominator = ep1[0] * ep1[0] + ep1[1] * ep1[1] + etp2[0] * etp2[0] + etp2[1] * etp2[1];
    return denominator > 0.0 ? numerator / std::sqrt(denominator) : 0.0;
}

// Needs x2 to be at least as long as x1, as both are read by the same index.
double rmsSampson(const cv::Matx33d& rotation, const cv::Vec3d& translation, const std::vector<cv::Point2d>& x1, const std::vector<cv::Point2d>& x2) {
    if(x1.empty()) return 0.0;
    const auto e = essential(rotation, translation);
    double sum = 0.0;
    for(std::size_t i = 0; i < x1.size(); ++i) {
        const double r = sampsonResidual(e, x1[i], x2[i]);
        sum += r * r;
    }
    return std::sqrt(sum / static_cast<double>(x1.size()));
}

RotationFit refineRotation(const std::vector<cv::Point2d>& x1,
                           const std::vector<cv::Point2d>& x2,
                           const cv::Matx33d& start,
                           const cv::Vec3d& translation,
                           double huberScale) {
    RotationFit fit{start, 0, false};
    const std::size_t n = x1.size();
    // Three angles need at least three residuals; with fewer, the start rotation comes back as not
    // converged.
    if(n < 3) return fit;
    std::vector<double> residuals(n);
    std::vector<cv::Vec3d> jacobian(n);
    double lastStep = 0.0;
    for(int iteration = 1; iteration <= MaxIterations; ++iteration) {
        fit.iterations = iteration;
        const auto e0 = essential(fit.rotation, translation);
        cv::Matx33d ePlus[3], eMinus[3];
        for(int k = 0; k < 3; ++k) {
            cv::Vec3d step(0, 0, 0);
            step[k] = DerivativeStep;
            // The turned matrices depend on the rotation but not on the match, so they are built
            // once per iteration.
            ePlus[k] = essential(rotationFromVector(step) * fit.rotation, translation);
            eMinus[k] = essential(rotationFromVector(-step) * fit.rotation, translation);
        }
        cv::Matx33d normal = cv::Matx33d::zeros();
        cv::Vec3d gradient(0, 0, 0);
        for(std::size_t i = 0; i < n; ++i) {
            residuals[i] = sampsonResidual(e0, x1[i], x2[i]);
            for(int k = 0; k < 3; ++k) {
                // Central difference: the residual change between a small turn forwards and
                // backwards about axis k.
                jacobian[i][k] = (sampsonResidual(ePlus[k], x1[i], x2[i]) - sampsonResidual(eMinus[k], x1[i], x2[i])) / (2.0 * DerivativeStep);
            }
            const double magnitude = std::abs(residuals[i]);
            // Huber weight: with a scale of 0.0025, a residual of 0.01 counts a quarter, which
            // limits the pull of wrong matches.
            const double weight = magnitude <= huberScale ? 1.0 : huberScale / magnitude;
            normal += weight * (jacobian[i] * jacobian[i].t());
            gradient += weight * residuals[i] * jacobian[i];
        }
        cv::Vec3d delta;
        // Cholesky fails when the matches leave some turn undetermined; the rotation reached so
        // far is then returned as not converged.
        if(!cv::solve(normal, -gradient, delta, cv::DECOMP_CHOLESKY) || !std::isfinite(delta[0]) || !std::isfinite(delta[1]) || !std::isfinite(delta[2])) return fit;
        // The step is applied on the left, the same side as in the derivative; the other side
        // would not fit the gradient.
        fit.rotation = rotationFromVector(delta) * fit.rotation;
        lastStep = cv::norm(delta);
        if(lastStep < ConvergedStep) {
            fit.converged = true;
            return fit;
        }
    }
    // Steps that still move by less than a micro-radian count as converged too.
    fit.converged = lastStep < 1e-6;
    return fit;
}

// The length of the rotation vector between both, from 0 to 180 degrees and the same in either
// order.
double angleBetweenDegrees(const cv::Matx33d& a, const cv::Matx33d& b) {
    cv::Vec3d omega;
    cv::Rodrigues(a * b.t(), omega);
    return cv::norm(omega) * 180.0 / CV_PI;
}

}  // namespace geometry
}  // namespace tuvo
