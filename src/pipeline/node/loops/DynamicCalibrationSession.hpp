// The recalibration work of one DynamicCalibration: the cameras of the first image group registered
// with the calibration engine, then commands and the periodic steps of a started calibration, with
// the state kept between them. The host node and the emulated device run the same session over
// their own ports and their own way of reaching the device.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <spdlog/logger.h>

#include "zelvio/calibration/CalibrationHandler.hpp"
#include "zelvio/common/CameraBoardSocket.hpp"
#include "zelvio/common/Platform.hpp"
#include "zelvio/device/StereoPair.hpp"
#include "zelvio/pipeline/datatype/CalibrationMetrics.hpp"
#include "zelvio/pipeline/datatype/CalibrationQuality.hpp"
#include "zelvio/pipeline/datatype/CoverageData.hpp"
#include "zelvio/pipeline/datatype/DynamicCalibrationControl.hpp"
#include "zelvio/pipeline/datatype/DynamicCalibrationResult.hpp"
#include "zelvio/pipeline/datatype/MessageGroup.hpp"
#include "zelvio/pipeline/node/DynamicCalibration.hpp"

namespace zel {
namespace node {
struct DynamicCalibrationTelemetry;
class CalibrationChildReport;
}  // namespace node

namespace utilities {
namespace dyncalib {

/// What the session asks of the device whose cameras it calibrates. Every call may throw
/// std::runtime_error when the device refuses or cannot be reached.
class CalibrationDevice {
   public:
    virtual ~CalibrationDevice() = default;
    virtual std::string deviceId() = 0;
    virtual Platform platform() = 0;
    /// The calibration the device uses now.
    virtual CalibrationHandler calibration() = 0;
    virtual CalibrationHandler factoryCalibration() = 0;
    virtual std::vector<StereoPair> stereoPairs() = 0;
    virtual std::string productName() = 0;
    /// The board name of the user calibration area (empty when that area is empty).
    virtual std::string boardName() = 0;
    virtual void setCalibration(const CalibrationHandler& calibration) = 0;
    /// Writes the calibration to the device's persistent storage.
    virtual void flashCalibration(const CalibrationHandler& calibration) = 0;
};

/// The node's ports as the session uses them.
class CalibrationPorts {
   public:
    virtual ~CalibrationPorts() = default;
    /// The next image group, waiting for one when `wait` is set, else only one already waiting;
    /// null when there is none or the message is no group. A closed input throws the queue's
    /// exception.
    virtual std::shared_ptr<MessageGroup> nextGroup(bool wait) = 0;
    /// A command already waiting, else null.
    virtual std::shared_ptr<DynamicCalibrationControl> nextCommand() = 0;
    virtual void sendCalibration(const std::shared_ptr<DynamicCalibrationResult>& result) = 0;
    virtual void sendQuality(const std::shared_ptr<CalibrationQuality>& quality) = 0;
    virtual void sendMetrics(const std::shared_ptr<CalibrationMetrics>& metrics) = 0;
    virtual void sendCoverage(const std::shared_ptr<CoverageData>& coverage) = 0;
    /// Whether the node still runs; asked once per pass of the serving loop.
    virtual bool running() = 0;
    /// Told once the cameras are registered, with their number and the performance mode's name.
    virtual void started(std::size_t connectedSensors, const std::string& performanceMode) {
        (void)connectedSensors;
        (void)performanceMode;
    }
};

class DynamicCalibrationSession {
   public:
    using ConnectedSensor = node::DynamicCalibration::ConnectedSensor;

    /// `telemetry` receives the node's counters (never null). With an `owner` the session works for
    /// an AutoCalibration: failures of a step go there instead of ending the node, and its end too.
    DynamicCalibrationSession(std::shared_ptr<node::DynamicCalibrationTelemetry> telemetry, std::shared_ptr<node::CalibrationChildReport> owner);
    ~DynamicCalibrationSession();
    DynamicCalibrationSession(const DynamicCalibrationSession&) = delete;
    DynamicCalibrationSession& operator=(const DynamicCalibrationSession&) = delete;

    /// Registers the cameras of the first image group, then serves commands and the periodic
    /// steps until `ports` stops running. Returns early, logged, when the registration fails.
    /// Exceptions of a step end the run (a closed queue always does), unless an owner takes them.
    void run(CalibrationPorts& ports, CalibrationDevice& device, spdlog::logger& log);

    /// The first registered camera of the socket, or null.
    const ConnectedSensor* findConnectedSensor(CameraBoardSocket socket) const;

    struct State;

   private:
    std::unique_ptr<State> state_;
};

/// Two calibrations are the same when every field of their records is.
bool sameCalibration(const CalibrationHandler& a, const CalibrationHandler& b);

/// The name of a performance mode as the usage event reports it ("UNKNOWN" outside the named ones).
const char* performanceModeName(DynamicCalibrationControl::PerformanceMode mode);

}  // namespace dyncalib
}  // namespace utilities
}  // namespace zel
