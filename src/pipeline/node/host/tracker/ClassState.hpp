// The trackers of one class key with the tracklet that reports each, and one tracking round over them.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <Eigen/Dense>

#include "pipeline/node/host/tracker/KalmanBoxTracker.hpp"
#include "pipeline/node/host/tracker/TrackerState.hpp"

namespace zel {
namespace impl {

class OCSTracker::State::ClassState {
   public:
    using ScoreFunction = std::function<Eigen::MatrixXf(const Eigen::MatrixXf&, const Eigen::MatrixXf&)>;

    /// `associationFunctionName` is "iou" or "giou"; any other name is rejected with
    /// std::invalid_argument.
    ClassState(State& state,
               float occlusionRatioThreshold,
               std::int32_t trackletMaxLifespan,
               std::int32_t trackletBirthThreshold,
               std::int32_t lookbackFrames,
               const std::string& associationFunctionName,
               float velocityDirectionWeight);

    /// One round: predict, match, re-associate the leftovers, carry unmatched trackers forward, start
    /// trackers for unmatched detections and retire those unmatched too long. `points` (mm) parallels
    /// `detections`.
    void update(const std::vector<TrackerDetection>& detections, const std::vector<Point3f>& points, bool noDetections);
    /// Purges the trackers and tracklets retired in the previous round.
    void prep();
    /// Copies tracker `index`'s 3D velocity (as m/s) and speed into its tracklet.
    void sync_tracklet_motion(std::size_t index);
    /// Retires tracker `index` and its tracklet; throws std::runtime_error when out of range.
    void remove_tracker(std::size_t index);

    float occlusionRatioThreshold;
    std::int32_t trackletMaxLifespan;
    std::int32_t trackletBirthThreshold;
    std::int32_t lookbackFrames;
    float velocityDirectionWeight;
    ScoreFunction associationScore;
    std::vector<KalmanBoxTracker> trackers;
    /// Parallel to `trackers`: element i reports tracker i.
    std::vector<TrackletExt> tracklets;
    State& state;

   private:
    struct Round;
    enum class BirthTest { Age, ConsecutiveHits };

    void applyMatch(const Round& round, std::int32_t detectionRow, std::size_t trackerIndex, BirthTest birthTest);
    void reassociate(const Round& round, std::vector<std::int32_t>& unmatchedDetections, std::vector<std::int32_t>& unmatchedTrackers);
    void startTracker(const Round& round, std::int32_t detectionRow);
    std::int32_t chooseId();
    void retire(std::size_t index);
};

}  // namespace impl
}  // namespace zel
