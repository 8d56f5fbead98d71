// Scores of detections against trackers (IoU, a generalised IoU, motion direction, 3D distance) and the
// first matching of a class round.
#pragma once

#include <cstdint>
#include <tuple>
#include <utility>
#include <vector>

#include <Eigen/Dense>

#include "pipeline/node/host/tracker/TrackerState.hpp"

namespace zel {
namespace impl {

/// One match: (detection index, tracker index).
using MatchPair = Eigen::Matrix<std::int32_t, 1, 2>;
/// Matches, unmatched detections, unmatched trackers.
using AssociationResult = std::tuple<std::vector<MatchPair>, std::vector<std::int32_t>, std::vector<std::int32_t>>;

/// Entry (i, j): intersection over union of row i of `boxes1` and row j of `boxes2` (rows x1, y1, x2, y2, ...).
Eigen::MatrixXf iou_batch(const Eigen::MatrixXf& boxes1, const Eigen::MatrixXf& boxes2);
/// As `iou_batch`, with the share of the enclosing box outside the intersection subtracted and the result
/// mapped to [0, 1]: identical boxes score 1, boxes that do not overlap 0.
Eigen::MatrixXf giou_batch(const Eigen::MatrixXf& boxes1, const Eigen::MatrixXf& boxes2);
/// T x D unit vectors from each track's box centre to each detection's: (horizontal, vertical).
std::pair<Eigen::MatrixXf, Eigen::MatrixXf> speed_direction_batch(const Eigen::MatrixXf& detections, const Eigen::MatrixXf& tracks);

/// The first matching: IoU plus a velocity-direction term, optionally blended with and gated by 3D
/// distance, solved as an assignment with a cost limit and filtered by the IoU threshold.
/// detections: D x 7 (box, confidence, label, index); trackers: T x 5 (predicted box, 0); velocities: T x 2
/// (dy, dx); previousObservations: T x 5; points: x, y, z (mm) and a validity value (> 0.5 is valid).
AssociationResult associate(Eigen::MatrixXf detections,
                            Eigen::MatrixXf trackers,
                            float iouThreshold,
                            Eigen::MatrixXf velocities,
                            Eigen::MatrixXf previousObservations,
                            float velocityDirectionWeight,
                            const Eigen::MatrixXf& detectionPoints,
                            const Eigen::MatrixXf& trackerPoints,
                            bool spatialAssociation,
                            float spatialAssociationWeight,
                            float spatialDistanceThreshold,
                            float spatialDepthAwareScale);

/// Separates near-tied candidates of each row of `scores` (D x T) by 3D distance, with the spatial
/// settings of the class state's tracker state.
void spatial_tie_break(const OCSTracker::State::ClassState& classState,
                       Eigen::MatrixXf& scores,
                       const Eigen::MatrixXf& detectionPoints,
                       const Eigen::MatrixXf& trackerPoints);

}  // namespace impl
}  // namespace zel
