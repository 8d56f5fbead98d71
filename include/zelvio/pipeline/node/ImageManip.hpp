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

class ImageManip : public DeviceNodeCRTP<DeviceNode, ImageManip, ImageManipProperties, true>, public HostRunnable {
   public:
    static constexpr const char* NAME = "ImageManip";

    ImageManip() = default;
    explicit ImageManip(std::unique_ptr<ImageManipProperties> props) : DeviceNodeCRTP(std::move(props)) {}
    ~ImageManip() override;

    /// The configuration the node starts with; edits reach the properties when they are taken.
    std::shared_ptr<ImageManipConfig> initialConfig = std::make_shared<ImageManipConfig>(properties.initialConfig);

    /// Configurations; with wait-for-message set, one is taken for every frame.
    Input inputConfig{*this, {"inputConfig", "", true, 3, {{DatatypeEnum::ImageManipConfig, true}}, false}};
    Input inputImage{*this, {"inputImage", "", true, 3, {{DatatypeEnum::ImgFrame, true}}, false}};
    Output out{*this, {"out", "", {{DatatypeEnum::ImgFrame, true}}}};

    ImageManip& setRunOnHost(bool runOnHost);
    bool runOnHost() const override {
        return runOnHost_;
    }
    /// Outputs larger than this many bytes are skipped with an error log.
    void setMaxOutputFrameSize(std::int32_t maxFrameSize);
    void setNumFramesPool(std::int32_t numFramesPool);
    void setMaxPoolSize(std::uint32_t maxPoolSize);
    ImageManip& setBackend(ImageManipProperties::Backend backend);
    ImageManip& setPerformanceMode(ImageManipProperties::PerformanceMode performanceMode);

    /// The properties with the current `initialConfig` copied in.
    ImageManipProperties& getProperties() override;
    void run() override;

   private:
    bool runOnHost_ = false;
};

}  // namespace node
}  // namespace zel
