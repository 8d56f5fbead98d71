// Re-expresses frames, masks, detections and other transformable results of one camera in the image
// space of another camera, on the device or on the host (always on the host for QEL2 devices).
#pragma once

#include <memory>

#include "zelvio/pipeline/DeviceNode.hpp"
#include "zelvio/pipeline/datatype/AlignConfig.hpp"
#include "zelvio/properties/AlignProperties.hpp"

namespace zel {
namespace node {

class Align : public DeviceNodeCRTP<DeviceNode, Align, AlignProperties, true>, public HostRunnable {
   public:
    static constexpr const char* NAME = "Align";

    Align();
    explicit Align(std::unique_ptr<AlignProperties> props);
    ~Align() override;

    /// The configuration the loop starts with.
    std::shared_ptr<AlignConfig> initialConfig = std::make_shared<AlignConfig>(properties.initialConfig);

    Input inputConfig{*this, {"inputConfig", "", false, 4, {{DatatypeEnum::AlignConfig, false}}, false}};
    /// The message to align: a frame or any transformable result.
    Input input{*this, {"input", "", false, 4, {{DatatypeEnum::ImgFrame, false}, {DatatypeEnum::TransformableBuffer, true}}, false}};
    /// Any message whose transformation is the image space to align to.
    Input inputAlignTo{*this, {"inputAlignTo", "", false, 1, {{DatatypeEnum::ImgFrame, false}, {DatatypeEnum::TransformableBuffer, true}}, false}};
    Output outputAligned{*this, {"outputAligned", "", {{DatatypeEnum::ImgFrame, false}, {DatatypeEnum::TransformableBuffer, true}}}};
    Output passthroughInput{*this, {"passthroughInput", "", {{DatatypeEnum::ImgFrame, false}, {DatatypeEnum::TransformableBuffer, true}}}};

    Align& setNumFramesPool(int numFramesPool);
    /// Throws std::invalid_argument "Unsupported Align interpolation" outside -1 to 2.
    Align& setInterpolation(Interpolation interpolation);
    void setRunOnHost(bool runOnHost);
    bool runOnHost() const override;

    /// The properties with the current `initialConfig` copied in.
    AlignProperties& getProperties() override;
    /// On a QEL2 device the node runs on the host.
    void buildStage1() override;
    void run() override;

   private:
    bool runOnHost_ = false;
};

}  // namespace node
}  // namespace zel
