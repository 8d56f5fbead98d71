// Rectifies a pair of image streams into a common stereo geometry. Depth nodes own one as a child
// that runs on the device; the host execution of the remap is not part of this node yet.
#pragma once

#include <memory>

#include "zelvio/pipeline/DeviceNode.hpp"
#include "zelvio/properties/RectificationProperties.hpp"

namespace zel {
namespace node {

class Rectification : public DeviceNodeCRTP<DeviceNode, Rectification, RectificationProperties, true>, public HostRunnable {
   public:
    static constexpr const char* NAME = "Rectification";

    Rectification() = default;
    explicit Rectification(std::unique_ptr<RectificationProperties> props) : DeviceNodeCRTP(std::move(props)) {}
    ~Rectification() override;

    Input input1{*this, {"input1", "", true, 4, {{DatatypeEnum::ImgFrame, true}}, false}};
    Input input2{*this, {"input2", "", true, 4, {{DatatypeEnum::ImgFrame, true}}, false}};
    Output passthrough1{*this, {"passthrough1", "", {{DatatypeEnum::ImgFrame, true}}}};
    Output passthrough2{*this, {"passthrough2", "", {{DatatypeEnum::ImgFrame, true}}}};
    Output output1{*this, {"output1", "", {{DatatypeEnum::ImgFrame, false}}}};
    Output output2{*this, {"output2", "", {{DatatypeEnum::ImgFrame, false}}}};

    /// Both outputs get this size; without it each output keeps its input's size.
    Rectification& setOutputSize(unsigned width, unsigned height);
    Rectification& setBackend(RectificationProperties::Backend backend);
    /// Throws std::invalid_argument "Rectification alphaScaling must be finite" for an infinite or NaN value.
    Rectification& setAlphaScaling(float alpha);
    void setRunOnHost(bool runOnHost) {
        runOnHost_ = runOnHost;
    }
    bool runOnHost() const override {
        return runOnHost_;
    }
    /// Host execution is refused with an error log: the remap runs on the device.
    void run() override;

   private:
    bool runOnHost_ = false;
};

}  // namespace node
}  // namespace zel
