// Tracker frames and detections paired by their capture, whichever input runs behind or loses
// captures: the capture times the test stamps are the oracle for which detections belong to which
// tracker frame; a frame or detections whose partner was lost upstream are let go.
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "pipeline/node/host/tracker/TrackerPairing.hpp"
#include "zelvio/pipeline/datatype/ImgDetections.hpp"
#include "zelvio/pipeline/datatype/SpatialImgDetections.hpp"

namespace {

using zel::Buffer;
using zel::ImgFrame;
using zel::impl::TrackerPairing;

// Captures 100 ms apart (10 fps); capture -1 is a message without a capture time.
Buffer::SteadyTimePoint captureTime(int capture) {
    return capture < 0 ? Buffer::SteadyTimePoint() : Buffer::SteadyTimePoint(std::chrono::milliseconds(1000 + 100 * capture));
}

std::shared_ptr<ImgFrame> frameOf(int capture, int sequence) {
    auto frame = std::make_shared<ImgFrame>();
    frame->setTimestampDevice(captureTime(capture));
    frame->setSequenceNum(sequence);
    return frame;
}

std::shared_ptr<zel::SpatialImgDetections> detectionsOf(int capture, int sequence) {
    auto detections = std::make_shared<zel::SpatialImgDetections>();
    detections->setTimestampDevice(captureTime(capture));
    detections->setSequenceNum(sequence);
    return detections;
}

// One arrival: a tracker frame or a detections message, of a capture, with the sequence number it
// carries (the rounds are told apart by it).
struct Arrival {
    bool frame;
    int capture;
    int sequence;
};

struct Schedule {
    const char* why;
    std::vector<Arrival> arrivals;
    // The rounds in order: the frame's sequence number and that of its detections.
    std::vector<std::pair<int, int>> rounds;
};

std::ostream& operator<<(std::ostream& out, const Schedule& s) {
    return out << s.why;
}

Arrival f(int capture, int sequence) {
    return {true, capture, sequence};
}
Arrival d(int capture, int sequence) {
    return {false, capture, sequence};
}

class TrackerPairingSchedule : public ::testing::TestWithParam<Schedule> {};

TEST_P(TrackerPairingSchedule, EachRoundIsOneCapture) {
    TrackerPairing pairing;
    std::vector<std::pair<int, int>> rounds;
    for(const auto& a : GetParam().arrivals) {
        if(a.frame) {
            pairing.holdTrackerFrame(frameOf(a.capture, a.sequence));
        } else {
            pairing.holdDetections(detectionsOf(a.capture, a.sequence), nullptr);
        }
        while(const auto round = pairing.next()) {
            const auto* detections = dynamic_cast<const Buffer*>(round->detections.get());
            ASSERT_NE(detections, nullptr);
            rounds.emplace_back(static_cast<int>(round->trackerFrame->getSequenceNum()), static_cast<int>(detections->getSequenceNum()));
        }
    }
    EXPECT_EQ(rounds, GetParam().rounds);
}

const Schedule Schedules[] = {
    {"both at one pace", {f(0, 0), d(0, 0), f(1, 1), d(1, 1)}, {{0, 0}, {1, 1}}},
    // A spatial detector waits for the depth of its capture: its detections come captures behind.
    {"detections three captures behind", {f(0, 0), f(1, 1), f(2, 2), d(0, 0), f(3, 3), d(1, 1), d(2, 2), d(3, 3)}, {{0, 0}, {1, 1}, {2, 2}, {3, 3}}},
    {"the detections of captures 1 and 2 lost upstream: those frames are let go", {f(0, 0), f(1, 1), f(2, 2), f(3, 3), d(0, 0), d(3, 3)}, {{0, 0}, {3, 3}}},
    {"the frame of capture 1 lost: its detections are let go", {f(0, 0), d(0, 0), d(1, 1), f(2, 2), d(2, 2)}, {{0, 0}, {2, 2}}},
    {"sequence numbers of their own do not matter, the capture does", {f(5, 100), d(5, 7), f(6, 101), d(6, 8)}, {{100, 7}, {101, 8}}},
    {"detections made by the application, with no capture time: paired as they come", {f(0, 0), f(1, 1), d(-1, 50), d(-1, 51)}, {{0, 50}, {1, 51}}},
};

INSTANTIATE_TEST_SUITE_P(Schedules, TrackerPairingSchedule, ::testing::ValuesIn(Schedules));

// Two clocks that never meet (frames of the host, detections of a device): after a run of messages
// without a partner the two are paired as they come, and the change is said once.
TEST(TrackerPairing, ClocksApartArePairedAsTheyComeAfterARun) {
    int said = 0;
    TrackerPairing pairing([&] { ++said; });
    int paired = 0;
    int firstPairedAt = -1;
    for(int i = 0; i < TrackerPairing::MaxUnpaired + 20; ++i) {
        pairing.holdTrackerFrame(frameOf(i, i));
        pairing.holdDetections(detectionsOf(100000 + i, i), nullptr);
        while(pairing.next()) {
            if(firstPairedAt < 0) firstPairedAt = i;
            ++paired;
        }
    }
    EXPECT_EQ(said, 1);
    EXPECT_GT(paired, 0) << "pairing as they come never began";
    EXPECT_LE(firstPairedAt, TrackerPairing::MaxUnpaired) << "pairing as they come began late: a run of " << TrackerPairing::MaxUnpaired << " unpaired ends it";
}

// Detections whose tracker frames stall (a camera that stopped, a queue that no longer fills) wait
// with the detection frames read for them: those frames are held within the bound on their pixels,
// whatever the count, and the newest detections still pair once their frame comes. Which frames
// are still held is seen from outside: a frame the pairing let go is freed.
TEST(TrackerPairing, DetectionFramesWaitingForStalledFramesStayWithinTheirBound) {
    constexpr int Width = 1920;
    constexpr int Height = 1200;
    constexpr std::size_t FrameBytes = static_cast<std::size_t>(Width) * Height;
    // 64 MiB of detection frames, as of tracker frames.
    constexpr std::size_t BoundBytes = 64U << 20U;
    constexpr std::size_t MostHeld = BoundBytes / FrameBytes;
    const int Sent = static_cast<int>(MostHeld) * 3;
    TrackerPairing pairing;
    std::vector<std::weak_ptr<ImgFrame>> sent;
    for(int i = 0; i < Sent; ++i) {
        auto detectionFrame = frameOf(i, 1000 + i);
        detectionFrame->setData(std::vector<std::uint8_t>(FrameBytes, 0));
        sent.push_back(detectionFrame);
        pairing.holdDetections(detectionsOf(i, i), std::move(detectionFrame));
        ASSERT_FALSE(pairing.next()) << "a round with no tracker frame";
        std::size_t alive = 0;
        for(const auto& frame : sent) alive += frame.expired() ? 0 : 1;
        ASSERT_LE(alive, MostHeld) << "after " << i + 1 << " detections: " << alive * FrameBytes << " bytes of detection frames held";
    }
    EXPECT_FALSE(sent.back().expired()) << "the newest detections were let go";

    // The frames come again: the newest detections pair with the frame of their capture.
    pairing.holdTrackerFrame(frameOf(Sent - 1, 7));
    const auto round = pairing.next();
    ASSERT_TRUE(round);
    EXPECT_EQ(round->trackerFrame->getSequenceNum(), 7);
    EXPECT_EQ(dynamic_cast<const Buffer&>(*round->detections).getSequenceNum(), Sent - 1);
    ASSERT_TRUE(round->detectionFrame);
    EXPECT_EQ(round->detectionFrame->getSequenceNum(), 1000 + Sent - 1);
    EXPECT_FALSE(pairing.next());
}

// Detection frames picked for detections by capture: each case is the detections read in turn and
// the frames the input gives, and says which frame each detections message gets and whether it is
// of their capture (passed on) or a later one serving for its transformation alone.
TEST(DetectionFrames, EachDetectionsGetTheFrameOfTheirCapture) {
    struct Pick {
        int detectionsCapture;
        int frameSequence;
        bool ofCapture;
    };
    struct Case {
        const char* reason;
        std::vector<int> frameCaptures;  // the frames the input gives, in order; frame i has sequence 500 + i
        std::vector<Pick> picks;
    };
    const std::vector<Case> cases = {
        {"in step: each detections take the next frame", {0, 1, 2}, {{0, 500, true}, {1, 501, true}, {2, 502, true}}},
        {"a lost frame: its detections use the later frame for its transformation alone, which waits for its own",
         {0, 2, 3},
         {{0, 500, true}, {1, 501, false}, {2, 501, true}, {3, 502, true}}},
        {"lost detections: the frames of their captures are let go", {0, 1, 2, 3, 4}, {{0, 500, true}, {3, 503, true}, {4, 504, true}}},
        {"after a stall the queues dropped different captures", {6, 8, 9, 10}, {{7, 501, false}, {8, 501, true}, {10, 503, true}}},
        {"unstamped detections take the next frame", {0, 1}, {{-1, 500, true}, {-1, 501, true}}},
        {"unstamped frames go to the next detections", {-1, -1}, {{3, 500, true}, {5, 501, true}}},
        {"unstamped detections take a held frame first", {2, 3}, {{1, 500, false}, {-1, 500, true}, {3, 501, true}}},
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        zel::impl::DetectionFrames frames;
        std::size_t read = 0;
        const auto input = [&]() -> std::shared_ptr<ImgFrame> {
            if(read >= c.frameCaptures.size()) throw std::runtime_error("read past the frames the input gives");
            const auto capture = c.frameCaptures[read];
            return frameOf(capture, 500 + static_cast<int>(read++));
        };
        for(const auto& pick : c.picks) {
            SCOPED_TRACE(pick.detectionsCapture);
            const auto picked = frames.frameFor(*detectionsOf(pick.detectionsCapture, 0), input);
            ASSERT_TRUE(picked.frame);
            EXPECT_EQ(picked.frame->getSequenceNum(), pick.frameSequence);
            EXPECT_EQ(picked.ofCapture, pick.ofCapture);
        }
    }
}

// One rule for one capture, wherever a stamp is compared with the detections': the tracker frame
// the pairing gives the detections and the detection frame picked for them. Stamps a little apart
// are still one capture (two cameras computing one moment from their own periods, a stamp carried
// through seconds as a floating-point number); a frame period apart they are not. A detection
// frame taken for another capture is let go when earlier (the input's next frame is read) and held
// for its own detections when later.
TEST(CaptureMoment, DetectionFramesAndTrackerFramesShareOneRule) {
    using std::chrono::microseconds;
    struct Case {
        const char* reason;
        std::chrono::nanoseconds apart;  // the frame's capture time less the detections'
        bool oneCapture;
    };
    const std::vector<Case> cases = {
        {"the same stamp", std::chrono::nanoseconds(0), true},
        {"a few nanoseconds later, another camera's computation of the moment", std::chrono::nanoseconds(7), true},
        {"a few nanoseconds earlier", std::chrono::nanoseconds(-7), true},
        {"half a millisecond later", microseconds(500), true},
        {"half a millisecond earlier", microseconds(-500), true},
        {"just under a millisecond earlier", microseconds(-999), true},
        {"a millisecond later: another capture", microseconds(1000), false},
        {"a millisecond earlier: another capture", microseconds(-1000), false},
        {"a frame period later", microseconds(33333), false},
        {"a frame period earlier", microseconds(-33333), false},
    };
    const auto detectionsTaken = captureTime(5);
    const auto framed = [&](std::chrono::nanoseconds apart, int sequence) {
        auto frame = std::make_shared<ImgFrame>();
        frame->setTimestampDevice(detectionsTaken + apart);
        frame->setSequenceNum(sequence);
        return frame;
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        EXPECT_EQ(zel::impl::sameMoment((detectionsTaken + c.apart).time_since_epoch(), detectionsTaken.time_since_epoch()), c.oneCapture);

        // The detection frame: the input gives the frame under test, then one of the next capture.
        zel::impl::DetectionFrames frames;
        std::vector<std::shared_ptr<ImgFrame>> input = {framed(c.apart, 500), framed(std::chrono::milliseconds(100), 501)};
        std::size_t read = 0;
        const auto picked = frames.frameFor(*detectionsOf(5, 0), [&] { return read < input.size() ? input[read++] : nullptr; });
        ASSERT_TRUE(picked.frame);
        EXPECT_EQ(picked.ofCapture, c.oneCapture) << "taken as the frame of the detections' capture";
        const bool letGo = !c.oneCapture && c.apart.count() < 0;
        EXPECT_EQ(picked.frame->getSequenceNum(), letGo ? 501 : 500) << "an earlier capture's frame is let go, any other kept";

        // The tracker frame: paired with the detections, or let go (earlier) or waited on (later).
        TrackerPairing pairing;
        pairing.holdTrackerFrame(framed(c.apart, 7));
        pairing.holdDetections(detectionsOf(5, 0), picked.frame, picked.ofCapture);
        const auto round = pairing.next();
        EXPECT_EQ(round.has_value(), c.oneCapture) << "paired with the tracker frame";
        if(round) {
            EXPECT_TRUE(round->passDetectionFrame) << "the detection frame of the capture is passed on";
        }
    }
}

}  // namespace
