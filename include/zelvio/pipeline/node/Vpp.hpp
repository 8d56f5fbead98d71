// The virtual pattern projector (QEL4 devices): a left and right frame pair enriched with a pattern
// guided by a depth or disparity frame. Its frame inputs belong to a Sync child that groups them.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>
#include <utility>

#include "zelvio/pipeline/DeviceNode.hpp"
#include "zelvio/pipeline/Subnode.hpp"
#include "zelvio/pipeline/datatype/VppConfig.hpp"
#include "zelvio/pipeline/node/Sync.hpp"
#include "zelvio/properties/VppProperties.hpp"

namespace zel {
namespace node {

class Vpp : public DeviceNodeCRTP<DeviceNode, Vpp, VppProperties, true> {
   public:
    static constexpr const char* NAME = "Vpp";
    using InputKey = std::pair<std::string, std::string>;

    Vpp();
    /// Carries a stored properties struct: no Sync child; the build stages then do nothing.
    explicit Vpp(std::unique_ptr<VppProperties> props);
    ~Vpp() override;

    std::shared_ptr<VppConfig> initialConfig = std::make_shared<VppConfig>(properties.initialConfig);
    Subnode<Sync> sync{*this, "sync"};
    /// Optional sync inputs the last post-build stage took out because nothing was linked to them.
    std::unordered_map<InputKey, Input, PairHash> unlinkedSyncInputs;
    /// Set in build stage 1: "syncedInputs" is fed by something other than the Sync child.
    bool syncedInputsExternal = false;
    Input syncedInputs{*this, {"syncedInputs", "", false, 4, {{DatatypeEnum::MessageGroup, false}}, false}};

    const std::string leftName = "left";
    const std::string rightName = "right";
    const std::string disparityName = "disparity";
    const std::string depthName = "depth";
    const std::string confidenceName = "confidence";

   private:
    // What the references below name when there is no Sync child; never listed as ports.
    Input leftPlaceholder_{*this, {"left", "", false, 1, {{DatatypeEnum::ImgFrame, true}}, false}, false};
    Input rightPlaceholder_{*this, {"right", "", false, 1, {{DatatypeEnum::ImgFrame, true}}, false}, false};
    Input disparityPlaceholder_{*this, {"disparity", "", false, 1, {{DatatypeEnum::ImgFrame, true}}, false}, false};
    Input depthPlaceholder_{*this, {"depth", "", false, 1, {{DatatypeEnum::ImgFrame, true}}, false}, false};
    Input confidencePlaceholder_{*this, {"confidence", "", false, 1, {{DatatypeEnum::ImgFrame, true}}, false}, false};

   public:
    Input& left;
    Input& right;
    Input& disparity;
    Input& depth;
    Input& confidence;
    Input inputConfig{*this, {"inputConfig", "", false, 4, {{DatatypeEnum::VppConfig, false}}, false}};
    Output leftOut{*this, {"leftOut", "", {{DatatypeEnum::ImgFrame, false}}}};
    Output rightOut{*this, {"rightOut", "", {{DatatypeEnum::ImgFrame, false}}}};

    /// Links the four outputs to left, right, disparity and confidence; depth stays for the caller.
    std::shared_ptr<Vpp> build(Output& leftIn, Output& rightIn, Output& disparityIn, Output& confidenceIn);
    /// The properties with the current `initialConfig` copied in.
    VppProperties& getProperties() override;
    void buildInternal() override;
    void buildStage1() override;
    /// Restores inputs an earlier run took out, checks that exactly one of depth and disparity is
    /// linked, and takes the unlinked optional inputs out of the Sync child.
    void postBuildStage() override;
};

}  // namespace node
}  // namespace zel
