// Box scores, the direction term, the 3D distance gate, the first matching and the spatial tie-break.
#include "pipeline/node/host/tracker/Association.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "pipeline/node/host/tracker/ClassState.hpp"
#include "pipeline/node/host/tracker/Lapjv.hpp"

namespace zel {
namespace impl {

namespace {

// The solver's dummy entries carry half this limit: a pair is formed only when its score is at least
// minus the limit.
constexpr float CostLimit = 0.01f;
// Score of a pair whose 3D points lie beyond the gate.
constexpr float OutOfGateScore = -1000000.0f;
// Scores closer than this to a row's best count as tied.
constexpr float TieMargin = 0.02f;
// Caps the configured weight in spatial_tie_break: a setting of 0.6 acts as 0.25, so the score
// from the boxes keeps at least three quarters of the say.
constexpr float MaxTieBreakWeight = 0.25f;
// One step below the floats nearest to pi/2 and pi.
constexpr float HalfPi = 1.5707963f;
constexpr float Pi = 3.1415926f;

// Distance and gate share the unit of the points. The similarity is 1 for coinciding points, falls
// linearly to 0 at the gate and stays 0 beyond it.
struct Gate {
    float distance;
    float gate;
    float similarity;
};

// Row `row` of a point matrix is valid when its validity value (fourth column) is above 0.5.
bool validPoint(const Eigen::MatrixXf& points, Eigen::Index row) {
    // Reads the fourth column unchecked; callers first make sure through spatialTermActive that it
    // exists.
    return points(row, 3) > 0.5f;
}

// The distance gate of detection point d and tracker point t: it widens linearly with the mean depth
// (the scale is per metre), never below 1 mm.
Gate distanceGate(const Eigen::MatrixXf& detectionPoints,
                  Eigen::Index d,
                  const Eigen::MatrixXf& trackerPoints,
                  Eigen::Index t,
                  float threshold,
                  float depthAwareScale) {
    const float dx = detectionPoints(d, 0) - trackerPoints(t, 0);
    const float dy = detectionPoints(d, 1) - trackerPoints(t, 1);
    const float dz = detectionPoints(d, 2) - trackerPoints(t, 2);
    const float distance = std::sqrt(dx * dx + dy * dy + dz * dz);
    const float zMean = (detectionPoints(d, 2) + trackerPoints(t, 2)) * 0.5f;
    // With a threshold of 300, a scale of 0.5 and a mean depth of 2000 mm the gate is (2 * 0.5 +
    // 1) * 300 = 600. A distance of 150 then gives a similarity of 0.75.
    float gate = ((std::max(zMean, 1.0f) * 0.001f) * depthAwareScale + 1.0f) * threshold;
    // Also keeps the divisor below positive when the threshold is zero or negative.
    if(gate < 1.0f) gate = 1.0f;
    // The order of the arguments matters: std::min returns its first when the second is NaN, so a
    // NaN distance ends as similarity 0.
    const float similarity = 1.0f - std::min(1.0f, distance / gate);
    return {distance, gate, similarity};
}

// Below `low` becomes `low`, above `high` becomes `high`; NaN stays NaN.
float clampKeepNan(float value, float low, float high) {
    if(value < low) value = low;
    if(value > high) value = high;
    return value;
}

// The point matrices must match the score matrix, one row per detection and one per tracker, and
// have x, y, z and validity columns. Otherwise the 3D term is skipped without an error and the box
// scores stand alone.
bool spatialTermActive(bool enabled, const Eigen::MatrixXf& detectionPoints, const Eigen::MatrixXf& trackerPoints, Eigen::Index rows, Eigen::Index cols) {
    return enabled && detectionPoints.rows() == rows && trackerPoints.rows() == cols && detectionPoints.cols() >= 4 && trackerPoints.cols() >= 4;
}

// The solver minimises a cost while a higher score is better, hence the sign. Rows stay detections
// and columns stay trackers.
std::vector<std::vector<float>> negatedRows(const Eigen::MatrixXf& scores) {
    std::vector<std::vector<float>> cost(static_cast<std::size_t>(scores.rows()), std::vector<float>(static_cast<std::size_t>(scores.cols())));
    for(Eigen::Index i = 0; i < scores.rows(); ++i) {
        for(Eigen::Index j = 0; j < scores.cols(); ++j) cost[static_cast<std::size_t>(i)][static_cast<std::size_t>(j)] = -scores(i, j);
    }
    return cost;
}

// The unmatched list for associate when the other side is empty: 0 to count - 1, or nothing for a
// count of 0.
std::vector<std::int32_t> allIndices(Eigen::Index count) {
    std::vector<std::int32_t> indices(static_cast<std::size_t>(count));
    for(Eigen::Index i = 0; i < count; ++i) indices[static_cast<std::size_t>(i)] = static_cast<std::int32_t>(i);
    return indices;
}

// The direction term (D x T): how well each detection lies along each tracker's motion from its earlier
// observation, weighted by the detection's confidence; zero for trackers without an observation. The unit
// vectors are those of `speed_direction_batch`, computed here in the same pass instead of as two matrices.
Eigen::MatrixXf directionScores(const Eigen::MatrixXf& detections,
                                const Eigen::MatrixXf& velocities,
                                const Eigen::MatrixXf& previousObservations,
                                float weight) {
    const Eigen::Index T = previousObservations.rows();
    const Eigen::Index D = detections.rows();
    // The confidence is third from the end, so in rows of seven columns it is column 4.
    const Eigen::Index confidenceColumn = detections.cols() - 3;
    // Detection centres do not depend on the tracker, so they are computed once ahead of the
    // tracker loop.
    Eigen::VectorXf centreX(D), centreY(D);
    for(Eigen::Index d = 0; d < D; ++d) {
        centreX(d) = (detections(d, 0) + detections(d, 2)) * 0.5f;
        centreY(d) = (detections(d, 1) + detections(d, 3)) * 0.5f;
    }
    Eigen::MatrixXf scores(D, T);
    for(Eigen::Index t = 0; t < T; ++t) {
        // A negative fifth column marks a tracker without an earlier observation; the factor 0
        // then cancels its direction term.
        const float valid = previousObservations(t, 4) >= 0.0f ? 1.0f : 0.0f;
        const float trackX = (previousObservations(t, 0) + previousObservations(t, 2)) * 0.5f;
        const float trackY = (previousObservations(t, 1) + previousObservations(t, 3)) * 0.5f;
        // Velocities hold the vertical part first, the reverse of the x, y order of the boxes.
        // Swapping the two would compare against a mirrored direction.
        const float velocityY = velocities(t, 0);
        const float velocityX = velocities(t, 1);
        for(Eigen::Index d = 0; d < D; ++d) {
            const float dx = centreX(d) - trackX;
            const float dy = centreY(d) - trackY;
            // The small addend prevents 0 / 0 when both centres coincide. The cosine is then 0,
            // the angle a right one and the term practically 0.
            const float norm = std::sqrt(dx * dx + dy * dy) + 1e-6f;
            float cosine = velocityY * (dy / norm) + velocityX * (dx / norm);
            // Rounding can push the product of two unit vectors just past 1, where acos would
            // return NaN.
            cosine = std::max(std::min(cosine, 1.0f), -1.0f);
            const float angle = std::acos(cosine);
            // Runs from about 0.5 for a detection straight ahead, through 0 for one at right
            // angles, to about -0.5 for one straight behind. Straight ahead with a weight of 0.2
            // and a confidence of 0.9, the term adds 0.5 * 0.2 * 0.9 = 0.09.
            const float diff = (HalfPi - std::abs(angle)) / Pi;
            scores(d, t) = valid * diff * weight * detections(d, confidenceColumn);
        }
    }
    return scores;
}

}  // namespace

// Boxes are corner pairs (left, top, right, bottom) in the first four columns; further columns are
// ignored. Boxes (0, 0, 10, 10) and (5, 0, 15, 10) overlap in 5 x 10 = 50 of a union of 150, a
// score of 1/3.
Eigen::MatrixXf iou_batch(const Eigen::MatrixXf& boxes1, const Eigen::MatrixXf& boxes2) {
    Eigen::MatrixXf scores(boxes1.rows(), boxes2.rows());
    for(Eigen::Index i = 0; i < boxes1.rows(); ++i) {
        const float areaA = (boxes1(i, 2) - boxes1(i, 0)) * (boxes1(i, 3) - boxes1(i, 1));
        for(Eigen::Index j = 0; j < boxes2.rows(); ++j) {
            // Without the floor at 0, boxes apart on both axes would multiply two negative extents
            // into a positive overlap.
            const float w = std::max(0.0f, std::min(boxes1(i, 2), boxes2(j, 2)) - std::max(boxes1(i, 0), boxes2(j, 0)));
            const float h = std::max(0.0f, std::min(boxes1(i, 3), boxes2(j, 3)) - std::max(boxes1(i, 1), boxes2(j, 1)));
            const float intersection = w * h;
            const float areaB = (boxes2(j, 2) - boxes2(j, 0)) * (boxes2(j, 3) - boxes2(j, 1));
            scores(i, j) = intersection / (areaA + areaB - intersection);
        }
    }
    return scores;
}

// For the boxes (0, 0, 10, 10) and (5, 0, 15, 10) the IoU is 1/3 and the enclosing box 150, so g =
// 1/3 - 100/150 = -1/3 and the score is again 1/3. Identical boxes score 1; boxes with area that
// do not overlap score 0, however far apart they are.
Eigen::MatrixXf giou_batch(const Eigen::MatrixXf& boxes1, const Eigen::MatrixXf& boxes2) {
    Eigen::MatrixXf scores(boxes1.rows(), boxes2.rows());
    for(Eigen::Index i = 0; i < boxes1.rows(); ++i) {
        const float areaA = (boxes1(i, 2) - boxes1(i, 0)) * (boxes1(i, 3) - boxes1(i, 1));
        for(Eigen::Index j = 0; j < boxes2.rows(); ++j) {
            const float w = std::max(0.0f, std::min(boxes1(i, 2), boxes2(j, 2)) - std::max(boxes1(i, 0), boxes2(j, 0)));
            const float h = std::max(0.0f, std::min(boxes1(i, 3), boxes2(j, 3)) - std::max(boxes1(i, 1), boxes2(j, 1)));
            const float intersection = w * h;
            const float areaB = (boxes2(j, 2) - boxes2(j, 0)) * (boxes2(j, 3) - boxes2(j, 1));
            const float iou = intersection / (areaA + areaB - intersection);
            const float enclosingW = std::max(boxes1(i, 2), boxes2(j, 2)) - std::min(boxes1(i, 0), boxes2(j, 0));
            const float enclosingH = std::max(boxes1(i, 3), boxes2(j, 3)) - std::min(boxes1(i, 1), boxes2(j, 1));
            const float enclosing = enclosingW * enclosingH;
            // The subtracted share is the enclosing box outside the intersection (not outside the union).
            const float g = iou - (enclosing - intersection) / enclosing;
            // Maps g from -1..1 to 0..1, the range of the plain IoU, so that both can be held
            // against the same kind of threshold.
            scores(i, j) = (g + 1.0f) * 0.5f;
        }
    }
    return scores;
}

// The result has trackers as rows and detections as columns, the transpose of the score matrices,
// and the horizontal part comes first. A track centred at (0, 0) and a detection centred at (3, 4)
// give 0.6 and 0.8.
std::pair<Eigen::MatrixXf, Eigen::MatrixXf> speed_direction_batch(const Eigen::MatrixXf& detections, const Eigen::MatrixXf& tracks) {
    const Eigen::Index T = tracks.rows();
    const Eigen::Index D = detections.rows();
    Eigen::MatrixXf horizontal(T, D);
    Eigen::MatrixXf vertical(T, D);
    for(Eigen::Index t = 0; t < T; ++t) {
        const float trackX = (tracks(t, 0) + tracks(t, 2)) * 0.5f;
        const float trackY = (tracks(t, 1) + tracks(t, 3)) * 0.5f;
        for(Eigen::Index d = 0; d < D; ++d) {
            const float dx = (detections(d, 0) + detections(d, 2)) * 0.5f - trackX;
            const float dy = (detections(d, 1) + detections(d, 3)) * 0.5f - trackY;
            // Coinciding centres give a zero vector instead of NaN.
            const float norm = std::sqrt(dx * dx + dy * dy) + 1e-6f;
            horizontal(t, d) = dx / norm;
            vertical(t, d) = dy / norm;
        }
    }
    return {horizontal, vertical};
}

// Scores every pair, solves the assignment once over the whole matrix and only then applies the
// IoU threshold. A pair holds the detection index first and the tracker index second, and an index
// missing from the matches is in its unmatched list.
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
                            float spatialDepthAwareScale) {
    const Eigen::Index D = detections.rows();
    const Eigen::Index T = trackers.rows();
    // An empty side returns before the solver runs and leaves the whole other side unmatched.
    if(D == 0) return {std::vector<MatchPair>(), std::vector<std::int32_t>(), allIndices(T)};
    if(T == 0) return {std::vector<MatchPair>(), allIndices(D), std::vector<std::int32_t>()};

    // Kept apart from `scores`, which the direction and distance terms change, because the final
    // check needs the bare overlap.
    const Eigen::MatrixXf iou = iou_batch(detections, trackers);
    Eigen::MatrixXf scores = iou + directionScores(detections, velocities, previousObservations, velocityDirectionWeight);

    const bool spatial = spatialTermActive(spatialAssociation, detectionPoints, trackerPoints, D, T);
    Eigen::Matrix<bool, Eigen::Dynamic, Eigen::Dynamic> outOfGate = Eigen::Matrix<bool, Eigen::Dynamic, Eigen::Dynamic>::Constant(D, T, false);
    if(spatial) {
        // Held within 0..1 so that the blend stays between the box score and the similarity.
        const float weight = clampKeepNan(spatialAssociationWeight, 0.0f, 1.0f);
        for(Eigen::Index d = 0; d < D; ++d) {
            // A missing 3D point on either side is no evidence against a pair: its box score stays
            // as it is.
            if(!validPoint(detectionPoints, d)) continue;
            for(Eigen::Index t = 0; t < T; ++t) {
                if(!validPoint(trackerPoints, t)) continue;
                const Gate gate = distanceGate(detectionPoints, d, trackerPoints, t, spatialDistanceThreshold, spatialDepthAwareScale);
                if(gate.gate >= gate.distance) {
                    // A box score of 0.5 with weight 0.4 and similarity 0.75 becomes 0.6 * 0.5 +
                    // 0.4 * 0.75 = 0.6.
                    scores(d, t) = (1.0f - weight) * scores(d, t) + weight * gate.similarity;
                } else {
                    // Also a NaN distance.
                    scores(d, t) = OutOfGateScore;
                    // Remembered separately so that the last loop can refuse the pair whatever the
                    // solver made of its score.
                    outOfGate(d, t) = true;
                }
            }
        }
    }

    std::vector<int> rowAssignment;
    std::vector<int> columnAssignment;
    // The limit is loose on purpose of the later check: a pair without overlap and a direction
    // term of -0.005 can still be formed here, and it is the IoU threshold below that turns it
    // down.
    execLapjv(negatedRows(scores), rowAssignment, columnAssignment, true, CostLimit, true);

    std::vector<MatchPair> candidates;
    std::vector<bool> detectionPaired(static_cast<std::size_t>(D), false);
    std::vector<bool> trackerPaired(static_cast<std::size_t>(T), false);
    for(Eigen::Index d = 0; d < D; ++d) {
        const int t = rowAssignment[static_cast<std::size_t>(d)];
        // -1 marks a detection the solver left without a tracker.
        if(t == -1) continue;
        // The detection is read back through the tracker's own assignment, which gives `d` again
        // when both directions agree.
        candidates.emplace_back(static_cast<std::int32_t>(columnAssignment[static_cast<std::size_t>(t)]), t);
        detectionPaired[static_cast<std::size_t>(d)] = true;
        trackerPaired[static_cast<std::size_t>(t)] = true;
    }

    std::vector<MatchPair> matches;
    std::vector<std::int32_t> unmatchedDetections;
    std::vector<std::int32_t> unmatchedTrackers;
    // Indices the solver left alone come first, in ascending order; those of rejected pairs are
    // appended afterwards, so the unmatched lists are not sorted as a whole.
    for(Eigen::Index d = 0; d < D; ++d) {
        if(!detectionPaired[static_cast<std::size_t>(d)]) unmatchedDetections.push_back(static_cast<std::int32_t>(d));
    }
    for(Eigen::Index t = 0; t < T; ++t) {
        if(!trackerPaired[static_cast<std::size_t>(t)]) unmatchedTrackers.push_back(static_cast<std::int32_t>(t));
    }
    for(const MatchPair& pair : candidates) {
        const auto d = static_cast<Eigen::Index>(pair(0));
        const auto t = static_cast<Eigen::Index>(pair(1));
        const bool rejectedByGate = spatial && validPoint(detectionPoints, d) && validPoint(trackerPoints, t) && outOfGate(d, t);
        // The plain IoU decides, not the blended score; a NaN fails.
        const bool rejectedByIou = !(iou(d, t) >= iouThreshold);
        if(rejectedByGate || rejectedByIou) {
            // Both halves of a rejected pair go back, so neither the detection nor the tracker is
            // lost to the caller.
            unmatchedDetections.push_back(pair(0));
            unmatchedTrackers.push_back(pair(1));
        } else {
            matches.push_back(pair);
        }
    }
    return {matches, unmatchedDetections, unmatchedTrackers};
}

// Changes `scores` in place, and only the near-best entries of tied rows. With weight 0.25, a row
// of 0.50, 0.49 and 0.20 and similarities 0.2 and 0.8 for the first two, these become 0.425 and
// 0.5675: the second tracker now leads, and 0.20 is untouched.
void spatial_tie_break(const OCSTracker::State::ClassState& classState,
                       Eigen::MatrixXf& scores,
                       const Eigen::MatrixXf& detectionPoints,
                       const Eigen::MatrixXf& trackerPoints) {
    const OCSTracker::State& state = classState.state;
    if(!spatialTermActive(state.spatialAssociation, detectionPoints, trackerPoints, scores.rows(), scores.cols())) return;
    const float c = clampKeepNan(state.spatialAssociationWeight, 0.0f, MaxTieBreakWeight);
    // A tie needs at least two trackers, and a weight of 0 would leave every score as it was.
    if(c <= 0.0f || scores.cols() < 2 || scores.rows() == 0) return;

    for(Eigen::Index i = 0; i < scores.rows(); ++i) {
        float best = -std::numeric_limits<float>::infinity();
        float second = -std::numeric_limits<float>::infinity();
        for(Eigen::Index k = 0; k < scores.cols(); ++k) {
            const float value = scores(i, k);
            if(value > best) {
                second = best;
                // A value equal to the best lands in the branch below and becomes the second, so
                // exact duplicates have a gap of 0 and count as tied.
                best = value;
            } else if(value > second) {
                second = value;
            }
        }
        // A clear winner, say 0.55 against 0.50, is never overturned by the 3D points.
        if(best - second > TieMargin) continue;
        if(!validPoint(detectionPoints, i)) continue;
        for(Eigen::Index k = 0; k < scores.cols(); ++k) {
            const float f = scores(i, k);
            // `best` is still the value from before this loop, so entries already rewritten do not
            // shift the margin for the rest. The negated comparison also skips NaN scores.
            if(!(best - f <= TieMargin) || !validPoint(trackerPoints, k)) continue;
            // No penalty beyond the gate here: the similarity is simply 0 there.
            const Gate gate = distanceGate(detectionPoints, i, trackerPoints, k, state.spatialDistanceThreshold, state.spatialDepthAwareScale);
            // A similarity below the old score lowers it: with c = 0.25 and similarity 0, 0.50
            // drops to 0.375.
            scores(i, k) = c * gate.similarity + (1.0f - c) * f;
        }
    }
}

}  // namespace impl
}  // namespace zel
