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
// Search attempts per recalibration.
constexpr std::uint32_t SearchAttempts = 5;
// How long the calibration node may take to answer one request: a load, a search step, metrics, an
// apply. A search step waits for about half a second of images, the first one a few seconds longer.
constexpr auto ChildAnswerTimeout = std::chrono::seconds(60);
// Waits are taken in slices this long, so that a stop of the node or news of the child ends them soon.
constexpr auto WaitSlice = std::chrono::milliseconds(100);

// A fault that ends the cycle: the calibration node failed, ended or did not answer, or the device
// did not take the calibration. The cycle reports it on the output; the pipeline goes on.
class CycleFailure : public std::runtime_error {
   public:
    using std::runtime_error::runtime_error;
};

// The node stopped in the middle of a cycle: the cycle ends without a result.
struct NodeStopped {};

using Control = DynamicCalibrationControl;

double secondsSince(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

std::shared_ptr<ImgFrame> imageNamed(const MessageGroup& group, const std::string& name) {
    const auto it = group.group.find(name);
    return it == group.group.end() ? nullptr : std::dynamic_pointer_cast<ImgFrame>(it->second);
}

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

// One recalibration cycle and its report, driven through the node's ports.
class AutoCalibrationCycle {
   public:
    struct Report {
        double dataConfidence = 0.0;
        double calibrationConfidence = 0.0;
        double dataQuality = 0.0;
        std::uint32_t attempts = 0;
        std::uint32_t imagesUsed = 0;
        bool recalibrationTriggered = false;
        bool recalibrationSucceeded = false;
        bool calibrationUpdated = false;
        double iterationTime = 0.0;
        double recalibrationTime = 0.0;
        std::vector<std::pair<double, double>> acquisitions;
        std::map<std::pair<CameraBoardSocket, CameraBoardSocket>, std::vector<float>> rotationDifferences;
    };

    explicit AutoCalibrationCycle(AutoCalibration& node) : node_(node), config_(*node.initialConfig), aggregate_(node.telemetryAggregateState_) {
        // Without a start (a node run on its own) no child reports: the waits' deadlines still hold.
        if(!node_.childReport_) node_.childReport_ = std::make_shared<CalibrationChildReport>();
    }

    void runOnStartMode();
    void runContinuousMode();
    bool childEnded() const {
        return childEnded_;
    }

   private:
    bool updateCalibrationProcess(std::shared_ptr<CalibrationHandler> calibration);
    void loadData(std::uint32_t count);
    std::shared_ptr<CalibrationMetrics> getMetrics(const std::shared_ptr<CalibrationHandler>& calibration);
    std::shared_ptr<CalibrationHandler> getNewCalibration(std::uint32_t attempts, Report& report);
    void apply(const CalibrationHandler& calibration, double dataConfidence, double calibrationConfidence, Report& report);
    void logReport(const Report& report, std::uint32_t iteration) const;
    void send(const std::shared_ptr<Control>& control) {
        try {
            node_.dynamicCalibrationCommandQueue.send(control);
        } catch(const MessageQueue::QueueException&) {
            if(!node_.mainLoop()) throw NodeStopped{};
            throw CycleFailure("the calibration node is no longer running");
        }
    }
    /// The next message on `input` (null when it is not a T), waited for with a deadline; throws
    /// CycleFailure when the calibration node reports a failure or its end first.
    template <typename T>
    std::shared_ptr<T> await(Node::Input& input, const char* what);
    /// Throws CycleFailure for a failure or the end the calibration node reported.
    void noteChild(const CalibrationChildReport::News& news);
    /// Ends a cycle that failed: logged, gate closed, a result that did not pass, with the reason.
    void fail(const std::string& reason, const std::shared_ptr<CalibrationHandler>& calibration);
    CalibrationChildReport& child() {
        return *node_.childReport_;
    }
    void openGate() {
        auto open = std::make_shared<GateControl>();
        open->open = true;
        open->numMessages = -1;
        open->fps = node_.gate->initialConfig->fps;
        node_.gateControlQueue.send(open);
    }
    // The gate closes and no image group stays waiting behind it.
    void closeGate() {
        node_.gateControlQueue.send(GateControl::closeGate());
        try {
            node_.dynamicCalibration->syncInput.tryGetAll<MessageGroup>();
        } catch(const MessageQueue::QueueException&) {
            // The calibration node ended and closed its input: nothing waits there.
        }
    }

    // Records into the telemetry aggregate; nothing before the node was built.
    template <typename Record>
    void aggregate(Record record) {
        if(aggregate_) record(*aggregate_);
    }
    void sendResult(const std::shared_ptr<AutoCalibrationResult>& result, bool applied) {
        node_.output.send(result);
        aggregate([&](auto& state) { state.recordOutput(applied); });
    }

    AutoCalibration& node_;
    const AutoCalibrationConfig& config_;
    std::shared_ptr<AutoCalibration::TelemetryAggregateState> aggregate_;
    std::chrono::steady_clock::time_point iterationStart_;
    bool childEnded_ = false;
};

template <typename T>
std::shared_ptr<T> AutoCalibrationCycle::await(Node::Input& input, const char* what) {
    const auto deadline = std::chrono::steady_clock::now() + ChildAnswerTimeout;
    while(true) {
        if(!node_.mainLoop()) throw NodeStopped{};
        bool timedOut = false;
        auto message = input.get<ADatatype>(WaitSlice, timedOut);
        if(!timedOut) return std::dynamic_pointer_cast<T>(message);
        noteChild(child().take(std::chrono::milliseconds(0)));
        if(std::chrono::steady_clock::now() >= deadline) {
            throw CycleFailure(fmt::format("the calibration node sent no {} within {} s", what, std::chrono::seconds(ChildAnswerTimeout).count()));
        }
    }
}

void AutoCalibrationCycle::noteChild(const CalibrationChildReport::News& news) {
    if(news.failure) throw CycleFailure("the calibration node failed: " + *news.failure);
    if(news.ended) {
        childEnded_ = true;
        throw CycleFailure("the calibration node ended");
    }
}

void AutoCalibrationCycle::fail(const std::string& reason, const std::shared_ptr<CalibrationHandler>& calibration) {
    node_.logger->error("AutoCalibration: the cycle failed: {}", reason);
    // No search goes on and nothing streams image groups for a cycle that ended.
    try {
        if(!childEnded_) send(std::make_shared<Control>(Control::StopCalibrationCommand{}));
    } catch(const CycleFailure&) {
        childEnded_ = true;
    }
    closeGate();
    auto result = std::make_shared<AutoCalibrationResult>();
    if(calibration) result->calibration = *calibration;
    result->failure = reason;
    sendResult(result, false);
}

void AutoCalibrationCycle::runOnStartMode() {
    const auto t0 = std::chrono::steady_clock::now();
    std::shared_ptr<CalibrationHandler> calibration;
    bool passed = false;
    // A cycle that fails reports it and leaves the application's pipeline running.
    try {
        noteChild(child().take(std::chrono::milliseconds(0)));
        calibration = std::make_shared<CalibrationHandler>(node_.getDevice()->getCalibration());
        passed = updateCalibrationProcess(calibration);
    } catch(const CycleFailure& failure) {
        fail(failure.what(), calibration);
    } catch(const std::invalid_argument&) {
        throw;
    } catch(const MessageQueue::QueueException&) {
        throw;
    } catch(const std::runtime_error& e) {
        fail(std::string("a device call failed: ") + e.what(), calibration);
    }
    const double elapsed = secondsSince(t0);
    aggregate([&](auto& state) { state.recordCycle(elapsed); });
    utility::Telemetry::getInstance().event("zelvio_auto_calibration_run_finished",
                                            {{"mode", telemetryAutoCalibrationModeName(config_.mode)}, {"passed", passed}, {"elapsed_seconds", elapsed}});
    node_.logger->info("AutoCalibration update took: {:.2f}s", elapsed);
}

void AutoCalibrationCycle::runContinuousMode() {
    while(node_.mainLoop() && !childEnded_) {
        runOnStartMode();
        if(config_.sleepingTime < 1) continue;
        for(std::int32_t slept = 0; slept < config_.sleepingTime && node_.mainLoop(); ++slept) std::this_thread::sleep_for(std::chrono::seconds(1));
    }
}

bool AutoCalibrationCycle::updateCalibrationProcess(std::shared_ptr<CalibrationHandler> calibration) {
    if(config_.validationSetSize < 0) throw std::invalid_argument("AutoCalibration: validationSetSize must be non-negative");
    auto& log = *node_.logger;
    for(std::uint32_t i = 1; i <= config_.maxIterations; ++i) {
        if(!node_.mainLoop()) break;
        iterationStart_ = std::chrono::steady_clock::now();
        log.info("=== AutoCalibration: update iteration {}/{} (validationSetSize={}) ---", i, config_.maxIterations, config_.validationSetSize);
        Report report;
        send(std::make_shared<Control>(Control::RemoveDataCommand{}));
        if(config_.validationSetSize == 0) {
            if(auto found = getNewCalibration(SearchAttempts, report)) {
                apply(*found, 0.0, 0.0, report);
                logReport(report, i);
                return true;
            }
        } else {
            log.info("=== AutoCalibration: loading validation data ({}) ---", config_.validationSetSize);
            loadData(static_cast<std::uint32_t>(config_.validationSetSize));
            const auto metrics = getMetrics(calibration);
            if(!metrics) {
                // Nothing to judge by: the iteration counts as a failed validation.
                log.warn("AutoCalibration: no calibration metrics received; validation failed");
            } else {
                report.dataConfidence = metrics->dataConfidence;
                report.calibrationConfidence = metrics->calibrationConfidence;
                aggregate([&](auto& state) { state.recordValidationMetrics(metrics->dataConfidence, metrics->calibrationConfidence); });
                if(report.dataConfidence > config_.dataConfidenceThreshold && report.calibrationConfidence > config_.calibrationConfidenceThreshold) {
                    apply(*calibration, metrics->dataConfidence, metrics->calibrationConfidence, report);
                    logReport(report, i);
                    return true;
                }
                if(report.dataConfidence > config_.dataConfidenceThreshold) {
                    auto found = getNewCalibration(SearchAttempts, report);
                    report.recalibrationTriggered = true;
                    if(found) calibration = found;
                }
            }
        }
        report.iterationTime = secondsSince(iterationStart_);
        logReport(report, i);
    }
    if(node_.mainLoop() && calibration) {
        auto result = std::make_shared<AutoCalibrationResult>();
        result->calibration = *calibration;
        sendResult(result, false);
    }
    return false;
}

void AutoCalibrationCycle::apply(const CalibrationHandler& calibration, double dataConfidence, double calibrationConfidence, Report& report) {
    noteChild(child().take(std::chrono::milliseconds(0)));
    send(Control::applyCalibration(calibration, config_.flashCalibration));
    // Passed only once the calibration node says the device took it.
    const auto deadline = std::chrono::steady_clock::now() + ChildAnswerTimeout;
    while(true) {
        if(!node_.mainLoop()) throw NodeStopped{};
        const auto news = child().take(WaitSlice);
        if(news.apply) {
            if(!news.apply->empty()) throw CycleFailure("the device did not take the calibration: " + *news.apply);
            break;
        }
        noteChild(news);
        if(std::chrono::steady_clock::now() >= deadline) {
            throw CycleFailure(fmt::format("the calibration node did not confirm the calibration within {} s", std::chrono::seconds(ChildAnswerTimeout).count()));
        }
    }
    auto result = std::make_shared<AutoCalibrationResult>();
    result->dataConfidence = dataConfidence;
    result->calibrationConfidence = calibrationConfidence;
    result->passed = true;
    result->calibration = calibration;
    sendResult(result, true);
    report.calibrationUpdated = true;
    report.iterationTime = secondsSince(iterationStart_);
}

void AutoCalibrationCycle::loadData(std::uint32_t count) {
    openGate();
    node_.coverageQueue.tryGetAll<ADatatype>();
    for(std::uint32_t k = 0; k < count; ++k) {
        send(std::make_shared<Control>(Control::LoadImageCommand{}));
        await<ADatatype>(node_.coverageQueue, "coverage");
    }
    closeGate();
}

std::shared_ptr<CalibrationMetrics> AutoCalibrationCycle::getMetrics(const std::shared_ptr<CalibrationHandler>& calibration) {
    send(Control::computeCalibrationMetrics(*calibration));
    return await<CalibrationMetrics>(node_.metricsQueue, "calibration metrics");
}

std::shared_ptr<CalibrationHandler> AutoCalibrationCycle::getNewCalibration(std::uint32_t attempts, Report& report) {
    auto& log = *node_.logger;
    const auto t0 = std::chrono::steady_clock::now();
    openGate();
    aggregate([](auto& state) { state.recordRecalibrationTriggered(); });
    for(std::uint32_t a = 1; a <= attempts; ++a) {
        log.info("=== AutoCalibration: START recalib {}/{}", a, attempts);
        send(std::make_shared<Control>(Control::StartCalibrationCommand{0.5f, 5.0f, true}));
        std::uint32_t n = 0;
        std::shared_ptr<CoverageData> lastCoverage;
        std::shared_ptr<DynamicCalibrationResult> accepted;
        while(config_.maxImagesPerRecalibration != 0) {
            if(!node_.mainLoop()) return nullptr;
            const auto result = await<DynamicCalibrationResult>(node_.dynamicCalibrationQueue, "calibration result");
            lastCoverage = await<CoverageData>(node_.coverageQueue, "coverage");
            ++n;
            log.debug("=== AutoCalibration: MID recalib {}/{} img {}/{} noData info=\"{}\" cov={:.2f} data={:.2f} ===",
                      a,
                      attempts,
                      n,
                      config_.maxImagesPerRecalibration,
                      result ? result->info : std::string(),
                      lastCoverage ? lastCoverage->coverageAcquired : 0.0f,
                      lastCoverage ? lastCoverage->dataAcquired : 0.0f);
            if(result && result->calibrationData && result->calibrationData->dataQuality > config_.dataConfidenceThreshold) {
                accepted = result;
                break;
            }
            if(result && result->calibrationData) {
                send(std::make_shared<Control>(Control::RemoveDataCommand{}));
                break;
            }
            if(n >= config_.maxImagesPerRecalibration) break;
        }
        const std::pair<double, double> acquisition = lastCoverage ? std::make_pair<double, double>(lastCoverage->coverageAcquired, lastCoverage->dataAcquired)
                                                                   : std::make_pair(0.0, 0.0);
        if(accepted) {
            closeGate();
            send(std::make_shared<Control>(Control::RemoveDataCommand{}));
            report.attempts = a;
            report.imagesUsed = n;
            report.recalibrationSucceeded = true;
            report.dataQuality = accepted->calibrationData->dataQuality;
            report.rotationDifferences = accepted->calibrationData->quality.pairwiseRotationDifference;
            report.recalibrationTime = secondsSince(t0);
            report.acquisitions.push_back(acquisition);
            aggregate([&](auto& state) {
                state.recordRecalibration(true, report.recalibrationTime);
                state.recordRotationDifference(report.rotationDifferences);
            });
            return std::make_shared<CalibrationHandler>(accepted->calibrationData->newCalibration);
        }
        report.acquisitions.push_back(acquisition);
    }
    send(std::make_shared<Control>(Control::StopCalibrationCommand{}));
    report.recalibrationSucceeded = false;
    report.attempts = attempts;
    closeGate();
    report.recalibrationTime = secondsSince(t0);
    aggregate([&](auto& state) { state.recordRecalibration(false, report.recalibrationTime); });
    return nullptr;
}

void AutoCalibrationCycle::logReport(const Report& report, std::uint32_t iteration) const {
    auto& log = *node_.logger;
    log.info("====== AutoCalibration iteration {} / {} ========", iteration, config_.maxIterations);
    log.info("Iteration time:         {:.2f}s", report.iterationTime);
    log.info("dataConfidence          {:.4f}     {:.2f}", report.dataConfidence, config_.dataConfidenceThreshold);
    log.info("calibrationConfidence   {:.4f}     {:.2f}", report.calibrationConfidence, config_.calibrationConfidenceThreshold);
    if(report.calibrationUpdated) {
        log.info("Calibration successfully updated");
    } else if(!report.recalibrationTriggered) {
        log.info("Recalibration  not triggered");
    } else {
        log.info("recalibration  {}", report.recalibrationSucceeded ? "Passed" : "Failed");
        if(report.recalibrationSucceeded) {
            log.info("    Recalibration time:   {:.2f}s", report.recalibrationTime);
            log.info("    number of iterations  {}", report.attempts);
            for(const auto& [pair, values] : report.rotationDifferences) {
                if(values.size() < 3) continue;
                log.info("    pairwise rotation difference {} -> {}   {:.4f}  {:.4f}  {:.4f}", toString(pair.first), toString(pair.second), values[0], values[1], values[2]);
            }
            log.info("    dataQuality           {:.4f}", report.dataQuality);
        }
        for(std::size_t k = 0; k < report.acquisitions.size(); ++k) {
            log.info("    recalibration iteration:");
            log.info("        {}    coverageAcquired    {:.1f}    dataAcquired    {:.1f}", k + 1, report.acquisitions[k].first, report.acquisitions[k].second);
        }
    }
    log.info("=================================================");
}

bool AutoCalibration::validateIncomingData() {
    while(mainLoop()) {
        auto once = std::make_shared<GateControl>();
        once->open = true;
        once->numMessages = 1;
        once->fps = gate->initialConfig->fps;
        gateControlQueue.send(once);
        bool timedOut = false;
        const auto group = gateOutput.get<MessageGroup>(std::chrono::seconds(1), timedOut);
        if(timedOut || !group) continue;
        const auto leftImage = imageNamed(*group, leftInputName);
        const auto rightImage = imageNamed(*group, rightInputName);
        if(!leftImage || !rightImage) {
            logger->warn("AutoCalibration: Not initialized - Empty message groups.");
            return false;
        }
        if(leftImage->getWidth() != rightImage->getWidth() || leftImage->getHeight() != rightImage->getHeight()) {
            logger->info("AutoCalibration: Not initialized - currently supports only sensors with same resolutions.");
            return false;
        }
        const auto w = leftImage->getWidth();
        const auto h = leftImage->getHeight();
        if((w == 1280 && h == 800) || (w == 640 && h == 400)) return true;
        logger->info("AutoCalibration: Not initialized - currently supports only 1280x800 or 640x400 resolution not {}x{}.", w, h);
        return false;
    }
    return false;
}

void AutoCalibration::logConfig() const {
    const auto& c = *initialConfig;
    logger->info("====== AutoCalibration Configuration ======");
    logger->info("Mode:                   {}", c.mode == AutoCalibrationConfig::Mode::CONTINUOUS ? "CONTINUOUS" : "ON_START");
    logger->info("Sleeping Time:          {}s", c.sleepingTime);
    logger->info("Calib. Confidence Thr:  {:.2f}", c.calibrationConfidenceThreshold);
    logger->info("Data Confidence Thr:    {:.2f}", c.dataConfidenceThreshold);
    logger->info("Max Iterations:         {}", c.maxIterations);
    logger->info("Max Images/Recalib:     {}", c.maxImagesPerRecalibration);
    logger->info("Validation Set Size:    {}", c.validationSetSize);
    logger->info("Flash Calibration:      {}", c.flashCalibration ? "Yes" : "No");
    logger->info("===========================================");
}

void AutoCalibration::run() {
    logger->info("{} running on {}.", getName(), runOnHost_ ? "host" : "device");
    logger->info("AutoCalibration started to work!");
    if(!validateIncomingData()) return;
    const auto& c = *initialConfig;
    utility::Telemetry::getInstance().event("zelvio_auto_calibration_node_started",
                                            {{"mode", telemetryAutoCalibrationModeName(c.mode)},
                                             {"sleeping_time_s", c.sleepingTime},
                                             {"max_iterations", c.maxIterations},
                                             {"max_images_per_recalibration", c.maxImagesPerRecalibration},
                                             {"validation_set_size", c.validationSetSize},
                                             {"data_confidence_threshold", c.dataConfidenceThreshold},
                                             {"calibration_confidence_threshold", c.calibrationConfidenceThreshold},
                                             {"flash_calibration", c.flashCalibration}});
    logConfig();
    AutoCalibrationCycle cycle(*this);
    try {
        switch(c.mode) {
            case AutoCalibrationConfig::Mode::ON_START:
                logger->info("Running on-start mode.");
                cycle.runOnStartMode();
                logger->info("On-start mode finished.");
                return;
            case AutoCalibrationConfig::Mode::CONTINUOUS:
                logger->info("Running continuous mode.");
                cycle.runContinuousMode();
                if(cycle.childEnded()) logger->error("AutoCalibration: no further cycles: the calibration node ended");
                return;
        }
    } catch(const NodeStopped&) {
        return;
    }
    logger->info("Incorrect AutoCalibration mode.");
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

void AutoCalibration::postBuildStage() {
    childReport_ = std::make_shared<CalibrationChildReport>();
    reportToOwner(*dynamicCalibration, childReport_);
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
