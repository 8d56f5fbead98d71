// Palm detection run step: 2016 anchors at 192 and 896 at 128, the box and score tensors told apart
// by their last dimension in either order, the reshape and scale errors, the first label name and
// the anchor cache per scale.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include "beta/decoding/PalmDecoding.hpp"
#include "beta/engine/MPPalmDetectionEngine.hpp"
#include "beta/utilities/AnchorCounts.hpp"
#include "betarun/RunFixtures.hpp"
#include "zelvio/beta/utilities/MediaPipeUtils.hpp"

namespace {

using namespace zel;
using zel::beta::MPPalmDetectionParserConfig;
using zel::beta::decoding::PalmDecoding;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

// One palm at anchor 500 (raw score 5, a 40-pixel box, keypoint 2 above keypoint 0); the others at -10.
std::pair<std::vector<float>, std::vector<float>> palm(std::size_t anchors) {
    std::vector<float> boxes(anchors * 18, 0.0f), scores(anchors, -10.0f);
    scores[500] = 5.0f;
    float* b = boxes.data() + 500 * 18;
    b[2] = 40.0f;
    b[3] = 40.0f;
    b[4 + 1] = 10.0f;   // keypoint 0 below the centre
    b[4 + 5] = -10.0f;  // keypoint 2 above it
    return {boxes, scores};
}

std::shared_ptr<NNData> message(std::size_t anchors, bool scoresFirst, std::size_t boxExtra = 0) {
    auto [boxes, scores] = palm(anchors);
    boxes.resize(boxes.size() + boxExtra, 0.0f);
    auto data = test::stampedData(11);
    const auto n = static_cast<std::uint32_t>(anchors);
    if(scoresFirst) test::addTensor(*data, "Identity_1", {1, n, 1}, scores);
    if(boxExtra == 0) {
        test::addTensor(*data, "Identity", {1, n, 18}, boxes);
    } else {
        test::addTensor(*data, "Identity", {1, static_cast<std::uint32_t>(boxes.size())}, boxes);
    }
    if(!scoresFirst) test::addTensor(*data, "Identity_1", {1, n, 1}, scores);
    return data;
}

TEST(PalmRun, AnchorsAndTensorOrder) {
    EXPECT_EQ(beta::utilities::MediaPipeUtils::generateHandtrackerAnchors(192, 192).size(), 2016u);
    EXPECT_EQ(beta::utilities::MediaPipeUtils::generateHandtrackerAnchors(128, 128).size(), 896u);
    // The count a scale is checked with before its anchors are made is the number made.
    for(const std::int32_t scale : {192, 128, 100, 17, 8, 1, 0, -40}) {
        EXPECT_EQ(beta::utilities::palmAnchorCount(scale), beta::utilities::MediaPipeUtils::generateHandtrackerAnchors(scale, scale).size()) << scale;
    }
    const MPPalmDetectionParserConfig config;
    PalmDecoding first, second;
    const auto a = first.decode(*message(2016, false), config, 192, {"palm", "hand"});
    const auto b = second.decode(*message(2016, true), config, 192, {"palm", "hand"});
    ASSERT_EQ(a->detections.size(), 1u);
    ASSERT_EQ(b->detections.size(), 1u);
    EXPECT_EQ(a->detections[0].getBoundingBox().center.x, b->detections[0].getBoundingBox().center.x);
    EXPECT_EQ(a->detections[0].getBoundingBox().angle, b->detections[0].getBoundingBox().angle);
    EXPECT_NEAR(a->detections[0].confidence, 1.0 / (1.0 + std::exp(-5.0)), 1e-6);
    EXPECT_EQ(a->detections[0].labelName, "palm");
    EXPECT_EQ(a->detections[0].label, 0u);
    EXPECT_TRUE(a->detections[0].getKeypoints().empty());
    EXPECT_EQ(a->getSequenceNum(), 11);
}

TEST(PalmRun, Failures) {
    const MPPalmDetectionParserConfig config;
    struct Case {
        const char* why;
        std::shared_ptr<NNData> data;
        std::int32_t scale;
        const char* error;
    };
    const std::vector<Case> cases{
        {"no tensors", test::stampedData(1), 192, "No valid output tensors found."},
        {"not rows of 18", message(2017, false, 1), 192, "MPPalmDetectionParser: cannot reshape the bboxes tensor of size 36307 into shape (-1, 18)."},
        {"a palm with anchors of another scale", message(2016, false), 128,
         "Wrong parser scale set. Please use setScale method to set different scale according to model dimensions (e.g. 128)."},
        // About 2^57 anchors: before, they were made (and memory filled) before the mismatch was found.
        {"a palm at the largest scale", message(2016, false), 2147483647,
         "Wrong parser scale set. Please use setScale method to set different scale according to model dimensions (e.g. 128)."},
        {"a palm at a negative scale, which has no anchors", message(2016, false), -192,
         "Wrong parser scale set. Please use setScale method to set different scale according to model dimensions (e.g. 128)."},
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(c.why);
        PalmDecoding run;
        EXPECT_THAT([&] { run.decode(*c.data, config, c.scale, {}); }, ThrowsMessage<std::runtime_error>(StrEq(c.error)));
        EXPECT_EQ(run.anchorBuilds(), 0u) << "anchors that cannot match the scores are not made";
    }
    // Without a palm above the threshold the scale is never checked: an empty message goes out.
    for(const std::int32_t scale : {128, 2147483647}) {
        SCOPED_TRACE(scale);
        auto data = test::stampedData(4);
        test::addTensor(*data, "Identity", {1, 2016, 18}, std::vector<float>(2016 * 18, 0.0f));
        test::addTensor(*data, "Identity_1", {1, 2016, 1}, std::vector<float>(2016, -10.0f));
        PalmDecoding run;
        const auto out = run.decode(*data, config, scale, {"palm"});
        EXPECT_TRUE(out->detections.empty());
        EXPECT_EQ(out->getSequenceNum(), 4);
    }
}

TEST(PalmRun, AnchorsMadeOncePerScale) {
    const MPPalmDetectionParserConfig config;
    PalmDecoding run;
    run.decode(*message(2016, false), config, 192, {});
    run.decode(*message(2016, false), config, 192, {});
    EXPECT_EQ(run.anchorBuilds(), 1u);
    auto quiet = test::stampedData(2);
    test::addTensor(*quiet, "Identity", {1, 896, 18}, std::vector<float>(896 * 18, 0.0f));
    test::addTensor(*quiet, "Identity_1", {1, 896, 1}, std::vector<float>(896, -10.0f));
    run.decode(*quiet, config, 128, {});
    EXPECT_EQ(run.anchorBuilds(), 2u);
    EXPECT_TRUE(run.decode(*message(2016, true), config, 192, {})->detections.size() == 1u);
    EXPECT_EQ(run.anchorBuilds(), 3u);
}

// The parser's loop (host and device alike) runs this step with the node's scale and label names.
TEST(PalmRun, TheParserLoopRunsThisStepWithTheNodesScaleAndLabels) {
    using Engine = beta::engine::MPPalmDetectionEngine;
    beta::MPPalmDetectionParserProperties properties;
    properties.labelNames = {"hand"};
    properties.scale = 192;
    beta::engine::LoopState<Engine> loop(properties);
    const auto found = loop.process(properties, message(2016, true), {});
    ASSERT_EQ(found->detections.size(), 1u);
    EXPECT_EQ(found->detections[0].labelName, "hand");
    properties.scale = 128;
    beta::engine::LoopState<Engine> wrongScale(properties);
    EXPECT_THAT([&] { wrongScale.process(properties, message(2016, false), {}); },
                ThrowsMessage<std::runtime_error>(StrEq("Wrong parser scale set. Please use setScale method to set different scale according to model dimensions (e.g. 128).")));
}

}  // namespace
