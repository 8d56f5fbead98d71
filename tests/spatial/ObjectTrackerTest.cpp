// The ObjectTracker node with the tracker engine: detections filtered by threshold and labels, carried
// into tracker-frame pixels and clipped (the expected boxes are worked out by hand from the frame
// geometry), and tracklets for a scripted scene of three objects moving at known speeds, on the host
// and on the emulated device.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstddef>
#include <set>
#include <vector>

#include "pipeline/node/host/tracker/TrackerInput.hpp"
#include "support/Emulator.hpp"
#include "zelvio/device/Device.hpp"
#include "zelvio/pipeline/InputQueue.hpp"
#include "zelvio/pipeline/Pipeline.hpp"
#include "zelvio/pipeline/datatype/ImgDetections.hpp"
#include "zelvio/pipeline/datatype/ObjectTrackerConfig.hpp"
#include "zelvio/pipeline/datatype/SpatialImgDetections.hpp"
#include "zelvio/pipeline/datatype/Tracklets.hpp"
#include "zelvio/pipeline/node/ObjectTracker.hpp"

namespace {

using zel::ImgFrame;

zel::ImgTransformation view(int width, int height) {
    zel::ImgTransformation t;
    t.setSourceSize(640, 400).setSize(640, 400);
    t.setIntrinsicMatrix({{{400.0f, 0.0f, 320.0f}, {0.0f, 400.0f, 200.0f}, {0.0f, 0.0f, 1.0f}}});
    if(width != 640) {
        t.addScale(static_cast<float>(width) / 640.0f, static_cast<float>(height) / 400.0f);
        t.setSize(width, height);
    }
    return t;
}

std::shared_ptr<ImgFrame> trackerFrame(int width, int height, std::int64_t sequence = 0) {
    auto frame = std::make_shared<ImgFrame>();
    frame->setData(std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height, 0));
    frame->setType(ImgFrame::Type::GRAY8).setSize(width, height).setStride(width);
    frame->transformation = view(width, height);
    frame->setSequenceNum(sequence);
    frame->setTimestamp(std::chrono::steady_clock::time_point(std::chrono::milliseconds(1000 + 33 * sequence)));
    frame->setTimestampDevice(std::chrono::steady_clock::time_point(std::chrono::milliseconds(1000 + 33 * sequence)));
    return frame;
}

zel::ImgDetection pixelBox(float x, float y, float w, float h, float confidence = 0.9f, std::uint32_t label = 1) {
    return zel::ImgDetection(zel::RotatedRect(zel::Point2f(x + w / 2, y + h / 2, false), zel::Size2f(w, h, false), 0.0f), confidence, label);
}

TEST(ObjectTrackerInput, FilterCarryAndClip) {
    struct Case {
        const char* reason;
        zel::ImgDetection detection;
        int trackerWidth;
        bool kept;
        zel::Rect box;
    };
    const std::vector<Case> cases = {
        {"a confidence equal to the threshold is kept", pixelBox(100, 100, 50, 40, 0.5f), 640, true, {100, 100, 50, 40}},
        {"below the threshold is dropped", pixelBox(100, 100, 50, 40, 0.49f), 640, false, {}},
        {"NaN confidence is dropped", pixelBox(100, 100, 50, 40, std::nanf("")), 640, false, {}},
        {"a label outside the list is dropped", pixelBox(100, 100, 50, 40, 0.9f, 7), 640, false, {}},
        {"a normalized box becomes pixels of the 640 x 400 source",
         zel::ImgDetection(zel::RotatedRect(zel::Point2f(0.5f, 0.5f, true), zel::Size2f(0.2f, 0.2f, true), 0.0f), 0.9f, 1),
         640,
         true,
         {256, 160, 128, 80}},
        {"a box partly outside is clipped to the frame", pixelBox(600, 380, 100, 50), 640, true, {600, 380, 40, 20}},
        {"a box wholly outside is dropped", pixelBox(700, 100, 50, 40), 640, false, {}},
        {"a tracker frame twice the size doubles the box", pixelBox(100, 100, 50, 40), 1280, true, {200, 200, 100, 80}},
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        const auto frame = trackerFrame(c.trackerWidth, c.trackerWidth * 400 / 640);
        const auto input = zel::impl::trackerInput({c.detection}, {zel::Point3f(1, 2, 3)}, view(640, 400), *frame, 0.5f, {1, 2});
        ASSERT_EQ(input.detections.size(), c.kept ? 1u : 0u);
        ASSERT_EQ(input.points.size(), input.detections.size());
        if(!c.kept) continue;
        const auto& box = input.detections[0].box;
        EXPECT_NEAR(box.x, c.box.x, 1e-3f);
        EXPECT_NEAR(box.y, c.box.y, 1e-3f);
        EXPECT_NEAR(box.width, c.box.width, 1e-3f);
        EXPECT_NEAR(box.height, c.box.height, 1e-3f);
        EXPECT_EQ(input.points[0].z, 3.0f);
        EXPECT_EQ(input.detections[0].detection.label, c.detection.label);
    }
    // An empty label list tracks every label; an invalid source transformation is refused.
    const auto frame = trackerFrame(640, 400);
    EXPECT_EQ(zel::impl::trackerInput({pixelBox(10, 10, 20, 20, 0.9f, 42)}, {}, view(640, 400), *frame, 0.0f, {}).detections.size(), 1u);
    EXPECT_THROW(zel::impl::trackerInput({pixelBox(10, 10, 20, 20)}, {}, zel::ImgTransformation(), *frame, 0.0f, {}), std::runtime_error);
}

