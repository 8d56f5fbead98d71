// The AutoCalibration node group: its subnodes and their wiring to two cameras, and the settings
// that depend on the device.
#include "zelvio/pipeline/node/AutoCalibration.hpp"

#include <chrono>
#include <map>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "pipeline/PipelineDevices.hpp"
#include "pipeline/node/CalibrationChildReport.hpp"
#include "pipeline/node/CalibrationTelemetry.hpp"
#include "pipeline/node/loops/AutoCalibrationCycle.hpp"
#include "zelvio/device/Device.hpp"
#include "zelvio/pipeline/datatype/AutoCalibrationResult.hpp"
#include "zelvio/pipeline/datatype/CalibrationMetrics.hpp"
#include "zelvio/pipeline/datatype/CoverageData.hpp"
#include "zelvio/pipeline/datatype/DynamicCalibrationControl.hpp"
#include "zelvio/pipeline/datatype/DynamicCalibrationResult.hpp"
#include "zelvio/pipeline/datatype/GateControl.hpp"
#include "zelvio/pipeline/datatype/ImgFrame.hpp"
#include "zelvio/pipeline/datatype/MessageGroup.hpp"
#include "zelvio/utility/Telemetry.hpp"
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

std::string telemetryAutoCalibrationModeName(AutoCalibrationConfig::Mode mode) {
    switch(mode) {
        case AutoCalibrationConfig::Mode::ON_START:
            return "ON_START";
        case AutoCalibrationConfig::Mode::CONTINUOUS:
            return "CONTINUOUS";
    }
    return "UNKNOWN";
}

namespace {

using utilities::dyncalib::CyclePorts;
using utilities::dyncalib::CycleSetup;

// The node's own ports towards its subnodes, and its device.
class NodeCyclePorts final : public CyclePorts {
   public:
    explicit NodeCyclePorts(AutoCalibration& node) : node_(node) {}

    bool running() override {
        return node_.mainLoop();
    }
    void sendGate(const std::shared_ptr<GateControl>& control) override {
        node_.gateControlQueue.send(control);
    }
    void sendCommand(const std::shared_ptr<DynamicCalibrationControl>& control) override {
        node_.dynamicCalibrationCommandQueue.send(control);
    }
    void sendResult(const std::shared_ptr<AutoCalibrationResult>& result) override {
        node_.output.send(result);
    }
    std::shared_ptr<ADatatype> next(Input input, std::chrono::milliseconds timeout, bool& timedOut) override {
        return port(input).get<ADatatype>(timeout, timedOut);
    }
    void drain(Input input) override {
        port(input).tryGetAll<ADatatype>();
    }
    void drainCalibrationImages() override {
        // Only a calibration node on the host has its queue here.
        if(node_.dynamicCalibration->runOnHost()) node_.dynamicCalibration->syncInput.tryGetAll<MessageGroup>();
    }
    CalibrationHandler deviceCalibration() override {
        return node_.getDevice()->getCalibration();
    }
    void usageEvent(const std::string& name, const nlohmann::json& properties) override {
        utility::Telemetry::getInstance().event(name, properties);
    }

   private:
    Node::Input& port(Input input) {
        switch(input) {
            case Input::Calibration:
                return node_.dynamicCalibrationQueue;
            case Input::Coverage:
                return node_.coverageQueue;
            case Input::Metrics:
                return node_.metricsQueue;
            case Input::Gate:
                break;
        }
        return node_.gateOutput;
    }

    AutoCalibration& node_;
};

}  // namespace

bool AutoCalibration::validateIncomingData() {
    NodeCyclePorts ports(*this);
    return utilities::dyncalib::validateIncomingData(ports, gate->initialConfig->fps, *logger);
}

void AutoCalibration::logConfig() const {
    utilities::dyncalib::logAutoCalibrationConfig(*initialConfig, *logger);
}

void AutoCalibration::run() {
    NodeCyclePorts ports(*this);
    CycleSetup setup;
    setup.config = *initialConfig;
    setup.gateFps = gate->initialConfig->fps;
    setup.place = runOnHost_ ? "host" : "device";
    setup.child = childReport_;
    setup.aggregate = telemetryAggregateState_;
    utilities::dyncalib::runAutoCalibration(ports, setup, *logger);
}

AutoCalibration::AutoCalibration(const std::shared_ptr<Device>& device) : DeviceNodeCRTP(device) {}

AutoCalibration::~AutoCalibration() {
    if(telemetryAggregateHandle_ != 0) utility::Telemetry::getInstance().removeAggregateMetrics(telemetryAggregateHandle_);
    telemetryAggregateHandle_ = 0;
}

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
    if(telemetryAggregateHandle_ != 0) utility::Telemetry::getInstance().removeAggregateMetrics(telemetryAggregateHandle_);
    telemetryAggregateState_ = std::make_shared<TelemetryAggregateState>();
    telemetryAggregateHandle_ = utility::Telemetry::getInstance().addAggregateMetrics([state = telemetryAggregateState_](nlohmann::json& properties) {
        const std::lock_guard<std::mutex> lock(state->mutex);
        appendTelemetryAggregateProperties(properties, *state);
    });
    if(initialConfig->dataConfidenceThreshold >= 0.0) return;
    initialConfig->dataConfidenceThreshold = areLensesWide(getDevice()) ? WideLensThreshold : NarrowLensThreshold;
}

void AutoCalibration::buildStage1() {
    if(dynamicCalibration->runOnHost() == runOnHost_) return;
    throw std::invalid_argument(
        "AutoCalibration and its DynamicCalibration must run in the same place: a control message carries no command over the link.");
}

void AutoCalibration::postBuildStage() {
    // A calibration node on the host reports here; one on the device reports to the device's runner
    // of this node (the build refuses the two apart).
    childReport_.reset();
    // A device running this node reads its settings from the properties.
    properties.initialConfig = *initialConfig;
    if(dynamicCalibration->runOnHost()) {
        childReport_ = std::make_shared<CalibrationChildReport>();
        reportToOwner(*dynamicCalibration, childReport_);
    }
    // On the device the gate's groups do not leave it: there is no stream to throttle.
    if(!runOnHost_) return;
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
