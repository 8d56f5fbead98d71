// Where running a pipeline plugs into the emulated device: the device core hands over the schema,
// the asset map and the asset storage, and a runner builds, starts and stops the nodes. The
// emulator makes one runner per "buildPipeline" call through Options::runnerFactory.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Description.hpp"
#include "NodeLog.hpp"
#include "zelvio/xlink/XLinkPublicDefines.h"

namespace zel {
namespace emulator {

/// What the device's own nodes may do with its calibration (a node that recalibrates the device):
/// read its two EEPROM areas, set the calibration in use and store one in the user area. Each takes
/// the device lock for a moment, so none may be called with that lock held.
struct CalibrationStore {
    std::function<std::optional<EepromData>()> userArea;
    std::function<std::optional<EepromData>()> factoryArea;
    std::function<void(const EepromData&)> setRunning;
    std::function<void(const EepromData&)> storeUser;
};

struct PipelineContext {
    /// The link the host is connected over; node streams open on it.
    linkId_t link = 0;
    /// The schema and asset map as the host sent them (their JSON forms).
    nlohmann::json schema;
    nlohmann::json assets;
    std::shared_ptr<const std::vector<std::uint8_t>> assetStorage;
    Description description;
    /// The calibration in use for a capture at a moment of the steady clock (now, for what is not a
    /// capture). It changes while the pipeline runs when the host sets another, and holds from the
    /// moment it was set: the cameras of one capture state one calibration however late each
    /// renders it. Takes the device lock for a moment, so it must not be called with that lock held.
    std::function<CalibrationState(std::chrono::steady_clock::time_point)> calibrationAt;
    /// The revision alone, without a copy of the record: what a runner asks once a frame to learn
    /// whether the calibration changed. Under the same lock.
    std::function<std::uint32_t(std::chrono::steady_clock::time_point)> revisionAt;
    CalibrationStore calibrationStore;
    /// Where the nodes' records go to reach the host (the device's log stream).
    NodeLogSink log;
};

class PipelineRunner {
   public:
    virtual ~PipelineRunner() = default;
    /// Prepares every node of the schema. Returns an empty text when the pipeline can run, else
    /// the reason it cannot (it goes back to the host as the build failure message).
    virtual std::string build(const PipelineContext& context) = 0;
    virtual void start() = 0;
    /// Stops the nodes; called when the link goes down or the emulator ends. Must be idempotent.
    virtual void stop() = 0;
    /// The firmware hangs: every node stays at its next exchange with the host (no frame goes out,
    /// no input is taken) until stop().
    virtual void halt() {}
    /// Adds what the running nodes observed to the emulator's status; called from the control thread.
    virtual void status(nlohmann::json& s) const {
        (void)s;
    }
};

using PipelineRunnerFactory = std::function<std::unique_ptr<PipelineRunner>()>;

/// The runner used when no node runners are linked in: pipelines without nodes build and start,
/// any node is refused by name.
std::unique_ptr<PipelineRunner> makeRefusingRunner();

/// The runner over the node runners; defined in emulator/nodes/PipelineNodes.cpp when that library
/// is built (the program uses it then).
std::unique_ptr<PipelineRunner> makeNodePipelineRunner();

}  // namespace emulator
}  // namespace zel
