// XFeat run steps: the run-start checks, the mono parser's trigger rule and the stereo pairing rules
// as tables, and the matched pairs against OpenCV's cross-checked brute-force matcher (BFMatcher with
// NORM_L2 and crossCheck) on the descriptors of the same frames.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <random>
#include <string>
#include <tuple>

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
    // The sizes are channels times grid cells: 8 * 16 features and 65 * 16 logits. The heat map
    // has one value per input pixel, and each of the 4 x 4 cells covers 8 x 8 pixels.
    std::vector<float> feats(8 * 16), logits(65 * 16, 0.0f), heat(32 * 32, 1.0f);
    // The seed is fixed, so two frames with the same seed have identical features, and the default
    // of 3 makes such frames match each other. Tests that need different descriptors pass their
    // own seeds.
    std::mt19937 random(featureSeed);
    std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
    for(float& v : feats) v = uniform(random);
    // Logits are stored channel by channel, so channel c of cell k is at c * 16 + k. Cell 3 takes
    // channel 15, index 243, which is row 1, column 7 of its 8 x 8 block. Cell 0 takes channel 0,
    // the image's top-left pixel, so at most 15 of the 16 peaks become keypoints. Without peaks
    // the logits are all equal and no pixel stands out.
    if(withKeypoints) {
        // One peak per cell, at a different pixel of each.
        for(std::uint64_t cell = 0; cell < 16; ++cell) logits[((cell * 5) % 64) * 16 + cell] = 8.0f;
    }
    auto data = test::stampedData(sequence);
    // The layer names must equal the defaults in the parser properties, because sized() does not
    // set them and the tests decode these frames with those defaults.
    test::addTensor(*data, "feats", {1, 8, 4, 4}, feats);
    test::addTensor(*data, "keypoints", {1, 65, 4, 4}, logits);
    test::addTensor(*data, "heatmaps", {1, 1, 32, 32}, heat);
    return data;
}

// A frame whose one keypoint candidate is the top-left pixel, which is never a keypoint: the
// decoder finds a candidate but keeps none.
std::shared_ptr<NNData> cornerOnlyFrame(std::int64_t sequence) {
    std::vector<float> feats(8 * 16, 0.5f), logits(65 * 16, 0.0f), heat(32 * 32, 1.0f);
    logits[0] = 8.0f;  // channel 0 of cell 0: its pixel (0, 0)
    auto data = test::stampedData(sequence);
    test::addTensor(*data, "feats", {1, 8, 4, 4}, feats);
    test::addTensor(*data, "keypoints", {1, 65, 4, 4}, logits);
    test::addTensor(*data, "heatmaps", {1, 1, 32, 32}, heat);
    return data;
}

// 'K' a frame with keypoints, 'E' one without any candidate, 'C' one whose only candidate is the
// top-left pixel.
std::shared_ptr<NNData> frameOfKind(char kind, std::int64_t sequence) {
    // Frames of kind 'K' use the default feature seed and differ only in their stamp, so one
    // always finds matches in another. A letter other than 'C' or 'K' gives a frame without peaks.
    return kind == 'C' ? cornerOnlyFrame(sequence) : frame(sequence, kind == 'K');
}

// Works for the mono and the stereo properties, which share these two field names. The original
// size is 2 times the input in width and 1.5 times in height, so exchanging the two scales would
// show in the positions.
template <typename P>
P sized() {
    P p;
    p.inputSize = {32, 32};
    p.originalSize = std::make_pair(64u, 48u);
    return p;
}

