// Panoramas estimated from image content: the scoring matcher that judges a registration by one
// number, the OpenCV stitching pipeline with the node's settings, and the stitcher's status texts.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/stitching.hpp>
#include <opencv2/stitching/detail/matchers.hpp>

#include "zelvio/properties/StitchingProperties.hpp"

namespace zel {
namespace utilities {
namespace stitching {

/// Forwards pairwise matching to an inner matcher and adds inliers x confidence of every pair.
class ScoringFeaturesMatcher : public cv::detail::FeaturesMatcher {
   public:
    explicit ScoringFeaturesMatcher(cv::Ptr<cv::detail::FeaturesMatcher> inner);
    void collectGarbage() override;
    void resetScore();
    double score() const;

   protected:
    void match(const cv::detail::ImageFeatures& features1, const cv::detail::ImageFeatures& features2, cv::detail::MatchesInfo& matchesInfo) override;

   private:
    cv::Ptr<cv::detail::FeaturesMatcher> inner_;
    // Pairs are matched on OpenCV's worker threads; each adds its score here.
    std::atomic<double> totalScore_{0.0};
};

struct PanoramaStitcher {
    cv::Ptr<cv::Stitcher> stitcher;
    cv::Ptr<ScoringFeaturesMatcher> matcher;
};

/// The estimation pipeline; `size` guesses the panorama size to choose the blender. Throws
/// std::invalid_argument for a camera model no warper projects onto.
PanoramaStitcher createPanoramaStitcher(const cv::Size& size, const StitchingProperties& properties);

std::string stitcherStatusReason(int status);

}  // namespace stitching
}  // namespace utilities
}  // namespace zel
