// Keeps the stereo calibration of one device correct on its own: a Sync and a Gate on the device pass
// image groups of two cameras to an inner DynamicCalibration only while this node opens the gate.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "zelvio/pipeline/DeviceNode.hpp"
#include "zelvio/pipeline/Subnode.hpp"
#include "zelvio/pipeline/datatype/AutoCalibrationConfig.hpp"
#include "zelvio/pipeline/node/Camera.hpp"
#include "zelvio/pipeline/node/DynamicCalibration.hpp"
#include "zelvio/pipeline/node/Gate.hpp"
#include "zelvio/pipeline/node/Sync.hpp"
#include "zelvio/properties/AutoCalibrationProperties.hpp"

namespace zel {
namespace node {

class CalibrationChildReport;

class AutoCalibration : public DeviceNodeCRTP<DeviceNode, AutoCalibration, AutoCalibrationProperties, true>, public HostRunnable {
   public:
    static constexpr const char* NAME = "AutoCalibration";

    explicit AutoCalibration(const std::shared_ptr<Device>& device);
    ~AutoCalibration() override;

    // Subnodes come first: they exist, bound to this node's device, before any port is made.
    Subnode<DynamicCalibration> dynamicCalibration{*this, "dynamicCalibration"};
    Subnode<Sync> sync{*this, "sync"};
    Subnode<Gate> gate{*this, "gate"};
    InputMap& syncInputs = sync->inputs;
    const std::string leftInputName = "left";
    const std::string rightInputName = "right";

    /// The configuration the node works with; changes made before its thread starts take effect.
    std::shared_ptr<AutoCalibrationConfig> initialConfig = std::make_shared<AutoCalibrationConfig>();

    /// One result per recalibration cycle.
    Output output{*this, {"output", "", {{DatatypeEnum::AutoCalibrationResult, false}}}};
    Input& left = syncInputs[leftInputName];
    Input& right = syncInputs[rightInputName];
    InputMap& inputs = sync->inputs;

    /// What getProperties returns and the schema carries; kept apart from the base's struct, and
    /// nothing copies between it and `initialConfig`.
    AutoCalibrationProperties properties;

    // Ports towards the subnodes.
    Output gateControlQueue{*this, {"gateControlQueue", "", {{DatatypeEnum::GateControl, false}}}};
    Output dynamicCalibrationCommandQueue{*this, {"dynamicCalibrationCommandQueue", "", {{DatatypeEnum::DynamicCalibrationControl, false}}}};
    Input dynamicCalibrationQueue{*this, {"dynamicCalibrationQueue", "", false, 1, {{DatatypeEnum::DynamicCalibrationResult, true}}, false}};
    Input metricsQueue{*this, {"metricsQueue", "", false, 1, {{DatatypeEnum::CalibrationMetrics, true}}, false}};
    Input coverageQueue{*this, {"coverageQueue", "", false, 1, {{DatatypeEnum::CoverageData, true}}, false}};
    Input gateOutput{*this, {"gateOutput", "", false, 1, {{DatatypeEnum::Buffer, true}}, false}};

    /// Wires the two cameras' ISP outputs through Sync and Gate on the device to the inner
    /// DynamicCalibration and to this node; the gate starts closed. Both cameras must be given.
    std::shared_ptr<AutoCalibration> build(const std::shared_ptr<Camera>& left, const std::shared_ptr<Camera>& right);

    /// Resolves a negative data-confidence threshold from the device's lenses.
    void buildInternal() override;
    /// Refuses a DynamicCalibration placed apart from this node (std::invalid_argument).
    void buildStage1() override;
    /// Throttles the stream that carries the gate's image groups to the host.
    void postBuildStage() override;

    /// Where the node runs; its DynamicCalibration follows, since the two talk by commands that do
    /// not cross the link.
    void setRunOnHost(bool runOnHost) {
        runOnHost_ = runOnHost;
        dynamicCalibration->setRunOnHost(runOnHost);
    }
    bool runOnHost() const override {
        return runOnHost_;
    }
    AutoCalibrationProperties& getProperties() override {
        return properties;
    }

    /// Checks the first image group, then recalibrates once (ON_START) or in cycles (CONTINUOUS).
    void run() override;
    /// Opens the gate for one group at a time until one arrives: true when its left and right images
    /// share a size of 1280x800 or 640x400.
    bool validateIncomingData();
    /// The configuration block of the log.
    void logConfig() const;

    /// The node's cycles since it was built, as the telemetry ping carries them.
    struct TelemetryAggregateState;
    /// Writes the aggregate's keys into `properties`; the caller holds the state's mutex.
    static void appendTelemetryAggregateProperties(nlohmann::json& properties, const TelemetryAggregateState& state);

   private:
    bool runOnHost_ = true;
    /// Shared with the callback registered at the telemetry facade, which may outlive the node.
    std::shared_ptr<TelemetryAggregateState> telemetryAggregateState_;
    /// What the inner DynamicCalibration reports instead of stopping the pipeline.
    std::shared_ptr<CalibrationChildReport> childReport_;
    std::uint64_t telemetryAggregateHandle_ = 0;
};

/// Whether the device's calibration names a wide-lens variant: the first lens token of its hardware
/// configuration decides.
bool areLensesWide(const std::shared_ptr<Device>& device);
/// Raises the camera's ISP frame pool by `extra`; an unset pool becomes 6.
void addPoolsForAutoCalibration(const std::shared_ptr<Camera>& camera, int extra);
/// "ON_START", "CONTINUOUS", or "UNKNOWN" for another value.
std::string telemetryAutoCalibrationModeName(AutoCalibrationConfig::Mode mode);

}  // namespace node
}  // namespace zel