TEST(XFeatRun, StartChecks) {
    // The change is a plain function pointer, so the lambdas in the table cannot capture anything
    // and act only on the properties they are handed.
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
        // Every case starts from valid properties and spoils one setting, so the error can only
        // come from that setting.
        auto p = sized<XFeatMonoParserProperties>();
        c.change(p);
        // The error must come from the constructor: no frame is decoded here.
        EXPECT_THAT([&] { XFeatMonoDecoding run(p); }, ThrowsMessage<std::runtime_error>(StrEq(c.error)));
        // The stereo properties are a separate type, so the spoiled set is copied over field by
        // field instead of applying the change twice. A new check on another field needs a copy
        // line here too, or the stereo run would be tested with that field's default.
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
        // Holds one entry per frame, so 'T' events add nothing: "TEKK" has four events but three
        // entries.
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
        // A candidate that is no keypoint leaves a frame as empty as one without candidates.
        {"a corner-only frame does not take the trigger", "TCK", {false, false}, false},
        {"a corner-only frame after the reference is an empty message", "TKCK", {false, false, true}, false},
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(c.why);
        const auto p = sized<XFeatMonoParserProperties>();
        // The run holds the reference between frames, so each case gets a new run and a new
        // trigger; otherwise a reference from one case would make frames match in the next.
        XFeatMonoDecoding run(p);
        std::atomic<bool> trigger{false};
        std::vector<bool> matched;
        std::int64_t sequence = 0;
        for(const char event : c.events) {
            if(event == 'T') {
                trigger = true;
                // Setting the flag again while it is still set changes nothing, which is why
                // "TTKK" behaves like "TKK".
                continue;
            }
            const auto data = frameOfKind(event, ++sequence);
            const auto step = run.decode(*data, p.initialConfig, p);
            EXPECT_EQ(step.message->getSequenceNum(), sequence);
            EXPECT_EQ(step.message->getTimestamp(), data->getTimestamp());
            matched.push_back(!step.message->trackedFeatures.empty());
            // The trigger is consumed after decoding, so a frame is matched against the old
            // reference before it can become the new one. In "TKTKK" the first K becomes the
            // reference with an empty message, the second matches the first and then replaces it,
            // and the third matches the second.
            run.consumeTrigger(step, trigger);
        }
        EXPECT_EQ(matched, c.matched);
        // The flag stays set only when no frame with keypoints came after it, as in "KTEE".
        EXPECT_EQ(trigger.load(), c.pendingAtEnd);
    }
}

TEST(XFeatRun, SameFrameMatchesItselfInOriginalPixels) {
    const auto p = sized<XFeatMonoParserProperties>();
    XFeatMonoDecoding run(p);
    std::atomic<bool> trigger{true};
    // The first frame finds no reference, so its own message is of no interest here. The call
    // matters because it stores the frame's keypoints as the reference and clears the trigger.
    run.consumeTrigger(run.decode(*frame(1, true), p.initialConfig, p), trigger);
    // The frame is a temporary that is gone after this statement, while the step is read until the
    // end of the test, so the step must own its message and its keypoints.
    const auto step = run.decode(*frame(2, true), p.initialConfig, p);
    const auto& features = step.message->trackedFeatures;
    ASSERT_TRUE(step.current.has_value());
    // Guards against a comparison of two empty lists, which would pass without checking anything.
    ASSERT_GT(step.current->positions.size(), 10u);
    // Every keypoint finds itself.
    ASSERT_EQ(features.size(), 2 * step.current->positions.size());
    // Features come in pairs that share an id: the even index holds the reference point with age
    // 0, the odd one the current point with age 1. Features 4 and 5, for example, both have id 2.
    for(std::size_t i = 0; i < features.size(); i += 2) {
        EXPECT_EQ(features[i].id, i / 2);
        EXPECT_EQ(features[i + 1].id, i / 2);
        EXPECT_EQ(features[i].age, 0u);
        EXPECT_EQ(features[i + 1].age, 1u);
        // Exact equality is meant: both frames go through the same arithmetic with identical
        // input, so not even rounding may differ.
        EXPECT_EQ(features[i].position.x, features[i + 1].position.x);
        EXPECT_EQ(features[i].position.y, features[i + 1].position.y);
    }
    // Cell 1's peak sits at input pixel (8 + 5, 0 + 0); the original image is 2 x 1.5 times larger.
    const auto& positions = step.current->positions;
    // Input pixel (13, 0) becomes (13 * 2, 0 * 1.5) = (26, 0). The y value is zero under any
    // scale, so this line checks the horizontal factor only.
    EXPECT_NE(std::find(positions.begin(), positions.end(), std::make_pair(26.0f, 0.0f)), positions.end());
}

