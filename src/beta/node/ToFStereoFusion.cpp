// The ToF and stereo fusion group: children, links and the network options; the fusion runs on the
// device.
#include "zelvio/beta/node/ToFStereoFusion.hpp"

#include <chrono>
#include <cmath>
#include <map>
#include <stdexcept>

#include "zelvio/device/Device.hpp"
#include "zelvio/utility/Logging.hpp"

namespace zel {
namespace beta {
namespace node {

namespace {

// Wires a group of nodes so that camera images and ToF data meet at the device-side fusion.
// buildInternal() sets up the part that needs no cameras: the stereo sync into syncedInputs, and
// the network between nnInput and nnDataInput. build() then adds the sources: both cameras run
// through pairSync, pairDemux and rectification into that sync, and four ToF outputs run through
// tofSync into the same syncedInputs. getProperties() brings the user's configuration back into
// the properties.
constexpr std::uint32_t NetworkWidth = 1024;
constexpr std::uint32_t NetworkHeight = 640;

// The table is built on the first call and lives until the program ends, so returning a reference
// is valid. The model name and the refusal text in build() repeat 1024x640 and must change
// together with the two constants.
const std::map<std::string, std::string>& networkOptions() {
    static const std::map<std::string, std::string> options = {
        {"firmware_model", "TOF_STEREO_FUSION_1024x640.dlc"},
        {"output_tensors", "disp_low,head9,conf"},
        {"output_memory", "dma_buf"},
        {"register_dma_buf", "true"},
    };
    return options;
}

// The rate a camera was built with; none when it was built without one.
std::optional<float> configuredFps(const zel::node::Camera& camera) {
    const float fps = camera.properties.fps;
    // -1 marks a camera built without a rate. It is exactly representable as a float, so the
    // direct comparison is reliable.
    if(fps == -1.0f) return std::nullopt;
    return fps;
}

}  // namespace

// initialConfig is a separate copy of the configuration in the properties; changes made through it
// reach the properties when getProperties() runs. checkPlatform() returns a value so that it can
// run as a member initialiser, ahead of the constructor body.
ToFStereoFusion::ToFStereoFusion(const std::shared_ptr<Device>& device)
    : DeviceNodeCRTP(device),
      platformChecked_(checkPlatform()),
      initialConfig(std::make_shared<ToFStereoFusionConfig>(properties.initialConfig)),
      left(neuralDepth->left),
      right(neuralDepth->right) {}

ToFStereoFusion::~ToFStereoFusion() = default;

// A node without a device passes, since there is no platform to compare yet. The result is true or
// an exception, not false.
bool ToFStereoFusion::checkPlatform() const {
    const auto device = getDevice();
    if(device && device->getPlatform() != Platform::QEL4) throw std::runtime_error("ToFStereoFusion is only supported on QEL4 devices.");
    return true;
}

void ToFStereoFusion::buildInternal() {
    checkPlatform();
    sync->out.link(syncedInputs);
    sync->setRunOnHost(false);
    sync->setSyncThreshold(std::chrono::milliseconds(50));
    nnInput.link(neuralNetwork->input);
    neuralNetwork->out.link(nnDataInput);
    nnDataInput.setBlocking(false);
    neuralNetwork->setBackendProperties(networkOptions());
}

// Connects the two cameras and the ToF sensor at one common rate. It ends with shared_from_this(),
// so the node must already be owned by a shared_ptr.
std::shared_ptr<ToFStereoFusion> ToFStereoFusion::build(const std::shared_ptr<zel::node::Camera>& leftCamera,
                                                        const std::shared_ptr<zel::node::Camera>& rightCamera,
                                                        float fps) {
    // Every check comes before the first change.
    if(!(std::isfinite(fps) && fps > 0.0f)) throw std::invalid_argument("ToFStereoFusion FPS must be finite and positive");
    if(!leftCamera || !rightCamera) throw std::invalid_argument("ToFStereoFusion requires two camera nodes");
    // The rectification pointer doubles as the mark that build() has run. It is set after the
    // checks, so a call they refuse can be repeated with better arguments; a failure later, such
    // as a refused camera output, leaves the mark set.
    if(rectification) throw std::logic_error("ToFStereoFusion::build() may only be called once");
    if(leftCamera->getMaxWidth() != rightCamera->getMaxWidth() || leftCamera->getMaxHeight() != rightCamera->getMaxHeight()) {
        throw std::invalid_argument("ToFStereoFusion camera nodes must have matching maximum resolutions");
    }
    const auto leftFps = configuredFps(*leftCamera);
    const auto rightFps = configuredFps(*rightCamera);
    for(const auto& rate : {leftFps, rightFps}) {
        // With a fusion rate of 30, cameras at 30 and 15 are refused because of the 15. A camera
        // without a configured rate is not compared.
        if(rate && fps > *rate) throw std::invalid_argument("ToFStereoFusion camera FPS must not be below fusion FPS");
    }
    // Unequal rates that both reach the fusion rate are accepted with a warning: fusion at 10 with
    // cameras at 30 and 15 goes on.
    if(leftFps && rightFps && *leftFps != *rightFps) {
        Logging::getInstance().logger.warn("ToFStereoFusion camera FPS values differ (left: {}, right: {}); outputs may not synchronize", *leftFps, *rightFps);
    }

    // The network takes the rectified pair through the device's own path; the stereo group only
    // lends its synchronisation inputs.
    remove(neuralDepth.get());
    pairSync = std::make_unique<Subnode<zel::node::Sync>>(*this, "pairSync");
    pairDemux = std::make_unique<Subnode<zel::node::MessageDemux>>(*this, "pairDemux");
    rectification = std::make_unique<Subnode<zel::node::Rectification>>(*this, "rectification");

    (*pairSync)->setRunOnHost(false);
    (*pairSync)->out.link((*pairDemux)->input);
    (*pairDemux)->outputs["left"].link((*rectification)->input1);
    (*pairDemux)->outputs["right"].link((*rectification)->input2);

    (*rectification)->setOutputSize(NetworkWidth, NetworkHeight);
    (*rectification)->setBackend(ImageManipBackend::HW);
    (*rectification)->setAlphaScaling(0.0f);

    const std::pair<std::uint32_t, std::uint32_t> size{NetworkWidth, NetworkHeight};
    // Both cameras get the same request, at the size the rectification puts out. A null output
    // becomes an exception here, so the link calls below can use the pointer directly.
    const auto request = [&](zel::node::Camera& camera) {
        auto* output = camera.requestOutput(size, ImgFrame::Type::GRAY8, ImgResizeMode::STRETCH, fps, false, std::nullopt);
        if(output == nullptr) throw std::runtime_error("ToFStereoFusion: a camera refused the 1024x640 output");
        return output;
    };
    request(*leftCamera)->link((*pairSync)->inputs["left"]);
    request(*rightCamera)->link((*pairSync)->inputs["right"]);

    (*rectification)->output1.link(sync->inputs["left"]);
    (*rectification)->output2.link(sync->inputs["right"]);

    // The ToF outputs are grouped on their own with a 1 ms threshold, far tighter than the 50 ms
    // of the stereo sync. The two kinds of group are not merged here; both arrive at syncedInputs.
    tofSync = std::make_unique<Subnode<zel::node::Sync>>(*this, "tofSync");
    (*tofSync)->setRunOnHost(false);
    (*tofSync)->setSyncThreshold(std::chrono::milliseconds(1));
    (*tofSync)->out.link(syncedInputs);
    syncedInputs.setMaxSize(8);

    // The sensor gets the same rate that was requested from the cameras.
    tof->build(CameraBoardSocket::AUTO, ToFConfig::Profile::PROFILE_1, fps);
    tof->setOutputUndistortion(true);
    auto& base = tof->tofBaseNode;
    base.depth.link((*tofSync)->inputs["tofDepth"]);
    base.confidence.link((*tofSync)->inputs["tofConfidence"]);
    base.amplitude.link((*tofSync)->inputs["tofAmplitude"]);
    base.phase.link((*tofSync)->inputs["tofPhase"]);
    return std::static_pointer_cast<ToFStereoFusion>(shared_from_this());
}

// Copies the configuration on each call, so edits made through initialConfig after construction
// are picked up. A set cropToOverlap brings a warning, is still copied, and does not stop the
// call.
ToFStereoFusionProperties& ToFStereoFusion::getProperties() {
    properties.initialConfig = *initialConfig;
    if(initialConfig->cropToOverlap) {
        Logging::getInstance().logger.warn("ToFStereoFusion: cropToOverlap is not supported; the output is the full rectified-left view");
    }
    return properties;
}

}  // namespace node
}  // namespace beta
}  // namespace zel
