// The stereo depth node: settings, build-time rerouting through its rectification and sync children,
// and the cameras it can create for itself.
#include "zelvio/pipeline/node/StereoDepth.hpp"

#include <stdexcept>

#include <fmt/format.h>

#include "zelvio/device/Device.hpp"
#include "zelvio/pipeline/Pipeline.hpp"
#include "zelvio/pipeline/node/Camera.hpp"

namespace zel {
namespace node {
namespace {

// About 16.67 ms: one frame period at 60 fps, half of one at 30 fps. buildInternal passes it to
// the sync child as its threshold.
constexpr std::chrono::nanoseconds PairThreshold{16666666};

// Queue settings the application made on one of the node's inputs, moved to the input that really
// receives the frames.
void copyQueueSettings(const Node::Input& from, Node::Input& to) {
    // Overwrites whatever the receiver had, so any defaults for the receiver must be set before
    // this runs.
    to.setMaxSize(from.getMaxSize());
    to.setBlocking(from.getBlocking());
    to.setWaitForMessage(from.getWaitForMessage());
}

void relink(Node::Input& from, Node::Input& to) {
    // Unlinking changes the connections of the old input, so the loop walks its own copy of the
    // list.
    const std::vector<Node::Output*> sources = from.getConnectedOutputs();
    for(Node::Output* source : sources) {
        source->unlink(from);
        source->link(to);
    }
}

}  // namespace

StereoDepth::StereoDepth() = default;
StereoDepth::StereoDepth(std::unique_ptr<StereoDepthProperties> props) : DeviceNodeCRTP(std::move(props)) {}
StereoDepth::StereoDepth(const std::shared_ptr<Device>& device) : DeviceNodeCRTP(device) {}
StereoDepth::~StereoDepth() = default;

// Wires the part that doesn't depend on settings: the sync child's output goes to the synced input
// the engine reads. What feeds the sync child is decided later in buildStage1, once the
// application has chosen whether to rectify.
void StereoDepth::buildInternal() {
    // A node created from properties gets no child wiring. setRectification and setAlphaScaling
    // test the same condition before they touch the rectification child.
    if(isCreatedFromProperties()) return;
    rectification->setBackend(RectificationProperties::Backend::HW);
    rectification->setRunOnHost(false);
    rectificationSync->setRunOnHost(false);
    rectificationSync->setSyncThreshold(PairThreshold);
    rectificationSync->setTimestampSource(SyncProperties::TimestampSource::DEVICE);
    rectificationSync->out.link(syncedInputs["inputSynced"]);
    // Looks like a no-op, but it copies the current flag into the child's properties so that both
    // start out equal.
    setRectification(properties.enableRectification);
}

// Takes the application's links off left and right and moves them to the first child that needs
// the frames. With rectification the path is source, rectification, sync, engine; without it the
// sources feed the sync child directly.
void StereoDepth::buildStage1() {
    if(isCreatedFromProperties()) return;
    auto& syncInputs = rectificationSync->inputs;
    // Kept in a local because the last statement clears the property, while the choice of
    // receivers below still depends on it.
    const bool rectify = properties.enableRectification;
    if(rectify) {
        // With rectification a synced group has four entries: left and right from the child's
        // outputs, plus originalLeft and originalRight from its passthroughs. Without it there are
        // just left and right.
        rectification->output1.link(syncInputs["left"]);
        rectification->output2.link(syncInputs["right"]);
        rectification->properties.enableRectification = true;
        rectification->passthrough1.link(syncInputs["originalLeft"]);
        rectification->passthrough2.link(syncInputs["originalRight"]);
    } else {
        // Nothing would be linked to the child in this case. After this line the code below must
        // not use its inputs, and the conditional expressions pick the sync inputs instead.
        remove(rectification.get());
    }
    // Has to run before copyQueueSettings. Without rectification the sync inputs are themselves
    // the receivers, and the application's settings must win over these defaults. With
    // rectification, the sync inputs keep a queue of one and the application's settings go to the
    // child's inputs.
    for(auto& entry : syncInputs) {
        entry.second.setBlocking(false);
        entry.second.setMaxSize(1);
    }
    Input& leftReceiver = rectify ? rectification->input1 : syncInputs["left"];
    Input& rightReceiver = rectify ? rectification->input2 : syncInputs["right"];
    copyQueueSettings(left, leftReceiver);
    copyQueueSettings(right, rightReceiver);
    relink(left, leftReceiver);
    relink(right, rightReceiver);
    // The engine always receives paired frames; the child does the rectification when it is wanted.
    properties.enableRectification = false;
}

// The preset, size and fps are used only when the node creates its own cameras; otherwise the call
// returns the node unchanged. The device and stereo pair checks come before the first camera is
// made, so those failures add nothing to the pipeline.
std::shared_ptr<StereoDepth> StereoDepth::build(bool autoCreateCameras, PresetMode presetMode, std::pair<int, int> size, std::optional<float> fps) {
    auto self = std::static_pointer_cast<StereoDepth>(shared_from_this());
    if(!autoCreateCameras) return self;
    auto device = getDevice();
    if(!device) throw std::runtime_error("Explicit device is null");
    const auto pairs = device->getAvailableStereoPairs();
    if(pairs.empty()) {
        throw std::runtime_error(
            fmt::format("Device {} ({}) does not have stereo pair available", device->getDeviceName(), device->readCalibration().getEepromData().boardName));
    }
    auto pipeline = getParentPipeline();
    // The cameras are made directly rather than through the pipeline, so internal setup and adding
    // to the pipeline are done by hand before build selects the socket.
    const auto makeCamera = [&](CameraBoardSocket socket) {
        auto camera = std::make_shared<Camera>(device);
        camera->buildInternal();
        pipeline.add(camera);
        camera->build(socket);
        return camera;
    };
    // When the device lists several stereo pairs, the first one is taken.
    auto leftCamera = makeCamera(pairs.front().left);
    auto rightCamera = makeCamera(pairs.front().right);
    const std::pair<std::uint32_t, std::uint32_t> outputSize{static_cast<std::uint32_t>(size.first), static_cast<std::uint32_t>(size.second)};
    Output* rightOut = rightCamera->requestOutput(outputSize, std::nullopt, ImgResizeMode::CROP, fps, std::nullopt);
    Output* leftOut = leftCamera->requestOutput(outputSize, std::nullopt, ImgResizeMode::CROP, fps, std::nullopt);
    // Throws for an unsupported mode or platform, before either camera output is linked.
    setDefaultProfilePreset(presetMode);
    leftOut->link(left);
    rightOut->link(right);
    return self;
}

void StereoDepth::setMeshStep(int width, int height) {
    properties.mesh.stepWidth = static_cast<std::uint16_t>(width);
    properties.mesh.stepHeight = static_cast<std::uint16_t>(height);
}
void StereoDepth::setInputResolution(int width, int height) {
    properties.width = width;
    properties.height = height;
}
void StereoDepth::setInputResolution(const std::tuple<int, int>& resolution) {
    setInputResolution(std::get<0>(resolution), std::get<1>(resolution));
}
void StereoDepth::setOutputKeepAspectRatio(bool keep) {
    properties.outKeepAspectRatio = keep;
}
void StereoDepth::setDepthAlign(StereoDepthConfig::AlgorithmControl::DepthAlign align) {
    initialConfig->setDepthAlign(align);
    // Drops a camera chosen earlier through the other overload, so that the alignment mode in the
    // config decides.
    properties.depthAlignCamera = CameraBoardSocket::AUTO;
}
void StereoDepth::setDepthAlign(CameraBoardSocket camera) {
    properties.depthAlignCamera = camera;
}
void StereoDepth::setRectifyEdgeFillColor(int color) {
    properties.rectifyEdgeFillColor = color;
}
void StereoDepth::setRuntimeModeSwitch(bool enable) {
    properties.enableRuntimeStereoModeSwitch = enable;
}
void StereoDepth::setNumFramesPool(int frames) {
    properties.numFramesPool = frames;
}
void StereoDepth::setPostProcessingHardwareResources(int numShaves, int numMemorySlices) {
    properties.numPostProcessingShaves = numShaves;
    properties.numPostProcessingMemorySlices = numMemorySlices;
}
void StereoDepth::useHomographyRectification(bool use) {
    properties.useHomographyRectification = use;
}
void StereoDepth::enableDistortionCorrection(bool enable) {
    // Stores the opposite of its argument in the field useHomographyRectification also writes, so
    // the later of the two calls wins. Enabling distortion correction stores false.
    properties.useHomographyRectification = !enable;
}
void StereoDepth::setBaseline(float baseline) {
    properties.baseline = baseline;
}
void StereoDepth::setFocalLength(float focalLength) {
    properties.focalLength = focalLength;
}
void StereoDepth::setDisparityToDepthUseSpecTranslation(bool use) {
    properties.disparityToDepthUseSpecTranslation = use;
}
void StereoDepth::setRectificationUseSpecTranslation(bool use) {
    properties.rectificationUseSpecTranslation = use;
}
void StereoDepth::setDepthAlignmentUseSpecTranslation(bool use) {
    properties.depthAlignmentUseSpecTranslation = use;
}
void StereoDepth::setFrameSync(bool enable) {
    properties.enableFrameSync = enable;
}
void StereoDepth::setOutputSize(int width, int height) {
    // The platform can be tested only when a device is known; without one the size is stored
    // unchecked.
    if(const auto device = getDevice(); device && device->getPlatform() == Platform::QEL4) {
        throw std::runtime_error("StereoDepth | setOutputSize is not supported on QEL4 platform");
    }
    properties.outWidth = width;
    properties.outHeight = height;
}
void StereoDepth::setExtendedDisparity(bool enable) {
    initialConfig->setExtendedDisparity(enable);
    refreshConfig();
}
void StereoDepth::setLeftRightCheck(bool enable) {
    initialConfig->setLeftRightCheck(enable);
    refreshConfig();
}
void StereoDepth::setSubpixel(bool enable) {
    initialConfig->setSubpixel(enable);
    refreshConfig();
}
void StereoDepth::setSubpixelFractionalBits(int bits) {
    initialConfig->setSubpixelFractionalBits(bits);
    refreshConfig();
}
void StereoDepth::setRectification(bool enable) {
    properties.enableRectification = enable;
    if(!isCreatedFromProperties()) rectification->properties.enableRectification = enable;
}
void StereoDepth::setAlphaScaling(float alpha) {
    // The child checks the value first, so a refused value changes nothing here either.
    if(!isCreatedFromProperties()) rectification->setAlphaScaling(alpha);
    properties.alphaScaling = alpha;
}

// Copies the edited config into the properties. setDepthAlign and the presets change the config
// without calling this, and getProperties picks their changes up.
void StereoDepth::refreshConfig() {
    properties.initialConfig = *initialConfig;
}

StereoDepthProperties& StereoDepth::getProperties() {
    // Refreshes the copy on every call, so an edit made to the config inside the returned
    // properties is overwritten by the next call. Change initialConfig instead.
    properties.initialConfig = *initialConfig;
    return properties;
}

}  // namespace node
}  // namespace zel
