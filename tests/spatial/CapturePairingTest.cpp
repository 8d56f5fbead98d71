// Depth frames and detections paired by their capture when one input runs behind the other: the
// capture times the test stamps are the oracle for which depth belongs to which detections.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <ostream>
#include <vector>

#include "pipeline/node/host/spatial/CapturePairing.hpp"

namespace {

using zel::Buffer;
using zel::ImgDetections;
using zel::ImgFrame;
using zel::utilities::SpatialUtils::CapturePairing;

// Captures 100 ms apart (10 fps), each depth frame as large as a 640 x 400 RAW16 one.
constexpr int Captures = 400;
constexpr std::size_t DepthBytes = 640 * 400 * 2;

Buffer::SteadyTimePoint captureTime(int capture) {
    return Buffer::SteadyTimePoint(std::chrono::milliseconds(1000 + 100 * capture));
}

std::shared_ptr<ImgFrame> depthOf(int capture) {
    auto depth = std::make_shared<ImgFrame>();
    depth->setTimestampDevice(captureTime(capture));
    depth->setSequenceNum(capture);
    depth->setData(std::vector<std::uint8_t>(DepthBytes));
    return depth;
}

std::shared_ptr<ImgDetections> detectionsOf(int capture) {
    auto detections = std::make_shared<ImgDetections>();
    detections->setTimestampDevice(captureTime(capture));
    detections->setSequenceNum(capture);
    return detections;
}

struct Lag {
    const char* why;
    int detectionsBehind;  // captures the detections arrive after the depth of their capture; negative: depth behind
};

std::ostream& operator<<(std::ostream& out, const Lag& lag) {
    return out << lag.why;
}

class CapturePairingLag : public ::testing::TestWithParam<Lag> {};

// Every capture arrives on both inputs, one of them a steady number of captures late: each
// detections pair with the depth of their own capture, none is let go, and the first pair comes as
// soon as the later input brings its first message.
TEST_P(CapturePairingLag, EveryCapturePairsWithItsOwnDepth) {
    const int lag = GetParam().detectionsBehind;
    CapturePairing pairing;
    std::vector<int> paired;
    int firstPairAtStep = -1;
    const int behind = lag < 0 ? -lag : lag;
    for(int step = 0; step < Captures + behind; ++step) {
        const int depthCapture = lag >= 0 ? step : step - behind;
        const int detectionsCapture = lag >= 0 ? step - behind : step;
        if(depthCapture >= 0 && depthCapture < Captures) pairing.holdDepth(depthOf(depthCapture));
        if(detectionsCapture >= 0 && detectionsCapture < Captures) pairing.holdDetections(detectionsOf(detectionsCapture));
        while(const auto pair = pairing.next()) {
            ASSERT_EQ(pair->depth->getTimestampDevice(), pair->detections->getTimestampDevice())
                << "detections of capture " << pair->detections->getSequenceNum() << " paired with the depth of capture " << pair->depth->getSequenceNum();
            paired.push_back(static_cast<int>(pair->detections->getSequenceNum()));
            if(firstPairAtStep < 0) firstPairAtStep = step;
        }
    }
    EXPECT_EQ(firstPairAtStep, behind);
    ASSERT_EQ(paired.size(), static_cast<std::size_t>(Captures));
    for(int capture = 0; capture < Captures; ++capture) EXPECT_EQ(paired[capture], capture);
}

const Lag Lags[] = {
    {"both inputs at one pace", 0},
    {"detections a few captures behind", 4},
    // Detections wait on every consumer down to a slow application while depth keeps only its
    // newest frames: on a loaded machine they fall seconds behind.
    {"detections eight captures behind", 8},
    {"detections three seconds behind", 30},
    {"depth three seconds behind", -30},
};

INSTANTIATE_TEST_SUITE_P(Lags, CapturePairingLag, ::testing::ValuesIn(Lags));

}  // namespace