TEST(XFeatRun, PairsMatchCrossCheckedBruteForce) {
    auto p = sized<XFeatStereoParserProperties>();
    p.inputSize = {32, 32};
    // Original and input size are equal, so both scales are 1, as in the direct detectAndCompute
    // call below. A different size here would shift the decoder's positions away from the
    // oracle's.
    p.originalSize = std::make_pair(32u, 32u);
    XFeatStereoDecoding run(p);
    // The seeds differ, so the descriptors do too and the nearest neighbour is not simply the
    // point itself, although the peaks sit at the same pixels in both frames.
    auto reference = frame(1, true, 100), target = frame(2, true, 200);
    const auto step = run.decode(*reference, *target, p.initialConfig, p);

    // The oracle gets the descriptors of the same frames.
    const auto describe = [&](NNData& data) {
        const auto t = XFeatUtils::extractXFeatTensors(data, "feats", "keypoints", "heatmaps");
        // The result can be dereferenced because both frames were made with keypoints. The
        // keypoint limit is the one the decoder gets; another value could select other points and
        // move the indices.
        return *XFeatUtils::detectAndCompute(t.feats, t.keypoints, t.heatmaps, 1.0, 1.0, 32, 32, p.initialConfig.getMaxKeypoints());
    };
    const auto a = describe(*reference), b = describe(*target);
    // Descriptors lie one after the other in a flat array: with 8 values each, value 3 of keypoint
    // 2 is at 2 * 8 + 3 = 19. They are converted to float for the matcher's matrices.
    const auto toMat = [](const XFeatUtils::XFeatResult& r) {
        cv::Mat m(static_cast<int>(r.positions.size()), static_cast<int>(r.descriptorSize), CV_32F);
        for(int i = 0; i < m.rows; ++i) {
            for(int c = 0; c < m.cols; ++c) m.at<float>(i, c) = static_cast<float>(r.descriptors[static_cast<std::size_t>(i * m.cols + c)]);
        }
        return m;
    };
    std::vector<cv::DMatch> matches;
    // Cross-checking keeps a pair only if each descriptor is the nearest to the other. The
    // reference goes first, so queryIdx counts reference points and trainIdx target points;
    // exchanging the arguments would exchange their meaning below.
    cv::BFMatcher(cv::NORM_L2, true).match(toMat(a), toMat(b), matches);
    const auto& features = step.message->trackedFeatures;
    ASSERT_EQ(features.size(), 2 * matches.size());
    // Stops a run with few or no matches from passing as agreement, as the loop below would then
    // compare next to nothing.
    ASSERT_GT(matches.size(), 3u);
    for(std::size_t i = 0; i < matches.size(); ++i) {
        SCOPED_TRACE(i);
        const auto& ref = a.positions[static_cast<std::size_t>(matches[i].queryIdx)];
        const auto& tgt = b.positions[static_cast<std::size_t>(matches[i].trainIdx)];
        // The comparison goes by index, so the decoder must give the same pairs in the same order
        // as OpenCV, with the reference point before the target point.
        EXPECT_EQ(features[2 * i].position.x, ref.first);
        EXPECT_EQ(features[2 * i].position.y, ref.second);
        EXPECT_EQ(features[2 * i + 1].position.x, tgt.first);
        EXPECT_EQ(features[2 * i + 1].position.y, tgt.second);
    }
}

