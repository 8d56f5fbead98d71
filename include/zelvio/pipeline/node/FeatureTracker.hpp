// The device's feature tracker: corner features detected and followed from frame to frame.
#pragma once

#include <memory>

#include "zelvio/pipeline/DeviceNode.hpp"
#include "zelvio/properties/FeatureTrackerProperties.hpp"

namespace zel {
namespace node {

class FeatureTracker : public DeviceNodeCRTP<DeviceNode, FeatureTracker, FeatureTrackerProperties, true> {
   public:
    static constexpr const char* NAME = "FeatureTracker";

    FeatureTracker() = default;
    explicit FeatureTracker(std::unique_ptr<FeatureTrackerProperties> props) : DeviceNodeCRTP(std::move(props)) {}
    ~FeatureTracker() override;

    /// The configuration the node starts with; edits reach the device when the pipeline starts.
    std::shared_ptr<FeatureTrackerConfig> initialConfig = std::make_shared<FeatureTrackerConfig>(properties.initialConfig);

    Input inputConfig{*this, {"inputConfig", "", false, 4, {{DatatypeEnum::FeatureTrackerConfig, false}}, false}};
    Input inputImage{*this, {"inputImage", "", false, 4, {{DatatypeEnum::ImgFrame, false}}, true}};
    Output outputFeatures{*this, {"outputFeatures", "", {{DatatypeEnum::TrackedFeatures, false}}}};
    Output passthroughInputImage{*this, {"passthroughInputImage", "", {{DatatypeEnum::ImgFrame, false}}}};

    /// Shaves and memory slices the device reserves for the tracker.
    void setHardwareResources(int numShaves, int numMemorySlices);

    /// The properties with the current `initialConfig` copied in.
    FeatureTrackerProperties& getProperties() override;
};

}  // namespace node
}  // namespace zel