TEST(ObjectTrackerSettings, SettersAndRectangles) {
    auto tracker = std::make_shared<zel::node::ObjectTracker>();
    tracker->setSpatialAssociationWeight(1.5f);
    EXPECT_EQ(tracker->properties.spatialAssociationWeight, 1.0f);
    tracker->setSpatialAssociationWeight(-0.2f);
    EXPECT_EQ(tracker->properties.spatialAssociationWeight, 0.0f);
    tracker->setSpatialDistanceThreshold(0.0f);
    EXPECT_EQ(tracker->properties.spatialDistanceThreshold, 0.001f);
    tracker->setSpatialDepthAwareScale(-1.0f);
    EXPECT_EQ(tracker->properties.spatialDepthAwareScale, 0.0f);

    EXPECT_EQ(zel::node::toCvRect(zel::Rect(10.9f, 20.2f, 30.7f, 40.5f)), cv::Rect(10, 20, 30, 40));
    EXPECT_THROW(zel::node::toCvRect(zel::Rect(0.1f, 0.1f, 0.5f, 0.5f)), std::runtime_error);
    const auto back = zel::node::fromCvRect(cv::Rect(1, 2, 3, 4));
    EXPECT_EQ(back.width, 3.0f);
    EXPECT_FALSE(back.hasNormalized);
}

template <typename T>
std::shared_ptr<T> next(const std::shared_ptr<zel::MessageQueue>& queue) {
    bool timedOut = false;
    auto message = queue->get<T>(zel::test::patience(), timedOut);
    if(!message) throw std::runtime_error(timedOut ? "nothing arrived before the deadline" : "a message of another type arrived");
    return message;
}

// Three objects moving 4, -3 and 0 pixels per frame; the tracklets keep three ids and follow them.
class ObjectTrackerNode : public ::testing::TestWithParam<bool> {};

TEST_P(ObjectTrackerNode, ScriptedScene) {
    const bool onHost = GetParam();
    std::unique_ptr<zel::test::Emulator> emulator;
    std::shared_ptr<zel::Pipeline> pipeline;
    if(onHost) {
        pipeline = std::make_shared<zel::Pipeline>(false);
    } else {
        emulator = std::make_unique<zel::test::Emulator>();
        pipeline = std::make_shared<zel::Pipeline>(std::make_shared<zel::Device>(emulator->deviceInfo()));
    }
    auto tracker = pipeline->create<zel::node::ObjectTracker>();
    tracker->setRunOnHost(onHost);
    tracker->setTrackerThreshold(0.5f);
    tracker->setTrackletBirthThreshold(2);
    auto frames = tracker->inputTrackerFrame.createInputQueue();
    auto detections = tracker->inputDetections.createInputQueue();
    auto out = tracker->out.createOutputQueue(32, false);
    auto passthrough = tracker->passthroughDetections.createOutputQueue(32, false);
    pipeline->start();

    const int Frames = 12;
    const float speeds[] = {4.0f, -3.0f, 0.0f};
    const float starts[] = {60.0f, 400.0f, 250.0f};
    std::shared_ptr<zel::Tracklets> last;
    for(int f = 0; f < Frames; ++f) {
        auto message = std::make_shared<zel::ImgDetections>();
        for(int i = 0; i < 3; ++i) message->detections.push_back(pixelBox(starts[i] + speeds[i] * f, 80.0f + 100.0f * i, 60.0f, 50.0f, 0.9f, 1));
        // A low-confidence detection that must never become a tracklet.
        message->detections.push_back(pixelBox(500, 300, 40, 40, 0.2f, 1));
        message->transformation = view(640, 400);
        message->setSequenceNum(100 + f);
        frames->send(trackerFrame(640, 400, f));
        detections->send(message);
        last = next<zel::Tracklets>(out);
        EXPECT_EQ(last->getSequenceNum(), f) << "the tracker frame's sequence number";
        EXPECT_EQ(next<zel::ImgDetections>(passthrough)->getSequenceNum(), 100 + f);
    }
    ASSERT_EQ(last->tracklets.size(), 3u);
    std::set<std::int32_t> ids;
    for(const auto& t : last->tracklets) {
        ids.insert(t.id);
        EXPECT_EQ(t.status, zel::Tracklet::TrackingStatus::TRACKED);
        ASSERT_TRUE(t.roi.hasNormalized && t.roi.normalized);
        // Which object: by its row.
        const int i = static_cast<int>(std::lround((t.roi.y * 400.0f - 80.0f) / 100.0f));
        ASSERT_GE(i, 0);
        ASSERT_LT(i, 3);
        EXPECT_NEAR(t.roi.x * 640.0f, starts[i] + speeds[i] * (Frames - 1), 6.0f) << "object " << i;
        EXPECT_NEAR(t.roi.width * 640.0f, 60.0f, 6.0f);
    }
    EXPECT_EQ(ids.size(), 3u);
    pipeline->stop();
}

