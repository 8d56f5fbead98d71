// Fuses the depth of a time-of-flight sensor with a stereo pair through a network on the device
// (QEL4 only). The library side builds the group: child nodes, links, the network's runtime options
// and the settings that travel to the device. The group has no host loop.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "zelvio/beta/properties/ToFStereoFusionProperties.hpp"
#include "zelvio/pipeline/DeviceNode.hpp"
#include "zelvio/pipeline/Subnode.hpp"
#include "zelvio/pipeline/node/Camera.hpp"
#include "zelvio/pipeline/node/MessageDemux.hpp"
#include "zelvio/pipeline/node/NeuralDepth.hpp"
#include "zelvio/pipeline/node/NeuralNetwork.hpp"
#include "zelvio/pipeline/node/Rectification.hpp"
#include "zelvio/pipeline/node/Sync.hpp"
#include "zelvio/pipeline/node/ToF.hpp"

namespace zel {

/// The ToF group picks its children by the device's platform, so unlike other children it is made
/// with its parent's device instead of being given it afterwards.
template <>
class Subnode<node::ToF> {
   public:
    Subnode(DeviceNode& parent, std::string alias) {
        if(!parent.isCreatedFromProperties()) {
            auto child = std::make_shared<node::ToF>(parent.getDevice());
            child->setAlias(alias);
            node_ = child;
            parent.add(node_);
            child->buildInternal();
        }
        parent.setNodeRefs(std::move(alias), &node_);
    }
    Subnode(const Subnode&) = delete;
    Subnode& operator=(const Subnode&) = delete;

    node::ToF* operator->() const {
        return static_cast<node::ToF*>(node_.get());
    }
    node::ToF& operator*() const {
        return *static_cast<node::ToF*>(node_.get());
    }
    std::shared_ptr<node::ToF> get() const {
        return std::static_pointer_cast<node::ToF>(node_);
    }

   private:
    std::shared_ptr<Node> node_;
};

namespace beta {
namespace node {

class ToFStereoFusion : public DeviceNodeCRTP<DeviceNode, ToFStereoFusion, ToFStereoFusionProperties, true> {
   public:
    static constexpr const char* NAME = "ToFStereoFusion";

    /// Throws std::runtime_error "ToFStereoFusion is only supported on QEL4 devices." for a device of
    /// another platform; without a device nothing is checked.
    explicit ToFStereoFusion(const std::shared_ptr<Device>& device = nullptr);
    ~ToFStereoFusion() override;

   private:
    // Checked before any child is made, so that a child's own platform error never comes first.
    bool platformChecked_;

   public:
    std::shared_ptr<ToFStereoFusionConfig> initialConfig;
    Subnode<zel::node::ToF> tof{*this, "tof"};
    /// Taken out of the group by build(); `left` and `right` are its synchronisation inputs.
    Subnode<zel::node::NeuralDepth> neuralDepth{*this, "neuralDepth"};
    Subnode<zel::node::NeuralNetwork> neuralNetwork{*this, "neuralNetwork"};
    Subnode<zel::node::Sync> sync{*this, "sync"};

    Output depth{*this, {"depth", "", {{DatatypeEnum::ImgFrame, false}}}};
    Output confidence{*this, {"confidence", "", {{DatatypeEnum::ImgFrame, false}}}};
    Input& left;
    Input& right;
    Input syncedInputs{*this, {"syncedInputs", "", false, 4, {{DatatypeEnum::MessageGroup, false}}, false}};
    Input nnDataInput{*this, {"nnDataInput", "", false, 2, {{DatatypeEnum::NNData, false}}, false}};
    Output nnInput{*this, {"nnInput", "", {{DatatypeEnum::NNData, false}}}};

    /// Wires the group to two built cameras, once. Throws std::invalid_argument for a rate that is not
    /// finite and positive, a missing camera, cameras of different maximum sizes or a camera slower
    /// than `fps`, and std::logic_error on a second call.
    std::shared_ptr<ToFStereoFusion> build(const std::shared_ptr<zel::node::Camera>& left, const std::shared_ptr<zel::node::Camera>& right, float fps);

    /// The properties with the current initial configuration; warns that cropToOverlap is not supported.
    ToFStereoFusionProperties& getProperties() override;
    /// Checks the device and wires the synchronisation and network children to the group's ports.
    void buildInternal() override;

    /// Children made by build(), empty before it; the rectification child marks the group as built.
    std::unique_ptr<Subnode<zel::node::Sync>> pairSync;
    std::unique_ptr<Subnode<zel::node::MessageDemux>> pairDemux;
    std::unique_ptr<Subnode<zel::node::Rectification>> rectification;
    std::unique_ptr<Subnode<zel::node::Sync>> tofSync;

   private:
    bool checkPlatform() const;
};

}  // namespace node
}  // namespace beta
}  // namespace zel
