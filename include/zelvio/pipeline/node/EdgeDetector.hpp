// The device's edge-detection block: frames filtered with horizontal and vertical kernels.
#pragma once

#include <memory>

#include "zelvio/pipeline/DeviceNode.hpp"
#include "zelvio/properties/EdgeDetectorProperties.hpp"

namespace zel {
namespace node {

class EdgeDetector : public DeviceNodeCRTP<DeviceNode, EdgeDetector, EdgeDetectorProperties, true> {
   public:
    static constexpr const char* NAME = "EdgeDetector";

    EdgeDetector() = default;
    explicit EdgeDetector(std::unique_ptr<EdgeDetectorProperties> props) : DeviceNodeCRTP(std::move(props)) {}
    ~EdgeDetector() override;

    /// The kernels the node starts with; edits reach the device when the pipeline starts.
    std::shared_ptr<EdgeDetectorConfig> initialConfig = std::make_shared<EdgeDetectorConfig>(properties.initialConfig);

    Input inputConfig{*this, {"inputConfig", "", false, 4, {{DatatypeEnum::EdgeDetectorConfig, false}}, false}};
    Input inputImage{*this, {"inputImage", "", false, 4, {{DatatypeEnum::ImgFrame, false}}, true}};
    Output outputImage{*this, {"outputImage", "", {{DatatypeEnum::ImgFrame, false}}}};
    Output passthroughInputImage{*this, {"passthroughInputImage", "", {{DatatypeEnum::ImgFrame, false}}}};

    void setNumFramesPool(int frames);
    void setMaxOutputFrameSize(int maxFrameSize);

    /// The properties with the current `initialConfig` copied in.
    EdgeDetectorProperties& getProperties() override;
};

}  // namespace node
}  // namespace zel
