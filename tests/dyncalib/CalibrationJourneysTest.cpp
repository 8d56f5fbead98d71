// Calibration in the background the ways an application takes it off the straight road, on the
// emulated device while the cameras stream to the application, with the calibration nodes on the
// host and on the device: commands before the start, twice, without a command, with a mode that does
// not exist and after the stop; a scene with nothing to match (a bare wall); the device's link lost
// under a started calibration. Each ends in the answer or the failure the node gives for it, the
// application's frames keep coming, and the pipeline's stop returns. Oracles: the messages the node
// sends, the calibration the device reports, and the emulated device serving the next pipeline.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <set>
#include <string>

#include "support/Emulator.hpp"
#include "support/Wait.hpp"
#include "zelvio/device/Device.hpp"
#include "zelvio/pipeline/InputQueue.hpp"
#include "zelvio/pipeline/Pipeline.hpp"
#include "zelvio/pipeline/datatype/AutoCalibrationResult.hpp"
#include "zelvio/pipeline/datatype/CalibrationMetrics.hpp"
#include "zelvio/pipeline/datatype/CalibrationQuality.hpp"
#include "zelvio/pipeline/datatype/CoverageData.hpp"
#include "zelvio/pipeline/datatype/DynamicCalibrationControl.hpp"
#include "zelvio/pipeline/datatype/DynamicCalibrationResult.hpp"
#include "zelvio/pipeline/datatype/ImgFrame.hpp"
#include "zelvio/pipeline/node/AutoCalibration.hpp"
#include "zelvio/pipeline/node/Camera.hpp"
#include "zelvio/pipeline/node/DynamicCalibration.hpp"

namespace {

using zel::CameraBoardSocket;
using Control = zel::DynamicCalibrationControl;
using zel::test::nextMessage;
using zel::test::patience;

void quietDefaults() {
    setenv("ZELVIO_TELEMETRY", "0", 0);
    setenv("ZELVIO_DISABLE_STARTUP_NOTIFICATIONS", "1", 0);
    setenv("ZELVIO_RPC_READ_TIMEOUT", zel::test::scaledMs(5000).c_str(), 0);
}

template <typename Command>
std::shared_ptr<Control> command(Command value) {
    return std::make_shared<Control>(std::move(value));
}

bool sameCalibration(const zel::CalibrationHandler& a, const zel::CalibrationHandler& b) {
    return a.eepromToJson() == b.eepromToJson();
}

// The failures of a search on data that cannot give a calibration.
const std::set<std::string> NoDataFailures{"No data", "Not enough data", "Not enough coverage"};

// Stops `pipeline` on a thread of its own; whether the stop returned within the patience.
bool stopReturns(zel::Pipeline& pipeline) {
    auto stopped = std::async(std::launch::async, [&] { pipeline.stop(); });
    return stopped.wait_for(patience() * 2) == std::future_status::ready;
}

// A stereo pair streaming to the application and to a DynamicCalibration on the host (the one place
// where the application can command it), with the application's queues of every output of the node.
struct DynamicRig {
    explicit DynamicRig(zel::test::Emulator& emulator) : device(std::make_shared<zel::Device>(emulator.deviceInfo())), pipeline(device) {
        pipeline.setAutoCalibrationMode(zel::PipelineAutoCalibrationMode::OFF);
        auto left = pipeline.create<zel::node::Camera>()->build(CameraBoardSocket::CAM_B);
        auto right = pipeline.create<zel::node::Camera>()->build(CameraBoardSocket::CAM_C);
        auto* leftOut = left->requestOutput({640, 400}, zel::ImgFrame::Type::GRAY8, zel::ImgResizeMode::CROP, 10.0f);
        auto* rightOut = right->requestOutput({640, 400}, zel::ImgFrame::Type::GRAY8, zel::ImgResizeMode::CROP, 10.0f);
        node = pipeline.create<zel::node::DynamicCalibration>();
        leftOut->link(node->left);
        rightOut->link(node->right);
        frames = leftOut->createOutputQueue(4, false);
        control = node->inputControl.createInputQueue();
        results = node->calibrationOutput.createOutputQueue(16, false);
        coverage = node->coverageOutput.createOutputQueue(64, false);
        metrics = node->metricsOutput.createOutputQueue(4, false);
        quality = node->qualityOutput.createOutputQueue(4, false);
    }

