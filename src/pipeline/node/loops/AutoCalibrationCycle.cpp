// The AutoCalibration loop: the check of the first image group, the mode's cycles, and in each cycle
// validation, search and applying through the commands of the DynamicCalibration it owns, with the
// report block of every iteration.
#include "pipeline/node/loops/AutoCalibrationCycle.hpp"

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "pipeline/node/CalibrationTelemetry.hpp"
#include "pipeline/node/loops/CalibrationChildReport.hpp"
#include "pipeline/node/loops/DynamicCalibrationSession.hpp"
#include "zelvio/pipeline/MessageQueue.hpp"
#include "zelvio/pipeline/datatype/CalibrationMetrics.hpp"
#include "zelvio/pipeline/datatype/CoverageData.hpp"
#include "zelvio/pipeline/datatype/DynamicCalibrationResult.hpp"
#include "zelvio/pipeline/datatype/ImgFrame.hpp"
#include "zelvio/pipeline/datatype/MessageGroup.hpp"

namespace zel {
namespace utilities {
namespace dyncalib {

namespace {

using Input = CyclePorts::Input;
using Control = DynamicCalibrationControl;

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

double secondsSince(std::chrono::steady_clock::time_point t0) {
    // The steady clock keeps durations right when the system time is set during a cycle.
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

std::shared_ptr<ImgFrame> imageNamed(const MessageGroup& group, const std::string& name) {
    const auto it = group.group.find(name);
    // A missing name and a message that is no image both give null, so the caller has one case to
    // test.
    return it == group.group.end() ? nullptr : std::dynamic_pointer_cast<ImgFrame>(it->second);
}

// One recalibration cycle and its report, driven through the node's ports.
class AutoCalibrationCycle {
   public:
    // Filled during one iteration by the search, the validation and `apply`, then read by
    // `logReport`. The zeros stand for steps that did not run.
    struct Report {
        double dataConfidence = 0.0;
        double calibrationConfidence = 0.0;
        double dataQuality = 0.0;
        // The number of the attempt that succeeded, or the full number of attempts when none did.
        std::uint32_t attempts = 0;
        // Images of the successful attempt alone; those of earlier attempts are not added.
        std::uint32_t imagesUsed = 0;
        // Set when a validation led to a search. A search made without validation leaves it false.
        bool recalibrationTriggered = false;
        bool recalibrationSucceeded = false;
        bool calibrationUpdated = false;
        double iterationTime = 0.0;
        double recalibrationTime = 0.0;
        // Coverage and data acquired at the last step of each finished attempt, in order.
        std::vector<std::pair<double, double>> acquisitions;
        std::map<std::pair<CameraBoardSocket, CameraBoardSocket>, std::vector<float>> rotationDifferences;
    };

    // The ports, the configuration inside `setup` and the logger are held by reference and must
    // outlive the cycle. `child_` and `aggregate_` are shared and may be null, so their uses are
    // guarded.
    AutoCalibrationCycle(CyclePorts& ports, const CycleSetup& setup, spdlog::logger& log)
        : ports_(ports), config_(setup.config), gateFps_(setup.gateFps), child_(setup.child), aggregate_(setup.aggregate), log_(log) {}

    void runOnStartMode();
    void runContinuousMode();
    bool childEnded() const {
        return childEnded_;
    }

   private:
    // The pointer is taken by value: a calibration found during the search replaces the local
    // copy, and a failure reported by `runOnStartMode` still carries the calibration the cycle
    // started with.
    bool updateCalibrationProcess(std::shared_ptr<CalibrationHandler> calibration);
    void loadData(std::uint32_t count);
    std::shared_ptr<CalibrationMetrics> getMetrics(const std::shared_ptr<CalibrationHandler>& calibration);
    std::shared_ptr<CalibrationHandler> getNewCalibration(std::uint32_t attempts, Report& report);
    void apply(const CalibrationHandler& calibration, double dataConfidence, double calibrationConfidence, Report& report);
    /// Returns once the device took `calibration`: as the calibration node reports, or, without its
    /// news, once the device uses it. Throws CycleFailure when it did not in time.
    void awaitApplied(const CalibrationHandler& calibration);
    void logReport(const Report& report, std::uint32_t iteration) const;
    void send(const std::shared_ptr<Control>& control) {
        try {
            // A closed queue has two meanings. If the node itself is stopping, the cycle ends
            // quietly; otherwise the calibration node has gone and the cycle must report it.
            ports_.sendCommand(control);
        } catch(const MessageQueue::QueueException&) {
            if(!ports_.running()) throw NodeStopped{};
            throw CycleFailure("the calibration node is no longer running");
        }
    }
    /// The next message on `input` (null when it is not a T), waited for with a deadline; throws
    /// CycleFailure when the calibration node reports a failure or its end first.
    template <typename T>
    std::shared_ptr<T> await(Input input, const char* what);
    /// Throws CycleFailure for a failure or the end the calibration node reported.
    void noteChild(const node::CalibrationChildReport::News& news);
    void checkChild() {
        // A zero timeout makes this a look without waiting, so it can be called between steps at
        // no cost in time.
        if(child_) noteChild(child_->take(std::chrono::milliseconds(0)));
    }
    /// Ends a cycle that failed: logged, gate closed, a result that did not pass, with the reason.
    void fail(const std::string& reason, const std::shared_ptr<CalibrationHandler>& calibration);
    // Pairs with `closeGate`. When an exception skips the closing call, `fail` closes the gate
    // instead.
    void openGate() {
        auto open = std::make_shared<GateControl>();
        open->open = true;
        open->numMessages = -1;
        open->fps = gateFps_;
        ports_.sendGate(open);
    }
    // The gate closes and no image group stays waiting behind it.
    void closeGate() {
        // The gate closes before the drain; the other way round, groups arriving in between would
        // stay queued for a later step.
        ports_.sendGate(GateControl::closeGate());
        try {
            ports_.drainCalibrationImages();
        } catch(const MessageQueue::QueueException&) {
            // The calibration node ended and closed its input: nothing waits there.
        }
    }

    // Records into the telemetry aggregate; nothing before the node was built.
    template <typename Record>
    void aggregate(Record record) {
        // The null check is kept here so that callers can record unconditionally.
        if(aggregate_) record(*aggregate_);
    }
    void sendResult(const std::shared_ptr<AutoCalibrationResult>& result, bool applied) {
        // The output is counted after it was sent, so a send that throws is not counted.
        ports_.sendResult(result);
        aggregate([&](auto& state) { state.recordOutput(applied); });
    }

    CyclePorts& ports_;
    const AutoCalibrationConfig& config_;
    const std::int32_t gateFps_;
    const std::shared_ptr<node::CalibrationChildReport> child_;
    const std::shared_ptr<node::AutoCalibration::TelemetryAggregateState> aggregate_;
    spdlog::logger& log_;
    // Set at the top of each iteration and read by `apply`, which finishes the iteration's time
    // itself.
    std::chrono::steady_clock::time_point iterationStart_;
    // The device's calibration as the cycle found it at its start.
    std::optional<CalibrationHandler> startCalibration_;
    // Once true it stays true: it ends the continuous mode and keeps `fail` from sending a command
    // to a node that has gone.
    bool childEnded_ = false;
};

void AutoCalibrationCycle::awaitApplied(const CalibrationHandler& calibration) {
    // One deadline covers the whole wait, however many slices and pieces of news it takes.
    const auto deadline = std::chrono::steady_clock::now() + ChildAnswerTimeout;
    while(true) {
        if(!ports_.running()) throw NodeStopped{};
        if(child_) {
            const auto news = child_->take(WaitSlice);
            // An empty string confirms the apply and any other text is the reason it was refused.
            // This is looked at before `noteChild`, so a confirmation that arrives together with
            // the node's end still counts as applied.
            if(news.apply) {
                if(!news.apply->empty()) throw CycleFailure("the device did not take the calibration: " + *news.apply);
                return;
            }
            noteChild(news);
        } else {
            // Without a reporting child the device is asked again after each slice until it holds
            // the calibration.
            if(sameCalibration(ports_.deviceCalibration(), calibration)) return;
            std::this_thread::sleep_for(WaitSlice);
        }
        // Tested after a look, so a confirmation found in the last slice wins over the timeout.
        if(std::chrono::steady_clock::now() >= deadline) {
            throw CycleFailure(fmt::format("the calibration node did not confirm the calibration within {} s", std::chrono::seconds(ChildAnswerTimeout).count()));
        }
    }
}

template <typename T>
std::shared_ptr<T> AutoCalibrationCycle::await(Input input, const char* what) {
    // The deadline applies to one answer. Five images loaded in turn may therefore take up to five
    // timeouts in total.
    const auto deadline = std::chrono::steady_clock::now() + ChildAnswerTimeout;
    while(true) {
        if(!ports_.running()) throw NodeStopped{};
        bool timedOut = false;
        auto message = ports_.next(input, WaitSlice, timedOut);
        // A message of another type becomes null and still uses up the wait; callers treat null as
        // an answer without content.
        if(!timedOut) return std::dynamic_pointer_cast<T>(message);
        // The child is asked after a slice that brought no message, so an answer already queued is
        // delivered before a failure is raised.
        checkChild();
        if(std::chrono::steady_clock::now() >= deadline) {
            throw CycleFailure(fmt::format("the calibration node sent no {} within {} s", what, std::chrono::seconds(ChildAnswerTimeout).count()));
        }
    }
}

void AutoCalibrationCycle::noteChild(const node::CalibrationChildReport::News& news) {
    // A failure is raised ahead of an end. With both in one piece of news `childEnded_` stays
    // false here, and a later command that cannot be sent sets it in `fail`.
    if(news.failure) throw CycleFailure("the calibration node failed: " + *news.failure);
    if(news.ended) {
        childEnded_ = true;
        throw CycleFailure("the calibration node ended");
    }
}

void AutoCalibrationCycle::fail(const std::string& reason, const std::shared_ptr<CalibrationHandler>& calibration) {
    log_.error("AutoCalibration: the cycle failed: {}", reason);
    // No search goes on and nothing streams image groups for a cycle that ended.
    try {
        // A send that fails here marks the child as ended instead of failing again. If the node
        // itself is stopping, `NodeStopped` passes through and no result is sent.
        if(!childEnded_) send(std::make_shared<Control>(Control::StopCalibrationCommand{}));
    } catch(const CycleFailure&) {
        childEnded_ = true;
    }
    closeGate();
    auto result = std::make_shared<AutoCalibrationResult>();
    // There is no calibration yet when the failure came before the device was read.
    if(calibration) result->calibration = *calibration;
    result->failure = reason;
    sendResult(result, false);
}

// Runs one whole cycle in either mode. Failures become a result on the output; a stop, a wrong
// setting or a closed queue leaves it as an exception, and then the closing statistics are
// skipped.
void AutoCalibrationCycle::runOnStartMode() {
    const auto t0 = std::chrono::steady_clock::now();
    std::shared_ptr<CalibrationHandler> calibration;
    bool passed = false;
    // A cycle that fails reports it and leaves the application's pipeline running.
    try {
        checkChild();
        calibration = std::make_shared<CalibrationHandler>(ports_.deviceCalibration());
        // Kept as a copy so that `apply` can tell whether the device was given another calibration
        // in the meantime.
        startCalibration_ = *calibration;
        passed = updateCalibrationProcess(calibration);
    } catch(const CycleFailure& failure) {
        // `CycleFailure` is itself a `runtime_error`, so its handler must come first or it would
        // be reported as a failed device call.
        fail(failure.what(), calibration);
    } catch(const std::invalid_argument&) {
        // A wrong setting, such as a negative validation set size, goes to the caller: further
        // cycles would fail in the same way.
        throw;
    } catch(const MessageQueue::QueueException&) {
        // Rethrown ahead of the general handler below, so that a closed queue is not reported as a
        // failed device call.
        throw;
    } catch(const std::runtime_error& e) {
        fail(std::string("a device call failed: ") + e.what(), calibration);
    }
    const double elapsed = secondsSince(t0);
    // A failed cycle is recorded too, with its time up to the failure; the event below tells it
    // apart by `passed`.
    aggregate([&](auto& state) { state.recordCycle(elapsed); });
    ports_.usageEvent("zelvio_auto_calibration_run_finished",
                      {{"mode", node::telemetryAutoCalibrationModeName(config_.mode)}, {"passed", passed}, {"elapsed_seconds", elapsed}});
    log_.info("AutoCalibration update took: {:.2f}s", elapsed);
}

void AutoCalibrationCycle::runContinuousMode() {
    // A failed cycle does not end this mode unless the child ended; the next cycle starts afresh
    // from the device's calibration.
    while(ports_.running() && !childEnded_) {
        runOnStartMode();
        // With a sleeping time of 0 or less the next cycle starts at once.
        if(config_.sleepingTime < 1) continue;
        // Sleeping in steps of one second lets a stop take effect within about a second, even for
        // a long sleeping time.
        for(std::int32_t slept = 0; slept < config_.sleepingTime && ports_.running(); ++slept) std::this_thread::sleep_for(std::chrono::seconds(1));
    }
}

// Each iteration judges the current candidate on fresh images, applies it if it passes and
// otherwise may search for a better one, which the next iteration judges. It returns true just
// after an apply.
bool AutoCalibrationCycle::updateCalibrationProcess(std::shared_ptr<CalibrationHandler> calibration) {
    // `loadData` gets this count as unsigned, where -1 would turn into 4294967295 images.
    if(config_.validationSetSize < 0) throw std::invalid_argument("AutoCalibration: validationSetSize must be non-negative");
    auto& log = log_;
    for(std::uint32_t i = 1; i <= config_.maxIterations; ++i) {
        if(!ports_.running()) break;
        iterationStart_ = std::chrono::steady_clock::now();
        log.info("=== AutoCalibration: update iteration {}/{} (validationSetSize={}) ---", i, config_.maxIterations, config_.validationSetSize);
        Report report;
        // Images from an earlier iteration must not count towards this one's validation or search.
        send(std::make_shared<Control>(Control::RemoveDataCommand{}));
        // Without a validation set the first calibration found is applied unjudged, and its result
        // carries 0.0 for both confidences. If nothing is found, the next iteration searches
        // again.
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
                // Both comparisons are strict, so a confidence equal to its threshold does not
                // pass. In the first iteration the candidate is the device's own calibration,
                // which is then sent to the device again and reported as passed.
                if(report.dataConfidence > config_.dataConfidenceThreshold && report.calibrationConfidence > config_.calibrationConfidenceThreshold) {
                    apply(*calibration, metrics->dataConfidence, metrics->calibrationConfidence, report);
                    logReport(report, i);
                    return true;
                }
                // Good data with a poor calibration calls for a search. With poor data the metrics
                // say little about the calibration, so the iteration ends and the next one loads
                // new images.
                if(report.dataConfidence > config_.dataConfidenceThreshold) {
                    auto found = getNewCalibration(SearchAttempts, report);
                    report.recalibrationTriggered = true;
                    // The found calibration is a candidate, not yet applied. With two iterations
                    // the second validates it; found in the last iteration, it leaves in the
                    // result below without being applied.
                    if(found) calibration = found;
                }
            }
        }
        report.iterationTime = secondsSince(iterationStart_);
        logReport(report, i);
    }
    // Reached when the iterations run out without an apply, also when there were none. The last
    // candidate is sent for information, and the device keeps what it has.
    if(ports_.running() && calibration) {
        auto result = std::make_shared<AutoCalibrationResult>();
        result->calibration = *calibration;
        sendResult(result, false);
    }
    return false;
}

// Sends the calibration, waits until the device has it and only then publishes the passing result.
// A failure on the way throws, so a result marked as passed is not sent for it.
void AutoCalibrationCycle::apply(const CalibrationHandler& calibration, double dataConfidence, double calibrationConfidence, Report& report) {
    // Fails early when the child has already reported trouble, before the device is asked for
    // anything.
    checkChild();
    // A calibration set on the device while the cycle ran (the application's own) is newer than the
    // one the cycle judged and searched from: it stays, and the cycle ends without applying.
    if(startCalibration_ && !sameCalibration(ports_.deviceCalibration(), *startCalibration_)) {
        throw CycleFailure("the device's calibration was changed while the cycle ran; the new one is kept");
    }
    send(Control::applyCalibration(calibration, config_.flashCalibration));
    // Must come before the result: a listener may rely on the device using the calibration the
    // result names.
    awaitApplied(calibration);
    auto result = std::make_shared<AutoCalibrationResult>();
    result->dataConfidence = dataConfidence;
    result->calibrationConfidence = calibrationConfidence;
    result->passed = true;
    result->calibration = calibration;
    sendResult(result, true);
    report.calibrationUpdated = true;
    // Set here because the caller logs and returns straight after, without reaching the end of the
    // iteration.
    report.iterationTime = secondsSince(iterationStart_);
}

void AutoCalibrationCycle::loadData(std::uint32_t count) {
    openGate();
    // A coverage message left from an earlier search would be taken as the answer to the first
    // request, and the metrics would then be asked for one image too early.
    ports_.drain(Input::Coverage);
    for(std::uint32_t k = 0; k < count; ++k) {
        send(std::make_shared<Control>(Control::LoadImageCommand{}));
        // Requests and answers alternate one by one. What the answer holds is not used; its
        // arrival shows that the image was handled.
        await<ADatatype>(Input::Coverage, "coverage");
    }
    // Closed before the metrics are asked for, so images do not pile up while they are computed.
    closeGate();
}

std::shared_ptr<CalibrationMetrics> AutoCalibrationCycle::getMetrics(const std::shared_ptr<CalibrationHandler>& calibration) {
    send(Control::computeCalibrationMetrics(*calibration));
    // Null when the answer is of another type, which the caller counts as a failed validation.
    return await<CalibrationMetrics>(Input::Metrics, "calibration metrics");
}

// Makes up to `attempts` searches and returns the first calibration whose data quality is above
// the threshold, or null. The gate stays open across attempts, and the outcome is written to
// `report` for the log.
std::shared_ptr<CalibrationHandler> AutoCalibrationCycle::getNewCalibration(std::uint32_t attempts, Report& report) {
    auto& log = log_;
    const auto t0 = std::chrono::steady_clock::now();
    openGate();
    aggregate([](auto& state) { state.recordRecalibrationTriggered(); });
    for(std::uint32_t a = 1; a <= attempts; ++a) {
        log.info("=== AutoCalibration: START recalib {}/{}", a, attempts);
        send(std::make_shared<Control>(Control::StartCalibrationCommand{0.5f, 5.0f, true}));
        // Counts from zero in each attempt, so the image limit applies to an attempt and not to
        // the whole search.
        std::uint32_t n = 0;
        std::shared_ptr<CoverageData> lastCoverage;
        std::shared_ptr<DynamicCalibrationResult> accepted;
        // The condition does not change inside the loop, which ends by a break or a return. A
        // limit of 0 skips it, so each attempt ends without an image and the search fails.
        while(config_.maxImagesPerRecalibration != 0) {
            if(!ports_.running()) return nullptr;
            // A search step answers on two outputs. Both are read in each pass, as leaving one
            // unread would pair later results with the coverage of another step.
            const auto result = await<DynamicCalibrationResult>(Input::Calibration, "calibration result");
            lastCoverage = await<CoverageData>(Input::Coverage, "coverage");
            ++n;
            log.debug("=== AutoCalibration: MID recalib {}/{} img {}/{} noData info=\"{}\" cov={:.2f} data={:.2f} ===",
                      a,
                      attempts,
                      n,
                      config_.maxImagesPerRecalibration,
                      result ? result->info : std::string(),
                      lastCoverage ? lastCoverage->coverageAcquired : 0.0f,
                      lastCoverage ? lastCoverage->dataAcquired : 0.0f);
            // The threshold for data confidence in validation also serves for the data quality of
            // a search result, again as a strict comparison.
            if(result && result->calibrationData && result->calibrationData->dataQuality > config_.dataConfidenceThreshold) {
                accepted = result;
                break;
            }
            // A calibration was computed but its data was too poor: the data is dropped and the
            // next attempt gathers anew. A result without a calibration falls through instead, and
            // the attempt goes on with more images.
            if(result && result->calibrationData) {
                send(std::make_shared<Control>(Control::RemoveDataCommand{}));
                break;
            }
            // With a limit of 20, the attempt ends after the twentieth step without a calibration;
            // no remove command is sent in this case.
            if(n >= config_.maxImagesPerRecalibration) break;
        }
        // The figures of the last step stand for the attempt; they are not summed. Both are zero
        // when no coverage was received.
        const std::pair<double, double> acquisition = lastCoverage ? std::make_pair<double, double>(lastCoverage->coverageAcquired, lastCoverage->dataAcquired)
                                                                   : std::make_pair(0.0, 0.0);
        if(accepted) {
            closeGate();
            // The search data is cleared so that the validation of the new calibration does not
            // rest on the images it was computed from.
            send(std::make_shared<Control>(Control::RemoveDataCommand{}));
            report.attempts = a;
            // If attempt 3 succeeds at its seventh image, the report says 3 attempts and 7 images.
            report.imagesUsed = n;
            report.recalibrationSucceeded = true;
            report.dataQuality = accepted->calibrationData->dataQuality;
            report.rotationDifferences = accepted->calibrationData->quality.pairwiseRotationDifference;
            // Measured from the start of the first attempt, so failed attempts are included.
            report.recalibrationTime = secondsSince(t0);
            report.acquisitions.push_back(acquisition);
            aggregate([&](auto& state) {
                state.recordRecalibration(true, report.recalibrationTime);
                state.recordRotationDifference(report.rotationDifferences);
            });
            // The new handler is a copy and does not depend on the result message staying alive.
            return std::make_shared<CalibrationHandler>(accepted->calibrationData->newCalibration);
        }
        report.acquisitions.push_back(acquisition);
    }
    // Every attempt was used up, so the search is told to stop before the gate closes.
    send(std::make_shared<Control>(Control::StopCalibrationCommand{}));
    report.recalibrationSucceeded = false;
    report.attempts = attempts;
    closeGate();
    report.recalibrationTime = secondsSince(t0);
    aggregate([&](auto& state) { state.recordRecalibration(false, report.recalibrationTime); });
    return nullptr;
}

void AutoCalibrationCycle::logReport(const Report& report, std::uint32_t iteration) const {
    auto& log = log_;
    log.info("====== AutoCalibration iteration {} / {} ========", iteration, config_.maxIterations);
    log.info("Iteration time:         {:.2f}s", report.iterationTime);
    // The first number is the measured value, the second the threshold it has to exceed.
    log.info("dataConfidence          {:.4f}     {:.2f}", report.dataConfidence, config_.dataConfidenceThreshold);
    log.info("calibrationConfidence   {:.4f}     {:.2f}", report.calibrationConfidence, config_.calibrationConfidenceThreshold);
    // An update is checked first, because an applied calibration needs no account of a search.
    // Otherwise the block says whether a search ran and how it ended.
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
                // Three values are printed, so a shorter list is skipped rather than read past its
                // end.
                if(values.size() < 3) continue;
                log.info("    pairwise rotation difference {} -> {}   {:.4f}  {:.4f}  {:.4f}", toString(pair.first), toString(pair.second), values[0], values[1], values[2]);
            }
            log.info("    dataQuality           {:.4f}", report.dataQuality);
        }
        // Printed for a failed search as well, where the coverage and data of each attempt show
        // how far it got.
        for(std::size_t k = 0; k < report.acquisitions.size(); ++k) {
            log.info("    recalibration iteration:");
            log.info("        {}    coverageAcquired    {:.1f}    dataAcquired    {:.1f}", k + 1, report.acquisitions[k].first, report.acquisitions[k].second);
        }
    }
    log.info("=================================================");
}

}  // namespace

