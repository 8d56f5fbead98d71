// Keypoint decoders (regression and both heat-map layouts) and the message builder's checks,
// threshold and edge re-numbering, on small hand-built tensors.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "zelvio/beta/utilities/KeypointsUtils.hpp"

using zel::beta::utilities::KeypointsUtils;
using ::testing::ElementsAre;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

namespace {

// NaN compares unequal to everything, itself included, so results that may hold it are checked
// with std::isnan instead of an equality matcher.
constexpr float NaN = std::numeric_limits<float>::quiet_NaN();

TEST(KeypointsDecode, RegressionScalesClampsAndChecksItsShape) {
    // Eight values over 4 keypoints give 2 coordinates each. Every value is divided by the scale 2
    // first and clamped to 0..1 afterwards: 3.0 becomes 1.5 and then 1.0, -1.0 becomes 0.0, and
    // 1.5 becomes 0.75. Clamping before the division would turn 1.5 into 0.5. NaN passes through
    // the clamp unchanged.
    const auto coordinates = KeypointsUtils::computeKeypoints({0.5f, 1.0f, 3.0f, -1.0f, 2.0f, 0.0f, 1.5f, NaN}, 4, 2.0f);
    EXPECT_EQ(coordinates.dimension, 2u);
    ASSERT_EQ(coordinates.values.size(), 8u);
    // Only the first seven values go to the matcher, because the NaN in the eighth could not equal
    // an expected value.
    EXPECT_THAT(std::vector<float>(coordinates.values.begin(), coordinates.values.begin() + 7),
                ElementsAre(0.25f, 0.5f, 1.0f, 0.0f, 1.0f, 0.0f, 0.75f));
    EXPECT_TRUE(std::isnan(coordinates.values[7]));
    EXPECT_EQ(KeypointsUtils::computeKeypoints(std::vector<float>(6, 0.5f), 2, 1.0f).dimension, 3u);

    struct Row {
        std::size_t values;
        std::int64_t keypoints;
        const char* message;
    };
    // The quoted coordinate count is the integer quotient of values by keypoints, so 9 over 4
    // prints 2. The last row fixes the order of the checks: 1 value does not divide by 2 keypoints
    // either, but the quotient 0 is reported before the remainder is looked at.
    const Row rows[] = {
        {8, 0, "Number of keypoints must be greater than 0."},
        {9, 4, "Cannot reshape 9 keypoint values into shape (4, 2)."},
        {7, 3, "Cannot reshape 7 keypoint values into shape (3, 2)."},
        {4, 1, "Expected 2 or 3 coordinates per keypoint, got 4."},
        {0, 2, "Expected 2 or 3 coordinates per keypoint, got 0."},
        {1, 2, "Expected 2 or 3 coordinates per keypoint, got 0."},
    };
    for(const Row& row : rows) {
        SCOPED_TRACE(row.message);
        EXPECT_THAT([&] { KeypointsUtils::computeKeypoints(std::vector<float>(row.values, 0.1f), row.keypoints, 1.0f); },
                    ThrowsMessage<std::runtime_error>(StrEq(row.message)));
    }
}

// A 4 x 8 map (H x W) with its peak at column 3, row 2.
std::vector<float> peakMap(float peak, std::size_t keypoints = 1) {
    // The default of one map has 4 * 8 = 32 cells. With more keypoints the extra maps stay flat at
    // 0.1, since the peak is written to the first map only.
    std::vector<float> map(32 * keypoints, 0.1f);
    map[2 * 8 + 3] = peak;
    return map;
}

TEST(KeypointsDecode, HrnetTakesTheFirstMaximumOfEachMap) {
    // The leading batch size of 1 is dropped, leaving (1, 4, 8). The peak at cell 19 is column 3
    // of row 2, which gives 3 / 8 = 0.375 and 2 / 4 = 0.5: the corner of the cell, with no
    // half-cell shift.
    auto result = KeypointsUtils::computeHrnetKeypoints(peakMap(0.7f), {1, 1, 4, 8});
    EXPECT_THAT(result.coordinates.values, ElementsAre(0.375f, 0.5f));
    EXPECT_THAT(result.scores, ElementsAre(0.7f));

    // Scores are clamped; two maps, channels first; a repeated maximum keeps its first cell.
    std::vector<float> two = peakMap(1.7f);
    std::vector<float> second(32, -0.5f);
    // Cells 5 and 9 tie for the maximum. Cell 5 gives (5 / 8, 0), while taking the later one would
    // give (1 / 8, 1 / 4). The score -0.2 is then clamped to 0, just as 1.7 in the first map is
    // clamped to 1.
    second[5] = -0.2f;
    second[9] = -0.2f;
    two.insert(two.end(), second.begin(), second.end());
    result = KeypointsUtils::computeHrnetKeypoints(two, {2, 4, 8});
    EXPECT_THAT(result.coordinates.values, ElementsAre(0.375f, 0.5f, 5.0f / 8, 0.0f));
    EXPECT_THAT(result.scores, ElementsAre(1.0f, 0.0f));

    // A NaN ends the walk: its cell and a NaN score.
    std::vector<float> withNaN = peakMap(0.9f);
    // The NaN sits at cell 1, ahead of the 0.9 peak at cell 19, so column 1 of row 0 is reported
    // and the peak is ignored.
    withNaN[1] = NaN;
    result = KeypointsUtils::computeHrnetKeypoints(withNaN, {1, 1, 4, 8});
    EXPECT_THAT(result.coordinates.values, ElementsAre(0.125f, 0.0f));
    EXPECT_TRUE(std::isnan(result.scores[0]));
}

TEST(KeypointsDecode, SuperAnimalTakesTheCentreOfTheCellChannelsLast) {
    // Two keypoints interleaved: keypoint 0 peaks at (3, 2), keypoint 1 at (0, 0).
    std::vector<float> maps(64, 0.0f);
    // With channels last, the index is (row * width + column) * keypoints + keypoint, here (2 * 8
    // + 3) * 2 + 0 = 38. Index 1 below is therefore cell 0 of keypoint 1.
    maps[(2 * 8 + 3) * 2] = 1.7f;
    maps[1] = 0.4f;
    const auto result = KeypointsUtils::computeSuperAnimalKeypoints(maps, {1, 4, 8, 2}, 256.0f);
    // Half a cell is added before dividing: 3.5 / 8 = 0.4375 and 2.5 / 4 = 0.625, then 0.5 / 8 and
    // 0.5 / 4 for the peak at the origin. The results are fractions of the map even though 256 is
    // passed as the last argument.
    EXPECT_THAT(result.coordinates.values, ElementsAre(0.4375f, 0.625f, 0.0625f, 0.125f));
    EXPECT_THAT(result.scores, ElementsAre(1.7f, 0.4f));  // not clamped
    // Zero keypoints is a valid shape with an empty result, unlike a zero height, which is
    // refused.
    EXPECT_TRUE(KeypointsUtils::computeSuperAnimalKeypoints({}, {1, 4, 8, 0}, 1.0f).scores.empty());
}

TEST(KeypointsDecode, HeatMapShapeErrors) {
    struct Row {
        bool hrnet;
        std::vector<std::uint64_t> shape;
        std::size_t values;
        const char* message;
    };
    // Only a leading 1 is dropped, so (1, 4, 8) is reported as 2D and (2, 1, 4, 8) stays 4D. In
    // the oversized row 2^32 * 2^31 * 4 is 2^65, which would wrap to 0 in 64 bits.
    const Row rows[] = {
        {true, {1, 4, 8}, 32, "Expected 3D output tensor, got 2D."},
        {true, {2, 1, 4, 8}, 64, "Expected 3D output tensor, got 4D."},
        {true, {0, 4, 8}, 0, "Expected non-empty heatmaps, got shape (0, 4, 8)."},
        {true, {2, 0, 8}, 0, "Expected non-empty heatmaps, got shape (2, 0, 8)."},
        {true, {2, 4, 8}, 63, "Cannot interpret 63 heatmap values as shape (2, 4, 8)."},
        // A product beyond 64 bits is a mismatch, never a wrapped bound.
        {true, {1ull << 32, 1ull << 31, 4}, 8, "Cannot interpret 8 heatmap values as shape (4294967296, 2147483648, 4)."},
        {false, {4, 8, 2}, 64, "Expected a 4D heatmaps tensor of shape (batch, height, width, numKeypoints), got 3D."},
        {false, {2, 4, 8, 1}, 64, "Expected a heatmaps tensor with batch size 1, got batch size 2."},
        {false, {1, 0, 8, 1}, 0, "Expected non-empty heatmaps, got shape (1, 0, 8, 1)."},
        {false, {1, 4, 8, 2}, 32, "Cannot interpret 32 heatmap values as shape (1, 4, 8, 2)."},
    };
    for(const Row& row : rows) {
        SCOPED_TRACE(row.message);
        // The contents are all zero because the refusals depend on the shape and the number of
        // values alone.
        const std::vector<float> values(row.values, 0.0f);
        if(row.hrnet) {
            EXPECT_THAT([&] { KeypointsUtils::computeHrnetKeypoints(values, row.shape); }, ThrowsMessage<std::runtime_error>(StrEq(row.message)));
        } else {
            EXPECT_THAT([&] { KeypointsUtils::computeSuperAnimalKeypoints(values, row.shape, 1.0f); },
                        ThrowsMessage<std::runtime_error>(StrEq(row.message)));
        }
    }
}

KeypointsUtils::KeypointCoordinates threePoints() {
    return {{0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f}, 2};
}

TEST(KeypointsMessage, ThresholdKeepsTheScoreAtItAndRenumbersEdges) {
    // Score 0.4 falls below 0.5, so point 0 is dropped and points 1 and 2 become 0 and 1. Edge {1,
    // 2} turns into {0, 1}, {0, 1} goes with its lost endpoint, and {0, 99} disappears without an
    // error although no point 99 exists.
    const auto message = KeypointsUtils::createKeypointsMessage(
        threePoints(), std::vector<float>{0.4f, 0.5f, 0.9f}, 0.5f, {"wrist", "thumb", "index"}, {{0, 1}, {1, 2}, {0, 99}});
    const auto keypoints = message->getKeypoints();
    ASSERT_EQ(keypoints.size(), 2u);
    EXPECT_EQ(keypoints[0].imageCoordinates.x, 0.3f);
    EXPECT_EQ(keypoints[0].confidence, 0.5f);
    EXPECT_EQ(keypoints[0].labelName, "thumb");
    EXPECT_EQ(keypoints[1].labelName, "index");
    // Two-dimensional input leaves z at 0.
    EXPECT_EQ(keypoints[1].imageCoordinates.z, 0.0f);
    EXPECT_THAT(message->getEdges(), ElementsAre(zel::Edge{0, 1}));
}

TEST(KeypointsMessage, WithoutScoresEveryPointIsKeptAtMinusOne) {
    // Six values of dimension 3 make two points. The threshold 0.9 filters nothing here, as there
    // are no scores to compare, and the confidence -1 lies outside the valid 0..1 range, so it
    // can't be mistaken for a real score.
    const auto message = KeypointsUtils::createKeypointsMessage({{0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f}, 3}, std::nullopt, 0.9f, {}, {});
    const auto keypoints = message->getKeypoints();
    ASSERT_EQ(keypoints.size(), 2u);
    EXPECT_EQ(keypoints[1].imageCoordinates.z, 0.6f);
    EXPECT_EQ(keypoints[1].confidence, -1.0f);
    EXPECT_TRUE(keypoints[1].labelName.empty());
    EXPECT_TRUE(KeypointsUtils::createKeypointsMessage({}, std::nullopt, std::nullopt, {}, {})->getKeypoints().empty());
    // A short label list passes when the keypoints beyond it are dropped.
    EXPECT_EQ(KeypointsUtils::createKeypointsMessage(threePoints(), std::vector<float>{0.9f, 0.9f, 0.1f}, 0.5f, {"a", "b"}, {})->getKeypoints().size(), 2u);
}

TEST(KeypointsMessage, RefusedInputs) {
    using Scores = std::optional<std::vector<float>>;
    struct Row {
        KeypointsUtils::KeypointCoordinates coordinates;
        Scores scores;
        std::optional<float> threshold;
        std::vector<std::string> labels;
        const char* message;
    };
    // NaN counts as outside 0..1 for scores, and a bad threshold is refused even when no scores
    // are given. In the last row nothing is filtered, so all three points remain and two labels
    // are too few.
    const Row rows[] = {
        {{std::vector<float>(8, 0.1f), 4}, {}, {}, {}, "All keypoints should be of dimension 2 or 3, got dimension 4."},
        {{std::vector<float>(7, 0.1f), 2}, {}, {}, {}, "Keypoints should be of shape (N,2 or 3) got (7 values, 2 coordinates per keypoint)."},
        {{}, Scores{{0.5f}}, {}, {}, "Keypoints and scores should have the same length. Got 0 keypoints and 1 scores."},
        {threePoints(), Scores{{0.5f, 1.5f, 0.5f}}, {}, {}, "Scores should only contain values between 0 and 1."},
        {threePoints(), Scores{{0.5f, NaN, 0.5f}}, {}, {}, "Scores should only contain values between 0 and 1."},
        {threePoints(), {}, -0.1f, {}, "The confidence_threshold should be between 0 and 1, got confidence_threshold -0.1."},
        {threePoints(), {}, {}, {"a", "b"}, "Label names should cover all keypoints. Got 2 label names and 3 keypoints."},
    };
    for(const Row& row : rows) {
        SCOPED_TRACE(row.message);
        EXPECT_THAT([&] { KeypointsUtils::createKeypointsMessage(row.coordinates, row.scores, row.threshold, row.labels, {}); },
                    ThrowsMessage<std::runtime_error>(StrEq(row.message)));
    }
    // Point 2 exists, so the equal endpoints alone cause the refusal. The type matters to callers:
    // std::invalid_argument does not derive from std::runtime_error, so a handler for the other
    // refusals would not catch this one.
    EXPECT_THAT([] { KeypointsUtils::createKeypointsMessage(threePoints(), std::nullopt, std::nullopt, {}, {{2, 2}}); },
                ThrowsMessage<std::invalid_argument>(StrEq("Self-loop edges are not allowed.")));
}

}  // namespace
