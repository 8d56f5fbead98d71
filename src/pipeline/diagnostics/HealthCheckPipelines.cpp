// The two health-check stages that run pipelines on the device: the diagnostic pipeline (every
// camera, time-of-flight sensor and the IMU stream; then the power-supply load) and the bandwidth
// measurement (one 1 MiB frame echoed by the device to a receiver on the host).
#include <algorithm>

#include "pipeline/diagnostics/HealthCheckTiming.hpp"
#include "zelvio/device/Device.hpp"
#include "zelvio/device/DeviceHealthCheck.hpp"
#include "zelvio/pipeline/InputQueue.hpp"
#include "zelvio/pipeline/Pipeline.hpp"
#include "zelvio/pipeline/datatype/BenchmarkReport.hpp"
#include "zelvio/pipeline/datatype/IMUData.hpp"
#include "zelvio/pipeline/datatype/ImgFrame.hpp"
#include "zelvio/pipeline/node/BenchmarkIn.hpp"
#include "zelvio/pipeline/node/BenchmarkOut.hpp"
#include "zelvio/pipeline/node/Camera.hpp"
#include "zelvio/pipeline/node/IMU.hpp"
#include "zelvio/pipeline/node/ToF.hpp"

namespace zel {

namespace {

using Stage = HealthCheckIssueStage;
using Type = HealthCheckIssueType;
using Clock = std::chrono::steady_clock;

// Builds pipelines on the device, waits for their output up to a deadline and turns what arrives,
// or fails to arrive, into results and issues. Building happens outside the try blocks, so its
// exceptions reach the caller; exceptions while running become issues of the checks still open.
// OpenChecks reads the live metrics, so a recorded result closes its check for the steps that
// follow. Waiting is cut into slices so that a stop request can get in between. The diagnostic
// stage switches the emitters off before it stops the pipeline, after a failure as well.
constexpr std::uint32_t kBandwidthFrameSide = 1024;
// The square of kBandwidthFrameSide at one byte per RAW8 pixel: 1024 * 1024 = 1048576. The two
// must change together, since measureBandwidth takes the frame size from one and the data length
// from the other.
constexpr std::size_t kBandwidthFrameBytes = 1048576;
// A report needs this many frames to arrive within the deadline. At the default 10 s that is at
// least 12.8 frames per second, or about 107 Mbps; a slower link ends in the timeout issue with a
// bandwidth of 0.
constexpr unsigned kBandwidthReportEvery = 128;
constexpr std::uint32_t kImuRateHz = 400;

void addIssue(HealthCheckMetrics& metrics, Type type, Stage stage, std::string message) {
    metrics.issues.push_back(HealthCheckIssue{type, stage, std::move(message)});
}

// The next message of type T before `deadline`, in slices with a stop check before each; empty when
// the deadline passed or the message had another type.
template <typename T>
std::shared_ptr<T> timedGet(MessageQueue& queue, Clock::time_point deadline, const std::function<bool()>& stop) {
    const auto slice = detail::healthCheckTiming().slice;
    for(;;) {
        throwIfStopRequested(stop);
        const auto now = Clock::now();
        // The only exit by timeout. Callers cannot tell it from a message of another type, and
        // treat both as nothing received.
        if(now >= deadline) return nullptr;
        const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
        bool timedOut = false;
        // Waits for the shorter of one slice and the time left: with 250 ms left and slices of 100
        // ms the waits are at most 100, 100 and 50 ms. Both arguments of std::min must have the
        // same type, hence the cast to milliseconds above.
        auto message = queue.get<T>(std::min(slice, remaining), timedOut);
        if(!timedOut) return message;
    }
}

// Which results the diagnostic pipeline still decides.
struct OpenChecks {
    // References, not copies: camera(), imu() and power() can change from true to false between
    // two calls as results are recorded. Both objects must outlive this one.
    const HealthCheckConfig& config;
    const HealthCheckMetrics& metrics;
    bool camera() const {
        return config.checkCameraFunctionality && metrics.cameraFunctionality == HealthCheckResult::NOT_RUN;
    }
    bool imu() const {
        return config.checkImuFunctionality && metrics.imuFunctionality == HealthCheckResult::NOT_RUN;
    }
    bool power() const {
        return config.checkPowerSupply && metrics.powerSupplyFunctionality == HealthCheckResult::NOT_RUN;
    }
};

struct CameraStream {
    CameraBoardSocket socket;
    std::shared_ptr<MessageQueue> queue;
};

// Building step 2: one stream per camera, until one cannot be made.
std::vector<CameraStream> makeCameraStreams(Pipeline& pipeline,
                                            const std::shared_ptr<Device>& device,
                                            const std::vector<CameraBoardSocket>& cameras,
                                            const std::vector<CameraBoardSocket>& timeOfFlightSockets,
                                            const OpenChecks& open,
                                            HealthCheckMetrics& metrics) {
    std::vector<CameraStream> streams;
    for(const auto socket : cameras) {
        Node::Output* output = nullptr;
        // A time-of-flight socket is in both lists, and its depth output is used instead of a
        // full-resolution camera image.
        if(std::find(timeOfFlightSockets.begin(), timeOfFlightSockets.end(), socket) != timeOfFlightSockets.end()) {
            auto tof = pipeline.create<node::ToF>(device)->build(socket, ToFConfig::Profile::PROFILE_1);
            output = &tof->tofBase->depth;
        } else {
            auto camera = pipeline.create<node::Camera>()->build(socket);
            output = camera->requestFullResolutionOutput(std::nullopt, std::nullopt, false);
        }
        if(output == nullptr) {
            // Both checks depend on the same stream, so both fail here, each with its own issue
            // and only if it is still open.
            if(open.camera()) {
                metrics.cameraFunctionality = HealthCheckResult::FAIL;
                addIssue(metrics, Type::ERROR, Stage::CAMERA_FUNCTIONALITY, "Failed to create diagnostic output for camera socket " + socketToString(socket) + ".");
            }
            if(open.power()) {
                metrics.powerSupplyFunctionality = HealthCheckResult::FAIL;
                addIssue(metrics, Type::ERROR, Stage::POWER_SUPPLY, "Failed to create camera load for socket " + socketToString(socket) + ".");
            }
            // Streams made so far are still returned, so the pipeline can run and the IMU can be
            // judged even though the camera result is settled.
            break;
        }
        streams.push_back({socket, output->createOutputQueue(4, false)});
    }
    return streams;
}

// Running step 7: each stream in turn must deliver a frame with data; the first that does not ends it.
void checkCameraStreams(const std::vector<CameraStream>& streams, const OpenChecks& open, HealthCheckMetrics& metrics, const std::function<bool()>& stop) {
    // Without this return an empty list would pass the camera check below, since no stream could
    // fail.
    if(streams.empty()) return;
    for(const auto& stream : streams) {
        // The deadline starts afresh for each stream, so the waits add up: three cameras may take
        // up to 30 s at the default of 10 s.
        const auto frame = timedGet<ImgFrame>(*stream.queue, Clock::now() + detail::healthCheckTiming().deadline, stop);
        if(frame && !frame->getData().empty()) continue;
        const std::string socket = socketToString(stream.socket);
        if(open.camera()) addIssue(metrics, Type::ERROR, Stage::CAMERA_FUNCTIONALITY, "Camera socket " + socket + " did not stream a frame.");
        if(open.power()) {
            metrics.powerSupplyFunctionality = HealthCheckResult::FAIL;
            addIssue(metrics, Type::ERROR, Stage::POWER_SUPPLY, "Camera socket " + socket + " did not stream before power supply load.");
        }
        // Set only after the issue was added, because open.camera() turns false as soon as the
        // result is written.
        if(open.camera()) metrics.cameraFunctionality = HealthCheckResult::FAIL;
        return;
    }
    // Reached only when each stream has delivered. A failure recorded while the streams were built
    // has closed the check, so it is not overwritten with PASS.
    if(open.camera()) metrics.cameraFunctionality = HealthCheckResult::PASS;
}

// Running steps 6 to 11, inside the handler of the caller.
void runDiagnostics(Pipeline& pipeline,
                    const std::shared_ptr<Device>& device,
                    const std::vector<CameraStream>& streams,
                    const std::shared_ptr<MessageQueue>& imuQueue,
                    IrPowerGuard& guard,
                    const OpenChecks& open,
                    HealthCheckMetrics& metrics,
                    const std::function<bool()>& stop) {
    pipeline.start();
    checkCameraStreams(streams, open, metrics, stop);
    // The queue exists only if the IMU check was requested and an IMU was found, so the result can
    // be written without asking open.imu().
    if(imuQueue) {
        const auto imu = timedGet<IMUData>(*imuQueue, Clock::now() + detail::healthCheckTiming().deadline, stop);
        if(imu && !imu->packets.empty()) {
            metrics.imuFunctionality = HealthCheckResult::PASS;
        } else {
            metrics.imuFunctionality = HealthCheckResult::FAIL;
            addIssue(metrics, Type::ERROR, Stage::IMU_FUNCTIONALITY, "IMU did not stream packets.");
        }
    }
    if(open.power()) {
        enablePowerSupplyLoad(device, metrics, guard, stop);
        // The deadline is taken after the ramp has finished, so the ramp does not use up the
        // configured load time. A false result comes with its issue already recorded.
        if(!waitForPowerSupplyLoad(device, Clock::now() + open.config.powerSupplyLoadDuration, metrics, stop)) {
            metrics.powerSupplyFunctionality = HealthCheckResult::FAIL;
        }
    }
    // Before the pipeline is stopped, and outside the power check: with no emitter switched on it
    // simply returns true.
    const bool disabled = guard.disable();
    if(open.power()) {
        if(!disabled) {
            metrics.powerSupplyFunctionality = HealthCheckResult::FAIL;
            addIssue(metrics, Type::ERROR, Stage::POWER_SUPPLY, "Failed to disable IR load after validation; device disconnected during cleanup.");
        }
        // Asked again because the line above may just have written FAIL. PASS is given only if the
        // ramp, the wait and the switching off all left the result open.
        if(open.power()) metrics.powerSupplyFunctionality = HealthCheckResult::PASS;
    }
    pipeline.stop();
    pipeline.wait();
}

// Stops a started pipeline after a failure; what the stop itself throws is of no further use.
void stopQuietly(Pipeline& pipeline) {
    // Called from exception handlers, where another exception would replace the failure being
    // handled or the stop request about to be rethrown.
    try {
        pipeline.stop();
        pipeline.wait();
    } catch(const std::exception&) {
    }
}

}  // namespace

float bandwidthFromFps(float fps) {
    // Decimal megabits per second: one frame is 1048576 * 8 / 1000000 = 8.388608 Mbit, so 100
    // frames per second give about 838.9 Mbps.
    return fps * static_cast<float>(kBandwidthFrameBytes) * 8.0f / 1000000.0f;
}

void runDiagnosticPipeline(const std::shared_ptr<Device>& device,
                           const HealthCheckConfig& config,
                           const std::vector<CameraBoardSocket>& cameras,
                           const std::vector<CameraBoardSocket>& timeOfFlightSockets,
                           const std::string& imuName,
                           HealthCheckMetrics& metrics,
                           const std::function<bool()>& stop) {
    // Bound to the caller's metrics, so failures of the earlier stages already count as settled
    // here.
    const OpenChecks open{config, metrics};
    // Building: failures here pass to the caller.
    Pipeline pipeline(device);
    std::vector<CameraStream> streams;
    // The streams are made for the power check alone too, since running cameras are part of its
    // load.
    if(open.camera() || open.power()) streams = makeCameraStreams(pipeline, device, cameras, timeOfFlightSockets, open, metrics);
    std::shared_ptr<MessageQueue> imuQueue;
    if(config.checkImuFunctionality && !imuName.empty()) {
        auto imu = pipeline.create<node::IMU>();
        imu->enableIMUSensor(IMUSensor::ACCELEROMETER_RAW, kImuRateHz);
        imu->enableIMUSensor(IMUSensor::GYROSCOPE_RAW, kImuRateHz);
        imu->setBatchReportThreshold(10);
        imu->setMaxBatchReports(10);
        imuQueue = imu->out.createOutputQueue(10, false);
    }
    // If a stream could not be made, makeCameraStreams has already closed the power check and no
    // second issue is added.
    if(open.power() && streams.empty()) {
        metrics.powerSupplyFunctionality = HealthCheckResult::FAIL;
        addIssue(metrics, Type::ERROR, Stage::POWER_SUPPLY, "No camera streams were created for power supply load.");
    }
    // Switches the emitters off on every way out, a stop request included.
    IrPowerGuard guard(device);

    try {
        // The handlers below write only to checks still open, so results reached before an
        // exception are kept.
        runDiagnostics(pipeline, device, streams, imuQueue, guard, open, metrics, stop);
    } catch(const std::exception& e) {
        const std::string text = e.what();
        if(open.camera()) {
            metrics.cameraFunctionality = HealthCheckResult::FAIL;
            addIssue(metrics, Type::ERROR, Stage::CAMERA_FUNCTIONALITY, text);
        }
        if(open.imu()) {
            metrics.imuFunctionality = HealthCheckResult::FAIL;
            addIssue(metrics, Type::ERROR, Stage::IMU_FUNCTIONALITY, text);
        }
        if(open.power()) {
            metrics.powerSupplyFunctionality = HealthCheckResult::FAIL;
            addIssue(metrics, Type::ERROR, Stage::POWER_SUPPLY, text);
        }
        // Explicit, so that the emitters go off before the pipeline is stopped; the destructor of
        // the guard would run only after that.
        guard.disable();
        stopQuietly(pipeline);
    } catch(const HealthCheckStopRequested&) {
        // A stop writes no results: open checks stay at NOT_RUN. It gets here only because its
        // type is not caught as std::exception above.
        guard.disable();
        stopQuietly(pipeline);
        throw;
    }
}

void measureBandwidth(const std::shared_ptr<Device>& device, HealthCheckMetrics& metrics, const std::function<bool()>& stop) {
    // Building: failures here pass to the caller.
    Pipeline pipeline(device);
    auto sender = pipeline.create<node::BenchmarkOut>();
    // The sender runs on the device and the receiver on the host, so the frames counted have
    // crossed the link between them.
    sender->setRunOnHost(false);
    sender->setFps(0);
    auto receiver = pipeline.create<node::BenchmarkIn>();
    receiver->setRunOnHost(true);
    receiver->sendReportEveryNMessages(kBandwidthReportEvery);
    receiver->logReportsAsWarnings(false);
    sender->out.link(receiver->input);
    auto input = sender->input.createInputQueue(16, false);
    auto reports = receiver->report.createOutputQueue(2, false);

    try {
        pipeline.start();
        auto frame = std::make_shared<ImgFrame>();
        frame->setType(ImgFrame::Type::RAW8);
        frame->setSize(kBandwidthFrameSide, kBandwidthFrameSide);
        frame->setData(std::vector<std::uint8_t>(kBandwidthFrameBytes, 0xAA));
        // Sent once. The report needs 128 messages, so the sender has to repeat this frame for the
        // measurement to finish.
        input->send(frame);
        const auto report = timedGet<BenchmarkReport>(*reports, Clock::now() + detail::healthCheckTiming().deadline, stop);
        // A missing report and one with a rate of 0 are treated alike. The comparison is also
        // false for NaN, which therefore never becomes a bandwidth.
        if(report && report->fps > 0.0f) {
            metrics.bandwidthMbps = bandwidthFromFps(report->fps);
        } else {
            metrics.bandwidthMbps = 0.0f;
            addIssue(metrics, Type::ERROR, Stage::BANDWIDTH, "Timed out waiting for bandwidth benchmark report.");
        }
        pipeline.stop();
        pipeline.wait();
    } catch(const std::exception& e) {
        metrics.bandwidthMbps = 0.0f;
        addIssue(metrics, Type::ERROR, Stage::BANDWIDTH, e.what());
        stopQuietly(pipeline);
    } catch(const HealthCheckStopRequested&) {
        stopQuietly(pipeline);
        throw;
    }
}

}  // namespace zel