    // Every command sent before is handled once the metrics this asks for arrive.
    bool settled() {
        auto calibration = device->getCalibration();
        control->send(Control::computeCalibrationMetrics(calibration));
        return nextMessage<zel::CalibrationMetrics>(*metrics, patience() * 2) != nullptr;
    }

    std::shared_ptr<zel::Device> device;
    zel::Pipeline pipeline;
    std::shared_ptr<zel::node::DynamicCalibration> node;
    std::shared_ptr<zel::MessageQueue> frames, results, coverage, metrics, quality;
    std::shared_ptr<zel::InputQueue> control;
};

// A stereo pair streaming to the application and to an AutoCalibration whose nodes run on the host
// or on the device.
struct AutoRig {
    AutoRig(zel::test::Emulator& emulator, bool onHost, const zel::AutoCalibrationConfig& config)
        : device(std::make_shared<zel::Device>(emulator.deviceInfo())), pipeline(device) {
        pipeline.setAutoCalibrationMode(zel::PipelineAutoCalibrationMode::OFF);
        auto left = pipeline.create<zel::node::Camera>()->build(CameraBoardSocket::CAM_B);
        auto right = pipeline.create<zel::node::Camera>()->build(CameraBoardSocket::CAM_C);
        frames = left->requestOutput({640, 400}, zel::ImgFrame::Type::GRAY8, zel::ImgResizeMode::CROP, 10.0f)->createOutputQueue(2, false);
        node = pipeline.create<zel::node::AutoCalibration>(device)->build(left, right);
        node->setRunOnHost(onHost);
        node->dynamicCalibration->setRunOnHost(onHost);
        const double threshold = node->initialConfig->dataConfidenceThreshold;
        *node->initialConfig = config;
        node->initialConfig->dataConfidenceThreshold = threshold;
        results = node->output.createOutputQueue(4, false);
        coverage = node->dynamicCalibration->coverageOutput.createOutputQueue(16, false);
    }

    std::shared_ptr<zel::Device> device;
    zel::Pipeline pipeline;
    std::shared_ptr<zel::node::AutoCalibration> node;
    std::shared_ptr<zel::MessageQueue> frames, results, coverage;
};

class CalibrationJourneys : public ::testing::TestWithParam<bool> {
   protected:
    void SetUp() override {
        quietDefaults();
    }
    bool onHost() const {
        return GetParam();
    }
};

}  // namespace

// Commands an application sends in orders of its own: one before the pipeline starts (answered once
// the node serves), a command twice, a control without a command, a performance mode that does not
// exist, the deprecated quality request, data removed twice, the device's own calibration applied
// twice; then a command after the stop, which fails with the closed queue. The device keeps its
// calibration and the frames keep coming.
TEST(CalibrationJourneysOnTheHost, CommandsInOddOrdersEachGetTheirAnswer) {
    quietDefaults();
    zel::test::Emulator emulator;
    DynamicRig rig(emulator);
    const auto before = rig.device->getCalibration();
    rig.control->send(command(Control::CalibrateCommand{true, false}));
    rig.pipeline.start();

    // Nothing was loaded yet: the search finds no data and says so.
    const auto early = nextMessage<zel::DynamicCalibrationResult>(*rig.results, patience() * 3);
    ASSERT_TRUE(early) << "the command sent before the start was not answered\n" << emulator.log();
    EXPECT_FALSE(early->calibrationData);
    EXPECT_EQ(early->info, "No data");

    rig.control->send(std::make_shared<Control>());
    rig.control->send(command(Control::StopCalibrationCommand{}));
    rig.control->send(command(Control::StopCalibrationCommand{}));
    rig.control->send(command(Control::RemoveDataCommand{}));
    rig.control->send(command(Control::RemoveDataCommand{}));
    ASSERT_TRUE(rig.settled()) << "a control without a command or a repeated one stalled the node\n" << emulator.log();

    rig.control->send(command(Control::CalibrationQualityCommand{}));
    const auto quality = nextMessage<zel::CalibrationQuality>(*rig.quality, patience() * 2);
    ASSERT_TRUE(quality);
    EXPECT_FALSE(quality->qualityData);

    // A mode outside the named ones is refused; the unforced searches that follow run in the mode
    // in force and answer as ever.
    rig.control->send(command(Control::SetPerformanceModeCommand{static_cast<Control::PerformanceMode>(7)}));
    rig.control->send(command(Control::LoadImageCommand{}));
    rig.control->send(command(Control::LoadImageCommand{}));
    ASSERT_TRUE(nextMessage<zel::CoverageData>(*rig.coverage, patience() * 2)) << emulator.log();
    ASSERT_TRUE(nextMessage<zel::CoverageData>(*rig.coverage, patience() * 2)) << emulator.log();
    rig.control->send(command(Control::CalibrateCommand{false, false}));
    rig.control->send(command(Control::CalibrateCommand{false, false}));
    for(int i = 0; i < 2; ++i) {
        const auto r = nextMessage<zel::DynamicCalibrationResult>(*rig.results, patience() * 2);
        ASSERT_TRUE(r) << "calibration " << i << " after the refused mode\n" << emulator.log();
    }

    auto own = rig.device->getCalibration();
    rig.control->send(Control::applyCalibration(own, false));
    rig.control->send(Control::applyCalibration(own, false));
    ASSERT_TRUE(rig.settled()) << emulator.log();
    EXPECT_TRUE(sameCalibration(rig.device->getCalibration(), before)) << "the device's calibration changed";
    ASSERT_TRUE(nextMessage<zel::ImgFrame>(*rig.frames)) << "the application's frames after the commands";

    EXPECT_TRUE(stopReturns(rig.pipeline));
    auto late = std::async(std::launch::async, [&] { rig.control->send(command(Control::CalibrateCommand{})); });
    ASSERT_EQ(late.wait_for(patience()), std::future_status::ready) << "a command after the stop waited";
    EXPECT_THROW(late.get(), zel::MessageQueue::QueueException);
}

