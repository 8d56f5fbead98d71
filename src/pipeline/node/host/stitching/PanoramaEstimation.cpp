// The estimation pipeline of content-registered panoramas.
#include "pipeline/node/host/stitching/PanoramaEstimation.hpp"

#include <algorithm>
#include <cfloat>

#include <opencv2/features2d.hpp>
#include <opencv2/stitching/detail/motion_estimators.hpp>

#include "pipeline/node/host/stitching/FixedPanoramaCompositor.hpp"
#include "pipeline/node/host/stitching/PanoramaTools.hpp"

namespace zel {
namespace utilities {
namespace stitching {

// Sets up content-based stitching and puts a number on how well its images match.
// createPanoramaStitcher returns the configured stitcher together with the scoring matcher plugged
// into it, so whoever holds the pair can read the score of the stitcher's own matching. The score
// keeps growing across runs until resetScore is called. The inner matcher must not be null, since
// its thread-safety flag is read during construction.
ScoringFeaturesMatcher::ScoringFeaturesMatcher(cv::Ptr<cv::detail::FeaturesMatcher> inner) : FeaturesMatcher(inner->isThreadSafe()), inner_(std::move(inner)) {}

void ScoringFeaturesMatcher::collectGarbage() {
    inner_->collectGarbage();
}

void ScoringFeaturesMatcher::resetScore() {
    totalScore_.store(0.0);
}

double ScoringFeaturesMatcher::score() const {
    return totalScore_.load();
}

void ScoringFeaturesMatcher::match(const cv::detail::ImageFeatures& features1, const cv::detail::ImageFeatures& features2, cv::detail::MatchesInfo& matchesInfo) {
    // The pairwise match is protected in the base class; the inner matcher's call operator is not.
    (*inner_)(features1, features2, matchesInfo);
    // Clamping both factors keeps a failed pair from lowering the total: 40 inliers at confidence
    // 1.5 add 60, while a negative confidence adds 0.
    const double pairScore = static_cast<double>(std::max(matchesInfo.num_inliers, 0)) * std::max(matchesInfo.confidence, 0.0);
    double total = totalScore_.load();
    // A failed exchange reloads the current total, so the sum is recomputed and no score from
    // another thread is lost.
    while(!totalScore_.compare_exchange_weak(total, total + pairScore)) {
    }
}

PanoramaStitcher createPanoramaStitcher(const cv::Size& size, const StitchingProperties& properties) {
    PanoramaStitcher made;
    auto stitcher = cv::Stitcher::create(cv::Stitcher::PANORAMA);
    made.stitcher = stitcher;
    stitcher->setRegistrationResol(0.6);
    stitcher->setSeamEstimationResol(0.1);
    stitcher->setCompositingResol(cv::Stitcher::ORIG_RESOL);
    stitcher->setPanoConfidenceThresh(properties.panoConfidenceThreshold);
    // Wave correction levels a horizon, which the spherical and cylindrical canvases have; a plane
    // keeps the estimated rotations.
    const bool horizontal = properties.cameraModel == CameraModel::EQUIRECTANGULAR || properties.cameraModel == CameraModel::CYLINDRICAL;
    stitcher->setWaveCorrection(horizontal);
    stitcher->setWaveCorrectKind(cv::detail::WAVE_CORRECT_HORIZ);
    stitcher->setInterpolationFlags(cv::INTER_LINEAR);
    stitcher->setFeaturesFinder(cv::ORB::create(1500, 1.2f, 8, 31, 0, 2, cv::ORB::HARRIS_SCORE, 31, 20));
    // This OpenCV's pairwise matcher takes no matches-confidence threshold: it applies 3.0 itself.
    auto inner = cv::makePtr<cv::detail::BestOf2NearestMatcher>(false, 0.3f, 6, 6);
    // Kept in the result as well as handed to the stitcher, because the stitcher's interface does
    // not expose the score.
    made.matcher = cv::makePtr<ScoringFeaturesMatcher>(inner);
    stitcher->setFeaturesMatcher(made.matcher);
    stitcher->setEstimator(cv::makePtr<cv::detail::HomographyBasedEstimator>(false));
    stitcher->setBundleAdjuster(cv::makePtr<cv::detail::BundleAdjusterRay>());
    // Throws here for a model without a warper, before a stitcher is returned.
    stitcher->setWarper(cv::Ptr<cv::WarperCreator>(createWarper(properties.cameraModel)));
    stitcher->setExposureCompensator(cv::detail::ExposureCompensator::createDefault(cv::detail::ExposureCompensator::GAIN_BLOCKS));
    stitcher->setSeamFinder(createSeamFinder(properties.seamFinder));
    stitcher->setBlender(blenderFor(size));
    return made;
}

std::string stitcherStatusReason(int status) {
    switch(status) {
        case cv::Stitcher::OK:
            return "OK";
        case cv::Stitcher::ERR_NEED_MORE_IMGS:
            return "need more images, too few overlapping features";
        case cv::Stitcher::ERR_HOMOGRAPHY_EST_FAIL:
            return "homography estimation failed";
        case cv::Stitcher::ERR_CAMERA_PARAMS_ADJUST_FAIL:
            return "camera parameters adjustment failed";
        // Also catches status values added by other OpenCV releases.
        default:
            return "unknown error";
    }
}

}  // namespace stitching
}  // namespace utilities
}  // namespace zel