// Spatial detections without a transformation: the detection frame is read for its geometry and
// passed through, and the tracklets carry the detections' 3D positions; on the host and on the
// emulated device alike.
class ObjectTrackerDetectionFrame : public ::testing::TestWithParam<bool> {};

TEST_P(ObjectTrackerDetectionFrame, DetectionsWithoutTransformationUseTheDetectionFrame) {
    const bool onHost = GetParam();
    std::unique_ptr<zel::test::Emulator> emulator;
    std::shared_ptr<zel::Pipeline> pipeline;
    if(onHost) {
        pipeline = std::make_shared<zel::Pipeline>(false);
    } else {
        emulator = std::make_unique<zel::test::Emulator>();
        pipeline = std::make_shared<zel::Pipeline>(std::make_shared<zel::Device>(emulator->deviceInfo()));
    }
    auto tracker = pipeline->create<zel::node::ObjectTracker>();
    tracker->setRunOnHost(onHost);
    tracker->setTrackletBirthThreshold(1);
    auto frames = tracker->inputTrackerFrame.createInputQueue();
    auto detectionFrames = tracker->inputDetectionFrame.createInputQueue();
    auto detections = tracker->inputDetections.createInputQueue();
    auto out = tracker->out.createOutputQueue(32, false);
    auto detectionFramePassthrough = tracker->passthroughDetectionFrame.createOutputQueue(32, false);
    pipeline->start();
    std::shared_ptr<zel::Tracklets> last;
    for(int f = 0; f < 6; ++f) {
        auto message = std::make_shared<zel::SpatialImgDetections>();
        zel::SpatialImgDetection d;
        // A 640 x 400 detection frame and a tracker frame of twice the size from the same source.
        d.setBoundingBox(zel::RotatedRect(zel::Point2f(130.0f + 2.0f * f, 120.0f, false), zel::Size2f(60.0f, 40.0f, false), 0.0f));
        d.confidence = 0.9f;
        d.label = 2;
        d.spatialCoordinates = zel::Point3f(100.0f, -50.0f, 2000.0f);
        message->detections.push_back(d);
        auto detectionFrame = trackerFrame(640, 400, 50 + f);
        frames->send(trackerFrame(1280, 800, f));
        detections->send(message);
        detectionFrames->send(detectionFrame);
        last = next<zel::Tracklets>(out);
        EXPECT_EQ(last->getSequenceNum(), f) << "the tracker frame's sequence number";
        EXPECT_EQ(next<ImgFrame>(detectionFramePassthrough)->getSequenceNum(), 50 + f);
    }
    ASSERT_EQ(last->tracklets.size(), 1u);
    const auto& t = last->tracklets[0];
    EXPECT_NEAR(t.roi.x * 1280.0f, 2.0f * (100.0f + 2.0f * 5), 8.0f) << "the box doubled on the larger tracker frame";
    EXPECT_NEAR(t.roi.width * 1280.0f, 120.0f, 8.0f);
    EXPECT_NEAR(t.spatialCoordinates.z, 2000.0f, 1.0f);
    EXPECT_NEAR(t.spatialCoordinates.x, 100.0f, 1.0f);
    pipeline->stop();
}

