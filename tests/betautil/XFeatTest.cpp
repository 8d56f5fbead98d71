// XFeat: tensor checks, keypoint detection on hand-built logits (the softmax over every channel,
// the candidate floor, ties, the top-left rule, the keypoint count), descriptors, matching against
// OpenCV's cross-checked brute-force matcher, and the TrackedFeatures message. Scores and
// descriptors of random tensors against numpy computing them as grid_sample does (bilinear, corners
// not aligned, zeros outside).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <sstream>

#include <opencv2/features2d.hpp>

#include "betautil/NumpyOracle.hpp"
#include "support/PeakMemory.hpp"
#include "zelvio/beta/utilities/XFeatUtils.hpp"

using zel::beta::utilities::XFeatUtils;
using Tensor = XFeatUtils::XFeatTensor;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

namespace {

Tensor filled(std::uint64_t channels, std::uint64_t height, std::uint64_t width, float value) {
    return {std::vector<float>(channels * height * width, value), {1, channels, height, width}};
}

// A 32 x 32 input: keypoint logits on a 4 x 4 grid of cells, features on the same grid, heat 1.
struct Network {
    Tensor feats = filled(8, 4, 4, 0.0f);
    Tensor keypoints;
    Tensor heat = filled(1, 32, 32, 1.0f);
    explicit Network(std::uint64_t keypointChannels = 65) : keypoints(filled(keypointChannels, 4, 4, 0.0f)) {
        std::mt19937 random(11);
        std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
        for(float& v : feats.values) v = uniform(random);
    }
    // Raises the logit of pixel (x, y) of the input.
    void peak(std::uint64_t x, std::uint64_t y, float logit) {
        const std::uint64_t channel = (y % 8) * 8 + (x % 8);
        const std::uint64_t cell = (y / 8) * 4 + (x / 8);
        keypoints.values[channel * 16 + cell] = logit;
    }
    std::optional<XFeatUtils::XFeatResult> detect(std::int32_t maxKeypoints = 100, double scale = 1.0) const {
        return XFeatUtils::detectAndCompute(feats, keypoints, heat, scale, scale, 32, 32, maxKeypoints);
    }
};

TEST(XFeatDetect, TensorChecks) {
    const Network net;
    Tensor threeD = net.feats;
    threeD.shape = {8, 4, 4};
    Tensor batch = net.heat;
    batch.shape[0] = 2;
    Tensor few = filled(63, 4, 4, 0.0f);
    Tensor twoHeat = filled(2, 32, 32, 1.0f);
    Tensor shortFeats = net.feats;
    shortFeats.values.pop_back();
    struct Case {
        Tensor feats, keypoints, heat;
        const char* message;
    };
    const Case cases[] = {
        {threeD, net.keypoints, net.heat, "XFeat: expected a 4D (batch, channels, height, width) feats tensor, got 3 dimensions."},
        {net.feats, net.keypoints, batch, "XFeat: expected a heatmaps tensor with batch size 1, got batch size 2."},
        {net.feats, few, net.heat, "XFeat: expected a keypoints tensor with 64 to 18446744073709551615 channels, got 63 channels."},
        {net.feats, net.keypoints, twoHeat, "XFeat: expected a heatmaps tensor with 1 to 1 channels, got 2 channels."},
        {shortFeats, net.keypoints, net.heat, "XFeat: cannot interpret 127 feats tensor values as shape (1, 8, 4, 4)."},
    };
    for(const Case& c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_THAT([&] { XFeatUtils::detectAndCompute(c.feats, c.keypoints, c.heat, 1, 1, 32, 32, 10); },
                    ThrowsMessage<std::runtime_error>(StrEq(c.message)));
    }
}

TEST(XFeatDetect, SoftmaxSpansEveryChannelAndTheFloorIsStrict) {
    // e^L / (e^L + 63) lies above 0.05 and e^L / (e^L + 64) below it: the 65th channel decides.
    const float logit = std::log(3.34f);
    Network sixtyFour(64), sixtyFive(65);
    sixtyFour.peak(13, 9, logit);
    sixtyFive.peak(13, 9, logit);
    ASSERT_TRUE(sixtyFour.detect().has_value());
    EXPECT_FALSE(sixtyFive.detect().has_value());
    EXPECT_FALSE(Network().detect().has_value());  // a flat map: 1/65 everywhere
}

TEST(XFeatDetect, CandidatesScoresAndDescriptors) {
    Network net;
    net.peak(13, 9, 8.0f);
    net.peak(14, 9, 8.0f);   // an equal neighbour: both are candidates
    net.peak(0, 0, 9.0f);    // the top-left cell is scored -1 and never returned
    net.peak(28, 25, 7.0f);
    const auto result = net.detect(100, 2.0);
    ASSERT_TRUE(result.has_value());
    ASSERT_EQ(result->positions.size(), 3u);
    std::set<std::pair<float, float>> positions(result->positions.begin(), result->positions.end());
    EXPECT_EQ(positions, (std::set<std::pair<float, float>>{{26, 18}, {28, 18}, {56, 50}}));
    EXPECT_TRUE(std::is_sorted(result->scores.rbegin(), result->scores.rend()));
    EXPECT_EQ(result->descriptorSize, 8u);
    ASSERT_EQ(result->descriptors.size(), 24u);
    for(std::size_t i = 0; i < 3; ++i) {
        double sum = 0.0;
        for(std::size_t c = 0; c < 8; ++c) sum += result->descriptors[i * 8 + c] * result->descriptors[i * 8 + c];
        EXPECT_NEAR(sum, 1.0, 1e-12);
    }

    // The count: 0 keeps none (but still a value), -2 drops the two weakest of the four candidates.
    const auto none = net.detect(0);
    ASSERT_TRUE(none.has_value());
    EXPECT_TRUE(none->positions.empty());
    EXPECT_EQ(none->descriptorSize, 8u);
    EXPECT_EQ(net.detect(-2)->positions.size(), 2u);
    EXPECT_EQ(net.detect(1)->positions.size(), 1u);

    // Only the top-left candidate: a value with empty lists.
    Network corner;
    corner.peak(0, 0, 9.0f);
    ASSERT_TRUE(corner.detect().has_value());
    EXPECT_TRUE(corner.detect()->positions.empty());
}

// `count` random unit descriptors of `size` values with positions (index, 0).
XFeatUtils::XFeatResult randomResult(std::size_t count, std::uint64_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::normal_distribution<double> normal;
    XFeatUtils::XFeatResult result;
    result.descriptorSize = size;
    for(std::size_t i = 0; i < count; ++i) {
        double sum = 0.0;
        std::vector<double> d(size);
        for(double& v : d) {
            v = normal(random);
            sum += v * v;
        }
        for(double v : d) result.descriptors.push_back(v / std::sqrt(sum));
        result.positions.emplace_back(static_cast<float>(i), 0.0f);
        result.scores.push_back(1.0f);
    }
    return result;
}

cv::Mat asMat(const XFeatUtils::XFeatResult& result) {
    cv::Mat mat(static_cast<int>(result.positions.size()), static_cast<int>(result.descriptorSize), CV_64F, const_cast<double*>(result.descriptors.data()));
    cv::Mat single;
    mat.convertTo(single, CV_32F);
    return single;
}

TEST(XFeatMatch, MutualNearestNeighboursEqualCrossCheckedBruteForce) {
    const auto reference = randomResult(120, 16, 1);
    const auto target = randomResult(150, 16, 2);
    const auto ours = XFeatUtils::matchResults(reference, target, -1.0);

    std::vector<cv::DMatch> matches;
    cv::BFMatcher(cv::NORM_L2, true).match(asMat(reference), asMat(target), matches);
    std::set<std::pair<int, int>> expected;
    for(const auto& m : matches) expected.emplace(m.queryIdx, m.trainIdx);
    std::set<std::pair<int, int>> got;
    for(std::size_t i = 0; i < ours.referencePoints.size(); ++i) {
        got.emplace(static_cast<int>(ours.referencePoints[i].first), static_cast<int>(ours.targetPoints[i].first));
    }
    EXPECT_EQ(got, expected);
    EXPECT_TRUE(std::is_sorted(ours.referencePoints.begin(), ours.referencePoints.end()));
}

// Keypoints with the same descriptor tie: the first of them is each one's match. Rows far apart
// and a target longer than one tile of columns show that the tie rule holds however the work is split.
TEST(XFeatMatch, TiesGoToTheFirstKeypoint) {
    auto reference = randomResult(300, 64, 5);
    auto target = randomResult(4500, 64, 6);
    const auto copyRow = [](XFeatUtils::XFeatResult& to, std::size_t at, const XFeatUtils::XFeatResult& from, std::size_t row) {
        std::copy_n(from.descriptors.begin() + static_cast<std::ptrdiff_t>(row * from.descriptorSize), from.descriptorSize,
                    to.descriptors.begin() + static_cast<std::ptrdiff_t>(at * to.descriptorSize));
    };
    copyRow(reference, 3, target, 500);    // reference 3 and 255 equal target 500
    copyRow(reference, 255, target, 500);
    copyRow(target, 20, reference, 7);     // target 20 and 650 equal reference 7
    copyRow(target, 4400, reference, 7);
    const auto ours = XFeatUtils::matchResults(reference, target, -1.0);
    std::map<int, int> pairs;
    for(std::size_t i = 0; i < ours.referencePoints.size(); ++i) {
        pairs[static_cast<int>(ours.referencePoints[i].first)] = static_cast<int>(ours.targetPoints[i].first);
    }
    EXPECT_EQ(pairs.count(3), 1u);
    EXPECT_EQ(pairs[3], 500);
    EXPECT_EQ(pairs.count(255), 0u) << "target 500's first best is reference 3";
    EXPECT_EQ(pairs.count(7), 1u);
    EXPECT_EQ(pairs[7], 20) << "reference 7's first best is target 20";
}

// Matching keeps its memory to N + M: 16,384 x 8,192 keypoints hold 134 million similarities
// (over 1 GB as doubles, 50 MB even as one maximum per column per band of 64 rows), while the
// descriptors themselves take 1.5 MB. The process's peak resident memory (the kernel's VmHWM,
// reset before the call) may rise by a few tiles per worker, not by anything near N x M.
TEST(XFeatMatch, PeakMemoryGrowsWithTheKeypointsNotTheirProduct) {
    const auto reference = randomResult(16384, 8, 8);
    const auto target = randomResult(8192, 8, 9);
    XFeatUtils::matchResults(randomResult(256, 8, 10), randomResult(256, 8, 11), -1.0);  // starts the worker threads
    std::size_t matches = 0;
    const auto growth = zel::test::peakResidentGrowth([&] { matches = XFeatUtils::matchResults(reference, target, -1.0).referencePoints.size(); });
    EXPECT_GT(matches, 0u);
    EXPECT_LT(growth, std::uint64_t(24) << 20) << "peak resident growth " << (growth >> 10) << " KiB";
}

TEST(XFeatMatch, ThresholdAndChecks) {
    XFeatUtils::XFeatResult reference{{{1, 1}}, {1}, {1.0, 0.0}, 2};
    XFeatUtils::XFeatResult target{{{2, 2}}, {1}, {0.9, std::sqrt(1.0 - 0.81)}, 2};
    EXPECT_EQ(XFeatUtils::matchResults(reference, target, -1.0).referencePoints.size(), 1u);
    EXPECT_EQ(XFeatUtils::matchResults(reference, target, 0.89).referencePoints.size(), 1u);
    EXPECT_TRUE(XFeatUtils::matchResults(reference, target, 0.9).referencePoints.empty());  // exactly 0.9: dropped

    const XFeatUtils::XFeatResult empty{{}, {}, {}, 2};
    EXPECT_THAT([&] { XFeatUtils::matchResults(empty, target, -1.0); },
                ThrowsMessage<std::runtime_error>(
                    StrEq("XFeat: cannot match results with no keypoints, got 0 reference keypoints and 1 target keypoints.")));
    const auto wide = randomResult(1, 64, 3);
    const auto narrow = randomResult(1, 32, 4);
    EXPECT_THAT([&] { XFeatUtils::matchResults(wide, narrow, -1.0); },
                ThrowsMessage<std::runtime_error>(StrEq("XFeat: cannot match results with different descriptor sizes, got 64 and 32.")));
}

TEST(XFeatMessage, TwoFeaturesPerMatch) {
    const auto message = XFeatUtils::createTrackedFeaturesMessage({{{1.5f, 2.5f}}, {{3.5f, 4.5f}}});
    ASSERT_EQ(message->trackedFeatures.size(), 2u);
    EXPECT_EQ(message->trackedFeatures[0].id, 0u);
    EXPECT_EQ(message->trackedFeatures[0].age, 0u);
    EXPECT_EQ(message->trackedFeatures[1].id, 0u);
    EXPECT_EQ(message->trackedFeatures[1].age, 1u);
    EXPECT_EQ(message->trackedFeatures[1].position.x, 3.5f);
    EXPECT_FALSE(message->trackedFeatures[1].position.hasNormalized);
    EXPECT_THAT([] { XFeatUtils::createTrackedFeaturesMessage({{{1, 1}}, {}}); },
                ThrowsMessage<std::runtime_error>(StrEq("The number of reference points and target points should be the same.")));
}

TEST(XFeatExtract, TensorsComeBackChannelsFirst) {
    // A 1 x 2 x 3 x 2 (NHWC) float tensor read back as (1, 2, 2, 3).
    zel::NNData data;
    zel::TensorInfo info;
    info.name = "feats";
    info.dataType = zel::TensorInfo::DataType::FP32;
    info.order = zel::TensorInfo::StorageOrder::NHWC;
    info.dims = {1, 2, 3, 2};
    info.numDimensions = 4;
    info.strides = {48, 24, 8, 4};
    const auto bytes = data.emplaceTensor(info);
    const float values[12] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
    std::memcpy(bytes.data(), values, sizeof values);
    const auto tensors = XFeatUtils::extractXFeatTensors(data, "feats", "feats", "feats");
    EXPECT_EQ(tensors.feats.shape, (std::vector<std::uint64_t>{1, 2, 2, 3}));
    EXPECT_EQ(tensors.feats.values, (std::vector<float>{0, 2, 4, 6, 8, 10, 1, 3, 5, 7, 9, 11}));
    EXPECT_THROW(XFeatUtils::extractXFeatTensors(data, "feats", "missing", "feats"), std::runtime_error);
}

// Random tensors of a 40 x 48 input (5 x 6 cells of 8 x 8 pixels, 16 feature channels, a full-size
// heat map): every keypoint's score and descriptor against numpy. numpy normalises the features per
// cell, builds the score map from the softmax over all 65 channels, keeps the 5 x 5 local maxima above
// 0.05, and samples the maps bilinearly as grid_sample with align_corners=False and zero padding.
TEST(XFeatDetect, ScoresAndDescriptorsAgainstNumpy) {
    constexpr std::uint64_t Cf = 16, Cells = 30, Hc = 6, Wc = 5, K = 65, W = 40, H = 48;
    std::mt19937 random(2024);
    std::normal_distribution<float> logit(0.0f, 2.0f);
    std::uniform_real_distribution<float> uniform(-1.0f, 1.0f), heat(0.05f, 1.0f);
    Tensor feats{std::vector<float>(Cf * Cells), {1, Cf, Hc, Wc}};
    Tensor keypoints{std::vector<float>(K * Cells), {1, K, Hc, Wc}};
    Tensor heatmap{std::vector<float>(W * H), {1, 1, H, W}};
    for(float& v : feats.values) v = uniform(random);
    for(float& v : keypoints.values) v = logit(random);
    for(float& v : heatmap.values) v = heat(random);
    const auto result = XFeatUtils::detectAndCompute(feats, keypoints, heatmap, 1.0, 1.0, W, H, 10000);
    ASSERT_TRUE(result.has_value());
    ASSERT_GT(result->positions.size(), 5u);

    std::vector<float> all = feats.values;
    all.insert(all.end(), keypoints.values.begin(), keypoints.values.end());
    all.insert(all.end(), heatmap.values.begin(), heatmap.values.end());
    std::vector<std::uint8_t> bytes(all.size() * 4);
    std::memcpy(bytes.data(), all.data(), bytes.size());
    const std::string script = R"(
import sys, numpy as np
Cf, Hc, Wc, K, W, H = 16, 6, 5, 65, 40, 48
d = np.fromfile(sys.argv[1], dtype='<f4')
f = d[:Cf*Hc*Wc].reshape(Cf, Hc, Wc)
k = d[Cf*Hc*Wc:(Cf+K)*Hc*Wc].reshape(K, Hc, Wc)
h = d[(Cf+K)*Hc*Wc:].reshape(H, W)
fn = f / np.sqrt((f * f).sum(axis=0, dtype=np.float32))
e = np.exp(k)
S = e[:64].reshape(8, 8, Hc, Wc).transpose(2, 0, 3, 1).reshape(8*Hc, 8*Wc) / np.kron(e.sum(axis=0), np.ones((8, 8), np.float32))
pad = np.pad(S, 2)
m = np.max([pad[a:a+8*Hc, b:b+8*Wc] for a in range(5) for b in range(5)], axis=0)
def sample(M, px, py):
    # grid_sample, align_corners=False, padding zeros, at pixel coordinates px, py
    x0, y0 = int(np.floor(px)), int(np.floor(py))
    out = 0.0
    for (x, y, w) in ((x0, y0, (x0+1-px)*(y0+1-py)), (x0, y0+1, (x0+1-px)*(py-y0)), (x0+1, y0, (px-x0)*(y0+1-py)), (x0+1, y0+1, (px-x0)*(py-y0))):
        if 0 <= y < M.shape[0] and 0 <= x < M.shape[1]:
            out += w * float(M[y, x])
    return out
def normalised(u, n):
    return ((u + 1) * n - 1) * 0.5
for y, x in zip(*np.nonzero((S == m) & (S > np.float32(0.05)))):
    if x == 0 and y == 0:
        continue
    u, v = 2.0 * x / (W - 1) - 1, 2.0 * y / (H - 1) - 1
    score = np.float32(sample(S, normalised(u, 8*Wc), normalised(v, 8*Hc)) * sample(h, normalised(u, W), normalised(v, H)))
    if not score > 0:
        continue
    a, b = np.float32(x) / np.float32(W - 1), np.float32(y) / np.float32(H - 1)
    px = float(np.float32(0.5) * (((a + a - np.float32(1)) + np.float32(1)) * np.float32(Wc) - np.float32(1)))
    py = float(np.float32(0.5) * (((b + b - np.float32(1)) + np.float32(1)) * np.float32(Hc) - np.float32(1)))
    desc = np.array([sample(fn[c], px, py) for c in range(Cf)])
    desc /= np.sqrt((desc * desc).sum())
    print(x, y, repr(float(score)), ' '.join(repr(float(q)) for q in desc))
)";
    std::istringstream lines(zel::test::runPython(script, bytes));
    std::map<std::pair<float, float>, std::vector<double>> reference;
    for(std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        float x = 0, y = 0;
        words >> x >> y;
        std::vector<double> values;
        for(double value; words >> value;) values.push_back(value);
        ASSERT_EQ(values.size(), 1 + Cf) << line;
        reference[{x, y}] = values;
    }
    ASSERT_EQ(reference.size(), result->positions.size()) << "the same keypoints";
    for(std::size_t i = 0; i < result->positions.size(); ++i) {
        const auto found = reference.find(result->positions[i]);
        ASSERT_NE(found, reference.end()) << "keypoint at " << result->positions[i].first << ", " << result->positions[i].second << " not in numpy's";
        EXPECT_NEAR(result->scores[i], found->second[0], 1e-5 * std::max(1.0, std::abs(found->second[0]))) << "score of keypoint " << i;
        for(std::size_t c = 0; c < Cf; ++c) EXPECT_NEAR(result->descriptors[i * Cf + c], found->second[1 + c], 1e-5) << "keypoint " << i << " channel " << c;
    }
}

}  // namespace
