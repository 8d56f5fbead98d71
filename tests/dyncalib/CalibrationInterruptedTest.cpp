// Background calibration interrupted the ways an application interrupts it, on the emulated device
// while the cameras stream to the application: a started calibration started again, stopped
// mid-way and started once more; the pipeline stopped under a running calibration or a cycle of
// automatic calibration, on the host and on the device. Oracles: the node's coverage output (one
// message per load of images), the closed queues of a stopped pipeline, and the emulated device
// serving the next pipeline.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>

#include "support/Emulator.hpp"
#include "support/Wait.hpp"
#include "zelvio/device/Device.hpp"
#include "zelvio/pipeline/InputQueue.hpp"
#include "zelvio/pipeline/Pipeline.hpp"
#include "zelvio/pipeline/datatype/AutoCalibrationResult.hpp"
#include "zelvio/pipeline/datatype/CalibrationMetrics.hpp"
#include "zelvio/pipeline/datatype/CoverageData.hpp"
#include "zelvio/pipeline/datatype/DynamicCalibrationControl.hpp"
#include "zelvio/pipeline/datatype/ImgFrame.hpp"
#include "zelvio/pipeline/node/AutoCalibration.hpp"
#include "zelvio/pipeline/node/Camera.hpp"
#include "zelvio/pipeline/node/DynamicCalibration.hpp"

namespace {

using zel::CameraBoardSocket;
using Control = zel::DynamicCalibrationControl;

void quietDefaults() {
    setenv("ZELVIO_TELEMETRY", "0", 0);
    setenv("ZELVIO_DISABLE_STARTUP_NOTIFICATIONS", "1", 0);
    setenv("ZELVIO_RPC_READ_TIMEOUT", zel::test::scaledMs(5000).c_str(), 0);
}

template <typename Command>
std::shared_ptr<Control> command(Command value) {
    return std::make_shared<Control>(std::move(value));
}

// Stops `pipeline` on a thread of its own; whether the stop returned within the patience.
bool stopReturns(zel::Pipeline& pipeline) {
    auto stopped = std::async(std::launch::async, [&] { pipeline.stop(); });
    return stopped.wait_for(zel::test::patience() * 2) == std::future_status::ready;
}

// A fresh pipeline on the same emulated device streams a frame: whatever ran on it before ended.
void expectTheDeviceServesAgain(zel::test::Emulator& emulator) {
    auto device = std::make_shared<zel::Device>(emulator.deviceInfo());
    zel::Pipeline pipeline(device);
    pipeline.setAutoCalibrationMode(zel::PipelineAutoCalibrationMode::OFF);
    auto frames = pipeline.create<zel::node::Camera>()->build(CameraBoardSocket::CAM_B)->requestOutput({640, 400})->createOutputQueue();
    pipeline.start();
    EXPECT_TRUE(zel::test::nextMessage<zel::ImgFrame>(*frames)) << "the device after the interrupted calibration\n" << emulator.log();
}

}  // namespace

