// The AutoCalibration node group: its subnodes and their wiring to two cameras, and the settings
// that depend on the device.
#include "zelvio/pipeline/node/AutoCalibration.hpp"

#include <sstream>
#include <stdexcept>

#include "pipeline/PipelineDevices.hpp"
#include "zelvio/pipeline/node/internal/XLinkBridge.hpp"

namespace zel {
namespace node {

namespace {

// The gate passes at most this many image groups a second while open.
constexpr int GateFps = 5;
// The gate's stream to the host: bytes per second and packet size.
constexpr int GateBytesPerSecond = 10240000;
constexpr int GatePacketSize = 100000;
// QEL2 devices need spare ISP frames while groups wait at the gate.
constexpr int ExtraIspFrames = 3;
// Data-confidence thresholds of wide and of narrow lenses.
constexpr double WideLensThreshold = 0.65;
constexpr double NarrowLensThreshold = 0.85;

}  // namespace

AutoCalibration::AutoCalibration(const std::shared_ptr<Device>& device) : DeviceNodeCRTP(device) {}

AutoCalibration::~AutoCalibration() = default;

std::shared_ptr<AutoCalibration> AutoCalibration::build(const std::shared_ptr<Camera>& leftCamera, const std::shared_ptr<Camera>& rightCamera) {
    if(!leftCamera || !rightCamera) throw std::invalid_argument("AutoCalibration::build requires non-null camera pointers");
    sync->setRunOnHost(false);
    gate->setRunOnHost(false);

    auto* leftIsp = leftCamera->requestIspOutput(std::nullopt);
    auto* rightIsp = rightCamera->requestIspOutput(std::nullopt);
    leftIsp->link(left);
    rightIsp->link(right);
    sync->out.link(gate->input);
    gate->output.link(dynamicCalibration->syncInput);

    if(const auto device = getDevice(); device && pipeline_devices::platform(*device) == Platform::QEL2) {
        addPoolsForAutoCalibration(leftCamera, ExtraIspFrames);
        addPoolsForAutoCalibration(rightCamera, ExtraIspFrames);
    }

    dynamicCalibrationCommandQueue.link(dynamicCalibration->inputControl);
    gateControlQueue.link(gate->inputControl);
    dynamicCalibration->calibrationOutput.link(dynamicCalibrationQueue);
    dynamicCalibration->coverageOutput.link(coverageQueue);
    dynamicCalibration->metricsOutput.link(metricsQueue);
    gate->output.link(gateOutput);

    // The gate starts closed; the node opens it when it wants images.
    gate->initialConfig->open = false;
    gate->initialConfig->fps = GateFps;
    dynamicCalibration->syncInput.setMaxSize(1);
    return std::static_pointer_cast<AutoCalibration>(shared_from_this());
}

void AutoCalibration::buildInternal() {
    if(initialConfig->dataConfidenceThreshold >= 0.0) return;
    initialConfig->dataConfidenceThreshold = areLensesWide(getDevice()) ? WideLensThreshold : NarrowLensThreshold;
}

void AutoCalibration::postBuildStage() {
    const auto bridge = gate->output.getXLinkBridge();
    if(!bridge || !bridge->xLinkOut) {
        logger->warn("AutoCalibration: missing XLink bridge; skipping output throttling setup.");
        return;
    }
    bridge->xLinkOut->setBytesPerSecondLimit(GateBytesPerSecond);
    bridge->xLinkOut->setPacketSize(GatePacketSize);
    // The device keeps only the newest image group waiting.
    bridge->xLinkOut->in.setMaxSize(1);
    bridge->xLinkOut->in.setBlocking(false);
}

bool areLensesWide(const std::shared_ptr<Device>& device) {
    if(!device) throw std::invalid_argument("Device is null");
    const auto hardwareConf = pipeline_devices::calibration(*device).hardwareConf;
    std::istringstream tokens(hardwareConf);
    std::string token;
    while(std::getline(tokens, token, '-')) {
        if(token == "FV01" || token == "FV05") return true;
        if(token.rfind("FV", 0) == 0) return false;
    }
    return false;
}

void addPoolsForAutoCalibration(const std::shared_ptr<Camera>& camera, int extra) {
    const int frames = camera->getIspNumFramesPool();
    camera->setIspNumFramesPool(frames <= 0 ? 6 : frames + extra);
}

}  // namespace node
}  // namespace zel
