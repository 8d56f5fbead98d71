// One tracking round of a class: predict, first matching, re-association of the leftovers, misses,
// births and the lifetime pass.
#include "pipeline/node/host/tracker/ClassState.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "pipeline/node/host/tracker/Association.hpp"
#include "pipeline/node/host/tracker/Lapjv.hpp"

namespace zel {
namespace impl {

using ClassState = OCSTracker::State::ClassState;
using TrackingStatus = Tracklet::TrackingStatus;

namespace {

constexpr float CostLimit = 0.01f;

// Names match exactly and case matters: "iou" and "giou" are accepted, while "IoU" throws, so a
// class state with an unknown name never gets constructed.
ClassState::ScoreFunction scoreFunction(const std::string& name) {
    if(name == "iou") return iou_batch;
    if(name == "giou") return giou_batch;
    throw std::invalid_argument("Unknown association function: " + name);
}

// A detection's 3D point takes part in spatial terms from a depth of 1 mm.
float validity(const Point3f& point) {
    // NaN depth compares false and yields 0. The two values fall on either side of the 0.5
    // validity test that the association functions document.
    return point.z >= 1.0f ? 1.0f : 0.0f;
}

// The detection's label as the tracker and tracklet keep it. Read from the detection itself rather than
// back from its float row, so labels above 2^24 stay exact.
std::int32_t labelOf(const TrackerDetection& detection) {
    return static_cast<std::int32_t>(detection.detection.label);
}

// `taken` is indexed by the values in `indices`, not by their positions. For example {4, 1, 3}
// with taken[1] set gives {3, 4}. The ascending order fixes which leftovers are served first when
// trackers are started.
std::vector<std::int32_t> ascendingExcept(const std::vector<std::int32_t>& indices, const std::vector<bool>& taken) {
    std::vector<std::int32_t> left;
    for(const std::int32_t index : indices) {
        if(!taken[static_cast<std::size_t>(index)]) left.push_back(index);
    }
    std::sort(left.begin(), left.end());
    return left;
}

}  // namespace

// What a round builds once and its steps share.
struct ClassState::Round {
    // Both references point at the arguments of `update`, so a round must not outlive that call.
    const std::vector<TrackerDetection>& detections;
    const std::vector<Point3f>& points;
    /// D x 7: x1, y1, x2, y2, confidence, label, input index.
    Eigen::MatrixXf detectionRows;
    /// D x 4: x, y, z (mm), validity.
    Eigen::MatrixXf detectionPoints;
    /// Row d leads back to input detection inputIndex[d].
    std::vector<std::size_t> inputIndex;
    /// T x 4: each tracker's spatial position and validity.
    Eigen::MatrixXf trackerPoints;
};

// `state` is held by reference and has to outlive this object. The live count, the id counter and
// the spatial settings are read from it in each round.
ClassState::ClassState(State& state,
                       float occlusionRatioThreshold,
                       std::int32_t trackletMaxLifespan,
                       std::int32_t trackletBirthThreshold,
                       std::int32_t lookbackFrames,
                       const std::string& associationFunctionName,
                       float velocityDirectionWeight)
    : occlusionRatioThreshold(occlusionRatioThreshold),
      trackletMaxLifespan(trackletMaxLifespan),
      trackletBirthThreshold(trackletBirthThreshold),
      lookbackFrames(lookbackFrames),
      velocityDirectionWeight(velocityDirectionWeight),
      associationScore(scoreFunction(associationFunctionName)),
      state(state) {}

void ClassState::prep() {
    // Each list is filtered by its own flag. They stay parallel because `retire` sets both flags
    // together; setting just one would shift the later elements against each other.
    trackers.erase(std::remove_if(trackers.begin(), trackers.end(), [](const KalmanBoxTracker& tracker) { return tracker.removed; }), trackers.end());
    tracklets.erase(std::remove_if(tracklets.begin(),
                                   tracklets.end(),
                                   [](const TrackletExt& tracklet) { return tracklet.tracklet.status == TrackingStatus::REMOVED; }),
                    tracklets.end());
}

void ClassState::sync_tracklet_motion(std::size_t index) {
    // An index outside either list is ignored here, whereas `remove_tracker` throws for one.
    if(index >= trackers.size() || index >= tracklets.size()) return;
    const KalmanBoxTracker& tracker = trackers[index];
    Tracklet& tracklet = tracklets[index].tracklet;
    if(tracker.spatial_active) {
        // Millimetres per second to metres per second.
        const Eigen::Vector3f velocity = tracker.spatial_velocity * 0.001f;
        tracklet.velocity = Point3f(velocity.x(), velocity.y(), velocity.z());
        // A velocity of (3000, 4000, 0) mm/s becomes (3, 4, 0) m/s with a speed of 5 m/s.
        tracklet.speed = tracker.spatial_velocity.norm() * 0.001f;
    } else {
        // Without a running spatial filter both values are emptied, so the tracklet does not go on
        // reporting an old motion.
        tracklet.velocity.reset();
        tracklet.speed.reset();
    }
}

void ClassState::remove_tracker(std::size_t index) {
    if(index >= trackers.size()) throw std::runtime_error("Index out of bounds in remove_tracker");
    retire(index);
}

// Only marks the pair; the elements stay in place until the next `prep`, so indices held by a
// running loop remain valid and the tracklet can still be seen as REMOVED. Call it once per
// tracker, because each call lowers the shared live count.
void ClassState::retire(std::size_t index) {
    trackers[index].removed = true;
    tracklets[index].tracklet.status = TrackingStatus::REMOVED;
    state.liveObjects.fetch_sub(1);
}

void ClassState::update(const std::vector<TrackerDetection>& detections, const std::vector<Point3f>& points, bool noDetections) {
    // Checked before anything changes, so a mismatched call leaves trackers and tracklets as they
    // were.
    if(detections.size() != points.size()) throw std::runtime_error("Number of detections and spatial data points must match");
    prep();
    // Has to precede `predict` below, which uses the motion and noise matrices built from this
    // round's time step.
    for(KalmanBoxTracker& tracker : trackers) tracker.update_spatial_model_dt(state.dt);

    // Only detections with a positive confidence take part; the index column leads back to the input.
    Round round{detections, points, {}, {}, {}, {}};
    // Confidences 0.9, 0 and 0.5 give inputIndex {0, 2}: row 1 is then input 2. From here on
    // detections are named by row, and only `inputIndex` leads back to `detections` and `points`.
    for(std::size_t i = 0; i < detections.size(); ++i) {
        if(detections[i].detection.confidence > 0.0f) round.inputIndex.push_back(i);
    }
    const auto D = static_cast<Eigen::Index>(round.inputIndex.size());
    round.detectionRows.resize(D, 7);
    round.detectionPoints.resize(D, 4);
    for(Eigen::Index d = 0; d < D; ++d) {
        const std::size_t i = round.inputIndex[static_cast<std::size_t>(d)];
        const Rect& box = detections[i].box;
        round.detectionRows.row(d) << box.x, box.y, box.x + box.width, box.y + box.height, detections[i].detection.confidence,
            static_cast<float>(detections[i].detection.label), static_cast<float>(i);
        round.detectionPoints.row(d) << points[i].x, points[i].y, points[i].z, validity(points[i]);
    }

    const auto T = static_cast<Eigen::Index>(trackers.size());
    Eigen::MatrixXf trackerRows(T, 5);
    Eigen::MatrixXf velocities(T, 2);
    Eigen::MatrixXf previousObservations(T, 5);
    round.trackerPoints.resize(T, 4);
    for(Eigen::Index t = 0; t < T; ++t) {
        KalmanBoxTracker& tracker = trackers[static_cast<std::size_t>(t)];
        // `predict` advances the filters, the age and the miss counter, so it runs exactly once
        // per tracker and round. The position and the look-back below are read after it: they need
        // the predicted position and the new age.
        const Eigen::Vector4f predicted = tracker.predict();
        trackerRows.row(t) << predicted(0), predicted(1), predicted(2), predicted(3), 0.0f;
        const Point3f& position = tracker.spatial_position;
        round.trackerPoints.row(t) << position.x, position.y, position.z, tracker.spatial_position_valid ? 1.0f : 0.0f;
        velocities.row(t) = tracker.direction.transpose();
        previousObservations.row(t) = k_previous_obs(tracker.observed_boxes, tracker.age, lookbackFrames).transpose();
    }

    // The two unmatched lists hold detection rows and tracker indices. They are left modifiable
    // because `reassociate` shrinks them before the miss and birth steps use them.
    auto [matches, unmatchedDetections, unmatchedTrackers] = associate(round.detectionRows,
                                                                       trackerRows,
                                                                       occlusionRatioThreshold,
                                                                       velocities,
                                                                       previousObservations,
                                                                       velocityDirectionWeight,
                                                                       round.detectionPoints,
                                                                       round.trackerPoints,
                                                                       state.spatialAssociation,
                                                                       state.spatialAssociationWeight,
                                                                       state.spatialDistanceThreshold,
                                                                       state.spatialDepthAwareScale);
    for(const MatchPair& match : matches) applyMatch(round, match(0), static_cast<std::size_t>(match(1)), BirthTest::Age);

    // Both lists must be non-empty, since `reassociate` takes the maximum of a score matrix that
    // would otherwise have no elements.
    if(!unmatchedDetections.empty() && !unmatchedTrackers.empty()) reassociate(round, unmatchedDetections, unmatchedTrackers);

    for(const std::int32_t t : unmatchedTrackers) {
        const auto index = static_cast<std::size_t>(t);
        // The label 0 has no effect, as a tracker updated without a box keeps its label.
        trackers[index].update(std::nullopt, 0, std::nullopt);
        sync_tracklet_motion(index);
        // A round flagged as having no detections leaves the status alone: TRACKED does not become
        // LOST and NEW is not removed. The miss still counts toward the lifespan.
        if(noDetections) continue;
        Tracklet& tracklet = tracklets[index].tracklet;
        // A NEW tracklet is dropped at its first counted miss, while a LOST one stays LOST until
        // it is matched again or outlives its lifespan.
        if(tracklet.status == TrackingStatus::TRACKED) {
            tracklet.status = TrackingStatus::LOST;
        } else if(tracklet.status == TrackingStatus::NEW) {
            remove_tracker(index);
        }
    }

    for(const std::int32_t d : unmatchedDetections) {
        // The limit is tested anew for each detection because `startTracker` raises the count.
        // With 2 live objects and a limit of 3, the first of two leftovers starts a tracker and
        // the second does not. Trackers removed in the miss step have already freed their places;
        // those retired below free theirs for the next round.
        if(static_cast<std::uint32_t>(state.liveObjects.load()) < state.maxObjectsToTrack) startTracker(round, d);
    }

    for(std::size_t i = 0; i < trackers.size(); ++i) {
        // With a lifespan of 2, a tracker survives two misses in a row and is retired at the
        // third. The `removed` test keeps trackers dropped in the miss step from being counted
        // down twice.
        if(!trackers[i].removed && trackers[i].rounds_since_update > trackletMaxLifespan) retire(i);
    }
}

// Works on compact matrices whose row d and column t are positions in the two lists, then
// translates chosen pairs back. Matched entries are taken out of the lists; on the early return
// both stay unchanged.
void ClassState::reassociate(const Round& round, std::vector<std::int32_t>& unmatchedDetections, std::vector<std::int32_t>& unmatchedTrackers) {
    const auto D = static_cast<Eigen::Index>(unmatchedDetections.size());
    const auto T = static_cast<Eigen::Index>(unmatchedTrackers.size());
    Eigen::MatrixXf leftDetections(D, 5);
    Eigen::MatrixXf leftDetectionPoints(D, 4);
    for(Eigen::Index d = 0; d < D; ++d) {
        const auto row = static_cast<Eigen::Index>(unmatchedDetections[static_cast<std::size_t>(d)]);
        leftDetections.row(d) = round.detectionRows.row(row).head<5>();
        leftDetectionPoints.row(d) = round.detectionPoints.row(row);
    }
    // Against the trackers' last matched boxes, not their predictions.
    Eigen::MatrixXf leftTrackers(T, 5);
    // The 3D points, unlike the boxes, are this round's predicted positions.
    Eigen::MatrixXf leftTrackerPoints(T, 4);
    for(Eigen::Index t = 0; t < T; ++t) {
        const auto index = static_cast<Eigen::Index>(unmatchedTrackers[static_cast<std::size_t>(t)]);
        // A tracker not matched since its birth still has -1 in all five places, because
        // `startTracker` does not record the first box as an observation.
        leftTrackers.row(t) = trackers[static_cast<std::size_t>(index)].last_box.transpose();
        leftTrackerPoints.row(t) = round.trackerPoints.row(index);
    }

    const Eigen::MatrixXf scores = associationScore(leftDetections, leftTrackers);
    // Two versions are needed: `refined` steers the assignment after the tie break, while `scores`
    // stays untouched for both threshold tests.
    Eigen::MatrixXf refined = scores;
    spatial_tie_break(*this, refined, leftDetectionPoints, leftTrackerPoints);
    if(!(scores.maxCoeff() > occlusionRatioThreshold)) return;

    // The solver minimises, so scores are negated: 0.8 becomes -0.8 and is preferred to -0.3.
    std::vector<std::vector<float>> cost(static_cast<std::size_t>(D), std::vector<float>(static_cast<std::size_t>(T)));
    for(Eigen::Index d = 0; d < D; ++d) {
        for(Eigen::Index t = 0; t < T; ++t) cost[static_cast<std::size_t>(d)][static_cast<std::size_t>(t)] = -refined(d, t);
    }
    std::vector<int> rowAssignment;
    std::vector<int> columnAssignment;
    execLapjv(cost, rowAssignment, columnAssignment, true, CostLimit, true);

    // Sized for the whole round rather than for the leftovers, because the flags are set and
    // looked up by detection row and tracker index.
    std::vector<bool> detectionTaken(static_cast<std::size_t>(round.detectionRows.rows()), false);
    std::vector<bool> trackerTaken(trackers.size(), false);
    for(Eigen::Index r = 0; r < D; ++r) {
        const int c = rowAssignment[static_cast<std::size_t>(r)];
        // Only the unrefined score decides whether a chosen pair is kept.
        if(c < 0 || scores(r, c) < occlusionRatioThreshold) continue;
        const std::int32_t detectionRow = unmatchedDetections[static_cast<std::size_t>(r)];
        const std::int32_t trackerIndex = unmatchedTrackers[static_cast<std::size_t>(c)];
        applyMatch(round, detectionRow, static_cast<std::size_t>(trackerIndex), BirthTest::ConsecutiveHits);
        detectionTaken[static_cast<std::size_t>(detectionRow)] = true;
        trackerTaken[static_cast<std::size_t>(trackerIndex)] = true;
    }
    unmatchedDetections = ascendingExcept(unmatchedDetections, detectionTaken);
    unmatchedTrackers = ascendingExcept(unmatchedTrackers, trackerTaken);
}

void ClassState::applyMatch(const Round& round, std::int32_t detectionRow, std::size_t trackerIndex, BirthTest birthTest) {
    const auto row = static_cast<Eigen::Index>(detectionRow);
    const std::size_t input = round.inputIndex[static_cast<std::size_t>(detectionRow)];
    const TrackerDetection& detection = round.detections[input];
    const Point3f& point = round.points[input];
    const DetectionBox box = round.detectionRows.row(row).head<5>().transpose();

    KalmanBoxTracker& tracker = trackers[trackerIndex];
    // Comes before the tracklet is filled in, since the motion copy and the hit count below must
    // already include this match.
    tracker.update(box, labelOf(detection), point);

    Tracklet& tracklet = tracklets[trackerIndex].tracklet;
    // The region reported is the matched detection's box, not the filter's estimate. Corners turn
    // back into a size: x1 = 10 and x2 = 50 give a width of 40.
    tracklet.roi = Rect(box(0), box(1), box(2) - box(0), box(3) - box(1), false);
    tracklet.spatialCoordinates = point;
    ++tracklet.age;
    tracklet.srcImgDetection = detection.detection;
    sync_tracklet_motion(trackerIndex);

    // `age` is 1 at birth and grows with each match, so with a threshold of 3 the second match
    // after birth makes the tracklet TRACKED. `consecutive_hits` starts over after a missed round,
    // which makes it the stricter count for re-associated pairs.
    const std::int32_t birthCount = birthTest == BirthTest::Age ? tracklet.age : tracker.consecutive_hits;
    // A LOST tracklet returns to TRACKED at once, without passing the birth threshold again.
    if(tracklet.status == TrackingStatus::LOST) {
        tracklet.status = TrackingStatus::TRACKED;
    } else if(tracklet.status == TrackingStatus::NEW && birthCount >= trackletBirthThreshold) {
        tracklet.status = TrackingStatus::TRACKED;
    }
}

std::int32_t ClassState::chooseId() {
    switch(state.trackerIdAssignmentPolicy) {
        case TrackerIdAssignmentPolicy::UNIQUE_ID:
            return static_cast<std::int32_t>(state.nextId++);
        case TrackerIdAssignmentPolicy::SMALLEST_ID: {
            // Every listed tracklet of every class holds its id, removed ones too until they are purged.
            std::vector<std::int32_t> ids;
            for(const auto& entry : state.classStates) {
                for(const TrackletExt& other : entry.second->tracklets) ids.push_back(other.tracklet.id);
            }
            std::sort(ids.begin(), ids.end());
            // Walks the sorted ids to the first gap: {0, 1, 3} gives 2, and no ids at all gives 0.
            // A duplicate is below the candidate by then and is skipped, so {0, 0, 1} also gives
            // 2.
            std::int32_t candidate = 0;
            for(const std::int32_t id : ids) {
                if(id == candidate) {
                    ++candidate;
                } else if(id > candidate) {
                    break;
                }
            }
            return candidate;
        }
    }
    throw std::runtime_error("Unknown TrackerIdAssignmentPolicy");
}

void ClassState::startTracker(const Round& round, std::int32_t detectionRow) {
    // The id comes first: an unknown policy fails before the tracker is built or counted.
    const std::int32_t id = chooseId();

    const auto row = static_cast<Eigen::Index>(detectionRow);
    const std::size_t input = round.inputIndex[static_cast<std::size_t>(detectionRow)];
    const TrackerDetection& detection = round.detections[input];
    const Point3f& point = round.points[input];
    const DetectionBox box = round.detectionRows.row(row).head<5>().transpose();

    KalmanBoxTracker tracker(box, labelOf(detection), point, lookbackFrames);
    // The constructor sets up the spatial model with the default time step; this replaces it with
    // the current one.
    tracker.update_spatial_model_dt(state.dt);
    // Counterpart of the decrement in `retire`; the birth limit in `update` relies on the two
    // staying balanced.
    state.liveObjects.fetch_add(1);
    trackers.push_back(std::move(tracker));

    TrackletExt added;
    added.tracklet.roi = Rect(box(0), box(1), box(2) - box(0), box(3) - box(1), false);
    added.tracklet.id = id;
    added.tracklet.label = labelOf(detection);
    added.tracklet.age = 1;
    // Starts as NEW even with a birth threshold of 1, because the threshold is tested only when a
    // later match is applied.
    added.tracklet.status = TrackingStatus::NEW;
    added.tracklet.srcImgDetection = detection.detection;
    added.tracklet.spatialCoordinates = point;
    tracklets.push_back(std::move(added));
    // Needs both lists to have grown already; before the tracklet is added, the index would be out
    // of range and the call would do nothing.
    sync_tracklet_motion(trackers.size() - 1);
}

}  // namespace impl
}  // namespace zel
