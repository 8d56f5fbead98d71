// Re-projects image and depth frames of one camera into the view of another, on the device or on the
// host.
#pragma once

#include <memory>

#include "zelvio/pipeline/DeviceNode.hpp"
#include "zelvio/pipeline/datatype/ImageAlignConfig.hpp"
#include "zelvio/properties/ImageAlignProperties.hpp"

namespace zel {
namespace node {

class ImageAlign : public DeviceNodeCRTP<DeviceNode, ImageAlign, ImageAlignProperties, true>, public HostRunnable {
   public:
    static constexpr const char* NAME = "ImageAlign";

    ImageAlign();
    explicit ImageAlign(std::unique_ptr<ImageAlignProperties> props);
    ~ImageAlign() override;

    /// The configuration in force until one arrives on `inputConfig`.
    std::shared_ptr<ImageAlignConfig> initialConfig = std::make_shared<ImageAlignConfig>();

    Input inputConfig{*this, {"inputConfig", "", false, 4, {{DatatypeEnum::ImageAlignConfig, false}}, false}};
    /// Frames to align.
    Input input{*this, {"input", "", false, 4, {{DatatypeEnum::ImgFrame, false}}, false}};
    /// Frames of the camera to align to; the latest one gives the target geometry.
    Input inputAlignTo{*this, {"inputAlignTo", "", false, 1, {{DatatypeEnum::ImgFrame, false}}, true}};
    Output outputAligned{*this, {"outputAligned", "", {{DatatypeEnum::ImgFrame, false}}}};
    Output passthroughInput{*this, {"passthroughInput", "", {{DatatypeEnum::ImgFrame, false}}}};

    ImageAlign& setOutputSize(int alignWidth, int alignHeight);
    ImageAlign& setOutKeepAspectRatio(bool keep);
    ImageAlign& setInterpolation(Interpolation interpolation);
    ImageAlign& setNumShaves(int numShaves);
    ImageAlign& setNumFramesPool(int numFramesPool);
    void setRunOnHost(bool runOnHost);
    bool runOnHost() const override;

    /// The properties with the current `initialConfig` copied in.
    ImageAlignProperties& getProperties() override;
    void run() override;

   private:
    bool runOnHost_ = false;
};

}  // namespace node
}  // namespace zel
