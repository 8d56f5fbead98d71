// Stereo disparity, depth and confidence computed on the GPU of QEL4 devices: a device node that
// pairs, splits and (optionally) rectifies the frames through its children.
#pragma once

#include <memory>

#include "zelvio/pipeline/DeviceNode.hpp"
#include "zelvio/pipeline/Subnode.hpp"
#include "zelvio/pipeline/datatype/GPUStereoConfig.hpp"
#include "zelvio/pipeline/node/MessageDemux.hpp"
#include "zelvio/pipeline/node/Rectification.hpp"
#include "zelvio/pipeline/node/Sync.hpp"
#include "zelvio/properties/GPUStereoProperties.hpp"

namespace zel {
namespace node {

class GPUStereo : public DeviceNodeCRTP<DeviceNode, GPUStereo, GPUStereoProperties, true> {
   public:
    static constexpr const char* NAME = "GPUStereo";

    GPUStereo();
    /// Carries a stored properties struct: no children; operations that need one throw.
    explicit GPUStereo(std::unique_ptr<GPUStereoProperties> props);
    ~GPUStereo() override;

    Subnode<Sync> sync{*this, "sync"};
    Subnode<MessageDemux> messageDemux{*this, "messageDemux"};
    /// Made by buildInternal while rectification is enabled.
    std::unique_ptr<Subnode<Rectification>> rectification;

   private:
    Input leftPlaceholder_{*this, {"left", "", false, 1, {{DatatypeEnum::ImgFrame, true}}, false}, false};
    Input rightPlaceholder_{*this, {"right", "", false, 1, {{DatatypeEnum::ImgFrame, true}}, false}, false};

   public:
    Input& left;
    Input& right;
    Input leftFrameInternal{*this, {"leftFrameInternal", "", false, 1, {{DatatypeEnum::ImgFrame, false}}, false}};
    Input rightFrameInternal{*this, {"rightFrameInternal", "", false, 1, {{DatatypeEnum::ImgFrame, false}}, false}};
    Output disparity{*this, {"disparity", "", {{DatatypeEnum::ImgFrame, false}}}};
    Output depth{*this, {"depth", "", {{DatatypeEnum::ImgFrame, false}}}};
    Output confidenceMap{*this, {"confidenceMap", "", {{DatatypeEnum::ImgFrame, false}}}};
    std::shared_ptr<GPUStereoConfig> initialConfig = std::make_shared<GPUStereoConfig>(properties.initialConfig);
    bool enableRectification = true;

    std::shared_ptr<GPUStereo> build(Output& leftSource, Output& rightSource);
    GPUStereo& setRectification(bool enable);
    /// The properties with the current `initialConfig` copied in.
    GPUStereoProperties& getProperties() override;
    /// Checks the platform and wires the children.
    void buildInternal() override;
    /// Checks the platform again when the pipeline is built: a node the pipeline creates gets its
    /// device only after buildInternal has run.
    void buildStage1() override;
};

}  // namespace node
}  // namespace zel
