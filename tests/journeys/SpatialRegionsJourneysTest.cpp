// SpatialLocationCalculator regions as a user lays them off the default path over the emulated
// device's stereo depth, on the device and on the host: regions at the frame's edges and corners,
// of no size, outside the frame, with a negative origin, overlapping, every statistic, depth windows
// and steps of their own, and a second set of regions sent while the pipeline runs. The oracle is
// numpy (python3-numpy) on the very depth frame each result was computed on (the passthrough of the
// same sequence number), back-projected through that frame's own intrinsics.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "spatial/SpatialOracle.hpp"
#include "support/Emulator.hpp"
#include "support/ExpectMessage.hpp"
#include "support/QuietDevice.hpp"
#include "zelvio/device/Device.hpp"
#include "zelvio/pipeline/InputQueue.hpp"
#include "zelvio/pipeline/Pipeline.hpp"
#include "zelvio/pipeline/datatype/ImgFrame.hpp"
#include "zelvio/pipeline/datatype/SpatialLocationCalculatorConfig.hpp"
#include "zelvio/pipeline/datatype/SpatialLocationCalculatorData.hpp"
#include "zelvio/pipeline/node/Camera.hpp"
#include "zelvio/pipeline/node/SpatialLocationCalculator.hpp"
#include "zelvio/pipeline/node/StereoDepth.hpp"

