// Crops, resizes, rotates, flips, warps, undistorts, colour-maps and converts image frames as an
// ImageManipConfig says; a device node that can also run its loop on the host.
#pragma once

#include <cstdint>
#include <memory>

#include "zelvio/pipeline/DeviceNode.hpp"
#include "zelvio/pipeline/datatype/ImageManipConfig.hpp"
#include "zelvio/properties/ImageManipProperties.hpp"

namespace zel {
namespace node {

/// Crops, resizes, rotates, warps, flips and converts frames as its configuration says: one output frame per
/// input frame. Runs on the device, or on the host with setRunOnHost(true); both run the same engine.
class ImageManip : public DeviceNodeCRTP<DeviceNode, ImageManip, ImageManipProperties, true>, public HostRunnable {
   public:
    /// The node's type name.
    static constexpr const char* NAME = "ImageManip";

    ImageManip() = default;
    /// A node with ready-made properties, for pipelines rebuilt from a schema.
    explicit ImageManip(std::unique_ptr<ImageManipProperties> props) : DeviceNodeCRTP(std::move(props)) {}
    /// Stops the host thread when the node runs on the host.
    ~ImageManip() override;

    /// The configuration the node starts with; edits reach the properties when they are taken.
    std::shared_ptr<ImageManipConfig> initialConfig = std::make_shared<ImageManipConfig>(properties.initialConfig);

    /// Configurations; with wait-for-message set, one is taken for every frame.
    Input inputConfig{*this, {"inputConfig", "", true, 3, {{DatatypeEnum::ImageManipConfig, true}}, false}};
    /// The frames to work on.
    Input inputImage{*this, {"inputImage", "", true, 3, {{DatatypeEnum::ImgFrame, true}}, false}};
    /// The frames after the configured operations.
    Output out{*this, {"out", "", {{DatatypeEnum::ImgFrame, true}}}};

    /// Runs the node on the host instead of the device; set before the pipeline is built.
    ImageManip& setRunOnHost(bool runOnHost);
    bool runOnHost() const override {
        return runOnHost_;
    }
    /// Outputs larger than this many bytes are skipped with an error log.
    void setMaxOutputFrameSize(std::int32_t maxFrameSize);
    /// How many frames the output keeps in its pool.
    void setNumFramesPool(std::int32_t numFramesPool);
    /// The most bytes the output's pool may take.
    void setMaxPoolSize(std::uint32_t maxPoolSize);
    /// Which engine does the work on the device (the device's choice, the CPU, or the hardware units).
    ImageManip& setBackend(ImageManipProperties::Backend backend);
    /// Trades speed for power (performance, balanced, power saving).
    ImageManip& setPerformanceMode(ImageManipProperties::PerformanceMode performanceMode);

    /// The properties with the current `initialConfig` copied in.
    ImageManipProperties& getProperties() override;
    /// The host loop: takes a configuration and a frame, applies one to the other, sends the result.
    void run() override;

   private:
    bool runOnHost_ = false;
};

}  // namespace node
}  // namespace zel