// The tracker frame input stalls while spatial detections keep coming with large detection frames:
// what the node holds of those frames stays within its bound on their pixels (a frame let go is
// freed, which the application sees through its own weak references), and once tracker frames come
// again each round pairs the frame with the detections and detection frame of its capture.
TEST(ObjectTrackerStall, DetectionFramesHeldForStalledTrackerFramesStayBounded) {
    constexpr int Width = 1920;
    constexpr int Height = 1200;
    constexpr std::size_t FrameBytes = static_cast<std::size_t>(Width) * Height;
    // 64 MiB of detection frames, as of tracker frames.
    constexpr std::size_t BoundBytes = 64U << 20U;
    constexpr std::size_t MostHeld = BoundBytes / FrameBytes;
    // Beyond what the node holds, frames sit in the queues on their way (each queue of one and its
    // forwarding node, the node's input of four) and in the node's hands.
    constexpr std::size_t OnTheWay = 12;
    const int Stalled = static_cast<int>(MostHeld + 2 * OnTheWay);

    auto pipeline = std::make_shared<zel::Pipeline>(false);
    auto tracker = pipeline->create<zel::node::ObjectTracker>();
    tracker->setRunOnHost(true);
    tracker->setTrackletBirthThreshold(1);
    // Blocking queues of one: a send returns once the messages before it are on their way to the node.
    auto frames = tracker->inputTrackerFrame.createInputQueue(1, true);
    auto detectionFrames = tracker->inputDetectionFrame.createInputQueue(1, true);
    auto detections = tracker->inputDetections.createInputQueue(1, true);
    auto out = tracker->out.createOutputQueue(32, false);
    auto detectionsPassthrough = tracker->passthroughDetections.createOutputQueue(32, false);
    auto detectionFramePassthrough = tracker->passthroughDetectionFrame.createOutputQueue(32, false);
    pipeline->start();

    std::vector<std::weak_ptr<ImgFrame>> sent;
    auto sendDetections = [&](int capture) {
        auto message = std::make_shared<zel::SpatialImgDetections>();
        zel::SpatialImgDetection d;
        d.setBoundingBox(zel::RotatedRect(zel::Point2f(300.0f, 300.0f, false), zel::Size2f(120.0f, 80.0f, false), 0.0f));
        d.confidence = 0.9f;
        d.label = 1;
        d.spatialCoordinates = zel::Point3f(0.0f, 0.0f, 1500.0f);
        message->detections.push_back(d);
        message->setSequenceNum(100 + capture);
        message->setTimestampDevice(std::chrono::steady_clock::time_point(std::chrono::milliseconds(1000 + 33 * capture)));
        auto detectionFrame = trackerFrame(Width, Height, capture);
        detectionFrame->setSequenceNum(500 + capture);
        sent.push_back(detectionFrame);
        detections->send(message);
        detectionFrames->send(detectionFrame);
    };
    auto aliveFrames = [&] {
        std::size_t alive = 0;
        for(const auto& frame : sent) alive += frame.expired() ? 0 : 1;
        return alive;
    };

    for(int capture = 0; capture < Stalled; ++capture) {
        sendDetections(capture);
        ASSERT_LE(aliveFrames(), MostHeld + OnTheWay) << "after " << capture + 1 << " detections: " << aliveFrames() * FrameBytes
                                                      << " bytes of detection frames held for a stalled tracker frame input";
    }

    // Tracker frames come again, the first of them of the newest capture sent.
    for(int capture = Stalled - 1; capture < Stalled + 2; ++capture) {
        SCOPED_TRACE(capture);
        if(capture >= Stalled) sendDetections(capture);
        frames->send(trackerFrame(Width, Height, capture));
        const auto tracklets = next<zel::Tracklets>(out);
        EXPECT_EQ(tracklets->getSequenceNum(), capture) << "the tracker frame's sequence number";
        EXPECT_EQ(next<zel::SpatialImgDetections>(detectionsPassthrough)->getSequenceNum(), 100 + capture);
        EXPECT_EQ(next<ImgFrame>(detectionFramePassthrough)->getSequenceNum(), 500 + capture);
        ASSERT_EQ(tracklets->tracklets.size(), 1u);
        EXPECT_NEAR(tracklets->tracklets[0].spatialCoordinates.z, 1500.0f, 1.0f);
    }
    EXPECT_LE(aliveFrames(), OnTheWay) << "detection frames of captures long past are still held";
    pipeline->stop();
}

