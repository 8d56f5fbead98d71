// The neural depth node: the device check, the fixed internal graph and the model choice.
#include "zelvio/pipeline/node/NeuralDepth.hpp"

#include <stdexcept>

#include "ChildNodes.hpp"
#include "zelvio/device/Device.hpp"

namespace zel {
namespace node {

using detail::requireChild;
using detail::syncInputOr;

// Runs a stereo pair through a fixed chain of children: sync, demultiplexer, rectification and
// neural network, with the rectified frames and the network result led back into the node's
// internal inputs. buildInternal makes these links with the small model as default; build then
// attaches the two sources and puts the chosen model in its place. The network model and the
// rectification output size must change together, and getInputSize supplies the size in both
// places. The rectified ports bind to placeholders when there is no rectification child.
NeuralDepth::NeuralDepth()
    : left(syncInputOr(sync, "left", leftPlaceholder_)),
      right(syncInputOr(sync, "right", rightPlaceholder_)),
      rectifiedLeft(rectification.get() ? rectification->output1 : rectifiedLeftPlaceholder_),
      rectifiedRight(rectification.get() ? rectification->output2 : rectifiedRightPlaceholder_) {}

// Binds the ports as the default constructor does; testing the rectification child first avoids
// reaching through a null pointer.
NeuralDepth::NeuralDepth(std::unique_ptr<NeuralDepthProperties> props)
    : DeviceNodeCRTP(std::move(props)),
      left(syncInputOr(sync, "left", leftPlaceholder_)),
      right(syncInputOr(sync, "right", rightPlaceholder_)),
      rectifiedLeft(rectification.get() ? rectification->output1 : rectifiedLeftPlaceholder_),
      rectifiedRight(rectification.get() ? rectification->output2 : rectifiedRightPlaceholder_) {}

NeuralDepth::~NeuralDepth() = default;

// Gives width first, then height, so NEURAL_DEPTH_SMALL yields 480 by 300. The listed sizes share
// the ratio 8:5. A model without a case throws, so a new one needs its size here before build can
// use it.
std::pair<std::int32_t, std::int32_t> NeuralDepth::getInputSize(DeviceModelZoo model) {
    switch(model) {
        case DeviceModelZoo::NEURAL_DEPTH_EXTRA_LARGE:
            return {1248, 780};
        case DeviceModelZoo::NEURAL_DEPTH_LARGE:
            return {768, 480};
        case DeviceModelZoo::NEURAL_DEPTH_MEDIUM:
            return {576, 360};
        case DeviceModelZoo::NEURAL_DEPTH_SMALL:
            return {480, 300};
        case DeviceModelZoo::NEURAL_DEPTH_NANO:
            return {384, 240};
        case DeviceModelZoo::NEURAL_DEPTH_1056X660:
            return {1056, 660};
        case DeviceModelZoo::NEURAL_DEPTH_960X600:
            return {960, 600};
        case DeviceModelZoo::NEURAL_DEPTH_864X540:
            return {864, 540};
        case DeviceModelZoo::NEURAL_DEPTH_288X180:
            return {288, 180};
        case DeviceModelZoo::NEURAL_DEPTH_192X120:
            return {192, 120};
        default:
            throw std::runtime_error("Unknown DeviceModelZoo model");
    }
}

namespace {

// No device means nothing to check, so the graph can be assembled without one. The platform is
// tested first, so a device on another platform gets the platform message and not the advice to
// update.
void checkDevice(const std::shared_ptr<Device>& device) {
    if(!device) return;
    if(device->getPlatform() != Platform::QEL4) throw std::runtime_error("NeuralDepth node is not supported on QEL2 devices.");
    if(!device->isNeuralDepthSupported()) {
        throw std::runtime_error("NeuralDepth node is not supported on the connected device - please update MarovanOS to 1.20.4 or higher.");
    }
}

}  // namespace

void NeuralDepth::buildStage1() {
    checkDevice(getDevice());
}

void NeuralDepth::buildInternal() {
    checkDevice(getDevice());
    // A node restored from properties gets neither the default model nor the links below, but its
    // device has been checked.
    if(isCreatedFromProperties()) return;
    neuralNetwork->setModelFromDeviceZoo(DeviceModelZoo::NEURAL_DEPTH_SMALL);
    const auto size = getInputSize(DeviceModelZoo::NEURAL_DEPTH_SMALL);
    rectification->setOutputSize(static_cast<unsigned>(size.first), static_cast<unsigned>(size.second));
    // Left and right leave sync as one message and are split again by the names under which the
    // constructor asked for the sync inputs.
    sync->out.link(messageDemux->input);
    messageDemux->outputs["left"].link(rectification->input1);
    messageDemux->outputs["right"].link(rectification->input2);
    // Each rectified output feeds two receivers, the node itself and the network, so both work on
    // the same image.
    rectification->output1.link(leftFrameInternal);
    rectification->output2.link(rightFrameInternal);
    rectification->output1.link(neuralNetwork->inputs["left"]);
    rectification->output2.link(neuralNetwork->inputs["right"]);
    neuralNetwork->inputs["left"].setBlocking(true);
    neuralNetwork->inputs["right"].setBlocking(true);
    neuralNetwork->out.link(nnDataInput);
}

// Replaces the default model and size together: with NEURAL_DEPTH_NANO the rectification output
// goes from 480 by 300 to 384 by 240.
std::shared_ptr<NeuralDepth> NeuralDepth::build(Output& leftSource, Output& rightSource, DeviceModelZoo model) {
    requireChild(sync, NAME, "sync");
    leftSource.link(left);
    rightSource.link(right);
    requireChild(neuralNetwork, NAME, "neuralNetwork").setModelFromDeviceZoo(model);
    const auto size = getInputSize(model);
    requireChild(rectification, NAME, "rectification").setOutputSize(static_cast<unsigned>(size.first), static_cast<unsigned>(size.second));
    return std::static_pointer_cast<NeuralDepth>(shared_from_this());
}

NeuralDepth& NeuralDepth::setRectification(bool enable) {
    requireChild(rectification, NAME, "rectification").properties.enableRectification = enable;
    return *this;
}

NeuralDepthProperties& NeuralDepth::getProperties() {
    // Copied at each call, so edits made through initialConfig show up in the properties returned
    // here.
    properties.initialConfig = *initialConfig;
    return properties;
}

}  // namespace node
}  // namespace zel
