// Depth from a stereo pair through a network of the device's model zoo (QEL4 devices): a device node
// that pairs, splits and rectifies the frames through its children and runs the network on them.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>

#include "zelvio/common/DeviceModelZoo.hpp"
#include "zelvio/pipeline/DeviceNode.hpp"
#include "zelvio/pipeline/Subnode.hpp"
#include "zelvio/pipeline/datatype/NeuralDepthConfig.hpp"
#include "zelvio/pipeline/node/MessageDemux.hpp"
#include "zelvio/pipeline/node/NeuralNetwork.hpp"
#include "zelvio/pipeline/node/Rectification.hpp"
#include "zelvio/pipeline/node/Sync.hpp"
#include "zelvio/properties/NeuralDepthProperties.hpp"

namespace zel {
namespace node {

class NeuralDepth : public DeviceNodeCRTP<DeviceNode, NeuralDepth, NeuralDepthProperties, true> {
   public:
    static constexpr const char* NAME = "NeuralDepth";

    NeuralDepth();
    /// Carries a stored properties struct: no children; operations that need one throw.
    explicit NeuralDepth(std::unique_ptr<NeuralDepthProperties> props);
    ~NeuralDepth() override;

    std::shared_ptr<NeuralDepthConfig> initialConfig = std::make_shared<NeuralDepthConfig>(properties.initialConfig);
    Subnode<Sync> sync{*this, "sync"};
    Subnode<MessageDemux> messageDemux{*this, "messageDemux"};
    Subnode<Rectification> rectification{*this, "rectification"};
    Subnode<NeuralNetwork> neuralNetwork{*this, "neuralNetwork"};

   private:
    // What the references below name when there are no children; never listed as ports.
    Input leftPlaceholder_{*this, {"left", "", false, 1, {{DatatypeEnum::ImgFrame, true}}, false}, false};
    Input rightPlaceholder_{*this, {"right", "", false, 1, {{DatatypeEnum::ImgFrame, true}}, false}, false};
    Output rectifiedLeftPlaceholder_{*this, {"rectifiedLeft", "", {{DatatypeEnum::ImgFrame, false}}}, false};
    Output rectifiedRightPlaceholder_{*this, {"rectifiedRight", "", {{DatatypeEnum::ImgFrame, false}}}, false};

   public:
    Input& left;
    Input& right;
    Output& rectifiedLeft;
    Output& rectifiedRight;

    Input inputConfig{*this, {"inputConfig", "", true, 5, {{DatatypeEnum::NeuralDepthConfig, false}}, false}};
    Input nnDataInput{*this, {"nnDataInput", "", true, 5, {{DatatypeEnum::NNData, false}}, false}};
    Input leftFrameInternal{*this, {"leftFrameInternal", "", false, 1, {{DatatypeEnum::ImgFrame, false}}, false}};
    Input rightFrameInternal{*this, {"rightFrameInternal", "", false, 1, {{DatatypeEnum::ImgFrame, false}}, false}};
    Output disparity{*this, {"disparity", "", {{DatatypeEnum::ImgFrame, false}}}};
    Output depth{*this, {"depth", "", {{DatatypeEnum::ImgFrame, false}}}};
    Output edge{*this, {"edge", "", {{DatatypeEnum::ImgFrame, false}}}};
    Output confidence{*this, {"confidence", "", {{DatatypeEnum::ImgFrame, false}}}};

    /// Links the pair and selects `model`, rectifying to its input size.
    std::shared_ptr<NeuralDepth> build(Output& leftSource, Output& rightSource, DeviceModelZoo model);
    NeuralDepth& setRectification(bool enable);
    /// The properties with the current `initialConfig` copied in.
    NeuralDepthProperties& getProperties() override;
    /// Network input size (width, height) of the stereo models; throws "Unknown DeviceModelZoo model" for others.
    static std::pair<std::int32_t, std::int32_t> getInputSize(DeviceModelZoo model);
    /// Checks the device and wires the children.
    void buildInternal() override;
    /// Checks the device again when the pipeline is built: a node the pipeline creates gets its
    /// device only after buildInternal has run.
    void buildStage1() override;
};

}  // namespace node
}  // namespace zel
