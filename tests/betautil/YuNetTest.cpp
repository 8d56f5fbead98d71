// YuNet anchors (counts and worked values) and decoding of hand-built candidates: score rule,
// landmark truncation, clamping, suppression and the size checks.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "zelvio/beta/utilities/YuNetUtils.hpp"

using zel::beta::utilities::YuNetUtils;
using ::testing::StrEq;
using ::testing::ThrowsMessage;
using Anchor = std::array<float, 4>;

namespace {

TEST(YuNetAnchors, CountsAndFirstValues) {
    const auto anchors = YuNetUtils::generateAnchors(320, 320);
    ASSERT_EQ(anchors.size(), 40u * 40 * 3 + 20 * 20 * 2 + 10 * 10 * 2 + 5 * 5 * 3);
    EXPECT_EQ(anchors.size(), 5875u);
    EXPECT_EQ(anchors[0], (Anchor{0.0125f, 0.0125f, 0.03125f, 0.03125f}));
    EXPECT_EQ(anchors[1][2], 16.0f / 320.0f);
    // The first anchor of level 1 follows the 4800 of level 0.
    EXPECT_EQ(anchors[4800], (Anchor{0.025f, 0.025f, 0.1f, 0.1f}));

    // 640 x 480: 80 columns and 60 rows at stride 8; the last level-0 cell sits at column 79, row 59.
    const auto wide = YuNetUtils::generateAnchors(640, 480);
    EXPECT_EQ(wide.size(), 80u * 60 * 3 + 40 * 30 * 2 + 20 * 15 * 2 + 10 * 7 * 3);
    EXPECT_EQ(wide[80 * 60 * 3 - 1], (Anchor{static_cast<float>(8 * 79.5 / 640), static_cast<float>(8 * 59.5 / 480), 24.0f / 640, 24.0f / 480}));
}

TEST(YuNetAnchors, SmallInputs) {
    EXPECT_TRUE(YuNetUtils::generateAnchors(6, 8).empty());       // floor(7 / 8) = 0 columns
    EXPECT_EQ(YuNetUtils::generateAnchors(7, 7).size(), 3u);      // one level-0 cell, three sizes
    EXPECT_THAT([] { YuNetUtils::generateAnchors(0, 320); }, ThrowsMessage<std::runtime_error>(StrEq("Input size must be greater than 0.")));
}

struct Candidate {
    std::array<float, 14> loc{};
    float conf = 0.64f;
    float iou = 1.0f;
    Anchor anchor{0.5f, 0.5f, 0.1f, 0.1f};
};

YuNetUtils::YuNetDetections decode(const std::vector<Candidate>& candidates, float threshold = 0.5f, float iouThreshold = 0.3f, int maxDetections = 0) {
    std::vector<float> loc, conf, iou;
    std::vector<Anchor> anchors;
    for(const auto& c : candidates) {
        loc.insert(loc.end(), c.loc.begin(), c.loc.end());
        conf.push_back(1.0f - c.conf);
        conf.push_back(c.conf);
        iou.push_back(c.iou);
        anchors.push_back(c.anchor);
    }
    return YuNetUtils::computeYuNetDetections(loc, conf, iou, anchors, 100, 100, threshold, iouThreshold, maxDetections);
}

TEST(YuNetDecode, ScoreBoxAndLandmarks) {
    Candidate face;
    face.iou = 1.2f;  // counts as 1
    face.loc[4] = 3.5f;  // landmark 0 x: (3.5 x 0.1 x 0.1 + 0.5) x 100 = 53.5 pixels, truncated to 53
    face.loc[5] = 0.29f;  // landmark 0 y: 50.29 pixels, truncated to 50
    face.loc[2] = std::log(2.0f) / 0.2f;  // width doubled
    const auto result = decode({face});
    ASSERT_EQ(result.scores.size(), 1u);
    EXPECT_FLOAT_EQ(result.scores[0], 0.8f);
    EXPECT_FLOAT_EQ(result.boxes[0][0], 0.5f);
    EXPECT_FLOAT_EQ(result.boxes[0][2], 0.2f);
    EXPECT_FLOAT_EQ(result.boxes[0][3], 0.1f);
    ASSERT_EQ(result.keypoints[0].size(), 5u);
    EXPECT_FLOAT_EQ(result.keypoints[0][0].first, 0.53f);
    EXPECT_FLOAT_EQ(result.keypoints[0][0].second, 0.5f);
}

TEST(YuNetDecode, DroppedCandidates) {
    Candidate negativeIou;
    negativeIou.iou = -0.5f;
    Candidate negativeConf;
    negativeConf.conf = -0.3f;
    Candidate nanIou;
    nanIou.iou = std::numeric_limits<float>::quiet_NaN();
    EXPECT_TRUE(decode({negativeIou}, 0.0f).scores.empty()) << "score 0 never passes a non-negative threshold";
    EXPECT_TRUE(decode({negativeConf}, 0.0f).scores.empty());
    EXPECT_TRUE(decode({nanIou}, 0.0f).scores.empty());
}

TEST(YuNetDecode, ClampsAndHandlesBadLandmarks) {
    Candidate edge;
    edge.anchor = {0.98f, 0.5f, 0.1f, 0.1f};
    edge.loc[0] = 5.0f;  // centre x 1.03: clamped to 1 while the width stays 0.1
    edge.loc[6] = std::numeric_limits<float>::quiet_NaN();    // landmark 1 x: NaN becomes the smallest integer, then 0
    edge.loc[8] = std::numeric_limits<float>::infinity();     // landmark 2 x: beyond the integer range, same
    edge.loc[10] = 1e30f;
    const auto result = decode({edge});
    ASSERT_EQ(result.boxes.size(), 1u);
    // Each value clamped on its own, not re-fitted.
    EXPECT_EQ(result.boxes[0][0], 1.0f);
    EXPECT_FLOAT_EQ(result.boxes[0][2], 0.1f);
    EXPECT_EQ(result.keypoints[0][1].first, 0.0f);
    EXPECT_EQ(result.keypoints[0][2].first, 0.0f);
    EXPECT_EQ(result.keypoints[0][3].first, 0.0f);
}

TEST(YuNetDecode, SuppressionAndLimit) {
    Candidate best;
    best.conf = 0.81f;
    Candidate overlapping;  // same place, lower score
    Candidate apart;
    apart.anchor = {0.2f, 0.2f, 0.1f, 0.1f};
    apart.conf = 0.36f;  // 0.6
    const auto result = decode({overlapping, best, apart});
    ASSERT_EQ(result.scores.size(), 2u);
    EXPECT_FLOAT_EQ(result.scores[0], 0.9f);
    EXPECT_FLOAT_EQ(result.scores[1], 0.6f);
    EXPECT_EQ(decode({overlapping, best, apart}, 0.5f, 0.3f, 1).scores.size(), 1u);
    EXPECT_THAT([&] { decode({best}, 0.5f, -0.1f); }, ThrowsMessage<std::runtime_error>(StrEq("NMS threshold must be non-negative.")));
}

TEST(YuNetDecode, SizeChecksInOrder) {
    const std::vector<Anchor> one{{0.5f, 0.5f, 0.1f, 0.1f}};
    EXPECT_THAT([&] { YuNetUtils::computeYuNetDetections(std::vector<float>(13), std::vector<float>(1), {0.5f}, one, 320, 320, 0.5f, 0.3f, 0); },
                ThrowsMessage<std::runtime_error>(StrEq("Expected 14 loc values for 1 candidates, got 13.")));
    EXPECT_THAT([&] { YuNetUtils::computeYuNetDetections(std::vector<float>(14), std::vector<float>(1), {0.5f}, one, 320, 320, 0.5f, 0.3f, 0); },
                ThrowsMessage<std::runtime_error>(StrEq("Expected 2 conf values for 1 candidates, got 1.")));
    EXPECT_THAT([&] { YuNetUtils::computeYuNetDetections(std::vector<float>(14), std::vector<float>(2), {0.5f}, {}, 320, 320, 0.5f, 0.3f, 0); },
                ThrowsMessage<std::runtime_error>(StrEq(
                    "Got 1 candidates but 0 anchors; the tensor sizes must match the anchor count derived from the input size (320, 320).")));
}

}  // namespace
