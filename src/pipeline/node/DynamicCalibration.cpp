// The DynamicCalibration node: the host side of the recalibration session, whose ports are the
// node's and whose device is the node's device.
#include "zelvio/pipeline/node/DynamicCalibration.hpp"

#include <stdexcept>

#include <nlohmann/json.hpp>

#include "pipeline/node/CalibrationChildReport.hpp"
#include "pipeline/node/CalibrationTelemetry.hpp"
#include "pipeline/node/loops/DynamicCalibrationSession.hpp"
#include "zelvio/device/Device.hpp"
#include "zelvio/utility/Telemetry.hpp"

namespace zel {
namespace node {

namespace {

using utilities::dyncalib::CalibrationDevice;
using utilities::dyncalib::CalibrationPorts;
using utilities::dyncalib::DynamicCalibrationSession;

// The node's own ports; a command is read inside an input-block event of the node.
class NodePorts final : public CalibrationPorts {
   public:
    // Keeps references only: the node and the device must outlive this object.
    explicit NodePorts(DynamicCalibration& node, Device& device) : node_(node), device_(device) {}

    std::shared_ptr<MessageGroup> nextGroup(bool wait) override {
        // With wait set, get() blocks until a group arrives; otherwise tryGet() returns at once,
        // with null if nothing is queued.
        return wait ? node_.syncInput.get<MessageGroup>() : node_.syncInput.tryGet<MessageGroup>();
    }
    std::shared_ptr<DynamicCalibrationControl> nextCommand() override {
        auto event = node_.inputBlockEvent(true);
        auto control = node_.inputControl.tryGet<DynamicCalibrationControl>();
        // Ended explicitly so that the event covers the poll alone. The poll does not wait, so
        // control is null when no command is queued.
        event.end();
        return control;
    }
    void sendCalibration(const std::shared_ptr<DynamicCalibrationResult>& result) override {
        node_.calibrationOutput.send(result);
    }
    void sendQuality(const std::shared_ptr<CalibrationQuality>& quality) override {
        node_.qualityOutput.send(quality);
    }
    void sendMetrics(const std::shared_ptr<CalibrationMetrics>& metrics) override {
        node_.metricsOutput.send(metrics);
    }
    void sendCoverage(const std::shared_ptr<CoverageData>& coverage) override {
        node_.coverageOutput.send(coverage);
    }
    bool running() override {
        return node_.mainLoop();
    }
    void started(std::size_t connectedSensors, const std::string& performanceMode) override {
        utility::Telemetry::getInstance().event(device_,
                                                "zelvio_dynamic_calibration_node_started",
                                                {{"run_on_host", node_.runOnHost()},
                                                 {"performance_mode", performanceMode},
                                                 {"connected_sensor_count", connectedSensors}});
    }

   private:
    DynamicCalibration& node_;
    Device& device_;
};

// The device over its remote calls.
class RemoteDevice final : public CalibrationDevice {
   public:
    explicit RemoteDevice(Device& device) : device_(device) {}
    std::string deviceId() override {
        return device_.getDeviceId();
    }
    Platform platform() override {
        return device_.getPlatform();
    }
    CalibrationHandler calibration() override {
        return device_.getCalibration();
    }
    CalibrationHandler factoryCalibration() override {
        return device_.readFactoryCalibration();
    }
    std::vector<StereoPair> stereoPairs() override {
        return device_.getStereoPairs();
    }
    std::string productName() override {
        return device_.getProductName();
    }
    std::string boardName() override {
        // The board name comes from the calibration's EEPROM data, unlike the product name, which
        // the device reports directly.
        return device_.readCalibrationOrDefault().getEepromData().boardName;
    }
    void setCalibration(const CalibrationHandler& calibration) override {
        device_.setCalibration(calibration);
    }
    void flashCalibration(const CalibrationHandler& calibration) override {
        device_.flashCalibration(calibration);
    }

