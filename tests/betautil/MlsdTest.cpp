// M-LSD decoding: top-k selection, the worked segment, both thresholds, the checks in their order,
// and the Lines message with its clipping rule.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "zelvio/beta/utilities/MLSDUtils.hpp"

using zel::beta::utilities::MLSDUtils;
using ::testing::ElementsAre;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

namespace {

// NaN is unequal to everything, itself included, so the tests below look for the index of a NaN
// and never compare its value.
constexpr float NaN = std::numeric_limits<float>::quiet_NaN();

// The function returns positions in the heat vector, not the scores: 0.9 and 0.7 sit at 1 and 3.
TEST(MlsdTopK, BestFirstNaNCountedButLast) {
    EXPECT_THAT(MLSDUtils::topKIndicesByScore({0.1f, 0.9f, 0.5f, 0.7f}, 2), ElementsAre(1, 3));
    // A k beyond the number of values is cut down to it, so 10 out of three gives all three
    // indices.
    EXPECT_THAT(MLSDUtils::topKIndicesByScore({0.1f, 0.9f, 0.5f}, 10), ElementsAre(1, 2, 0));
    // A NaN is among the k largest, sorted after the numbers.
    EXPECT_THAT(MLSDUtils::topKIndicesByScore({0.1f, NaN, 0.5f, 0.7f}, 2), ElementsAre(3, 1));
    // The heat vector is empty here as well, so this also pins the order: k is checked before
    // emptiness.
    EXPECT_THAT([] { MLSDUtils::topKIndicesByScore({}, 0); }, ThrowsMessage<std::runtime_error>(StrEq("topk_n must be a positive integer.")));
    EXPECT_THAT([] { MLSDUtils::topKIndicesByScore({}, 1); }, ThrowsMessage<std::runtime_error>(StrEq("Expected a non-empty heat tensor.")));
}

// A (1, 5, 128, 128) map with one segment at column 10, row 20.
struct Map {
    static constexpr std::uint64_t side = 128;
    // Channel-first layout of 5 * 128 * 128 = 81920 floats. Plane 0 stays zero in these tests,
    // because the scores come from the separate heat vector.
    std::vector<float> tp = std::vector<float>(5 * side * side, 0.0f);
    std::vector<float> heat = std::vector<float>(side * side, 0.0f);
    // Cells are row-major, so column 10 of row 20 is cell 20 * 128 + 10 = 2570, the same index in
    // the heat map and in each displacement plane.
    void segment(std::uint64_t column, std::uint64_t row, float score, std::array<float, 4> d) {
        const std::uint64_t cell = row * side + column;
        heat[cell] = score;
        // The k + 1 skips plane 0. d holds the start offset (x, y), then the end offset (x, y),
        // both relative to the cell.
        for(std::uint64_t k = 0; k < 4; ++k) tp[(k + 1) * side * side + cell] = d[k];
    }
};

TEST(MlsdLines, WorkedSegmentAndThresholds) {
    Map map;
    map.segment(10, 20, 0.8f, {0, 0, 5, 0});
    map.segment(40, 40, 0.5f, {0, 0, 5, 0});    // score equal to the threshold: skipped
    // Length is measured in map cells, before scaling to the input: in input pixels this segment
    // would be 8 long and would pass the limit of 4.
    map.segment(60, 60, 0.9f, {0, 0, 0, 4});    // length exactly 4: skipped
    map.segment(70, 70, 0.6f, {-1, 0, 4, 0});   // length 5: kept
    // A k of 10 also picks up cells with score 0, which the score threshold drops again.
    const auto result = MLSDUtils::computeMlsdLines(map.tp, {1, 5, 128, 128}, map.heat, 10, 0.5f, 4.0f, 256, 256);
    ASSERT_EQ(result.lines.size(), 2u);
    // Map positions are doubled to reach the 256 input, then divided by its size: the start is
    // (20, 40) / 256 and the end (10 + 5) * 2 = 30 over 256. Division by a power of two is exact
    // in float, so plain equality works.
    EXPECT_EQ(result.lines[0], (std::array<float, 4>{0.078125f, 0.15625f, 30.0f / 256, 0.15625f}));
    EXPECT_THAT(result.scores, ElementsAre(0.8f, 0.6f));
}

TEST(MlsdLines, ChecksInTheirOrder) {
    const Map map;
    std::vector<float> longHeat(map.heat.size() + 1, 0.0f);
    // The extra entry is the only non-zero one, so a k of 1 selects index 16384, the first index
    // past the 128 * 128 grid.
    longHeat.back() = 1.0f;
    struct Row {
        std::vector<std::uint64_t> shape;
        // Number of floats taken from the front of map.tp. With 0 values the four-channel row also
        // has a wrong count, so its message shows that channels are checked first.
        std::size_t values;
        // Points at map.heat or longHeat, which both outlive the table.
        const std::vector<float>* heat;
        std::int32_t topK;
        std::uint32_t width;
        const char* message;
    };
    const Row rows[] = {
        {{5, 128, 128}, 0, &map.heat, 1, 256, "Invalid shape of the tpMap tensor. Should be 4D."},
        {{0, 5, 128, 128}, 0, &map.heat, 1, 256, "Expected a tpMap tensor with at least one batch entry, got batch size 0."},
        {{1, 4, 128, 128}, 0, &map.heat, 1, 256, "Expected a tpMap tensor with at least 5 channels (1 center + 4 displacement), got 4 channels."},
        {{1, 5, 128, 127}, map.tp.size(), &map.heat, 1, 256, "Cannot interpret 81920 tpMap values as shape (1, 5, 128, 127)."},
        {{1, 5, 128, 128}, map.tp.size(), &map.heat, 1, 0, "Input size must be greater than 0."},
        {{1, 5, 128, 128}, map.tp.size(), &map.heat, 0, 256, "topk_n must be a positive integer."},
        {{1, 5, 128, 128}, map.tp.size(), &longHeat, 1, 256, "Heat map index 16384 maps to row 128 outside the tpMap spatial shape (128, 128)."},
        // No columns, no values, rows enough for the index: nothing to read (its first cell was read before).
        {{1, 5, 20000, 0}, 0, &longHeat, 1, 256, "Heat map index 16384 maps to row 16384 outside the tpMap spatial shape (20000, 0)."},
    };
    for(const Row& row : rows) {
        SCOPED_TRACE(row.message);
        const std::vector<float> tp(map.tp.begin(), map.tp.begin() + static_cast<std::ptrdiff_t>(row.values));
        // The score of 1.0 in longHeat is above the 0.1 threshold, so a low score cannot hide the
        // row check.
        EXPECT_THAT([&] { MLSDUtils::computeMlsdLines(tp, row.shape, *row.heat, row.topK, 0.1f, 1.0f, row.width, 256); },
                    ThrowsMessage<std::runtime_error>(StrEq(row.message)));
    }
}

// 1.05 is pulled back to 1 and 1.2 is refused, so the tolerance above 1 lies somewhere between
// those two. The exact limit is not pinned here.
TEST(MlsdMessage, ScoresClippedNearTheRangeAndRefusedBeyond) {
    const std::array<float, 4> segment{0.1f, 0.2f, 0.3f, 0.4f};
    const auto message = MLSDUtils::createLinesMessage({{segment, segment, segment}, {1.05f, -0.05f, 0.5f}});
    ASSERT_EQ(message->lines.size(), 3u);
    EXPECT_EQ(message->lines[0].confidence, 1.0f);
    EXPECT_EQ(message->lines[1].confidence, 0.0f);
    EXPECT_EQ(message->lines[2].confidence, 0.5f);
    EXPECT_EQ(message->lines[2].end.y, 0.4f);
    EXPECT_FALSE(message->lines[2].start.hasNormalized);
    // No lines with no scores is valid input and gives an empty message, unlike the mismatched
    // lengths below.
    EXPECT_TRUE(MLSDUtils::createLinesMessage({})->lines.empty());
    EXPECT_THAT([&] { MLSDUtils::createLinesMessage({{segment}, {1.2f}}); }, ThrowsMessage<std::runtime_error>(StrEq("Confidence must be between 0 and 1.")));
    // The message names the number of scores first, then the number of lines.
    EXPECT_THAT([&] { MLSDUtils::createLinesMessage({{segment}, {}}); },
                ThrowsMessage<std::runtime_error>(StrEq("Scores should have same length as lines, got 0 and 1.")));
}

}  // namespace
