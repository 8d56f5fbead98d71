// The SpatialLocationCalculator node on the emulated device and on the host: region statistics of
// the depth frames sent to it against numpy (python3-numpy), its outputs and their metadata, frames
// it must skip and configurations it must refuse.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "spatial/SpatialOracle.hpp"
#include "support/Emulator.hpp"
#include "zelvio/device/Device.hpp"
#include "zelvio/pipeline/InputQueue.hpp"
#include "zelvio/pipeline/Pipeline.hpp"
#include "zelvio/pipeline/datatype/ImgFrame.hpp"
#include "zelvio/pipeline/datatype/SpatialImgDetections.hpp"
#include "zelvio/pipeline/datatype/SpatialLocationCalculatorData.hpp"
#include "zelvio/pipeline/node/SpatialLocationCalculator.hpp"

namespace {

using Algorithm = zel::SpatialLocationCalculatorAlgorithm;
using zel::test::fromBits;

constexpr int Width = 320;
constexpr int Height = 200;

template <typename T>
std::shared_ptr<T> next(const std::shared_ptr<zel::MessageQueue>& queue) {
    bool timedOut = false;
    auto message = queue->get<T>(zel::test::patience(), timedOut);
    if(!message) throw std::runtime_error(timedOut ? "nothing arrived before the deadline" : "a message of another type arrived");
    return message;
}

std::vector<std::uint16_t> noisyDepth(unsigned seed) {
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> value(0, 5000);
    std::vector<std::uint16_t> depth(Width * Height);
    for(auto& d : depth) d = static_cast<std::uint16_t>(value(random) / 3 * 3);
    return depth;
}

std::shared_ptr<zel::ImgFrame> frame(const std::vector<std::uint16_t>& depth, std::int64_t sequence, zel::ImgFrame::Type type = zel::ImgFrame::Type::RAW16) {
    auto f = std::make_shared<zel::ImgFrame>();
    f->setType(type).setSize(Width, Height).setStride(Width * 2);
    std::vector<std::uint8_t> bytes(depth.size() * 2);
    std::memcpy(bytes.data(), depth.data(), bytes.size());
    f->setData(std::move(bytes));
    f->setSequenceNum(sequence);
    zel::ImgTransformation t;
    t.setSourceSize(Width, Height).setSize(Width, Height);
    t.setIntrinsicMatrix({{{400.0f, 0.0f, Width / 2.0f}, {0.0f, 400.0f, Height / 2.0f}, {0.0f, 0.0f, 1.0f}}});
    f->transformation = t;
    return f;
}

zel::SpatialLocationCalculatorConfigData roiEntry(zel::Rect roi, Algorithm algorithm, std::int32_t step, std::uint32_t lower = 100) {
    zel::SpatialLocationCalculatorConfigData entry;
    entry.roi = roi;
    entry.calculationAlgorithm = algorithm;
    entry.stepSize = step;
    entry.depthThresholds.lowerThreshold = lower;
    return entry;
}

void expectRegions(const zel::SpatialLocationCalculatorData& data, const std::vector<std::uint32_t>& words) {
    ASSERT_EQ(data.spatialLocations.size() * 7, words.size());
    for(std::size_t i = 0; i < data.spatialLocations.size(); ++i) {
        SCOPED_TRACE("region " + std::to_string(i));
        const auto& r = data.spatialLocations[i];
        const auto* w = &words[i * 7];
        EXPECT_EQ(r.depthAverage, fromBits(w[0]));
        EXPECT_EQ(static_cast<float>(r.depthMin), fromBits(w[1]));
        EXPECT_EQ(static_cast<float>(r.depthMax), fromBits(w[2]));
        EXPECT_EQ(static_cast<float>(r.depthAveragePixelCount), fromBits(w[3]));
        EXPECT_FLOAT_EQ(r.spatialCoordinates.x, fromBits(w[4]));
        EXPECT_FLOAT_EQ(r.spatialCoordinates.y, fromBits(w[5]));
        EXPECT_EQ(r.spatialCoordinates.z, fromBits(w[6]));
    }
}

class SpatialNode : public ::testing::TestWithParam<bool> {};

TEST_P(SpatialNode, RegionsOfEveryDepthFrame) {
    const bool onHost = GetParam();
    std::unique_ptr<zel::test::Emulator> emulator;
    std::shared_ptr<zel::Pipeline> pipeline;
    if(onHost) {
        pipeline = std::make_shared<zel::Pipeline>(false);
    } else {
        emulator = std::make_unique<zel::test::Emulator>();
        pipeline = std::make_shared<zel::Pipeline>(std::make_shared<zel::Device>(emulator->deviceInfo()));
    }
    auto calculator = pipeline->create<zel::node::SpatialLocationCalculator>();
    calculator->setRunOnHost(onHost);
    const std::vector<zel::SpatialLocationCalculatorConfigData> initial = {
        roiEntry({0.25f, 0.25f, 0.5f, 0.5f}, Algorithm::MEDIAN, -1),
        roiEntry({10, 20, 100, 50}, Algorithm::MODE, 3),
        roiEntry({-10, 130, 60, 60}, Algorithm::AVERAGE, 1, 1000),
        roiEntry({300, 0, 40, 10}, Algorithm::AVERAGE, 1),  // beyond the right edge: a default record
    };
    calculator->initialConfig->setROIs(initial);
    auto depthIn = calculator->inputDepth.createInputQueue();
    auto configIn = calculator->inputConfig.createInputQueue();
    auto out = calculator->out.createOutputQueue(16, false);
    auto detectionsOut = calculator->outputDetections.createOutputQueue(16, false);
    auto passthrough = calculator->passthroughDepth.createOutputQueue(16, false);
    pipeline->start();

    const auto depth = noisyDepth(5);
    const auto expected = zel::test::numpyRegions(depth, Width, Height, initial);
    ASSERT_EQ(expected.size(), initial.size() * 7);

    depthIn->send(frame(depth, 1));
    auto data = next<zel::SpatialLocationCalculatorData>(out);
    EXPECT_EQ(data->getSequenceNum(), 1);
    expectRegions(*data, expected);
    EXPECT_EQ(next<zel::ImgFrame>(passthrough)->getSequenceNum(), 1);
    EXPECT_TRUE(next<zel::SpatialImgDetections>(detectionsOut)->detections.empty()) << "no detections connected";

    // A frame that is not RAW16 is skipped; a configuration with a step of 0 is refused and the regions
    // in force stay. The loop takes a configuration before its depth read, so two frames after it the
    // refusal has certainly happened.
    depthIn->send(frame(depth, 2, zel::ImgFrame::Type::RAW8));
    auto broken = std::make_shared<zel::SpatialLocationCalculatorConfig>();
    broken->config = {roiEntry({0, 0, 10, 10}, Algorithm::AVERAGE, 0)};
    configIn->send(broken);
    depthIn->send(frame(depth, 3));
    depthIn->send(frame(depth, 4));
    for(const std::int64_t sequence : {3, 4}) {
        data = next<zel::SpatialLocationCalculatorData>(out);
        EXPECT_EQ(data->getSequenceNum(), sequence);
        expectRegions(*data, expected);
        EXPECT_EQ(next<zel::ImgFrame>(passthrough)->getSequenceNum(), sequence);
    }

    // A usable configuration applies from the iteration that takes it.
    const std::vector<zel::SpatialLocationCalculatorConfigData> replaced = {roiEntry({0.5f, 0.5f, 0.25f, 0.25f}, Algorithm::MAX, -1)};
    auto config = std::make_shared<zel::SpatialLocationCalculatorConfig>();
    config->setROIs(replaced);
    configIn->send(config);
    const auto other = noisyDepth(6);
    const auto expectedReplaced = zel::test::numpyRegions(other, Width, Height, replaced);
    std::int64_t sequence = 5;
    do {
        ASSERT_LT(sequence, 10) << "the new regions never took effect";
        depthIn->send(frame(other, sequence++));
        data = next<zel::SpatialLocationCalculatorData>(out);
    } while(data->spatialLocations.size() != replaced.size());
    expectRegions(*data, expectedReplaced);
    pipeline->stop();
}

INSTANTIATE_TEST_SUITE_P(Placement, SpatialNode, ::testing::Values(false, true), [](const ::testing::TestParamInfo<bool>& info) {
    return info.param ? "Host" : "Device";
});

}  // namespace
