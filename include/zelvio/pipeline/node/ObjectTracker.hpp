// Gives detected objects stable identities across frames, on the device or on the host.
#pragma once

#include <memory>
#include <vector>

#include <opencv2/core/types.hpp>

#include "zelvio/common/Rect.hpp"
#include "zelvio/pipeline/DeviceNode.hpp"
#include "zelvio/properties/ObjectTrackerProperties.hpp"

namespace zel {
namespace node {

class ObjectTracker : public DeviceNodeCRTP<DeviceNode, ObjectTracker, ObjectTrackerProperties, true>, public HostRunnable {
   public:
    static constexpr const char* NAME = "ObjectTracker";

    ObjectTracker();
    explicit ObjectTracker(std::unique_ptr<ObjectTrackerProperties> props);
    ~ObjectTracker() override;

    /// The frame tracking runs on; its size bounds the boxes and normalizes the output.
    Input inputTrackerFrame{*this, {"inputTrackerFrame", "", false, 4, {{DatatypeEnum::ImgFrame, false}}, true}};
    /// The frame the detections were made on; read only for detections without transformation.
    Input inputDetectionFrame{*this, {"inputDetectionFrame", "", false, 4, {{DatatypeEnum::ImgFrame, false}}, true}};
    Input inputDetections{*this, {"inputDetections", "", false, 4, {{DatatypeEnum::ImgDetections, true}}, true}};
    /// Tracklet ids to remove while running.
    Input inputConfig{*this, {"inputConfig", "", false, 4, {{DatatypeEnum::ObjectTrackerConfig, false}}, false}};
    Output out{*this, {"out", "", {{DatatypeEnum::Tracklets, false}}}};
    Output passthroughTrackerFrame{*this, {"passthroughTrackerFrame", "", {{DatatypeEnum::ImgFrame, false}}}};
    Output passthroughDetectionFrame{*this, {"passthroughDetectionFrame", "", {{DatatypeEnum::ImgFrame, false}}}};
    Output passthroughDetections{*this, {"passthroughDetections", "", {{DatatypeEnum::ImgDetections, true}}}};

    void setTrackerThreshold(float threshold);
    void setMaxObjectsToTrack(int maxObjectsToTrack);
    void setDetectionLabelsToTrack(std::vector<std::uint32_t> labels);
    void setTrackerType(TrackerType type);
    void setTrackerIdAssignmentPolicy(TrackerIdAssignmentPolicy policy);
    void setTrackingPerClass(bool trackingPerClass);
    void setOcclusionRatioThreshold(float threshold);
    void setTrackletMaxLifespan(std::uint32_t lifespan);
    void setTrackletBirthThreshold(std::uint32_t threshold);
    void setSpatialAssociation(bool spatialAssociation);
    /// Clamped to [0, 1].
    void setSpatialAssociationWeight(float weight);
    /// Metres, at least 0.001.
    void setSpatialDistanceThreshold(float threshold);
    /// At least 0.
    void setSpatialDepthAwareScale(float scale);
    void setRunOnHost(bool runOnHost);
    bool runOnHost() const override;

    void run() override;

   private:
    bool runOnHost_ = false;
};

/// The integer rectangle of a pixel rectangle, values truncated; throws std::runtime_error for a
/// normalized one.
cv::Rect toCvRect(const Rect& rect);
/// A pixel rectangle with both normalization flags false.
Rect fromCvRect(const cv::Rect& rect);

}  // namespace node
}  // namespace zel