// A bare wall gives the matcher nothing: every step of a started calibration answers without a
// calibration and with the engine's reason, and an automatic cycle ends in a result that did not pass
// and keeps the device's calibration. The frames keep coming and the stop returns.
TEST_P(CalibrationJourneys, ABareWallGivesNoCalibrationAndSaysWhy) {
    zel::test::EmulatorOptions options;
    options.description = {{"scene", "wall"}, {"platform", "QEL4"}};
    zel::test::Emulator emulator(options);
    if(onHost()) {
        DynamicRig rig(emulator);
        const auto before = rig.device->getCalibration();
        rig.pipeline.start();
        rig.control->send(command(Control::StartCalibrationCommand{0.2f, 5.0f, false}));
        for(int step = 0; step < 2; ++step) {
            const auto r = nextMessage<zel::DynamicCalibrationResult>(*rig.results, patience() * 3);
            ASSERT_TRUE(r) << "step " << step << "\n" << emulator.log();
            EXPECT_FALSE(r->calibrationData) << "a calibration from a bare wall";
            EXPECT_EQ(NoDataFailures.count(r->info), 1u) << r->info;
        }
        ASSERT_TRUE(nextMessage<zel::ImgFrame>(*rig.frames));
        EXPECT_TRUE(sameCalibration(rig.device->getCalibration(), before));
        EXPECT_TRUE(stopReturns(rig.pipeline));
    }
    zel::AutoCalibrationConfig config;
    config.mode = zel::AutoCalibrationConfig::Mode::ON_START;
    config.maxIterations = 2;
    config.validationSetSize = 2;
    config.maxImagesPerRecalibration = 3;
    AutoRig rig(emulator, onHost(), config);
    const auto before = rig.device->getCalibration();
    rig.pipeline.start();
    const auto result = nextMessage<zel::AutoCalibrationResult>(*rig.results, patience() * 6);
    ASSERT_TRUE(result) << "the cycle on a bare wall gave no result\n" << emulator.log();
    EXPECT_FALSE(result->passed);
    EXPECT_TRUE(sameCalibration(result->calibration, before)) << "the cycle ends with the calibration it started from";
    EXPECT_TRUE(sameCalibration(rig.device->getCalibration(), before)) << "the device's calibration changed";
    ASSERT_TRUE(nextMessage<zel::ImgFrame>(*rig.frames)) << "the application's frames after the cycle";
    EXPECT_TRUE(stopReturns(rig.pipeline));
}