namespace zel {
namespace {

using Algorithm = SpatialLocationCalculatorAlgorithm;

constexpr int Width = 640, Height = 400;

struct Region {
    const char* why;
    Rect roi;
    Algorithm algorithm;
    std::int32_t step;
    std::uint32_t lower;
    std::uint32_t upper;
};

SpatialLocationCalculatorConfigData entryOf(const Region& r) {
    SpatialLocationCalculatorConfigData entry;
    entry.roi = r.roi;
    entry.calculationAlgorithm = r.algorithm;
    entry.stepSize = r.step;
    entry.depthThresholds.lowerThreshold = r.lower;
    entry.depthThresholds.upperThreshold = r.upper;
    return entry;
}

std::vector<SpatialLocationCalculatorConfigData> entriesOf(const std::vector<Region>& regions) {
    std::vector<SpatialLocationCalculatorConfigData> entries;
    for(const auto& r : regions) entries.push_back(entryOf(r));
    return entries;
}

// The card stands 1 m away, the wall 3 m: windows of 500..2000 and 2000..4000 keep one of them.
const std::vector<Region> StartRegions = {
    {"the middle quarter, normalized, by its median", {0.25f, 0.25f, 0.5f, 0.5f}, Algorithm::MEDIAN, -1, 100, 65535},
    {"pixels ending on the bottom-right corner, by the nearest", {600, 360, 40, 40}, Algorithm::MIN, 1, 100, 65535},
    {"normalized, ending on the right and bottom edges, by the farthest", {0.75f, 0.8f, 0.25f, 0.2f}, Algorithm::MAX, -1, 100, 65535},
    {"no size inside the frame: no sample, all zero", {320, 200, 0, 0}, Algorithm::AVERAGE, -1, 100, 65535},
    {"no size on the far corner: its last pixel alone", {640, 400, 0, 0}, Algorithm::MEDIAN, -1, 0, 65535},
    {"reaching past the right edge: the default record", {620, 0, 40, 20}, Algorithm::AVERAGE, -1, 100, 65535},
    {"a negative origin: the part inside the frame", {-30, -20, 80, 60}, Algorithm::MODE, 3, 100, 65535},
    {"overlapping the first, the card's window only", {200, 120, 240, 160}, Algorithm::MODE, -1, 500, 2000},
    {"the whole frame, the wall's window, every fourth pixel", {0, 0, 1, 1}, Algorithm::AVERAGE, 4, 2000, 4000},
    {"one pixel", {101, 57, 1, 1}, Algorithm::MAX, 1, 0, 65535},
};

// Sent while the pipeline runs: fewer regions, other statistics.
const std::vector<Region> LaterRegions = {
    {"the whole frame in pixels, every fifth pixel, no window", {0, 0, 640, 400}, Algorithm::MEDIAN, 5, 0, 65535},
    {"the bottom-right quarter, normalized, by the nearest", {0.5f, 0.5f, 0.5f, 0.5f}, Algorithm::MIN, -1, 100, 65535},
    {"a window no depth lies in", {100, 100, 200, 100}, Algorithm::AVERAGE, 2, 60000, 65000},
};

// The depth frame's values row after row, without its row padding.
std::vector<std::uint16_t> valuesOf(const ImgFrame& depth) {
    std::vector<std::uint16_t> values(static_cast<std::size_t>(depth.getWidth()) * depth.getHeight());
    const std::size_t stride = depth.getStride() != 0 ? depth.getStride() : depth.getWidth() * 2;
    const auto bytes = depth.getData();
    for(std::uint32_t y = 0; y < depth.getHeight(); ++y) {
        std::memcpy(values.data() + static_cast<std::size_t>(y) * depth.getWidth(), bytes.data() + y * stride, depth.getWidth() * 2);
    }
    return values;
}

void expectAsNumpy(const SpatialLocationCalculatorData& data, const ImgFrame& depth, const std::vector<Region>& regions) {
    ASSERT_EQ(data.spatialLocations.size(), regions.size());
    const auto m = depth.transformation.getIntrinsicMatrix();
    const auto words = test::numpyRegions(valuesOf(depth), Width, Height, entriesOf(regions), test::OraclePinhole{m[0][0], m[1][1], m[0][2], m[1][2]});
    ASSERT_EQ(words.size(), regions.size() * 7);
    for(std::size_t i = 0; i < regions.size(); ++i) {
        SCOPED_TRACE(regions[i].why);
        const auto& r = data.spatialLocations[i];
        const auto* w = &words[i * 7];
        EXPECT_EQ(r.depthAverage, test::fromBits(w[0])) << "mean";
        EXPECT_EQ(static_cast<float>(r.depthMin), test::fromBits(w[1])) << "min";
        EXPECT_EQ(static_cast<float>(r.depthMax), test::fromBits(w[2])) << "max";
        EXPECT_EQ(static_cast<float>(r.depthAveragePixelCount), test::fromBits(w[3])) << "samples";
        EXPECT_FLOAT_EQ(r.spatialCoordinates.x, test::fromBits(w[4])) << "X";
        EXPECT_FLOAT_EQ(r.spatialCoordinates.y, test::fromBits(w[5])) << "Y";
        EXPECT_EQ(r.spatialCoordinates.z, test::fromBits(w[6])) << "Z";
    }
}

class SpatialRegionsJourney : public ::testing::TestWithParam<bool> {};

TEST_P(SpatialRegionsJourney, EveryRegionAsNumpyReadsItOnTheSameDepth) {
    const bool onHost = GetParam();
    test::quietDevice();
    test::Emulator emulator;
    Pipeline pipeline(std::make_shared<Device>(emulator.deviceInfo()));
    auto left = pipeline.create<node::Camera>()->build(CameraBoardSocket::CAM_B);
    auto right = pipeline.create<node::Camera>()->build(CameraBoardSocket::CAM_C);
    auto stereo = pipeline.create<node::StereoDepth>();
    left->requestOutput({Width, Height}, ImgFrame::Type::GRAY8, ImgResizeMode::CROP, 10.0f)->link(stereo->left);
    right->requestOutput({Width, Height}, ImgFrame::Type::GRAY8, ImgResizeMode::CROP, 10.0f)->link(stereo->right);
    auto calculator = pipeline.create<node::SpatialLocationCalculator>();
    calculator->setRunOnHost(onHost);
    calculator->initialConfig->setROIs(entriesOf(StartRegions));
    stereo->depth.link(calculator->inputDepth);
    auto configs = calculator->inputConfig.createInputQueue();
    auto out = calculator->out.createOutputQueue(4, false);
    auto depths = calculator->passthroughDepth.createOutputQueue(4, false);
    pipeline.start();

    // A result and the depth it was computed on, by sequence number (either queue may drop while
    // numpy runs).
    auto nextPair = [&] {
        auto data = test::expectMessage<SpatialLocationCalculatorData>(*out, "region data");
        auto depth = test::expectMessage<ImgFrame>(*depths, "passthrough depth");
        while(depth->getSequenceNum() < data->getSequenceNum()) depth = test::expectMessage<ImgFrame>(*depths, "passthrough depth");
        while(data->getSequenceNum() < depth->getSequenceNum()) data = test::expectMessage<SpatialLocationCalculatorData>(*out, "region data");
        return std::make_pair(data, depth);
    };

    try {
        for(int i = 0; i < 2; ++i) {
            const auto [data, depth] = nextPair();
            ASSERT_EQ(data->getSequenceNum(), depth->getSequenceNum());
            ASSERT_EQ(depth->getType(), ImgFrame::Type::RAW16);
            ASSERT_EQ(depth->getWidth(), static_cast<std::uint32_t>(Width));
            ASSERT_EQ(depth->getHeight(), static_cast<std::uint32_t>(Height));
            SCOPED_TRACE("first regions, depth frame " + std::to_string(depth->getSequenceNum()));
            expectAsNumpy(*data, *depth, StartRegions);
        }

        auto later = std::make_shared<SpatialLocationCalculatorConfig>();
        later->setROIs(entriesOf(LaterRegions));
        configs->send(later);
        // The new regions apply from the frame after the one the loop waited for when they came.
        int checked = 0;
        for(int frames = 0; frames < 8 && checked < 2; ++frames) {
            const auto [data, depth] = nextPair();
            ASSERT_EQ(data->getSequenceNum(), depth->getSequenceNum());
            if(data->spatialLocations.size() == StartRegions.size() && checked == 0) continue;
            SCOPED_TRACE("later regions, depth frame " + std::to_string(depth->getSequenceNum()));
            expectAsNumpy(*data, *depth, LaterRegions);
            ++checked;
        }
        EXPECT_EQ(checked, 2) << "the regions sent while running never applied";
    } catch(const std::exception& e) {
        FAIL() << e.what() << "; the emulator's log:\n" << emulator.log();
    }
    pipeline.stop();
}

INSTANTIATE_TEST_SUITE_P(Placement, SpatialRegionsJourney, ::testing::Values(false, true), [](const ::testing::TestParamInfo<bool>& info) {
    return std::string(info.param ? "OnHost" : "OnDevice");
});

}  // namespace
}  // namespace zel
