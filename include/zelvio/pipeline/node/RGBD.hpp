// Pairs a colour stream with a depth stream aligned to it and turns every pair into a coloured,
// organized point cloud ("pcl") and an RGBD message carrying both frames ("rgbd").
#pragma once

#include <memory>
#include <string>

#include "zelvio/common/LengthUnit.hpp"
#include "zelvio/pipeline/Subnode.hpp"
#include "zelvio/pipeline/ThreadedNode.hpp"
#include "zelvio/pipeline/datatype/MessageGroup.hpp"
#include "zelvio/pipeline/node/Sync.hpp"

namespace zel {
namespace node {

class RGBD : public NodeCRTP<ThreadedHostNode, RGBD, true> {
   public:
    static constexpr const char* NAME = "RGBD";

    RGBD();
    ~RGBD() override;

    Subnode<Sync> sync{*this, "sync"};
    InputMap& inputs = sync->inputs;
    const std::string colorInputName = "inColorSync";
    const std::string depthInputName = "inDepthSync";
    /// Link the colour frames here.
    Input& inColor = inputs[colorInputName];
    /// Link the depth frames, aligned to the colour camera, here.
    Input& inDepth = inputs[depthInputName];
    Output pcl{*this, {"pcl", "", {{DatatypeEnum::PointCloudData, true}}}};
    Output rgbd{*this, {"rgbd", "", {{DatatypeEnum::RGBDData, true}}}};

    /// The node itself (it must be owned by a shared pointer).
    std::shared_ptr<RGBD> build();

    /// The unit the depth frames are in; the cloud then comes out in metres. Without a call the raw
    /// values pass unscaled.
    void setDepthUnit(LengthUnit unit);
    void useCPU();
    /// Workers per group, stored as given: 0 workers compute no points.
    void useCPUMT(std::uint32_t numThreads = 2);
    /// There is no GPU computation in this build: always throws.
    [[noreturn]] void useGPU(std::uint32_t device = 0);
    void printDevices();

    void buildInternal() override;
    void run() override;

   protected:
    /// Takes the geometry and intrinsics of the first group's colour frame.
    void initialize(const std::shared_ptr<MessageGroup>& group);
    /// Handles one group; false when a frame did not fit the geometry and the group was skipped.
    bool processGroup(const std::shared_ptr<MessageGroup>& group);

    Input inSync{*this, {"inSync", "", false, 0, {{DatatypeEnum::MessageGroup, true}}, false}};

   private:
    class Impl;
    std::unique_ptr<Impl> impl_;
    bool initialized_ = false;
};

}  // namespace node
}  // namespace zel