// The emulated tracker stalls (its configuration input waits, and no configuration comes) while
// detection frames run ahead of their detections: its inputs of four let different captures go, and
// once it runs again every detection frame passed on is that of the detections' own capture (the
// stamps the test gives each capture are the oracle), while frames of captures with no detections
// left are not passed on.
TEST(ObjectTrackerStall, DeviceDetectionFramesStayWithTheirCaptureAfterAStall) {
    zel::test::Emulator emulator;
    auto pipeline = std::make_shared<zel::Pipeline>(std::make_shared<zel::Device>(emulator.deviceInfo()));
    auto tracker = pipeline->create<zel::node::ObjectTracker>();
    tracker->setTrackletBirthThreshold(1);
    tracker->inputConfig.setWaitForMessage(true);
    auto frames = tracker->inputTrackerFrame.createInputQueue(16, true);
    auto detectionFrames = tracker->inputDetectionFrame.createInputQueue(16, true);
    auto detections = tracker->inputDetections.createInputQueue(16, true);
    auto configs = tracker->inputConfig.createInputQueue(16, true);
    auto out = tracker->out.createOutputQueue(64, false);
    auto detectionsPassthrough = tracker->passthroughDetections.createOutputQueue(64, false);
    auto detectionFramePassthrough = tracker->passthroughDetectionFrame.createOutputQueue(64, false);
    pipeline->start();

    auto sendFrames = [&](int capture) {
        frames->send(trackerFrame(640, 400, capture));
        auto detectionFrame = trackerFrame(640, 400, capture);
        detectionFrame->setSequenceNum(500 + capture);
        detectionFrames->send(detectionFrame);
    };
    // Detections without a transformation of their own, stamped with their capture.
    auto sendDetections = [&](int capture) {
        auto message = std::make_shared<zel::ImgDetections>();
        message->detections.push_back(pixelBox(100.0f + capture, 100.0f, 50.0f, 40.0f));
        message->setSequenceNum(100 + capture);
        message->setTimestampDevice(std::chrono::steady_clock::time_point(std::chrono::milliseconds(1000 + 33 * capture)));
        detections->send(message);
    };
    // One configuration lets one round run; runs rounds until the tracklets of `capture` come.
    auto runUntil = [&](int capture) {
        for(int rounds = 0; rounds < 32; ++rounds) {
            configs->send(std::make_shared<zel::ObjectTrackerConfig>());
            if(next<zel::Tracklets>(out)->getSequenceNum() == capture) return;
        }
        FAIL() << "no tracklets of capture " << capture;
    };

    sendFrames(0);
    sendDetections(0);
    runUntil(0);
    // Capture 1 starts a round that waits for its configuration: the tracker stalls. Meanwhile the
    // frames of captures 2 to 9 come, and the detections of 2 to 7 behind them.
    sendFrames(1);
    sendDetections(1);
    for(int capture = 2; capture <= 9; ++capture) sendFrames(capture);
    for(int capture = 2; capture <= 7; ++capture) sendDetections(capture);
    runUntil(7);
    sendFrames(10);
    sendDetections(10);
    runUntil(10);

    std::set<std::int64_t> detectionCaptures;
    while(true) {
        const auto sequence = next<zel::ImgDetections>(detectionsPassthrough)->getSequenceNum();
        detectionCaptures.insert(sequence - 100);
        if(sequence == 110) break;
    }
    std::set<std::int64_t> frameCaptures;
    while(true) {
        const auto capture = next<ImgFrame>(detectionFramePassthrough)->getSequenceNum() - 500;
        ASSERT_EQ(detectionCaptures.count(capture), 1u) << "detection frame of capture " << capture << " passed on with detections of another capture";
        frameCaptures.insert(capture);
        if(capture >= 10) break;
    }
    for(const auto capture : {0, 1, 6, 7, 10}) {
        EXPECT_EQ(frameCaptures.count(capture), 1u) << "no detection frame passed on for the detections of capture " << capture;
    }
    pipeline->stop();
}

INSTANTIATE_TEST_SUITE_P(Placement, ObjectTrackerNode, ::testing::Values(false, true), [](const ::testing::TestParamInfo<bool>& info) {
    return info.param ? "Host" : "Device";
});

INSTANTIATE_TEST_SUITE_P(Placement, ObjectTrackerDetectionFrame, ::testing::Values(false, true), [](const ::testing::TestParamInfo<bool>& info) {
    return info.param ? "Host" : "Device";
});

}  // namespace
