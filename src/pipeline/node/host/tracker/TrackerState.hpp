// The tracking state an initialised tracker owns: settings, id counter, live-object count, class states
// and the time step between the two latest frames.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "pipeline/node/host/tracker/OCSTracker.hpp"

namespace zel {
namespace impl {

class OCSTracker::State {
   public:
    class KalmanFilterNew;
    class KalmanBoxTracker;
    class ClassState;

    /// The step of the first round after `init`: 1/30 s.
    static constexpr float DefaultDt = 1.0f / 30.0f;

    State(std::int32_t trackletMaxLifespan,
          std::int32_t trackletBirthThreshold,
          float occlusionRatioThreshold,
          bool spatialAssociation,
          float spatialAssociationWeight,
          float spatialDistanceThreshold,
          float spatialDepthAwareScale,
          TrackerIdAssignmentPolicy trackerIdAssignmentPolicy,
          bool trackingPerClass,
          std::uint32_t maxObjectsToTrack);
    ~State();
    State(const State&) = delete;
    State& operator=(const State&) = delete;

    /// One round across all classes; every existing class gets a round even without detections.
    /// `noDetections` is set only for a round of `track`.
    void update(const std::vector<TrackerDetection>& detections, const std::vector<Point3f>& points, bool noDetections);

    std::int32_t trackletMaxLifespan;
    std::int32_t trackletBirthThreshold;
    float occlusionRatioThreshold;
    std::int32_t lookbackFrames = 1;
    std::string associationFunction = "giou";
    float velocityDirectionWeight = 0.3941737f;
    bool spatialAssociation;
    float spatialAssociationWeight;
    /// Millimetres.
    float spatialDistanceThreshold;
    float spatialDepthAwareScale;
    std::uint32_t nextId = 0;
    TrackerIdAssignmentPolicy trackerIdAssignmentPolicy;
    bool trackingPerClass;
    std::uint32_t maxObjectsToTrack;
    std::atomic<std::int32_t> liveObjects{0};
    /// Ordered by class key, so ids and the order of reported tracklets do not depend on hashing.
    std::map<std::uint32_t, std::unique_ptr<ClassState>> classStates;
    /// Seconds.
    float dt = DefaultDt;
    std::int64_t lastTimestamp = 0;
    bool hasLastTimestamp = false;
};

}  // namespace impl
}  // namespace zel