// The device's link drops under a calibration at work: the device comes back and the application's
// frames come again; a DynamicCalibration on the host answers a request as before, an automatic
// cycle loads images again; the stop returns.
TEST_P(CalibrationJourneys, TheLinkLostUnderACalibrationAtWork) {
    zel::test::Emulator emulator;
    // Frames from before the loss may still wait: frames come again once two arrive after it.
    const auto framesAgain = [&](zel::MessageQueue& frames) {
        frames.tryGetAll<zel::ImgFrame>();
        return nextMessage<zel::ImgFrame>(frames, patience() * 3) && nextMessage<zel::ImgFrame>(frames, patience() * 3);
    };
    if(onHost()) {
        DynamicRig rig(emulator);
        rig.pipeline.start();
        rig.control->send(command(Control::StartCalibrationCommand{0.2f, 5.0f, false}));
        ASSERT_TRUE(nextMessage<zel::CoverageData>(*rig.coverage, patience() * 3)) << emulator.log();
        emulator.control().dropLink();
        ASSERT_TRUE(framesAgain(*rig.frames)) << "no frames after the reconnection\n" << emulator.log();
        EXPECT_TRUE(rig.settled()) << "the calibration node no longer answers\n" << emulator.log();
        EXPECT_TRUE(stopReturns(rig.pipeline));
        return;
    }
    zel::AutoCalibrationConfig config;
    config.mode = zel::AutoCalibrationConfig::Mode::CONTINUOUS;
    config.sleepingTime = 0;
    config.validationSetSize = 5;
    AutoRig rig(emulator, false, config);
    rig.pipeline.start();
    ASSERT_TRUE(nextMessage<zel::CoverageData>(*rig.coverage, patience() * 3)) << emulator.log();
    emulator.control().dropLink();
    ASSERT_TRUE(framesAgain(*rig.frames)) << "no frames after the reconnection\n" << emulator.log();
    rig.coverage->tryGetAll<zel::CoverageData>();
    EXPECT_TRUE(nextMessage<zel::CoverageData>(*rig.coverage, patience() * 3)) << "no cycle after the reconnection\n" << emulator.log();
    EXPECT_TRUE(stopReturns(rig.pipeline));
}

INSTANTIATE_TEST_SUITE_P(Placements, CalibrationJourneys, ::testing::Values(true, false), [](const auto& info) {
    return std::string(info.param ? "OnTheHost" : "OnTheDevice");
});

// Settings a user can give that no cycle runs with. A mode that does not exist ends the node's loop
// with its log line, and the application's pipeline streams on. A negative validation set is refused
// as the cycle begins: the node's thread ends with the reason, which on the host stops the
// application's pipeline (as any node that fails does) and on the device ends that node alone.
TEST_P(CalibrationJourneys, SettingsNoCycleRunsWith) {
    struct Case {
        const char* name;
        std::function<void(zel::AutoCalibrationConfig&)> set;
        const char* deviceLog;
        bool stopsOnTheHost;
    };
    const Case cases[] = {
        {"mode 3", [](auto& c) { c.mode = static_cast<zel::AutoCalibrationConfig::Mode>(3); }, "Incorrect AutoCalibration mode.", false},
        {"validation set -1", [](auto& c) { c.validationSetSize = -1; }, "validationSetSize must be non-negative", true},
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(c.name);
        zel::test::Emulator emulator;
        zel::AutoCalibrationConfig config;
        c.set(config);
        AutoRig rig(emulator, onHost(), config);
        rig.pipeline.start();
        if(onHost() && c.stopsOnTheHost) {
            EXPECT_TRUE(zel::test::waitUntil([&] { return !rig.pipeline.isRunning(); }, patience() * 2)) << emulator.log();
            EXPECT_THROW(rig.frames->get<zel::ImgFrame>(), zel::MessageQueue::QueueException);
            EXPECT_TRUE(stopReturns(rig.pipeline));
            continue;
        }
        if(!onHost()) {
            EXPECT_TRUE(zel::test::waitUntil([&] { return emulator.log().find(c.deviceLog) != std::string::npos; }, patience() * 2)) << emulator.log();
        }
        for(int i = 0; i < 10; ++i) ASSERT_TRUE(nextMessage<zel::ImgFrame>(*rig.frames)) << "frames stopped after " << i << "\n" << emulator.log();
        EXPECT_TRUE(rig.pipeline.isRunning());
        EXPECT_TRUE(stopReturns(rig.pipeline));
    }
}
