// Two cameras of the emulated device that render slower than their frame rate, each by its own
// scripted time: they drop frames, but the frames they still send are of the same moments, so that a
// stereo pair stays a pair (a device-side Sync groups frames whose timestamps meet). Oracle: the
// sequence numbers and device timestamps of the two streams as the application receives them.
// And a pair stays one geometry while the host sets calibrations: both frames of one capture state
// the same calibration.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <vector>

#include "support/CpuContention.hpp"
#include "support/Emulator.hpp"
#include "support/Wait.hpp"
#include "zelvio/calibration/CalibrationHandler.hpp"
#include "zelvio/device/Device.hpp"
#include "zelvio/pipeline/MessageQueue.hpp"
#include "zelvio/pipeline/Pipeline.hpp"
#include "zelvio/pipeline/datatype/ImgFrame.hpp"
#include "zelvio/pipeline/node/Camera.hpp"

namespace {

using zel::ImgFrame;

constexpr float Fps = 30.0f;

struct BehindCase {
    const char* name;
    const char* reason;
    // Scripted extra render time of each frame, left (CAM_B) and right (CAM_C); the right one is the
    // slower of the two.
    int leftMs;
    int rightMs;
};

// At 30 frames a second a period is 33.3 ms; the scripted times come on top of the rendering's own.
// Left to itself, each camera took whichever slot was due when it was done: in an optimised ASan
// build the left camera of the first case sent every sixth or seventh slot, the right one every
// ninth, and they met on one or two of the eight frames; those of the second case on none.
const BehindCase behindCases[] = {
    {"ThreeAndFourPeriods", "both behind, by 3.3 and 4.6 periods more than they render", 110, 153},
    {"SevenAndEightPeriods", "far behind, by 7.3 and 8.6 periods more (as slow as a ThreadSanitizer build renders)", 243, 287},
};

class CamerasBehind : public ::testing::TestWithParam<BehindCase> {};

TEST_P(CamerasBehind, FramesOfTheSlowerCameraHaveTheirPartnerFromTheFasterOne) {
    const auto& c = GetParam();
    zel::test::EmulatorOptions options;
    options.description = {{"sensorFaults", {{"slowSockets", {{"1", c.leftMs}, {"2", c.rightMs}}}}}};
    zel::test::Emulator emulator(options);
    auto device = std::make_shared<zel::Device>(emulator.deviceInfo());
    zel::Pipeline pipeline(device);
    auto left = pipeline.create<zel::node::Camera>()->build(zel::CameraBoardSocket::CAM_B);
    auto right = pipeline.create<zel::node::Camera>()->build(zel::CameraBoardSocket::CAM_C);
    // Queues deep enough that the application drops nothing of either stream.
    auto leftQueue = left->requestOutput({640, 400}, ImgFrame::Type::GRAY8, zel::ImgResizeMode::CROP, Fps)->createOutputQueue(64, false);
    auto rightQueue = right->requestOutput({640, 400}, ImgFrame::Type::GRAY8, zel::ImgResizeMode::CROP, Fps)->createOutputQueue(64, false);
    pipeline.start();
    const zel::test::CpuContention contention;

    // The first frame of each camera is of the moment it started; from the second on they are paced.
    std::vector<std::shared_ptr<ImgFrame>> slower;
    while(slower.size() < 9) {
        auto frame = zel::test::nextMessage<ImgFrame>(*rightQueue);
        ASSERT_TRUE(frame) << c.reason << "\n" << emulator.log();
        slower.push_back(frame);
    }
    std::map<std::int64_t, std::shared_ptr<ImgFrame>> faster;
    while(faster.empty() || faster.rbegin()->first < slower.back()->getSequenceNum()) {
        auto frame = zel::test::nextMessage<ImgFrame>(*leftQueue);
        ASSERT_TRUE(frame) << c.reason << "\n" << emulator.log();
        faster[frame->getSequenceNum()] = frame;
    }
    const bool contended = contention.contended();
    const double waitedForCore = contention.share();
    pipeline.stop();

    // One frame of the eight may miss its partner where the machine held a camera up beyond its
    // usual time. Where tasks waited for a core much of the time, a camera's thread is held up for
    // many periods again and again (the faster one then strides past the slower one's slots): the
    // frames that do meet must still be of one moment, but how many meet measures the scheduler.
    std::size_t paired = 0;
    std::string sequence;
    for(std::size_t i = 1; i < slower.size(); ++i) {
        const auto& frame = *slower[i];
        sequence += " " + std::to_string(frame.getSequenceNum());
        const auto partner = faster.find(frame.getSequenceNum());
        if(partner == faster.end()) continue;
        EXPECT_EQ(partner->second->getTimestampDevice(), frame.getTimestampDevice()) << c.reason << ": frame " << frame.getSequenceNum();
        ++paired;
    }
    std::string fasterSequence;
    for(const auto& entry : faster) fasterSequence += " " + std::to_string(entry.first);
    if(contended) {
        RecordProperty("pairsUnchecked", "tasks waited for a core " + std::to_string(waitedForCore) + " of the time");
        return;
    }
    EXPECT_GE(paired, slower.size() - 2) << c.reason << "\n right:" << sequence << "\n left:" << fasterSequence;
}

// An output slower than its sensor takes the frames on its own rate's grid of the device's clock,
// where another sensor at that rate (the ToF block, a camera built at that rate) captures too: a
// sensor that is behind and strides over slots makes the frames it skipped that open this output's
// slots, of their own moments, never a frame of another moment. Oracle: the sequence numbers, counted in sensor frames from the device's start.
TEST(CamerasBehindOutputs, ASlowerOutputKeepsToItsOwnGrid) {
    constexpr float Slower = 5.0f;
    zel::test::EmulatorOptions options;
    options.description = {{"sensorFaults", {{"slowSockets", {{"1", 110}}}}}};
    zel::test::Emulator emulator(options);
    auto device = std::make_shared<zel::Device>(emulator.deviceInfo());
    zel::Pipeline pipeline(device);
    auto camera = pipeline.create<zel::node::Camera>()->build(zel::CameraBoardSocket::CAM_B, std::nullopt, Fps);
    // The faster output, listened to, holds the sensor at its rate.
    auto fast = camera->requestOutput({640, 400}, ImgFrame::Type::GRAY8, zel::ImgResizeMode::CROP, Fps)->createOutputQueue(64, false);
    auto slow = camera->requestOutput({320, 200}, ImgFrame::Type::GRAY8, zel::ImgResizeMode::CROP, Slower)->createOutputQueue(64, false);
    pipeline.start();
    std::string sequence;
    for(int i = 0; i < 4; ++i) {
        auto frame = zel::test::nextMessage<ImgFrame>(*slow);
        ASSERT_TRUE(frame) << emulator.log();
        sequence += " " + std::to_string(frame->getSequenceNum());
        EXPECT_EQ(frame->cam.fps, Fps);
        EXPECT_EQ(frame->getSequenceNum() % static_cast<std::int64_t>(Fps / Slower), 0) << "frames so far:" << sequence;
    }
    pipeline.stop();
}

// A sensor a little behind its rate (each frame takes 1.45 periods: it skips about every third
// frame) still sends its slower outputs at their rates: a skipped frame that opens one of their slots
// is made of its own moment. Before, such an output lost every slot whose opening frame was skipped,
// and a small output beside a large one that renders slower than its period came at a fraction of
// its rate. Oracle: the sequence numbers, counted in sensor frames from the device's start.
TEST(CamerasBehindOutputs, SlowerOutputsKeepTheirRatesWhileTheSensorIsALittleBehind) {
    struct Slower {
        float fps;
        std::int64_t step;  // sensor frames a slot
        std::shared_ptr<zel::MessageQueue> queue;
        std::string sequence;
        bool everySlot = true;
    };
    zel::test::EmulatorOptions options;
    options.description = {{"sensorFaults", {{"slowSockets", {{"1", 48}}}}}};
    zel::test::Emulator emulator(options);
    auto device = std::make_shared<zel::Device>(emulator.deviceInfo());
    zel::Pipeline pipeline(device);
    auto camera = pipeline.create<zel::node::Camera>()->build(zel::CameraBoardSocket::CAM_B, std::nullopt, Fps);
    // The faster output, listened to, holds the sensor at its rate.
    auto fast = camera->requestOutput({640, 400}, ImgFrame::Type::GRAY8, zel::ImgResizeMode::CROP, Fps)->createOutputQueue(64, false);
    std::vector<Slower> slower = {{10.0f, 3, nullptr, {}}, {15.0f, 2, nullptr, {}}};
    for(auto& s : slower) s.queue = camera->requestOutput({320, 200}, ImgFrame::Type::GRAY8, zel::ImgResizeMode::CROP, s.fps)->createOutputQueue(64, false);
    pipeline.start();
    const zel::test::CpuContention contention;
    for(auto& s : slower) {
        std::int64_t last = -1;
        for(int i = 0; i < 9; ++i) {
            auto frame = zel::test::nextMessage<ImgFrame>(*s.queue);
            ASSERT_TRUE(frame) << s.fps << " fps\n" << emulator.log();
            const auto n = static_cast<std::int64_t>(frame->getSequenceNum());
            s.sequence += " " + std::to_string(n);
            EXPECT_EQ(n % s.step, 0) << s.fps << " fps, frames so far:" << s.sequence;
            // The first frame is of the moment the output started; slots follow from there.
            if(i > 1 && n != last + s.step) s.everySlot = false;
            last = n;
        }
    }
    const bool contended = contention.contended();
    const double waitedForCore = contention.share();
    pipeline.stop();
    // Where tasks waited for a core much of the time, a frame can take more than two periods and
    // the sensor then strides over slots, which loses them by design.
    if(contended) {
        RecordProperty("slotsUnchecked", "tasks waited for a core " + std::to_string(waitedForCore) + " of the time");
        return;
    }
    for(const auto& s : slower) EXPECT_TRUE(s.everySlot) << s.fps << " fps output lost slots:" << s.sequence;
}

// The host sets calibrations one after another while a stereo pair runs, each moving the right
// camera 10 cm down against the left or back. The two cameras render each capture on threads of
// their own, one a little after the other; the frames of one capture must both state the
// calibration in use at that capture, or rectification of that pair turns its picture by tens of
// degrees. Oracle: each frame's pose against CAM_A, from its own extrinsics, against the two
// calibrations' (CalibrationHandler::getCameraExtrinsics): the left camera's chain runs through the
// right one, so both move. The same from a ring of pictures rendered ahead (benchmark mode, and a
// camera faster than it renders): a ring stating a calibration since replaced is rendered again.
// The pipeline's own calibration at start is off: its result, set once its cycle ends, would
// replace one of the test's.
class CamerasBehindCalibration : public ::testing::TestWithParam<bool> {};

TEST_P(CamerasBehindCalibration, BothFramesOfACaptureStateOneCalibration) {
    using zel::CameraBoardSocket;
    using zel::LengthUnit;
    zel::test::EmulatorOptions options;
    if(GetParam()) options.description = {{"frameRing", true}};
    zel::test::Emulator emulator(options);
    auto device = std::make_shared<zel::Device>(emulator.deviceInfo());
    const zel::CalibrationHandler original = device->readCalibration();
    auto edited = original.getEepromData();
    edited.cameraData.at(CameraBoardSocket::CAM_C).extrinsics.translation.y += 10.0f;
    const zel::CalibrationHandler moved(edited);
    const zel::CalibrationHandler* calibrations[] = {&original, &moved};

    zel::Pipeline pipeline(device);
    pipeline.setAutoCalibrationMode(zel::PipelineAutoCalibrationMode::OFF);
    auto left = pipeline.create<zel::node::Camera>()->build(CameraBoardSocket::CAM_B);
    auto right = pipeline.create<zel::node::Camera>()->build(CameraBoardSocket::CAM_C);
    // A rate at which both keep up, so that most captures come as pairs.
    constexpr float PairFps = 10.0f;
    auto leftQueue = left->requestOutput({640, 400}, ImgFrame::Type::GRAY8, zel::ImgResizeMode::CROP, PairFps)->createOutputQueue(512, false);
    // A larger output of the right camera, rendered first, puts its pair's output later in the capture.
    auto larger = right->requestOutput({1280, 800}, ImgFrame::Type::GRAY8, zel::ImgResizeMode::CROP, PairFps)->createOutputQueue(1, false);
    auto rightQueue = right->requestOutput({640, 400}, ImgFrame::Type::GRAY8, zel::ImgResizeMode::CROP, PairFps)->createOutputQueue(512, false);
    // Which calibration a frame states, by its camera's height against CAM_A (mm): 0 or 1, or -1
    // for neither.
    const auto heightIn = [](const zel::CalibrationHandler& calibration, CameraBoardSocket socket) {
        return calibration.getCameraExtrinsics(socket, CameraBoardSocket::CAM_A, false, LengthUnit::MILLIMETER)[1][3];
    };
    const auto calibrationOf = [&](const ImgFrame& frame) {
        const auto socket = static_cast<CameraBoardSocket>(frame.getInstanceNum());
        const float height = frame.transformation.getExtrinsics().getTransformationMatrix(false, LengthUnit::MILLIMETER)[1][3];
        for(int c = 0; c < 2; ++c) {
            if(std::abs(height - heightIn(*calibrations[c], socket)) < 1.0f) return c;
        }
        return -1;
    };
    for(const auto socket : {CameraBoardSocket::CAM_B, CameraBoardSocket::CAM_C}) {
        ASSERT_GT(std::abs(heightIn(moved, socket) - heightIn(original, socket)), 90.0f) << "each camera moves against CAM_A";
    }

    pipeline.start();
    // Sets at varied moments of a capture: each calibration, once frames of both cameras state it,
    // holds for none, one or two more left frames. Waiting for it to show keeps every set apart from
    // the next even when a queue holds a backlog of frames captured before it, and a camera that
    // drops frames under load still shows each calibration in some.
    constexpr int Sets = 24;
    std::map<std::int64_t, std::shared_ptr<ImgFrame>> lefts;
    std::vector<std::shared_ptr<ImgFrame>> rights;
    const auto nextLeft = [&] {
        auto frame = zel::test::nextMessage<ImgFrame>(*leftQueue);
        if(frame) lefts[frame->getSequenceNum()] = frame;
        return frame;
    };
    const auto nextRight = [&] {
        auto frame = zel::test::nextMessage<ImgFrame>(*rightQueue);
        if(frame) rights.push_back(frame);
        return frame;
    };
    // Takes frames from one camera until one states calibration `set`.
    const auto waitForState = [&](const char* side, const auto& next, int set, int i) {
        std::string states;
        for(int waited = 0;; ++waited) {
            auto frame = next();
            ASSERT_TRUE(frame) << "no " << side << " frame after calibration set " << i << "\n" << emulator.log();
            const int state = calibrationOf(*frame);
            if(state == set) return;
            states += " " + std::to_string(frame->getSequenceNum()) + ":" + std::to_string(state);
            ASSERT_LT(waited, 100) << "set " << i << ": no " << side << " frame states calibration " << set << ":" << states << "\n" << emulator.log();
        }
    };
    for(int i = 0; i < Sets; ++i) {
        const int set = (i + 1) % 2;
        device->setCalibration(*calibrations[set]);
        waitForState("left", nextLeft, set, i);
        waitForState("right", nextRight, set, i);
        if(HasFatalFailure()) return;
        for(int k = 0; k < i % 3; ++k) ASSERT_TRUE(nextLeft()) << emulator.log();
    }
    while(auto frame = leftQueue->tryGet<ImgFrame>()) lefts[frame->getSequenceNum()] = frame;
    while(auto frame = rightQueue->tryGet<ImgFrame>()) rights.push_back(frame);
    pipeline.stop();

    int pairs[2] = {0, 0};
    std::string mixed;
    for(const auto& frame : rights) {
        const auto partner = lefts.find(frame->getSequenceNum());
        if(partner == lefts.end()) continue;
        const int leftState = calibrationOf(*partner->second);
        const int rightState = calibrationOf(*frame);
        if(leftState >= 0 && leftState == rightState) {
            ++pairs[leftState];
        } else {
            mixed += " " + std::to_string(frame->getSequenceNum()) + " (" + std::to_string(leftState) + ", " + std::to_string(rightState) + ")";
        }
    }
    EXPECT_TRUE(mixed.empty()) << "captures whose frames state different calibrations (left, right; -1 for neither):" << mixed;
    EXPECT_GT(pairs[0], 0);
    EXPECT_GT(pairs[1], 0);
}

INSTANTIATE_TEST_SUITE_P(Rendering, CamerasBehindCalibration, ::testing::Bool(), [](const ::testing::TestParamInfo<bool>& info) {
    return std::string(info.param ? "FromTheRing" : "EachFrame");
});

INSTANTIATE_TEST_SUITE_P(Table, CamerasBehind, ::testing::ValuesIn(behindCases), [](const ::testing::TestParamInfo<BehindCase>& info) {
    return std::string(info.param.name);
});

}  // namespace
