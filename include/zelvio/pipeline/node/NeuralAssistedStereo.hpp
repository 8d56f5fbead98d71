// Stereo depth guided by a neural disparity (QEL4 devices): the neural depth child places a virtual
// pattern (Vpp child) into the camera pair, and the stereo child matches the patterned pair.
#pragma once

#include <memory>

#include "zelvio/common/DeviceModelZoo.hpp"
#include "zelvio/pipeline/DeviceNodeGroup.hpp"
#include "zelvio/pipeline/Subnode.hpp"
#include "zelvio/pipeline/node/NeuralDepth.hpp"
#include "zelvio/pipeline/node/Rectification.hpp"
#include "zelvio/pipeline/node/StereoDepth.hpp"
#include "zelvio/pipeline/node/Vpp.hpp"

namespace zel {
namespace node {

class NeuralAssistedStereo : public DeviceNodeGroup {
   public:
    explicit NeuralAssistedStereo(const std::shared_ptr<Device>& device);
    ~NeuralAssistedStereo() override;

   private:
    // Checked before any child exists, so a device of another generation gets the group's own error.
    bool platformChecked_;

   public:
    Subnode<Rectification> rectification{*this, "rectification"};
    Subnode<NeuralDepth> neuralDepth{*this, "neuralDepth"};
    Subnode<Vpp> vpp{*this, "vpp"};
    Subnode<StereoDepth> stereoDepth{*this, "stereoDepth"};

    Input& inputLeft;
    Input& inputRight;
    Output& rectifiedLeft;
    Output& rectifiedRight;
    Output& vppLeft;
    Output& vppRight;
    Output& neuralDisparity;
    Output& neuralConfidence;
    Input& inputVppConfig;
    Input& inputStereoConfig;
    Input& inputNeuralConfig;
    Output& depth;
    Output& disparity;

    /// Links the pair (through the group's rectification when `rectifyInput`) into the neural depth
    /// child and the Vpp, and the Vpp's patterned pair into the stereo child.
    std::shared_ptr<NeuralAssistedStereo> build(Output& left, Output& right, DeviceModelZoo model, bool rectifyInput);
    void setInitialValues();
};

}  // namespace node
}  // namespace zel
