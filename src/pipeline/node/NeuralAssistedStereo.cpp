// The neural-assisted stereo group: its children's starting settings and the links of build.
#include "zelvio/pipeline/node/NeuralAssistedStereo.hpp"

#include <stdexcept>

#include "zelvio/device/Device.hpp"

namespace zel {
namespace node {
namespace {

// Chains four children into one group: the image pair goes into neuralDepth, its disparity and
// confidence go with the same pair into vpp, and the two vpp outputs become the stereo inputs. The
// constructor checks the platform, binds the group's ports to those of the children and applies
// the starting settings; build makes the links later. A null device passes the check, while a
// device on a platform other than QEL4 makes construction throw.
bool checkPlatform(const std::shared_ptr<Device>& device) {
    if(device && device->getPlatform() != Platform::QEL4) throw std::runtime_error("NeuralAssistedStereo node is not supported on QEL2 devices.");
    return true;
}

}  // namespace

NeuralAssistedStereo::NeuralAssistedStereo(const std::shared_ptr<Device>& device)
    : DeviceNodeGroup(device),
      platformChecked_(checkPlatform(device)),
      inputLeft(rectification->input1),
      inputRight(rectification->input2),
      rectifiedLeft(rectification->output1),
      rectifiedRight(rectification->output2),
      vppLeft(vpp->leftOut),
      vppRight(vpp->rightOut),
      neuralDisparity(neuralDepth->disparity),
      neuralConfidence(neuralDepth->confidence),
      inputVppConfig(vpp->inputConfig),
      inputStereoConfig(stereoDepth->inputConfig),
      inputNeuralConfig(neuralDepth->inputConfig),
      depth(stereoDepth->depth),
      disparity(stereoDepth->disparity) {
    setInitialValues();
}

NeuralAssistedStereo::~NeuralAssistedStereo() = default;

// The constructor calls this, so whatever a caller sets on the children afterwards replaces these
// values, except the rectification flags, which build writes again.
void NeuralAssistedStereo::setInitialValues() {
    // A reference, so the lines below change the config that vpp holds and not a copy.
    auto& pattern = *vpp->initialConfig;
    pattern.blending = 0.3f;
    pattern.maxPatchSize = 4;
    pattern.uniformPatch = false;
    pattern.injectionParameters.textureThreshold = 13493.683f;
    pattern.injectionParameters.kernelSize = 9;
    pattern.injectionParameters.useInjection = true;
    pattern.maxNumThreads = 8;

    neuralDepth->initialConfig->setConfidenceThreshold(35);

    stereoDepth->setRectification(false);
    stereoDepth->setExtendedDisparity(true);
    stereoDepth->setLeftRightCheck(true);
    stereoDepth->setSubpixel(true);

    auto& config = *stereoDepth->initialConfig;
    config.setConfidenceThreshold(250).setLeftRightCheckThreshold(3).setMedianFilter(StereoDepthConfig::MedianFilter::OFF);
    // Only this software flag is off; the left-right check itself was switched on above, with a
    // threshold of 3.
    config.algorithmControl.enableSwLeftRightCheck = false;
    config.algorithmControl.numInvalidateEdgePixels = 100;
    config.censusTransform.noiseThresholdOffset = 0;
    config.censusTransform.noiseThresholdScale = -96;
    config.confidenceMetrics.flatnessConfidenceThreshold = 4;
    config.confidenceMetrics.flatnessConfidenceWeight = 2;
    config.confidenceMetrics.motionVectorConfidenceWeight = 16;
    config.confidenceMetrics.occlusionConfidenceWeight = 14;
    config.costAggregation.p1Config.defaultValue = 16;
    config.costAggregation.p1Config.enableAdaptive = false;
    config.costAggregation.p2Config.defaultValue = 65;
    config.costAggregation.p2Config.enableAdaptive = false;
    config.costMatching.enableSwConfidenceThresholding = false;
    auto& post = config.postProcessing;
    post.adaptiveMedianFilter.enable = true;
    post.brightnessFilter.maxBrightness = 255;
    post.brightnessFilter.minBrightness = 0;
    post.decimationFilter.decimationFactor = 1;
    post.decimationFilter.decimationMode = StereoDepthConfig::PostProcessing::DecimationFilter::DecimationMode::PIXEL_SKIPPING;
    post.holeFilling.enable = true;
    post.holeFilling.fillConfidenceThreshold = 245;
    post.holeFilling.highConfidenceThreshold = 235;
    post.holeFilling.minValidDisparity = 1;
    post.spatialFilter.enable = false;
    post.speckleFilter.enable = true;
}

std::shared_ptr<NeuralAssistedStereo> NeuralAssistedStereo::build(Output& left, Output& right, DeviceModelZoo model, bool rectifyInput) {
    // Pointers, because a reference could not be switched to the rectified outputs below.
    Output* leftSource = &left;
    Output* rightSource = &right;
    // With rectifyInput false the rectification child gets no link here, and left and right must
    // already be a rectified pair.
    if(rectifyInput) {
        left.link(rectification->input1);
        right.link(rectification->input2);
        leftSource = &rectification->output1;
        rightSource = &rectification->output2;
    }
    neuralDepth->build(*leftSource, *rightSource, model);
    // Takes the same pair that neuralDepth was given, so the disparity belongs to the images it is
    // combined with.
    vpp->build(*leftSource, *rightSource, neuralDepth->disparity, neuralDepth->confidence);
    // The pair is rectified by now, by the group's own child or by the caller, so neither depth
    // node may do it a second time.
    neuralDepth->setRectification(false);
    stereoDepth->setRectification(false);
    vpp->leftOut.link(stereoDepth->left);
    vpp->rightOut.link(stereoDepth->right);
    // The group must already be owned by a shared_ptr; otherwise shared_from_this throws.
    return std::static_pointer_cast<NeuralAssistedStereo>(shared_from_this());
}

}  // namespace node
}  // namespace zel
