// XFeat run steps: the run-start checks, the mono parser's trigger rule and the stereo pairing rules
// as tables, and the matched pairs against OpenCV's cross-checked brute-force matcher (BFMatcher with
// NORM_L2 and crossCheck) on the descriptors of the same frames.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include <opencv2/features2d.hpp>

#include "beta/decoding/XFeatDecoding.hpp"
#include "betarun/RunFixtures.hpp"

namespace {

using namespace zel;
using zel::beta::XFeatMonoParserProperties;
using zel::beta::XFeatStereoParserProperties;
using zel::beta::decoding::XFeatMonoDecoding;
using zel::beta::decoding::XFeatStereoDecoding;
using zel::beta::utilities::XFeatUtils;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

// A 32 x 32 network input: 8 feature channels and 65 keypoint logits on a 4 x 4 grid, heat 1.
std::shared_ptr<NNData> frame(std::int64_t sequence, bool withKeypoints, unsigned featureSeed = 3) {
    std::vector<float> feats(8 * 16), logits(65 * 16, 0.0f), heat(32 * 32, 1.0f);
    std::mt19937 random(featureSeed);
    std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
    for(float& v : feats) v = uniform(random);
    if(withKeypoints) {
        // One peak per cell, at a different pixel of each.
        for(std::uint64_t cell = 0; cell < 16; ++cell) logits[((cell * 5) % 64) * 16 + cell] = 8.0f;
    }
    auto data = test::stampedData(sequence);
    test::addTensor(*data, "feats", {1, 8, 4, 4}, feats);
    test::addTensor(*data, "keypoints", {1, 65, 4, 4}, logits);
    test::addTensor(*data, "heatmaps", {1, 1, 32, 32}, heat);
    return data;
}

template <typename P>
P sized() {
    P p;
    p.inputSize = {32, 32};
    p.originalSize = std::make_pair(64u, 48u);
    return p;
}

TEST(XFeatRun, StartChecks) {
    struct Case {
        const char* why;
        void (*change)(XFeatMonoParserProperties&);
        const char* error;
    };
    const std::vector<Case> cases{
        {"no original size", [](XFeatMonoParserProperties& p) { p.originalSize.reset(); }, "Original image size must be specified!"},
        {"no features name", [](XFeatMonoParserProperties& p) { p.outputLayerFeats.clear(); }, "Output layer containing features must be specified!"},
        {"no keypoints name", [](XFeatMonoParserProperties& p) { p.outputLayerKeypoints.clear(); }, "Output layer containing keypoints must be specified!"},
        {"no heatmaps name", [](XFeatMonoParserProperties& p) { p.outputLayerHeatmaps.clear(); }, "Output layer containing heatmaps must be specified!"},
        {"a zero input width", [](XFeatMonoParserProperties& p) { p.inputSize = {0, 32}; }, "Input image size must be greater than 0."},
        {"a zero input height", [](XFeatMonoParserProperties& p) { p.inputSize = {32, 0}; }, "Input image size must be greater than 0."},
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(c.why);
        auto p = sized<XFeatMonoParserProperties>();
        c.change(p);
        EXPECT_THAT([&] { XFeatMonoDecoding run(p); }, ThrowsMessage<std::runtime_error>(StrEq(c.error)));
        XFeatStereoParserProperties s;
        s.outputLayerFeats = p.outputLayerFeats;
        s.outputLayerKeypoints = p.outputLayerKeypoints;
        s.outputLayerHeatmaps = p.outputLayerHeatmaps;
        s.originalSize = p.originalSize;
        s.inputSize = p.inputSize;
        EXPECT_THAT([&] { XFeatStereoDecoding run(s); }, ThrowsMessage<std::runtime_error>(StrEq(c.error)));
    }
}

TEST(XFeatRun, MonoTriggerRule) {
    // 'T' sets the trigger, 'K' is a frame with keypoints, 'E' one without. Per frame: whether its
    // message holds matches.
    struct Case {
        const char* why;
        std::string events;
        std::vector<bool> matched;
        bool pendingAtEnd;
    };
    const std::vector<Case> cases{
        {"no trigger: never a reference", "KKK", {false, false, false}, false},
        {"a trigger waits for keypoints; the reference's own frame is empty", "TEKK", {false, false, true}, false},
        {"a trigger before the run selects its first frame", "TKK", {false, true}, false},
        {"a new trigger replaces the reference after its frame was matched", "TKTKK", {false, true, true}, false},
        {"several triggers count as one", "TTKK", {false, true}, false},
        {"a pending trigger survives frames without keypoints", "KTEE", {false, false, false}, true},
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(c.why);
        const auto p = sized<XFeatMonoParserProperties>();
        XFeatMonoDecoding run(p);
        std::atomic<bool> trigger{false};
        std::vector<bool> matched;
        std::int64_t sequence = 0;
        for(const char event : c.events) {
            if(event == 'T') {
                trigger = true;
                continue;
            }
            const auto data = frame(++sequence, event == 'K');
            const auto step = run.decode(*data, p.initialConfig, p);
            EXPECT_EQ(step.message->getSequenceNum(), sequence);
            EXPECT_EQ(step.message->getTimestamp(), data->getTimestamp());
            matched.push_back(!step.message->trackedFeatures.empty());
            run.consumeTrigger(step, trigger);
        }
        EXPECT_EQ(matched, c.matched);
        EXPECT_EQ(trigger.load(), c.pendingAtEnd);
    }
}

TEST(XFeatRun, SameFrameMatchesItselfInOriginalPixels) {
    const auto p = sized<XFeatMonoParserProperties>();
    XFeatMonoDecoding run(p);
    std::atomic<bool> trigger{true};
    run.consumeTrigger(run.decode(*frame(1, true), p.initialConfig, p), trigger);
    const auto step = run.decode(*frame(2, true), p.initialConfig, p);
    const auto& features = step.message->trackedFeatures;
    ASSERT_TRUE(step.current.has_value());
    ASSERT_GT(step.current->positions.size(), 10u);
    // Every keypoint finds itself.
    ASSERT_EQ(features.size(), 2 * step.current->positions.size());
    for(std::size_t i = 0; i < features.size(); i += 2) {
        EXPECT_EQ(features[i].id, i / 2);
        EXPECT_EQ(features[i + 1].id, i / 2);
        EXPECT_EQ(features[i].age, 0u);
        EXPECT_EQ(features[i + 1].age, 1u);
        EXPECT_EQ(features[i].position.x, features[i + 1].position.x);
        EXPECT_EQ(features[i].position.y, features[i + 1].position.y);
    }
    // Cell 1's peak sits at input pixel (8 + 5, 0 + 0); the original image is 2 x 1.5 times larger.
    const auto& positions = step.current->positions;
    EXPECT_NE(std::find(positions.begin(), positions.end(), std::make_pair(26.0f, 0.0f)), positions.end());
}

TEST(XFeatRun, PairsMatchCrossCheckedBruteForce) {
    auto p = sized<XFeatStereoParserProperties>();
    p.inputSize = {32, 32};
    p.originalSize = std::make_pair(32u, 32u);
    XFeatStereoDecoding run(p);
    auto reference = frame(1, true, 100), target = frame(2, true, 200);
    const auto step = run.decode(*reference, *target, p.initialConfig, p);

    // The oracle gets the descriptors of the same frames.
    const auto describe = [&](NNData& data) {
        const auto t = XFeatUtils::extractXFeatTensors(data, "feats", "keypoints", "heatmaps");
        return *XFeatUtils::detectAndCompute(t.feats, t.keypoints, t.heatmaps, 1.0, 1.0, 32, 32, p.initialConfig.getMaxKeypoints());
    };
    const auto a = describe(*reference), b = describe(*target);
    const auto toMat = [](const XFeatUtils::XFeatResult& r) {
        cv::Mat m(static_cast<int>(r.positions.size()), static_cast<int>(r.descriptorSize), CV_32F);
        for(int i = 0; i < m.rows; ++i) {
            for(int c = 0; c < m.cols; ++c) m.at<float>(i, c) = static_cast<float>(r.descriptors[static_cast<std::size_t>(i * m.cols + c)]);
        }
        return m;
    };
    std::vector<cv::DMatch> matches;
    cv::BFMatcher(cv::NORM_L2, true).match(toMat(a), toMat(b), matches);
    const auto& features = step.message->trackedFeatures;
    ASSERT_EQ(features.size(), 2 * matches.size());
    ASSERT_GT(matches.size(), 3u);
    for(std::size_t i = 0; i < matches.size(); ++i) {
        SCOPED_TRACE(i);
        const auto& ref = a.positions[static_cast<std::size_t>(matches[i].queryIdx)];
        const auto& tgt = b.positions[static_cast<std::size_t>(matches[i].trainIdx)];
        EXPECT_EQ(features[2 * i].position.x, ref.first);
        EXPECT_EQ(features[2 * i].position.y, ref.second);
        EXPECT_EQ(features[2 * i + 1].position.x, tgt.first);
        EXPECT_EQ(features[2 * i + 1].position.y, tgt.second);
    }
}

TEST(XFeatRun, StereoPairingRules) {
    struct Case {
        const char* why;
        bool referenceKeypoints, targetKeypoints;
        XFeatStereoDecoding::Outcome outcome;
        bool targetTimestamps;
    };
    const std::vector<Case> cases{
        {"no reference keypoints: the reference's number and time", false, true, XFeatStereoDecoding::Outcome::NoReferenceKeypoints, false},
        {"no target keypoints: the reference's number, the target's time", true, false, XFeatStereoDecoding::Outcome::NoTargetKeypoints, true},
        {"both: matches with the reference's number and the target's time", true, true, XFeatStereoDecoding::Outcome::Matched, true},
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(c.why);
        const auto p = sized<XFeatStereoParserProperties>();
        XFeatStereoDecoding run(p);
        const auto reference = frame(10, c.referenceKeypoints), target = frame(20, c.targetKeypoints);
        const auto step = run.decode(*reference, *target, p.initialConfig, p);
        EXPECT_EQ(step.outcome, c.outcome);
        EXPECT_EQ(step.message->getSequenceNum(), 10);
        EXPECT_EQ(step.message->getTimestamp(), (c.targetTimestamps ? target : reference)->getTimestamp());
        EXPECT_EQ(step.message->trackedFeatures.empty(), c.outcome != XFeatStereoDecoding::Outcome::Matched);
    }
}

}  // namespace