// Asks for image groups until one arrives and decides by that group alone. False means that
// calibration cannot run on these images or that the node stopped first.
bool validateIncomingData(CyclePorts& ports, std::int32_t gateFps, spdlog::logger& log) {
    while(ports.running()) {
        // A new request is sent in each pass, since the cameras may not be delivering yet when the
        // first one goes out.
        auto once = std::make_shared<GateControl>();
        once->open = true;
        once->numMessages = 1;
        once->fps = gateFps;
        ports.sendGate(once);
        bool timedOut = false;
        const auto group = std::dynamic_pointer_cast<MessageGroup>(ports.next(Input::Gate, std::chrono::seconds(1), timedOut));
        // A timeout and a message that is no group both lead to another request, with no limit on
        // tries other than a stop of the node.
        if(timedOut || !group) continue;
        const auto leftImage = imageNamed(*group, "left");
        const auto rightImage = imageNamed(*group, "right");
        if(!leftImage || !rightImage) {
            log.warn("AutoCalibration: Not initialized - Empty message groups.");
            return false;
        }
        if(leftImage->getWidth() != rightImage->getWidth() || leftImage->getHeight() != rightImage->getHeight()) {
            log.info("AutoCalibration: Not initialized - currently supports only sensors with same resolutions.");
            return false;
        }
        const auto w = leftImage->getWidth();
        const auto h = leftImage->getHeight();
        // Sizes must match exactly: 1280x720 is refused although its width fits. The left image
        // alone is tested, as the check above made both equal.
        if((w == 1280 && h == 800) || (w == 640 && h == 400)) return true;
        log.info("AutoCalibration: Not initialized - currently supports only 1280x800 or 640x400 resolution not {}x{}.", w, h);
        return false;
    }
    // Reached only when the node stops before a group arrived.
    return false;
}

