// The host-side multi-object tracker: its abstract interface, the one implementation and its records.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "zelvio/common/Point3f.hpp"
#include "zelvio/common/Rect.hpp"
#include "zelvio/pipeline/datatype/ImgDetection.hpp"
#include "zelvio/pipeline/datatype/ImgFrame.hpp"
#include "zelvio/pipeline/datatype/ObjectTrackerConfig.hpp"
#include "zelvio/pipeline/datatype/Tracklets.hpp"
#include "zelvio/properties/ObjectTrackerProperties.hpp"

namespace zel {
namespace impl {

/// One input detection: the detection as the network gave it and its box in pixels of the input frame.
struct TrackerDetection {
    ImgDetection detection;
    Rect box;
};

/// The record a class state keeps for each of its trackers; the tracker reports its `Tracklet` part.
struct TrackletExt {
    Tracklet tracklet;
};

class Tracker {
   public:
    virtual ~Tracker() = default;

    virtual void init(const ImgFrame& frame, const std::vector<TrackerDetection>& detections, const std::vector<Point3f>& points) = 0;
    virtual void update(const ImgFrame& frame, const std::vector<TrackerDetection>& detections, const std::vector<Point3f>& points) = 0;
    virtual void track(const ImgFrame& frame) = 0;
    virtual std::vector<Tracklet> getTracklets() const = 0;
    virtual void configure(const ObjectTrackerConfig& config) = 0;
    virtual bool isInitialized() const = 0;
};

/// Keeps object identities from frame to frame with Kalman box trackers and a dense assignment. Runs on
/// the caller's thread and takes no locks; `init` must come before every other call but `isInitialized`.
class OCSTracker final : public Tracker {
   public:
    class State;

    explicit OCSTracker(const ObjectTrackerProperties& properties);
    ~OCSTracker() override;

    /// Starts tracking over: a fresh state, then a first round with the detections.
    void init(const ImgFrame& frame, const std::vector<TrackerDetection>& detections, const std::vector<Point3f>& points) override;
    /// One round; `points` (millimetres) parallels `detections`, padded with (0, 0, 0) when shorter.
    void update(const ImgFrame& frame, const std::vector<TrackerDetection>& detections, const std::vector<Point3f>& points) override;
    /// One round for a frame without detections: only lifetime removals change statuses.
    void track(const ImgFrame& frame) override;
    /// Every tracklet of every class, in ascending label order; one removed in the latest round is
    /// reported this once.
    std::vector<Tracklet> getTracklets() const override;
    /// Removes the tracklets whose ids the config names.
    void configure(const ObjectTrackerConfig& config) override;
    bool isInitialized() const override;

    /// The tracking state, absent before `init`.
    const State* state() const;

   private:
    State& requireState() const;
    void applyTimeStep(const ImgFrame& frame);

    std::unique_ptr<State> state_;
    std::uint32_t maxObjectsToTrack_;
    TrackerIdAssignmentPolicy trackerIdAssignmentPolicy_;
    bool trackingPerClass_;
    float occlusionRatioThreshold_;
    std::int32_t trackletMaxLifespan_;
    std::int32_t trackletBirthThreshold_;
    bool spatialAssociation_;
    float spatialAssociationWeight_;
    float spatialDistanceThreshold_;
    float spatialDepthAwareScale_;
};

}  // namespace impl
}  // namespace zel