   private:
    Device& device_;
};

}  // namespace

struct DynamicCalibration::Impl {
    /// Set when the node works for an AutoCalibration on the host: failures go there instead of
    /// stopping the pipeline.
    std::shared_ptr<CalibrationChildReport> owner;
    /// Shared with the callback registered at the telemetry facade, which may outlive the node.
    std::shared_ptr<DynamicCalibrationTelemetry> telemetry = std::make_shared<DynamicCalibrationTelemetry>();
    // Zero means that no callback is registered; both places that remove one test for it first.
    std::uint64_t aggregateMetricsId = 0;
    /// Made when the node runs, kept afterwards: what it learnt of the device stays.
    std::unique_ptr<DynamicCalibrationSession> session;
};

DynamicCalibration::DynamicCalibration() = default;

DynamicCalibration::~DynamicCalibration() {
    // pimpl_ is still null if the node was neither built, run nor given an owner.
    if(pimpl_ && pimpl_->aggregateMetricsId != 0) utility::Telemetry::getInstance().removeAggregateMetrics(pimpl_->aggregateMetricsId);
}

// Can run more than once. The old registration is removed before the Impl is replaced, because its
// id is lost with the old Impl. The new Impl also starts without owner and session.
void DynamicCalibration::buildInternal() {
    if(pimpl_ && pimpl_->aggregateMetricsId != 0) utility::Telemetry::getInstance().removeAggregateMetrics(pimpl_->aggregateMetricsId);
    pimpl_ = std::make_unique<Impl>();
    // The callback captures the shared telemetry object and not the node, so it can still be
    // called after the node is destroyed.
    pimpl_->aggregateMetricsId = utility::Telemetry::getInstance().addAggregateMetrics(
        [telemetry = pimpl_->telemetry](nlohmann::json& properties) { appendDynamicCalibrationTelemetry(properties, *telemetry); });
    sync->out.link(syncInput);
    // Grouping starts out on the host; setRunOnHost moves it together with the node.
    sync->setRunOnHost(true);
}

void DynamicCalibration::setRunOnHost(bool runOnHost) {
    runOnHost_ = runOnHost;
    // The images are grouped where they are calibrated.
    sync->setRunOnHost(runOnHost);
}

// Applies only to a node placed on the device: each output linked to inputControl must then belong
// to a node that is on the device too, and the first one on the host throws.
void DynamicCalibration::buildStage1() {
    if(runOnHost()) return;
    for(const auto* output : inputControl.getConnectedOutputs()) {
        if(!output->getParent().runOnHost()) continue;
        throw std::invalid_argument(
            "DynamicCalibration placed on the device takes its commands only from nodes on the same device: a control message carries no command "
            "over the link. Run it on the host.");
    }
}

// Drops unconnected image inputs but never the last entry. With left and right connected, only rgb
// is erased. If those three are the only entries and none is connected, left and right go and rgb
// stays.
void DynamicCalibration::postBuildStage() {
    // The loop walks the names and not the map, so erasing an entry does not disturb the
    // iteration.
    for(const auto* name : {&leftInputName, &rightInputName, &rgbInputName}) {
        const auto key = std::make_pair(syncInputs.getName(), *name);
        const auto it = syncInputs.find(key);
        if(it == syncInputs.end() || it->second.isConnected() || syncInputs.size() <= 1) continue;
        logger->trace("Ignoring unconnected DynamicCalibration input '{}'", *name);
        syncInputs.erase(it);
    }
}

// Null until the first run has created the session. As the session is kept after a run, lookups
// still work then; buildInternal discards it and the answers with it.
const DynamicCalibration::ConnectedSensor* DynamicCalibration::findConnectedSensor(CameraBoardSocket socket) const {
    if(!pimpl_ || !pimpl_->session) return nullptr;
    return pimpl_->session->findConnectedSensor(socket);
}

float sampsonErrorToPixels(float error, float scalePx) {
    // scalePx is the pixel scale from sampsonErrorScalePx: an error of 0.002 at a scale of 800 is
    // 1.6 pixels.
    return error * scalePx;
}

float sampsonErrorScalePx(const CalibrationHandler& calibration, CameraBoardSocket socket, const std::pair<int, int>& size) {
    const auto k = calibration.getCameraIntrinsics(socket, size.first, size.second, Point2f(), Point2f(), true);
    // The mean of the two focal lengths on the intrinsic matrix's diagonal, for an image of the
    // given size: 800 and 804 give 802.
    return (k.at(0).at(0) + k.at(1).at(1)) * 0.5f;
}

// Must come after buildInternal, which replaces the Impl, and before the first run, since the
// session receives the owner only when it is created.
void reportToOwner(DynamicCalibration& child, std::shared_ptr<CalibrationChildReport> report) {
    if(!child.pimpl_) child.pimpl_ = std::make_unique<DynamicCalibration::Impl>();
    child.pimpl_->owner = std::move(report);
}

void DynamicCalibration::run() {
    const auto device = getDevice();
    if(!device) {
        logger->error("Dynamic calibration node does not have access to any device.");
        return;
    }
    // An Impl made here has no callback registered, so its aggregateMetricsId stays 0.
    if(!pimpl_) pimpl_ = std::make_unique<Impl>();
    // The temporary id lives in the cache folder: with telemetry off it is neither asked for nor made.
    if(utility::Telemetry::isTelemetryEnabled()) {
        // The registered callback works on this same telemetry object, so the id is written under
        // the object's mutex.
        const std::lock_guard<std::mutex> lock(pimpl_->telemetry->mutex);
        pimpl_->telemetry->deviceId = device->getTemporaryTelemetryDeviceId();
    }
    // A second run reuses the session; an owner set in between would not reach it through this
    // line.
    if(!pimpl_->session) pimpl_->session = std::make_unique<DynamicCalibrationSession>(pimpl_->telemetry, pimpl_->owner);
    // Both adapters live on the stack for this call only, while the session outlives it, so the
    // session must not keep them after run() returns. The local device pointer keeps the device
    // alive meanwhile.
    NodePorts ports(*this, *device);
    RemoteDevice remote(*device);
    pimpl_->session->run(ports, remote, *logger);
}

}  // namespace node
}  // namespace zel
