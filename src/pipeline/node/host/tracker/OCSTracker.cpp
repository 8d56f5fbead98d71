// The tracker front end: settings, the time step between frames, the state round across classes,
// tracklet reporting and forced removals.
#include "pipeline/node/host/tracker/OCSTracker.hpp"

#include <map>
#include <stdexcept>
#include <utility>

#include "pipeline/node/host/tracker/ClassState.hpp"
#include "pipeline/node/host/tracker/TrackerState.hpp"

namespace zel {
namespace impl {

namespace {

using ClassState = OCSTracker::State::ClassState;

// Limits the weight to 0..1, ends included: -0.2 becomes 0, 1.7 becomes 1 and 0.4 is kept.
float clampWeight(float weight) {
    // NaN stays NaN.
    if(weight < 0.0f) weight = 0.0f;
    if(weight > 1.0f) weight = 1.0f;
    return weight;
}

// Metres to millimetres, never below 1 mm.
float distanceThresholdMillimetres(float metres) {
    // The points compared with this threshold are in millimetres, so 2.5 m becomes 2500. A setting
    // of 0.0005 m gives 0.5 and is raised to 1, as are zero and negative settings, which keeps the
    // threshold above zero.
    float millimetres = metres * 1000.0f;
    if(millimetres < 1.0f) millimetres = 1.0f;
    return millimetres;
}

// NaN fails the comparison and comes back unchanged, as in `clampWeight`.
float nonNegative(float value) {
    return value < 0.0f ? 0.0f : value;
}

}  // namespace

OCSTracker::State::State(std::int32_t trackletMaxLifespan,
                         std::int32_t trackletBirthThreshold,
                         float occlusionRatioThreshold,
                         bool spatialAssociation,
                         float spatialAssociationWeight,
                         float spatialDistanceThreshold,
                         float spatialDepthAwareScale,
                         TrackerIdAssignmentPolicy trackerIdAssignmentPolicy,
                         bool trackingPerClass,
                         std::uint32_t maxObjectsToTrack)
    : trackletMaxLifespan(trackletMaxLifespan),
      trackletBirthThreshold(trackletBirthThreshold),
      occlusionRatioThreshold(occlusionRatioThreshold),
      spatialAssociation(spatialAssociation),
      spatialAssociationWeight(spatialAssociationWeight),
      spatialDistanceThreshold(spatialDistanceThreshold),
      spatialDepthAwareScale(spatialDepthAwareScale),
      trackerIdAssignmentPolicy(trackerIdAssignmentPolicy),
      trackingPerClass(trackingPerClass),
      maxObjectsToTrack(maxObjectsToTrack) {}

OCSTracker::State::~State() = default;

// Sorts the detections and their points into lists by class key, then runs one round per class in
// ascending key order. Detections keep their input order within a class, and the two lists of a
// class stay parallel by index.
void OCSTracker::State::update(const std::vector<TrackerDetection>& detections, const std::vector<Point3f>& points, bool noDetections) {
    // Every existing class gets a round, even when none of its detections arrived.
    std::map<std::uint32_t, std::pair<std::vector<TrackerDetection>, std::vector<Point3f>>> byClass;
    // Indexing alone creates an entry with empty lists. Without it a class whose objects are out
    // of view would miss the round and its tracklets would not age.
    for(const auto& entry : classStates) byClass[entry.first];
    for(std::size_t i = 0; i < detections.size(); ++i) {
        // With per-class tracking off, everything shares key 0, so detections with labels 2 and 7
        // meet in one class state. With it on, they go to two states that do not see each other's
        // detections.
        const std::uint32_t key = trackingPerClass ? detections[i].detection.label : 0;
        auto& lists = byClass[key];
        lists.first.push_back(detections[i]);
        // A short point list pads with (0, 0, 0); points beyond the detections are ignored.
        lists.second.push_back(i < points.size() ? points[i] : Point3f());
    }
    for(const auto& entry : byClass) {
        // Indexing inserts a null pointer for a key seen for the first time, and the block below
        // fills it at once. The new class state gets a reference to this object, so it must not
        // outlive it.
        auto& classState = classStates[entry.first];
        if(!classState) {
            classState = std::make_unique<ClassState>(
                *this, occlusionRatioThreshold, trackletMaxLifespan, trackletBirthThreshold, lookbackFrames, associationFunction, velocityDirectionWeight);
        }
        classState->update(entry.second.first, entry.second.second, noDetections);
    }
}

// Settings are copied and brought into range here once; `state_` stays null until `init`, which
// hands these values to each fresh state.
OCSTracker::OCSTracker(const ObjectTrackerProperties& properties)
    : maxObjectsToTrack_(static_cast<std::uint32_t>(properties.maxObjectsToTrack)),
      trackerIdAssignmentPolicy_(properties.trackerIdAssignmentPolicy),
      trackingPerClass_(properties.trackingPerClass),
      occlusionRatioThreshold_(properties.occlusionRatioThreshold),
      trackletMaxLifespan_(static_cast<std::int32_t>(properties.trackletMaxLifespan)),
      trackletBirthThreshold_(static_cast<std::int32_t>(properties.trackletBirthThreshold)),
      spatialAssociation_(properties.spatialAssociation),
      spatialAssociationWeight_(clampWeight(properties.spatialAssociationWeight)),
      spatialDistanceThreshold_(distanceThresholdMillimetres(properties.spatialDistanceThreshold)),
      spatialDepthAwareScale_(nonNegative(properties.spatialDepthAwareScale)) {}

OCSTracker::~OCSTracker() = default;

// Turns a call made before `init` into an exception instead of a null dereference. The state comes
// back mutable from a const method because constness of the pointer does not extend to what it
// points at.
OCSTracker::State& OCSTracker::requireState() const {
    if(!state_) throw std::runtime_error("OCSTracker is not initialized. Call init() first.");
    return *state_;
}

// Gives null before `init`, where `requireState` would throw.
const OCSTracker::State* OCSTracker::state() const {
    return state_.get();
}

// Dereferences `state_` unchecked, so callers create or require the state first. It runs before
// the round, so that the round works with the step leading up to its own frame.
void OCSTracker::applyTimeStep(const ImgFrame& frame) {
    State& state = *state_;
    const std::int64_t t = frame.getTimestamp().time_since_epoch().count();
    if(state.hasLastTimestamp) {
        // A step that does not advance (or does not fit 64 bits) keeps the previous one.
        std::int64_t elapsed = 0;
        if(!__builtin_sub_overflow(t, state.lastTimestamp, &elapsed)) {
            // The tick count is taken as nanoseconds: 33,333,333 ticks give about 0.033 s.
            const float seconds = static_cast<float>(elapsed) / 1e9f;
            if(seconds > 0.0f) state.dt = seconds;
        }
    }
    // The base moves even when the step was rejected. With frames at 100, 40 and 73 ms, the second
    // keeps the old step and the third gets 33 ms; measuring on from 100 would reject it too.
    state.lastTimestamp = t;
    state.hasLastTimestamp = true;
}

void OCSTracker::init(const ImgFrame& frame, const std::vector<TrackerDetection>& detections, const std::vector<Point3f>& points) {
    // Replacing the state drops the old class states and starts the id counter at 0 again. No
    // timestamp is known yet, so the first round runs with the default step.
    state_ = std::make_unique<State>(trackletMaxLifespan_,
                                     trackletBirthThreshold_,
                                     occlusionRatioThreshold_,
                                     spatialAssociation_,
                                     spatialAssociationWeight_,
                                     spatialDistanceThreshold_,
                                     spatialDepthAwareScale_,
                                     trackerIdAssignmentPolicy_,
                                     trackingPerClass_,
                                     maxObjectsToTrack_);
    applyTimeStep(frame);
    state_->update(detections, points, false);
}

void OCSTracker::update(const ImgFrame& frame, const std::vector<TrackerDetection>& detections, const std::vector<Point3f>& points) {
    // Called for its exception alone; `applyTimeStep` would otherwise dereference null.
    requireState();
    applyTimeStep(frame);
    state_->update(detections, points, false);
}

void OCSTracker::track(const ImgFrame& frame) {
    requireState();
    applyTimeStep(frame);
    // Empty lists add no class, so just the existing ones get a round. The flag tells them that no
    // detections were delivered, which differs from a delivered list that happens to be empty.
    state_->update({}, {}, true);
}

std::vector<Tracklet> OCSTracker::getTracklets() const {
    const State& state = requireState();
    std::vector<Tracklet> result;
    for(const auto& entry : state.classStates) {
        // Copies the tracklets out, so a caller may change the result without touching the
        // tracking state.
        for(const TrackletExt& tracklet : entry.second->tracklets) result.push_back(tracklet.tracklet);
    }
    return result;
}

void OCSTracker::configure(const ObjectTrackerConfig& config) {
    State& state = requireState();
    for(const auto& entry : state.classStates) {
        ClassState& classState = *entry.second;
        // An id is looked up in each class in turn, and an id that matches nothing is passed over
        // silently.
        for(const std::int32_t id : config.trackletIdsToRemove) {
            for(std::size_t i = 0; i < classState.tracklets.size(); ++i) {
                const Tracklet& tracklet = classState.tracklets[i].tracklet;
                // An entry already marked removed is skipped, so a repeated id does not remove it
                // twice and the search can still reach a live entry with the same id.
                if(tracklet.id == id && tracklet.status != Tracklet::TrackingStatus::REMOVED) {
                    classState.remove_tracker(i);
                    // Leaving the loop here means neither the index nor the `tracklet` reference
                    // is used after the removal, which may change the list.
                    break;
                }
            }
        }
    }
}

bool OCSTracker::isInitialized() const {
    return state_ != nullptr;
}

}  // namespace impl
}  // namespace zel
