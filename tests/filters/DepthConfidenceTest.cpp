// The ToF depth confidence filter against a numpy float32 step-by-step reference (python3-numpy),
// the node's edge cases as a table, and the node on the host and on an emulated QEL4 device.
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "DepthConfidenceReference.hpp"
#include "FilterFrames.hpp"
#include "pipeline/node/host/filters/DepthConfidence.hpp"
#include "support/TestUtil.hpp"
#include "support/Wait.hpp"
#include "zelvio/pipeline/InputQueue.hpp"
#include "zelvio/pipeline/Pipeline.hpp"
#include "zelvio/pipeline/node/ToFDepthConfidenceFilter.hpp"

namespace zel {
namespace {

using Type = ImgFrame::Type;
using test::frameOf;
using test::pixelsOf;

// Checks the confidence filter at two levels: the bare function on pixel vectors, and the node
// with its queues inside a running pipeline. The function's results are compared exactly, with no
// tolerance, against numpy for random frames and against hand-computed values for single pixels.
// The node test depends on order, because the start-up configuration is fixed by the start and a
// later one arrives through a queue beside the frames.
struct Filtered {
    std::vector<std::uint16_t> depth;
    std::vector<std::uint16_t> confidence;
};

// Both outputs are RAW16 and sized from the depth frame, whatever the amplitude's type, because
// the function writes into frames the caller has already allocated. A refusal is reported here,
// and the zeros the outputs started with are still returned for comparison.
Filtered filter(const ImgFrame& depth, const ImgFrame& amplitude, float threshold) {
    const std::size_t n = static_cast<std::size_t>(depth.getWidth()) * depth.getHeight();
    auto out = frameOf(Type::RAW16, depth.getWidth(), depth.getHeight(), std::vector<std::uint16_t>(n, 0));
    auto levels = frameOf(Type::RAW16, depth.getWidth(), depth.getHeight(), std::vector<std::uint16_t>(n, 0));
    EXPECT_TRUE(impl::applyDepthConfidence(depth, amplitude, *out, *levels, threshold));
    return {pixelsOf(*out), pixelsOf(*levels)};
}

TEST(DepthConfidence, EqualsTheNumpyReference) {
    struct Shape {
        const char* why;
        std::uint32_t width, height;
        int largestDepth, largestAmplitude;
    };
    const Shape shapes[] = {
        {"a block and a part, eight pixels at a time", 48, 30, 9000, 4000},
        {"depths and amplitudes over the whole 16-bit range, the last pixel taken on its own", 61, 37, 65535, 65535},
    };
    for(const auto& shape : shapes) {
        SCOPED_TRACE(shape.why);
        const std::uint32_t width = shape.width, height = shape.height;
        std::mt19937 random(5);
        std::uniform_int_distribution<int> depthValue(0, shape.largestDepth);
        std::uniform_int_distribution<int> amplitudeValue(0, shape.largestAmplitude);
        std::vector<std::uint16_t> depth(width * height), amplitude(width * height);
        // Holes at multiples of 13 and missing amplitudes at multiples of 17 meet at pixel 0 and
        // every 221st pixel, so the two kinds of zero occur alone and together.
        for(std::size_t i = 0; i < depth.size(); ++i) {
            depth[i] = static_cast<std::uint16_t>(i % 13 == 0 ? 0 : depthValue(random));
            amplitude[i] = static_cast<std::uint16_t>(i % 17 == 0 ? 0 : amplitudeValue(random));
        }
        // Depth 2 gives 65535 / sqrt(1) x 100 = 6553500, which must saturate at 65534. The last
        // pixel repeats the overflow, because in the 61 by 37 frame (2257 = 282 x 8 + 1) it falls
        // outside the groups of eight.
        depth[5] = 2;
        amplitude[5] = 65535;  // a confidence far beyond 16 bits
        depth.back() = 3;
        amplitude.back() = 65535;
        // The lowest nonzero confidence here is 100 / sqrt(32767.5), about 0.55, so 0.5 drops
        // nothing. Such a pixel has level 0 yet keeps its depth, because the comparison uses the
        // value before truncation.
        for(const float threshold : {0.5f, 150.0f, 2000.0f}) {
            SCOPED_TRACE(threshold);
            const auto [keptDepth, levels] = test::numpyDepthConfidence(depth, amplitude, threshold);
            const auto got = filter(*frameOf(Type::RAW16, width, height, depth), *frameOf(Type::RAW16, width, height, amplitude), threshold);
            EXPECT_EQ(got.depth, keptDepth);
            EXPECT_EQ(got.confidence, levels);
        }
    }
}

TEST(DepthConfidence, EdgeCases) {
    struct Case {
        std::uint16_t depth, amplitude;
        Type amplitudeType;
        float threshold;
        std::uint16_t kept, confidence;
        const char* why;
    };
    // The thresholds sit right at the limit: floats of this size are 0.5 apart, so 6553500.5 is
    // the very next one after 6553500 and separates "above" from "equal".
    const Case cases[] = {
        {800, 400, Type::RAW16, 2000.5f, 0, 2000, "400 / sqrt(400) x 100 = 2000 is below 2000.5"},
        {800, 400, Type::RAW16, 2000.0f, 800, 2000, "equal to the threshold stays"},
        {0, 400, Type::RAW16, 0.1f, 0, 65535, "no depth: no confidence, and the depth stays 0"},
        {500, 0, Type::RAW16, 6553500.0f, 500, 65535, "no amplitude: compared as 6553500"},
        {500, 0, Type::RAW16, 6553500.5f, 0, 65535, "no amplitude, threshold above 6553500"},
        {800, 200, Type::RAW8, 999.0f, 800, 1000, "RAW8 amplitude with RAW16 depth"},
        {2, 65535, Type::RAW16, 6553500.0f, 2, 65534, "6553500 saturates at 65534 instead of wrapping; compared unchanged"},
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(c.why);
        const auto got = filter(*frameOf(Type::RAW16, 1, 1, {c.depth}), *frameOf(c.amplitudeType, 1, 1, {c.amplitude}), c.threshold);
        EXPECT_EQ(got.depth[0], c.kept);
        EXPECT_EQ(got.confidence[0], c.confidence);
    }
}

TEST(DepthConfidence, RefusesWhatItCannotRead) {
    node::ToFDepthConfidenceFilter node;
    auto depth = frameOf(Type::RAW16, 2, 2, {1, 2, 3, 4});
    auto out = frameOf(Type::RAW16, 2, 2, {0, 0, 0, 0});
    auto levels = frameOf(Type::RAW16, 2, 2, {0, 0, 0, 0});
    // A wrong type throws from the node's method, while a payload that is too short makes the bare
    // function return false. GRAY8 is refused by its type although RAW8 is accepted.
    EXPECT_EQ(test::errorOf<std::runtime_error>([&] { node.applyDepthConfidenceFilter(depth, frameOf(Type::GRAY8, 2, 2, {1, 1, 1, 1}), out, levels, 1.0f); }),
              "DepthConfidenceFilter: Unsupported frame type. Supported types are RAW8 and RAW16.");
    // A short amplitude from a device is never read past its end.
    EXPECT_FALSE(impl::applyDepthConfidence(*depth, *frameOf(Type::RAW16, 2, 2, {1, 1}), *out, *levels, 1.0f));

    auto device = std::make_shared<node::ToFDepthConfidenceFilter>();
    device->setRunOnHost(false);
    EXPECT_FALSE(device->runOnHost()) << "with no device the choice is stored";
    // build hands back the same node, so calls can be chained, and the preset replaces the
    // threshold with 0.3.
    EXPECT_EQ(device->build(ImageFiltersPresetMode::PRESET_2), device);
    EXPECT_FLOAT_EQ(device->getProperties().initialConfig.confidenceThreshold, 0.3f);
    EXPECT_STREQ(device->getName(), "DepthConfidenceFilter");
}

TEST(DepthConfidenceNode, PassesThroughAtZeroAndFiltersOnceConfigured) {
    Pipeline pipeline(false);
    auto node = pipeline.create<node::ToFDepthConfidenceFilter>();
    node->initialConfig->confidenceThreshold = 0.0f;
    auto depthIn = node->depth.createInputQueue();
    auto amplitudeIn = node->amplitude.createInputQueue();
    auto configIn = node->inputConfig.createInputQueue();
    auto filteredOut = node->filteredDepth.createOutputQueue(16, false);
    auto confidenceOut = node->confidence.createOutputQueue(16, false);
    pipeline.start();
    // An edit after the start stays out of the running node, also when the properties are read while
    // the loop starts (reading them copies `initialConfig` in).
    node->initialConfig->confidenceThreshold = 2000.5f;
    EXPECT_FLOAT_EQ(node->getProperties().initialConfig.confidenceThreshold, 2000.5f);

    // This pair has confidence 2000, so if the edit to 2000.5 had reached the running node the
    // depth would come out as 0 instead of passing through.
    auto depth = frameOf(Type::RAW16, 1, 1, {800});
    auto amplitude = frameOf(Type::RAW16, 1, 1, {400});
    depthIn->send(depth);
    amplitudeIn->send(amplitude);
    // Comparing the pointers shows that the very same messages are forwarded, not copies with
    // equal pixels.
    EXPECT_EQ(test::nextMessage<ImgFrame>(*filteredOut), depth);
    EXPECT_EQ(test::nextMessage<ImgFrame>(*confidenceOut), amplitude) << "threshold 0 sends the amplitude frame as the confidence";

    auto config = std::make_shared<ToFDepthConfidenceFilterConfig>();
    config->confidenceThreshold = 2000.5f;
    configIn->send(config);
    // The configuration travels through a queue of its own: it takes effect some pairs later.
    std::shared_ptr<ImgFrame> filtered;
    // Each attempt sends one pair and takes one from each output, so no results pile up between
    // attempts. A pair that is still passed through reads 800 and 400; only 0 and 2000 together
    // show the new threshold at work.
    EXPECT_TRUE(test::waitUntil([&] {
        depthIn->send(frameOf(Type::RAW16, 1, 1, {800}));
        amplitudeIn->send(frameOf(Type::RAW16, 1, 1, {400}));
        filtered = test::nextMessage<ImgFrame>(*filteredOut);
        const auto levels = test::nextMessage<ImgFrame>(*confidenceOut);
        return filtered && levels && pixelsOf(*filtered)[0] == 0 && pixelsOf(*levels)[0] == 2000;
    }));
    ASSERT_TRUE(filtered);
    EXPECT_EQ(filtered->getType(), Type::RAW16);
    pipeline.stop();
}

}  // namespace
}  // namespace zel
