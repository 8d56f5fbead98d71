// Feature detection, motion estimation and maintenance.
#include "pipeline/node/host/features/FeatureTracking.hpp"

#include <algorithm>
#include <cmath>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>

namespace zel {
namespace engine {
namespace {

using CornerType = FeatureTrackerConfig::CornerDetector::Type;
using EstimatorType = FeatureTrackerConfig::MotionEstimator::Type;

// Half the side of the patch block matching compares, and how far it searches around the old place.
constexpr int MatchPatchRadius = 7;
constexpr int MatchSearchRadius = 24;
// How far past its cell the corner search of a cell looks.
constexpr int CellRim = 1;
// The corner response weight of the Harris detector.
constexpr double HarrisK = 0.04;

bool inside(const cv::Point2f& p, const cv::Mat& image, float margin) {
    return p.x >= margin && p.y >= margin && p.x <= static_cast<float>(image.cols - 1) - margin && p.y <= static_cast<float>(image.rows - 1) - margin;
}

// How many features the detector settings allow: the target, capped by the maximum when one is set.
int featureLimit(const FeatureTrackerConfig::CornerDetector& detector) {
    return detector.numMaxFeatures > 0 ? std::min(detector.numTargetFeatures, detector.numMaxFeatures) : detector.numTargetFeatures;
}

float squaredDistance(const Point2f& a, const cv::Point2f& b) {
    const float dx = a.x - b.x;
    const float dy = a.y - b.y;
    return dx * dx + dy * dy;
}

}  // namespace

FeatureTracking::FeatureTracking(const FeatureTrackerConfig& config) : config_(config) {}

void FeatureTracking::setConfig(const FeatureTrackerConfig& config) {
    config_ = config;
}

std::vector<TrackedFeature> FeatureTracking::track(const cv::Mat& grey) {
    CV_Assert(grey.type() == CV_8UC1);
    // A change of size means another stream: nothing carries over.
    if(!previous_.empty() && previous_.size() != grey.size()) features_.clear();
    if(!previous_.empty() && previous_.size() == grey.size() && config_.motionEstimator.enable) {
        follow(grey);
    } else {
        features_.clear();
    }
    // A limit lowered while running cuts the set down to it, keeping the features followed longest
    // (the set holds them in the order they were found).
    const auto limit = static_cast<std::size_t>(std::max(0, featureLimit(config_.cornerDetector)));
    if(features_.size() > limit) features_.resize(limit);
    if(config_.featureMaintainer.enable || features_.empty()) topUp(grey);
    grey.copyTo(previous_);
    return features_;
}

void FeatureTracking::follow(const cv::Mat& grey) {
    if(features_.empty()) return;
    if(config_.motionEstimator.type == EstimatorType::HW_MOTION_ESTIMATION)
        followByMatching(grey);
    else
        followByFlow(grey);
    const auto& maintainer = config_.featureMaintainer;
    std::vector<TrackedFeature> kept;
    kept.reserve(features_.size());
    for(auto& feature : features_) {
        if(maintainer.enable && feature.trackingError > maintainer.lostFeatureErrorThreshold) continue;
        ++feature.age;
        kept.push_back(feature);
    }
    features_ = std::move(kept);
}

void FeatureTracking::followByFlow(const cv::Mat& grey) {
    const auto& flow = config_.motionEstimator.opticalFlow;
    std::vector<cv::Point2f> from;
    from.reserve(features_.size());
    for(const auto& feature : features_) from.emplace_back(feature.position.x, feature.position.y);
    std::vector<cv::Point2f> to;
    std::vector<std::uint8_t> found;
    std::vector<float> error;
    // Half-widths are limited to the frame, so the window size neither overflows nor asks the flow
    // for a window larger than the picture.
    const auto side = [](std::int32_t half, int extent) { return 2 * std::clamp(half, 1, std::max(1, extent / 2)) + 1; };
    const cv::Size window(side(flow.searchWindowWidth, grey.cols), side(flow.searchWindowHeight, grey.rows));
    const cv::TermCriteria stop(cv::TermCriteria::COUNT | cv::TermCriteria::EPS, std::max(1, flow.maxIterations), std::max(0.0, static_cast<double>(flow.epsilon)));
    cv::calcOpticalFlowPyrLK(previous_, grey, from, to, found, error, window, std::clamp(flow.pyramidLevels, 0, 8), stop);
    std::vector<TrackedFeature> followed;
    followed.reserve(features_.size());
    for(std::size_t i = 0; i < features_.size(); ++i) {
        if(found[i] == 0 || !inside(to[i], grey, 0.0f)) continue;
        TrackedFeature feature = features_[i];
        feature.position.x = to[i].x;
        feature.position.y = to[i].y;
        feature.trackingError = error[i];
        followed.push_back(feature);
    }
    features_ = std::move(followed);
}

void FeatureTracking::followByMatching(const cv::Mat& grey) {
    std::vector<TrackedFeature> followed;
    followed.reserve(features_.size());
    const cv::Rect image(0, 0, grey.cols, grey.rows);
    for(const auto& feature : features_) {
        const cv::Point centre(cvRound(feature.position.x), cvRound(feature.position.y));
        const cv::Rect patch(centre.x - MatchPatchRadius, centre.y - MatchPatchRadius, 2 * MatchPatchRadius + 1, 2 * MatchPatchRadius + 1);
        if((patch & image) != patch) continue;
        const cv::Rect area = cv::Rect(patch.x - MatchSearchRadius, patch.y - MatchSearchRadius, patch.width + 2 * MatchSearchRadius, patch.height + 2 * MatchSearchRadius) & image;
        cv::Mat scores;
        cv::matchTemplate(grey(area), previous_(patch), scores, cv::TM_SQDIFF);
        double best = 0.0;
        cv::Point at;
        cv::minMaxLoc(scores, &best, nullptr, &at, nullptr);
        TrackedFeature moved = feature;
        moved.position.x = static_cast<float>(area.x + at.x + MatchPatchRadius) + (feature.position.x - static_cast<float>(centre.x));
        moved.position.y = static_cast<float>(area.y + at.y + MatchPatchRadius) + (feature.position.y - static_cast<float>(centre.y));
        moved.trackingError = static_cast<float>(best);
        if(inside(cv::Point2f(moved.position.x, moved.position.y), grey, 0.0f)) followed.push_back(moved);
    }
    features_ = std::move(followed);
}

void FeatureTracking::topUp(const cv::Mat& grey) {
    const auto& detector = config_.cornerDetector;
    const int target = featureLimit(detector);
    if(target <= static_cast<int>(features_.size())) return;
    const int cells = std::clamp(detector.cellGridDimension, 1, 16);
    // In 64 bits: a target near the top of the int range would overflow the rounding up.
    const std::int64_t cellCount = static_cast<std::int64_t>(cells) * cells;
    const int perCell = static_cast<int>(std::max<std::int64_t>(1, (static_cast<std::int64_t>(target) + cellCount - 1) / cellCount));
    const float minDistance = config_.featureMaintainer.enable ? std::max(1.0f, config_.featureMaintainer.minimumDistanceBetweenFeatures) : 1.0f;
    // A threshold of 0 lets the detector pick its own; otherwise the start value is the quality level.
    const double quality = detector.thresholds.initialValue > 0.0f ? std::clamp(static_cast<double>(detector.thresholds.initialValue), 1e-4, 1.0) : 0.01;
    const bool harris = detector.type == CornerType::HARRIS;

    cv::Mat response;
    if(harris)
        cv::cornerHarris(grey, response, 3, 3, HarrisK);
    else
        cv::cornerMinEigenVal(grey, response, 3, 3);

    // The search leaves out the surroundings of the features already followed: otherwise each cell
    // offers its strongest corners again, which are those features, and the set never grows.
    cv::Mat free(grey.size(), CV_8UC1, cv::Scalar(255));
    // Limited to the frame before it becomes an integer: the distance is the user's and may be huge.
    const int keepOut = static_cast<int>(std::ceil(std::min(minDistance, static_cast<float>(grey.cols + grey.rows))));
    for(const auto& feature : features_) cv::circle(free, cv::Point(cvRound(feature.position.x), cvRound(feature.position.y)), keepOut, cv::Scalar(0), cv::FILLED);
    const cv::Rect image(0, 0, grey.cols, grey.rows);
    std::vector<cv::Point2f> fresh;
    for(int row = 0; row < cells; ++row) {
        for(int col = 0; col < cells; ++col) {
            const cv::Rect cell(col * grey.cols / cells, row * grey.rows / cells, (col + 1) * grey.cols / cells - col * grey.cols / cells,
                                (row + 1) * grey.rows / cells - row * grey.rows / cells);
            if(cell.width < 3 || cell.height < 3) continue;
            // The search sees a pixel beyond the cell on every side, so that a point at the cell's edge
            // counts as a corner only when it is a peak of the response among all its neighbours, not
            // just those inside the cell; corners found in that rim belong to the next cell.
            const cv::Rect searched = cv::Rect(cell.x - CellRim, cell.y - CellRim, cell.width + 2 * CellRim, cell.height + 2 * CellRim) & image;
            std::vector<cv::Point2f> corners;
            cv::goodFeaturesToTrack(grey(searched), corners, perCell, quality, minDistance, free(searched), 3, harris, HarrisK);
            for(auto& c : corners) {
                const cv::Point2f at(c.x + static_cast<float>(searched.x), c.y + static_cast<float>(searched.y));
                if(cell.contains(cv::Point(cvRound(at.x), cvRound(at.y)))) fresh.push_back(at);
            }
        }
    }
    if(detector.enableSorting) {
        std::stable_sort(fresh.begin(), fresh.end(), [&response](const cv::Point2f& a, const cv::Point2f& b) {
            return response.at<float>(cvRound(a.y), cvRound(a.x)) > response.at<float>(cvRound(b.y), cvRound(b.x));
        });
    }
    const float minSquared = minDistance * minDistance;
    for(const auto& corner : fresh) {
        if(static_cast<int>(features_.size()) >= target) break;
        const bool crowded = std::any_of(features_.begin(), features_.end(), [&](const TrackedFeature& f) { return squaredDistance(f.position, corner) < minSquared; });
        if(crowded) continue;
        TrackedFeature feature;
        feature.position.x = corner.x;
        feature.position.y = corner.y;
        feature.id = nextId_++;
        feature.age = 0;
        feature.harrisScore = response.at<float>(cvRound(corner.y), cvRound(corner.x));
        feature.trackingError = 0.0f;
        features_.push_back(feature);
    }
}

}  // namespace engine
}  // namespace zel