TEST(XFeatRun, StereoPairingRules) {
    struct Case {
        const char* why;
        char reference, target;  // frame kinds, as frameOfKind takes them
        XFeatStereoDecoding::Outcome outcome;
        bool targetTimestamps;
    };
    const std::vector<Case> cases{
        {"no reference keypoints: the reference's number and time", 'E', 'K', XFeatStereoDecoding::Outcome::NoReferenceKeypoints, false},
        {"no target keypoints: the reference's number, the target's time", 'K', 'E', XFeatStereoDecoding::Outcome::NoTargetKeypoints, true},
        {"both: matches with the reference's number and the target's time", 'K', 'K', XFeatStereoDecoding::Outcome::Matched, true},
        {"a reference whose only candidate is no keypoint", 'C', 'K', XFeatStereoDecoding::Outcome::NoReferenceKeypoints, false},
        {"a target whose only candidate is no keypoint", 'K', 'C', XFeatStereoDecoding::Outcome::NoTargetKeypoints, true},
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(c.why);
        const auto p = sized<XFeatStereoParserProperties>();
        XFeatStereoDecoding run(p);
        // The different numbers 10 and 20 show which frame the message takes its sequence number
        // from. It must be the reference's in every case, even when the timestamp comes from the
        // target.
        const auto reference = frameOfKind(c.reference, 10), target = frameOfKind(c.target, 20);
        const auto step = run.decode(*reference, *target, p.initialConfig, p);
        EXPECT_EQ(step.outcome, c.outcome);
        EXPECT_EQ(step.message->getSequenceNum(), 10);
        EXPECT_EQ(step.message->getTimestamp(), (c.targetTimestamps ? target : reference)->getTimestamp());
        // Matches may be present only for the outcome Matched. In the other cases a message still
        // goes out, with an empty list.
        EXPECT_EQ(step.message->trackedFeatures.empty(), c.outcome != XFeatStereoDecoding::Outcome::Matched);
    }
}