void logAutoCalibrationConfig(const AutoCalibrationConfig& c, spdlog::logger& log) {
    log.info("====== AutoCalibration Configuration ======");
    log.info("Mode:                   {}", c.mode == AutoCalibrationConfig::Mode::CONTINUOUS ? "CONTINUOUS" : "ON_START");
    log.info("Sleeping Time:          {}s", c.sleepingTime);
    log.info("Calib. Confidence Thr:  {:.2f}", c.calibrationConfidenceThreshold);
    log.info("Data Confidence Thr:    {:.2f}", c.dataConfidenceThreshold);
    log.info("Max Iterations:         {}", c.maxIterations);
    log.info("Max Images/Recalib:     {}", c.maxImagesPerRecalibration);
    log.info("Validation Set Size:    {}", c.validationSetSize);
    log.info("Flash Calibration:      {}", c.flashCalibration ? "Yes" : "No");
    log.info("===========================================");
}

void runAutoCalibration(CyclePorts& ports, const CycleSetup& setup, spdlog::logger& log) {
    log.info("{} running on {}.", "AutoCalibration", setup.place);
    log.info("AutoCalibration started to work!");
    // Unsuitable images end the run here, before validation is announced, the start event is sent
    // or a cycle is made.
    if(!validateIncomingData(ports, setup.gateFps, log)) return;
    ports.validated();
    const auto& c = setup.config;
    ports.usageEvent("zelvio_auto_calibration_node_started",
                     {{"mode", node::telemetryAutoCalibrationModeName(c.mode)},
                      {"sleeping_time_s", c.sleepingTime},
                      {"max_iterations", c.maxIterations},
                      {"max_images_per_recalibration", c.maxImagesPerRecalibration},
                      {"validation_set_size", c.validationSetSize},
                      {"data_confidence_threshold", c.dataConfidenceThreshold},
                      {"calibration_confidence_threshold", c.calibrationConfidenceThreshold},
                      {"flash_calibration", c.flashCalibration}});
    logAutoCalibrationConfig(c, log);
    // Made once and used for the whole run, so an end of the child noted in one cycle is still
    // known in the next.
    AutoCalibrationCycle cycle(ports, setup, log);
    try {
        // Both modes return from inside the switch; the message after it is reached just for a
        // mode value outside the two.
        switch(c.mode) {
            case AutoCalibrationConfig::Mode::ON_START:
                log.info("Running on-start mode.");
                cycle.runOnStartMode();
                log.info("On-start mode finished.");
                return;
            case AutoCalibrationConfig::Mode::CONTINUOUS:
                log.info("Running continuous mode.");
                cycle.runContinuousMode();
                if(cycle.childEnded()) log.error("AutoCalibration: no further cycles: the calibration node ended");
                return;
        }
    } catch(const NodeStopped&) {
        // A stop in the middle of a cycle is a normal end, so nothing is logged as an error.
        return;
    }
    log.info("Incorrect AutoCalibration mode.");
}

}  // namespace dyncalib
}  // namespace utilities
}  // namespace zel
