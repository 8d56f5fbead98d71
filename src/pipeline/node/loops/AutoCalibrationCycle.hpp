// The working loop of an AutoCalibration: the first image group checked, then one recalibration
// cycle when the node starts or cycles for as long as it runs, each driving the DynamicCalibration it
// owns through commands and ending with one result. The host node and the emulated device run the
// same loop over their own ports.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>
#include <spdlog/logger.h>

#include "zelvio/calibration/CalibrationHandler.hpp"
#include "zelvio/pipeline/datatype/ADatatype.hpp"
#include "zelvio/pipeline/datatype/AutoCalibrationConfig.hpp"
#include "zelvio/pipeline/datatype/AutoCalibrationResult.hpp"
#include "zelvio/pipeline/datatype/DynamicCalibrationControl.hpp"
#include "zelvio/pipeline/datatype/GateControl.hpp"
#include "zelvio/pipeline/node/AutoCalibration.hpp"

namespace zel {
namespace node {
class CalibrationChildReport;
}  // namespace node

namespace utilities {
namespace dyncalib {

/// The node's ports and device as the loop uses them.
class CyclePorts {
   public:
    /// The inputs the loop reads: the calibration node's three answers and the gate's image groups.
    enum class Input { Calibration, Coverage, Metrics, Gate };

    virtual ~CyclePorts() = default;
    /// Whether the node still runs.
    virtual bool running() = 0;
    virtual void sendGate(const std::shared_ptr<GateControl>& control) = 0;
    /// Throws MessageQueue::QueueException when the calibration node no longer takes commands.
    virtual void sendCommand(const std::shared_ptr<DynamicCalibrationControl>& control) = 0;
    virtual void sendResult(const std::shared_ptr<AutoCalibrationResult>& result) = 0;
    /// The next message of `input`, waiting at most `timeout` (`timedOut` tells); a closed input
    /// throws the queue's exception.
    virtual std::shared_ptr<ADatatype> next(Input input, std::chrono::milliseconds timeout, bool& timedOut) = 0;
    /// Drops what waits on `input`.
    virtual void drain(Input input) = 0;
    /// Drops the image groups waiting at the calibration node, where this side reaches them.
    virtual void drainCalibrationImages() {}
    /// The calibration the device uses now.
    virtual CalibrationHandler deviceCalibration() = 0;
    /// Told once the first image group passed the checks: the gate's groups are not read again.
    virtual void validated() {}
    /// A usage event of the node (the host sends it; the device has none).
    virtual void usageEvent(const std::string& name, const nlohmann::json& properties) {
        (void)name;
        (void)properties;
    }
};

/// What the loop works with besides its ports.
struct CycleSetup {
    AutoCalibrationConfig config;
    /// The rate of image groups the gate is opened with.
    std::int32_t gateFps = 5;
    /// Where the node runs, for its first log line ("host" or "device").
    std::string place = "host";
    /// The calibration node's news when it runs in the same place; without it an applied
    /// calibration counts once the device reports it as the calibration in use.
    std::shared_ptr<node::CalibrationChildReport> child;
    /// The node's telemetry aggregate, or null.
    std::shared_ptr<node::AutoCalibration::TelemetryAggregateState> aggregate;
};

/// The node's loop: the checks of the first image group, the start event, the configuration block
/// and the mode's cycles, until done or the node stops. Throws std::invalid_argument for a negative
/// validation set size; a closed input ends it with the queue's exception.
void runAutoCalibration(CyclePorts& ports, const CycleSetup& setup, spdlog::logger& log);

/// The configuration block of the log.
void logAutoCalibrationConfig(const AutoCalibrationConfig& config, spdlog::logger& log);

/// Opens the gate for one group at a time until one arrives: true when its left and right images
/// share a size of 1280x800 or 640x400.
bool validateIncomingData(CyclePorts& ports, std::int32_t gateFps, spdlog::logger& log);

}  // namespace dyncalib
}  // namespace utilities
}  // namespace zel