// Tensors a network or an application may send that do not fit together: each pair is decoded
// to a message or refused with the decoder's text, never read beyond what it holds (ASan watches).
TEST(XFeatRun, StereoOddTensors) {
    // The two pointers have null defaults, so a case that only changes shapes can leave them out.
    // A case that names a missing tensor has to write the null before it.
    struct Tensors {
        std::vector<std::uint32_t> feats, keypoints, heatmaps;
        const char* allNaN = nullptr;   // the tensor whose every value is NaN
        const char* missing = nullptr;  // the tensor the message lacks
    };
    const auto make = [](const Tensors& t, std::int64_t sequence) {
        // A zero dimension makes the product zero, so a grid such as {1, 8, 0, 4} gets an empty
        // payload that agrees with its description.
        const auto count = [](const std::vector<std::uint32_t>& dims) {
            std::size_t n = 1;
            for(const auto d : dims) n *= d;
            return n;
        };
        auto data = test::stampedData(sequence);
        std::vector<float> feats(count(t.feats), 0.25f), logits(count(t.keypoints), 0.0f), heat(count(t.heatmaps), 1.0f);
        // A peak at pixel (5, 5) of every cell, when the grid has any.
        if(t.keypoints.size() == 4 && t.keypoints[1] >= 64) {
            const std::size_t cells = std::size_t{t.keypoints[2]} * t.keypoints[3];
            // Channel 45 is 5 * 8 + 5, row 5 and column 5 of the block. On a 4 x 4 grid the peak
            // of cell 2 is at 45 * 16 + 2 = 722; on a zero-size grid the loop does not run.
            for(std::size_t cell = 0; cell < cells; ++cell) logits[45 * cells + cell] = 8.0f;
        }
        // The values repeat from -3 to 3. On the usual grid the channels are 16 values apart, so
        // cells differ, except those seven apart, such as 0 and 7, whose features are equal.
        for(std::size_t i = 0; i < feats.size(); ++i) feats[i] = static_cast<float>(i % 7) - 3.0f;
        // The table points at the vectors instead of copying them, so the NaN fill below changes
        // the data that is then added. The name is a std::string, which makes the comparisons with
        // the C strings compare text and not addresses.
        const std::tuple<std::string, const std::vector<std::uint32_t>*, std::vector<float>*> layers[] = {
            {"feats", &t.feats, &feats}, {"keypoints", &t.keypoints, &logits}, {"heatmaps", &t.heatmaps, &heat}};
        for(const auto& [name, dims, values] : layers) {
            if(t.missing != nullptr && name == t.missing) continue;
            // The fill comes after the peaks and the pattern were written and replaces them
            // completely.
            if(t.allNaN != nullptr && name == t.allNaN) std::fill(values->begin(), values->end(), std::numeric_limits<float>::quiet_NaN());
            test::addTensor(*data, name, *dims, *values);
        }
        return data;
    };
    // The well-formed set: a 4 x 4 grid at 8 pixels per cell fits the 32 x 32 input. Each case
    // pairs it with one odd set, so an error or a missing keypoint can be put down to that side.
    const Tensors usual{{1, 8, 4, 4}, {1, 65, 4, 4}, {1, 1, 32, 32}};
    struct Case {
        const char* why;
        Tensors reference, target;
        const char* error;  // nullptr: a message goes out
        // Read only when error is null. In the refused cases the value is a filler, since the loop
        // continues before it looks at the outcome.
        XFeatStereoDecoding::Outcome outcome;
    };
    // The upper bound in the keypoint channel text is the largest 64-bit unsigned value, in effect
    // no limit, whereas heat maps accept exactly one channel. Messages are compared in full, so
    // rewording one in the decoder breaks its case here.
    const std::vector<Case> cases{
        {"zero-size target grid", usual, {{1, 8, 0, 0}, {1, 65, 0, 0}, {1, 1, 0, 0}}, nullptr, XFeatStereoDecoding::Outcome::NoTargetKeypoints},
        {"zero-size reference grid", {{1, 8, 0, 4}, {1, 65, 0, 4}, {1, 1, 0, 32}}, usual, nullptr, XFeatStereoDecoding::Outcome::NoReferenceKeypoints},
        {"a descriptor grid smaller than the keypoint grid", usual, {{1, 8, 1, 1}, {1, 65, 4, 4}, {1, 1, 32, 32}}, nullptr,
         XFeatStereoDecoding::Outcome::Matched},
        {"a heat map smaller than the input", usual, {{1, 8, 4, 4}, {1, 65, 4, 4}, {1, 1, 2, 3}}, nullptr, XFeatStereoDecoding::Outcome::Matched},
        {"a keypoint grid larger than the input size", usual, {{1, 8, 4, 4}, {1, 65, 8, 8}, {1, 1, 32, 32}}, nullptr,
         XFeatStereoDecoding::Outcome::Matched},
        {"descriptor lengths that differ between the two sides", usual, {{1, 16, 4, 4}, {1, 65, 4, 4}, {1, 1, 32, 32}},
         "XFeat: cannot match results with different descriptor sizes, got 8 and 16.", XFeatStereoDecoding::Outcome::Matched},
        {"a target with too few keypoint channels", usual, {{1, 8, 4, 4}, {1, 63, 4, 4}, {1, 1, 32, 32}},
         "XFeat: expected a keypoints tensor with 64 to 18446744073709551615 channels, got 63 channels.", XFeatStereoDecoding::Outcome::Matched},
        {"a target heat map of two channels", usual, {{1, 8, 4, 4}, {1, 65, 4, 4}, {1, 2, 32, 32}},
         "XFeat: expected a heatmaps tensor with 1 to 1 channels, got 2 channels.", XFeatStereoDecoding::Outcome::Matched},
        {"a batch of two", usual, {{2, 8, 4, 4}, {1, 65, 4, 4}, {1, 1, 32, 32}}, "XFeat: expected a feats tensor with batch size 1, got batch size 2.",
         XFeatStereoDecoding::Outcome::Matched},
        {"a feature tensor without its batch axis, said to be stored NCHW", usual, {{8, 4, 4}, {1, 65, 4, 4}, {1, 1, 32, 32}},
         "Cannot change storage order. Tensor has 3 dimensions, the source order names 4", XFeatStereoDecoding::Outcome::Matched},
        {"a target without its heat map", usual, {{1, 8, 4, 4}, {1, 65, 4, 4}, {1, 1, 32, 32}, nullptr, "heatmaps"}, "Tensor does not exist",
         XFeatStereoDecoding::Outcome::Matched},
        {"a reference without its keypoint logits", {{1, 8, 4, 4}, {1, 65, 4, 4}, {1, 1, 32, 32}, nullptr, "keypoints"}, usual, "Tensor does not exist",
         XFeatStereoDecoding::Outcome::Matched},
        // NaN logits make no candidate and a NaN heat map no score above 0: no keypoints either way.
        {"NaN keypoint logits in the target", usual, {{1, 8, 4, 4}, {1, 65, 4, 4}, {1, 1, 32, 32}, "keypoints"}, nullptr,
         XFeatStereoDecoding::Outcome::NoTargetKeypoints},
        {"a NaN heat map in the reference", {{1, 8, 4, 4}, {1, 65, 4, 4}, {1, 1, 32, 32}, "heatmaps"}, usual, nullptr,
         XFeatStereoDecoding::Outcome::NoReferenceKeypoints},
        {"NaN features in the target: keypoints, with descriptors that match nothing better", usual, {{1, 8, 4, 4}, {1, 65, 4, 4}, {1, 1, 32, 32}, "feats"}, nullptr,
         XFeatStereoDecoding::Outcome::Matched},
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(c.why);
        const auto p = sized<XFeatStereoParserProperties>();
        XFeatStereoDecoding run(p);
        const auto reference = make(c.reference, 1), target = make(c.target, 2);
        if(c.error != nullptr) {
            EXPECT_THAT([&] { run.decode(*reference, *target, p.initialConfig, p); }, ThrowsMessage<std::runtime_error>(StrEq(c.error)));
            continue;
        }
        const auto step = run.decode(*reference, *target, p.initialConfig, p);
        EXPECT_EQ(step.outcome, c.outcome);
        EXPECT_EQ(step.message->getSequenceNum(), 1);
    }

    // The same logits stored as quantized bytes on one side only: dequantized, the pair matches as
    // the float pair does.
    {
        const auto p = sized<XFeatStereoParserProperties>();
        XFeatStereoDecoding run(p);
        const auto floats = run.decode(*make(usual, 5), *make(usual, 6), p.initialConfig, p);
        // This frame is built by hand because make() writes floats only. Its features, peaks and
        // heat map must repeat what make() produces for the usual set, or the two results would
        // differ for reasons other than the storage type.
        auto quantized = test::stampedData(6);
        std::vector<float> feats(8 * 16), heat(32 * 32, 1.0f);
        for(std::size_t i = 0; i < feats.size(); ++i) feats[i] = static_cast<float>(i % 7) - 3.0f;
        std::vector<std::uint8_t> logits(65 * 16, 0);
        for(std::size_t cell = 0; cell < 16; ++cell) logits[45 * 16 + cell] = 8;
        test::addTensor(*quantized, "feats", {1, 8, 4, 4}, feats);
        // With scale 1 and zero point 0 the byte 8 becomes (8 - 0) * 1 = 8.0, exactly the float
        // peak, so no rounding enters the comparison.
        test::addQuantizedTensor(*quantized, "keypoints", {1, 65, 4, 4}, logits, 1.0f, 0.0f);
        test::addTensor(*quantized, "heatmaps", {1, 1, 32, 32}, heat);
        const auto mixed = run.decode(*make(usual, 5), *quantized, p.initialConfig, p);
        ASSERT_EQ(mixed.outcome, XFeatStereoDecoding::Outcome::Matched);
        ASSERT_EQ(mixed.message->trackedFeatures.size(), floats.message->trackedFeatures.size());
        for(std::size_t i = 0; i < floats.message->trackedFeatures.size(); ++i) {
            EXPECT_EQ(mixed.message->trackedFeatures[i].position.x, floats.message->trackedFeatures[i].position.x);
            EXPECT_EQ(mixed.message->trackedFeatures[i].position.y, floats.message->trackedFeatures[i].position.y);
        }
    }

    // A description that claims more values than the payload holds is refused by the tensor reader.
    auto shortPayload = make(usual, 3);
    // The dimensions are changed after the tensor was added, so the payload still holds 8 * 16 =
    // 128 floats while the description claims 8 * 400 * 400 = 1280000.
    shortPayload->tensors[0].dims = {1, 8, 400, 400};
    const auto p = sized<XFeatStereoParserProperties>();
    XFeatStereoDecoding run(p);
    // Only the exception type is fixed here, not its text.
    EXPECT_THROW(run.decode(*shortPayload, *make(usual, 4), p.initialConfig, p), std::runtime_error);
}

}  // namespace