// A calibration started twice runs once; a stop ends its loads (the node answers a metrics request
// after the stop, and no load follows it); a new start loads again; the pipeline stopped during
// the loads stops at once and closes the node's queues. The application's frames flow throughout.
TEST(CalibrationInterrupted, StartedTwiceStoppedRestartedAndStoppedWithItsPipeline) {
    quietDefaults();
    zel::test::Emulator emulator;
    auto device = std::make_shared<zel::Device>(emulator.deviceInfo());
    const auto calibration = device->getCalibration();
    zel::Pipeline pipeline(device);
    pipeline.setAutoCalibrationMode(zel::PipelineAutoCalibrationMode::OFF);
    auto left = pipeline.create<zel::node::Camera>()->build(CameraBoardSocket::CAM_B);
    auto right = pipeline.create<zel::node::Camera>()->build(CameraBoardSocket::CAM_C);
    auto* leftOut = left->requestOutput({640, 400}, zel::ImgFrame::Type::GRAY8, zel::ImgResizeMode::CROP, 10.0f);
    auto* rightOut = right->requestOutput({640, 400}, zel::ImgFrame::Type::GRAY8, zel::ImgResizeMode::CROP, 10.0f);
    auto node = pipeline.create<zel::node::DynamicCalibration>();
    leftOut->link(node->left);
    rightOut->link(node->right);
    auto frames = leftOut->createOutputQueue(4, false);
    auto control = node->inputControl.createInputQueue();
    auto coverage = node->coverageOutput.createOutputQueue(64, false);
    auto metrics = node->metricsOutput.createOutputQueue(4, false);
    pipeline.start();

    // Every command before the answer to this one has been handled.
    const auto settled = [&] {
        control->send(command(Control::ComputeCalibrationMetricsCommand{calibration}));
        return zel::test::nextMessage<zel::CalibrationMetrics>(*metrics, zel::test::patience() * 2) != nullptr;
    };
    Control::StartCalibrationCommand start;
    start.loadImagePeriod = 0.2f;
    control->send(command(start));
    control->send(command(start));
    ASSERT_TRUE(zel::test::nextMessage<zel::CoverageData>(*coverage, zel::test::patience() * 2)) << "no load after the start\n" << emulator.log();
    ASSERT_TRUE(zel::test::nextMessage<zel::ImgFrame>(*frames)) << "the application's frames during the calibration";

    control->send(command(Control::StopCalibrationCommand{}));
    ASSERT_TRUE(settled());
    coverage->tryGetAll<zel::CoverageData>();
    // Loads came every 0.2 s while started: a second's pause would hold several.
    std::this_thread::sleep_for(zel::test::scaled(std::chrono::seconds(1)));
    ASSERT_TRUE(settled());
    EXPECT_TRUE(coverage->tryGetAll<zel::CoverageData>().empty()) << "loads went on after the stop";

    control->send(command(start));
    EXPECT_TRUE(zel::test::nextMessage<zel::CoverageData>(*coverage, zel::test::patience() * 2)) << "no load after the second start";
    EXPECT_TRUE(stopReturns(pipeline)) << "the pipeline's stop waited on the calibration";
    EXPECT_THROW(coverage->get<zel::CoverageData>(), zel::MessageQueue::QueueException);
}

// A continuous automatic calibration, placed on the host or on the device, with the pipeline
// stopped in the middle of its first cycle: the stop returns, and the device serves the next
// pipeline (nothing of the calibration is left running on it).
TEST(CalibrationInterrupted, PipelineStoppedInTheMiddleOfAnAutomaticCycle) {
    quietDefaults();
    for(const bool onHost : {true, false}) {
        SCOPED_TRACE(onHost ? "on the host" : "on the device");
        zel::test::EmulatorOptions options;
        options.description = {{"platform", "QEL4"}};
        zel::test::Emulator emulator(options);
        {
            auto device = std::make_shared<zel::Device>(emulator.deviceInfo());
            zel::Pipeline pipeline(device);
            pipeline.setAutoCalibrationMode(zel::PipelineAutoCalibrationMode::OFF);
            auto left = pipeline.create<zel::node::Camera>()->build(CameraBoardSocket::CAM_B);
            auto right = pipeline.create<zel::node::Camera>()->build(CameraBoardSocket::CAM_C);
            auto frames = left->requestOutput({640, 400}, zel::ImgFrame::Type::GRAY8, zel::ImgResizeMode::CROP, 10.0f)->createOutputQueue(2, false);
            auto node = pipeline.create<zel::node::AutoCalibration>(device)->build(left, right);
            node->setRunOnHost(onHost);
            auto& config = *node->initialConfig;
            config.mode = zel::AutoCalibrationConfig::Mode::CONTINUOUS;
            config.sleepingTime = 0;
            config.maxIterations = 5;
            config.validationSetSize = 5;
            config.maxImagesPerRecalibration = 20;
            auto results = node->output.createOutputQueue(4, false);
            auto coverage = node->dynamicCalibration->coverageOutput.createOutputQueue(16, false);
            pipeline.start();
            // The cycle is under way once the calibration node loads images for it.
            ASSERT_TRUE(zel::test::nextMessage<zel::CoverageData>(*coverage, zel::test::patience() * 3)) << emulator.log();
            ASSERT_TRUE(zel::test::nextMessage<zel::ImgFrame>(*frames));
            EXPECT_TRUE(stopReturns(pipeline)) << "the pipeline's stop waited on the cycle";
            EXPECT_THROW(results->get<zel::AutoCalibrationResult>(), zel::MessageQueue::QueueException);
        }
        expectTheDeviceServesAgain(emulator);
    }
}
