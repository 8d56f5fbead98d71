// Pairs a colour stream with a depth stream aligned to it and turns every pair into a coloured,
// organized point cloud ("pcl") and an RGBD message carrying both frames ("rgbd").
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "zelvio/common/LengthUnit.hpp"
#include "zelvio/pipeline/Subnode.hpp"
#include "zelvio/pipeline/ThreadedNode.hpp"
#include "zelvio/pipeline/datatype/MessageGroup.hpp"
#include "zelvio/pipeline/node/Camera.hpp"
#include "zelvio/pipeline/node/Depth.hpp"
#include "zelvio/pipeline/node/NeuralDepth.hpp"
#include "zelvio/pipeline/node/StereoDepth.hpp"
#include "zelvio/pipeline/node/Sync.hpp"
#include "zelvio/pipeline/node/ToF.hpp"

namespace zel {
namespace node {

/// Combines a colour frame and a depth frame aligned to it into a coloured point cloud and an RGBD message
/// holding both. build(true) makes the colour camera and the depth source itself. Runs on the host.
class RGBD : public NodeCRTP<ThreadedHostNode, RGBD, true> {
   public:
    /// The node's type name.
    static constexpr const char* NAME = "RGBD";

    /// An RGBD node; link `inColor` and `inDepth` or call build().
    RGBD();
    /// Stops the node's thread.
    ~RGBD() override;

    /// Pairs the colour and depth frames of one moment.
    Subnode<Sync> sync{*this, "sync"};
    /// The Sync node's inputs: the colour and the depth input.
    InputMap& inputs = sync->inputs;
    /// The key of the colour input in `inputs`.
    const std::string colorInputName = "inColorSync";
    /// The key of the depth input in `inputs`.
    const std::string depthInputName = "inDepthSync";
    /// Link the colour frames here.
    Input& inColor = inputs[colorInputName];
    /// Link the depth frames, aligned to the colour camera, here.
    Input& inDepth = inputs[depthInputName];
    /// The coloured point cloud of each pair.
    Output pcl{*this, {"pcl", "", {{DatatypeEnum::PointCloudData, true}}}};
    /// The colour and depth frames of each pair, in one message.
    Output rgbd{*this, {"rgbd", "", {{DatatypeEnum::RGBDData, true}}}};

    /// The sources whose depth the node can take aligned to a colour camera.
    using DepthSource = std::variant<std::shared_ptr<Depth>, std::shared_ptr<StereoDepth>, std::shared_ptr<NeuralDepth>, std::shared_ptr<ToF>>;

    /// The node itself (it must be owned by a shared pointer).
    std::shared_ptr<RGBD> build();
    /// Requests a colour output of `size` from `camera` and wires `depthSource`'s depth, aligned to
    /// it, into the node (see alignDepth).
    std::shared_ptr<RGBD> build(const std::shared_ptr<Camera>& camera,
                                const DepthSource& depthSource,
                                std::pair<int, int> size = {640, 400},
                                std::optional<float> fps = std::nullopt);
    /// With `autocreate`, creates the colour camera and the depth source (a ToF camera when the
    /// device has one, else StereoDepth with its own cameras) on the pipeline's device and wires
    /// them; without it only returns the node.
    std::shared_ptr<RGBD> build(bool autocreate,
                                StereoDepth::PresetMode mode = StereoDepth::PresetMode::DEFAULT,
                                std::pair<int, int> size = {640, 400},
                                std::optional<float> fps = std::nullopt);
    /// Wires the colour output and the depth of `depthSource`, aligned to that camera, into the
    /// inputs: by the source itself where it can align, else through an ImageAlign node.
    void alignDepth(const DepthSource& depthSource, const std::shared_ptr<Camera>& camera, std::pair<int, int> size, std::optional<float> fps);

    /// The unit the depth frames are in; the cloud then comes out in metres. Without a call the raw
    /// values pass unscaled.
    void setDepthUnit(LengthUnit unit);
    /// Computes on one CPU thread.
    void useCPU();
    /// Workers per group, stored as given: 0 workers compute no points.
    void useCPUMT(std::uint32_t numThreads = 2);
    /// There is no GPU computation in this build: always throws.
    [[noreturn]] void useGPU(std::uint32_t device = 0);
    /// Kept for the interface of builds with GPU support: this build computes on the CPU only and prints
    /// nothing.
    void printDevices();

    /// Makes the Sync subnode's links.
    void buildInternal() override;
    /// The node's loop: one cloud and one RGBD message per pair of frames.
    void run() override;

   protected:
    /// Takes the geometry and intrinsics of the first group's colour frame.
    void initialize(const std::shared_ptr<MessageGroup>& group);
    /// Handles one group; false when a frame did not fit the geometry and the group was skipped.
    bool processGroup(const std::shared_ptr<MessageGroup>& group);

    /// The pairs of frames the Sync subnode makes.
    Input inSync{*this, {"inSync", "", false, 0, {{DatatypeEnum::MessageGroup, true}}, false}};

   private:
    void alignDepthImpl(const std::shared_ptr<Depth>& depth, const std::shared_ptr<Camera>& camera, std::pair<int, int> size, std::optional<float> fps);
    void alignDepthImpl(const std::shared_ptr<StereoDepth>& stereo, const std::shared_ptr<Camera>& camera, std::pair<int, int> size, std::optional<float> fps);
    void alignDepthImpl(const std::shared_ptr<NeuralDepth>& neural, const std::shared_ptr<Camera>& camera, std::pair<int, int> size, std::optional<float> fps);
    void alignDepthImpl(const std::shared_ptr<ToF>& tof, const std::shared_ptr<Camera>& camera, std::pair<int, int> size, std::optional<float> fps);
    /// The device of the parent pipeline; null for a host-only pipeline.
    std::shared_ptr<Device> pipelineDevice() const;
    /// Sync on the host with a threshold of half a frame at `fps` (16 ms without a rate).
    void syncOnHostForRate(std::optional<float> fps);

    class Impl;
    std::unique_ptr<Impl> impl_;
    bool initialized_ = false;
};

}  // namespace node
}  // namespace zel
