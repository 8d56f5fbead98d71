// The edge detector and feature tracker nodes: ports, settings, and the initial configuration that
// reaches the settings only when the pipeline reads them.
#include <gtest/gtest.h>

#include "nodes/TestPipeline.hpp"
#include "sensornodes/NodeTestSupport.hpp"
#include "zelvio/pipeline/node/EdgeDetector.hpp"
#include "zelvio/pipeline/node/FeatureTracker.hpp"

using zel::DatatypeEnum;

TEST(EdgeDetectorNode, Ports) {
    zel::node::EdgeDetector edges;
    EXPECT_STREQ(edges.getName(), "EdgeDetector");
    zel::test::expectInput(edges.inputConfig, {"inputConfig", false, 4, false, {{DatatypeEnum::EdgeDetectorConfig, false}}});
    zel::test::expectInput(edges.inputImage, {"inputImage", false, 4, true, {{DatatypeEnum::ImgFrame, false}}});
    zel::test::expectOutput(edges.outputImage, "outputImage", {{DatatypeEnum::ImgFrame, false}});
    zel::test::expectOutput(edges.passthroughInputImage, "passthroughInputImage", {{DatatypeEnum::ImgFrame, false}});
    // The names are looked up as strings, which has to work besides access through the members.
    // The streamed name tells which lookup failed.
    for(const char* name : {"inputConfig", "inputImage"}) EXPECT_NE(edges.getInputRef(name), nullptr) << name;
    for(const char* name : {"outputImage", "passthroughInputImage"}) EXPECT_NE(edges.getOutputRef(name), nullptr) << name;
}

TEST(EdgeDetectorNode, KernelsReachTheSettingsOnRead) {
    zel::node::EdgeDetector edges;
    // Changes only the node's own configuration message. The copy inside the settings stays as it
    // was until getProperties runs.
    edges.initialConfig->setSobelFilterKernels({{1, 0, -1}}, {{1}, {-1}});
    // Has to read the field directly: getProperties would do the copying, and the kernel would no
    // longer be empty.
    EXPECT_TRUE(edges.properties.initialConfig.config.sobelFilterHorizontalKernel.empty()) << "not before the pipeline reads them";
    // Neither a negative pool size nor a zero frame size is refused. Both come back unchanged
    // below.
    edges.setNumFramesPool(-2);
    edges.setMaxOutputFrameSize(0);
    // This call brings the settings up to date from initialConfig, so code that needs current
    // values has to go through it and not through the field.
    auto& settings = edges.getProperties();
    EXPECT_EQ(settings.initialConfig.config.sobelFilterHorizontalKernel, (std::vector<std::vector<std::int32_t>>{{1, 0, -1}}));
    EXPECT_EQ(settings.initialConfig.config.sobelFilterVerticalKernel, (std::vector<std::vector<std::int32_t>>{{1}, {-1}}));
    EXPECT_EQ(settings.numFramesPool, -2);
    EXPECT_EQ(settings.outputFrameSize, 0);
}

TEST(EdgeDetectorNode, FromReadySettings) {
    auto settings = std::make_unique<zel::EdgeDetectorProperties>();
    settings->initialConfig.setSobelFilterKernels({{2}}, {{3}});
    // A second, unrelated field, to show that the message is taken over beyond its kernels.
    settings->initialConfig.sequenceNum = 5;
    // Here the data flows the other way: the constructor fills initialConfig from the settings it
    // is given.
    zel::node::EdgeDetector edges(std::move(settings));
    EXPECT_EQ(edges.initialConfig->config.sobelFilterHorizontalKernel, (std::vector<std::vector<std::int32_t>>{{2}}));
    EXPECT_EQ(edges.initialConfig->sequenceNum, 5);
    // The two must be separate objects. If they were one, an edit to initialConfig would show in
    // the settings at once, not on the next read.
    EXPECT_NE(edges.initialConfig.get(), &edges.properties.initialConfig) << "a message of its own";
}

TEST(FeatureTrackerNode, PortsAndResources) {
    zel::node::FeatureTracker tracker;
    EXPECT_STREQ(tracker.getName(), "FeatureTracker");
    zel::test::expectInput(tracker.inputConfig, {"inputConfig", false, 4, false, {{DatatypeEnum::FeatureTrackerConfig, false}}});
    zel::test::expectInput(tracker.inputImage, {"inputImage", false, 4, true, {{DatatypeEnum::ImgFrame, false}}});
    zel::test::expectOutput(tracker.outputFeatures, "outputFeatures", {{DatatypeEnum::TrackedFeatures, false}});
    zel::test::expectOutput(tracker.passthroughInputImage, "passthroughInputImage", {{DatatypeEnum::ImgFrame, false}});

    // Equal arguments could not reveal a swap. The second call, with 0 and -1, shows that the
    // first goes to numShaves and the second to numMemorySlices, and that neither is range
    // checked.
    tracker.setHardwareResources(2, 2);
    EXPECT_EQ(tracker.properties.numShaves, 2);
    EXPECT_EQ(tracker.properties.numMemorySlices, 2);
    tracker.setHardwareResources(0, -1);
    EXPECT_EQ(tracker.properties.numShaves, 0);
    EXPECT_EQ(tracker.properties.numMemorySlices, -1);
}

TEST(FeatureTrackerNode, ConfigurationReachesTheSettingsOnRead) {
    zel::node::FeatureTracker tracker;
    tracker.initialConfig->setHwMotionEstimation();
    tracker.initialConfig->cornerDetector.numTargetFeatures = 77;
    // Also guards the test itself: if 77 were the default, finding it in the JSON below would
    // prove nothing.
    EXPECT_NE(tracker.properties.initialConfig.cornerDetector.numTargetFeatures, 77);
    // Serializing counts as a read, so the JSON already holds the values set on initialConfig.
    const auto json = nlohmann::json::parse(zel::test::propertiesJson(tracker));
    EXPECT_EQ(json["initialConfig"]["cornerDetector"]["numTargetFeatures"], 77);
    // The estimator type is written as a number, not as a name, so renumbering the enum would
    // change the serialized form.
    EXPECT_EQ(json["initialConfig"]["motionEstimator"]["type"], 1);
    EXPECT_EQ(json["initialConfig"]["motionEstimator"]["enable"], true);
}

TEST(EdgeDetectorNode, FullQueuesDropTheOldest) {
    auto pipeline = std::make_shared<zel::test::TestPipeline>();
    auto edges = std::make_shared<zel::node::EdgeDetector>();
    pipeline->add(edges);
    // Six messages go into a queue of four that nothing in this test empties. The sends must not
    // block, or the loop would hang at the fifth.
    for(int i = 0; i < 6; ++i) {
        auto config = std::make_shared<zel::EdgeDetectorConfig>();
        config->sequenceNum = i;
        edges->inputConfig.send(config);
    }
    EXPECT_EQ(edges->inputConfig.getSize(), 4u);
    // Messages 0 to 5 were sent, and 0 and 1 made room for 4 and 5, so the oldest one left is 2.
    EXPECT_EQ(edges->inputConfig.get<zel::EdgeDetectorConfig>()->sequenceNum, 2);
}
