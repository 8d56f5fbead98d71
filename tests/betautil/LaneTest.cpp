// Row-anchor lane decoding: the checks in their order, the worked x and y values, lanes seen on too
// few rows, and the expected positions against numpy's softmax on a random tensor.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <sstream>

#include "NumpyOracle.hpp"
#include "zelvio/beta/utilities/LaneDetectionUtils.hpp"

using zel::beta::utilities::LaneDetectionUtils;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

namespace {

// A (1, G + 1, R, L) tensor with every value low, to be raised cell by cell.
struct Tensor {
    std::uint64_t grid, rows, lanes;
    std::vector<float> values;
    Tensor(std::uint64_t g, std::uint64_t r, std::uint64_t l) : grid(g), rows(r), lanes(l), values((g + 1) * r * l, -50.0f) {}
    float& at(std::uint64_t cell, std::uint64_t row, std::uint64_t lane) { return values[(cell * rows + row) * lanes + lane]; }
    std::vector<std::uint64_t> shape() const { return {1, grid + 1, rows, lanes}; }
};

TEST(LaneDecode, ChecksInTheirOrder) {
    const std::vector<float> values(201 * 18 * 4, 0.0f);
    const std::vector<std::int64_t> anchors(18, 100);
    struct Row {
        std::int64_t grid, rows;
        std::uint32_t width;
        std::vector<std::uint64_t> shape;
        std::size_t anchors;
        std::size_t values;
        const char* message;
    };
    const Row rows[] = {
        {1, 0, 0, {}, 18, 0, "Griding number must be greater than 1."},
        {200, 0, 0, {}, 18, 0, "Number of points per lane must be greater than 0."},
        {200, 18, 0, {}, 18, 0, "Input size must be greater than 0."},
        {200, 18, 800, {1, 200, 18, 4}, 18, 0,
         "Expected a 4D output tensor of shape (batch, gridingNum + 1, clsNumPerLane, numLanes) = (N, 201, 18, L), got shape (1, 200, 18, 4)."},
        {200, 18, 800, {0, 201, 18, 4}, 18, 0,
         "Expected a 4D output tensor of shape (batch, gridingNum + 1, clsNumPerLane, numLanes) = (N, 201, 18, L), got shape (0, 201, 18, 4)."},
        {200, 18, 800, {1, 201, 18, 4}, 17, 0, "Expected at least clsNumPerLane = 18 row anchors, got 17 row anchors."},
        // A value list too short for the shape is refused, never read past its end.
        {200, 18, 800, {1, 201, 18, 4}, 18, 201 * 18 * 4 - 1, "Expected at least 201 x 18 x 4 output values, got 14471."},
    };
    for(const Row& row : rows) {
        SCOPED_TRACE(row.message);
        const std::vector<float> data(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(row.values));
        const std::vector<std::int64_t> rowAnchors(anchors.begin(), anchors.begin() + static_cast<std::ptrdiff_t>(row.anchors));
        EXPECT_THAT([&] { LaneDetectionUtils::decodeUfld(data, row.shape, rowAnchors, row.grid, row.rows, row.width, 288); },
                    ThrowsMessage<std::runtime_error>(StrEq(row.message)));
    }
}

TEST(LaneDecode, WorkedValuesAndRowOrder) {
    // Lane 0: all probability on the first cell on every row; lane 1: absent on every row but two.
    Tensor tensor(200, 3, 2);
    for(std::uint64_t row = 0; row < 3; ++row) {
        tensor.at(0, row, 0) = 50.0f;
        tensor.at(200, row, 1) = 50.0f;
    }
    tensor.at(200, 0, 1) = -50.0f;
    tensor.at(7, 0, 1) = 50.0f;
    tensor.at(200, 1, 1) = -50.0f;
    tensor.at(7, 1, 1) = 50.0f;
    const auto lanes = LaneDetectionUtils::decodeUfld(tensor.values, tensor.shape(), {13, 20, 120}, 200, 3, 800, 360);
    ASSERT_EQ(lanes.size(), 2u);
    ASSERT_EQ(lanes[0].size(), 3u);
    for(const auto& point : lanes[0]) EXPECT_EQ(point.x, static_cast<float>(3.0 / 800));
    // The first point belongs to the last anchor; 13 / 360 * 360 lands just below 13.
    EXPECT_EQ(lanes[0][0].y, static_cast<float>(119.0 / 360));
    EXPECT_EQ(lanes[0][2].y, static_cast<float>(11.0 / 360));
    EXPECT_FALSE(lanes[0][0].hasNormalized);
    EXPECT_TRUE(lanes[1].empty());

    const auto message = LaneDetectionUtils::createClustersMessage(lanes);
    ASSERT_EQ(message->clusters.size(), 2u);
    EXPECT_EQ(message->clusters[1].label, 1);
    EXPECT_TRUE(message->clusters[1].points.empty());

    // Height 288: anchor 121 gives 120 / 288; a batch of two reads only the first entry.
    Tensor batch(200, 3, 1);
    for(std::uint64_t row = 0; row < 3; ++row) batch.at(0, row, 0) = 50.0f;
    std::vector<float> twice = batch.values;
    twice.insert(twice.end(), batch.values.size(), 0.0f);
    const auto tall = LaneDetectionUtils::decodeUfld(twice, {2, 201, 3, 1}, {121, 121, 121}, 200, 3, 800, 288);
    ASSERT_EQ(tall[0].size(), 3u);
    EXPECT_EQ(tall[0][0].y, static_cast<float>(120.0 / 288));
}

TEST(LaneDecode, ExpectedPositionsMatchNumpy) {
    constexpr std::uint64_t grid = 10, rows = 4, lanes = 3;
    Tensor tensor(grid, rows, lanes);
    std::mt19937 random(7);
    std::normal_distribution<float> noise(0.0f, 2.0f);
    for(float& value : tensor.values) value = noise(random);
    // Keep every lane present on every row, so each location is reported.
    for(std::uint64_t row = 0; row < rows; ++row)
        for(std::uint64_t lane = 0; lane < lanes; ++lane) tensor.at(grid, row, lane) = -100.0f;
    const std::vector<std::int64_t> anchors{40, 80, 120, 160};
    const auto decoded = LaneDetectionUtils::decodeUfld(tensor.values, tensor.shape(), anchors, grid, rows, 320, 200);

    std::vector<std::uint8_t> bytes(tensor.values.size() * sizeof(float));
    std::memcpy(bytes.data(), tensor.values.data(), bytes.size());
    const std::string script = R"(
import sys, numpy as np
t = np.fromfile(sys.argv[1], dtype=np.float32).reshape(11, 4, 3)
e = np.exp(t[:10])
p = e / e.sum(axis=0)
loc = (p.astype(np.float64) * np.arange(1, 11).reshape(10, 1, 1)).sum(axis=0)[::-1]
x = (np.trunc(loc * (319 / 9)) - 1) / 320
for lane in range(3):
    print(' '.join('%08x' % v for v in x[:, lane].astype(np.float32).view(np.uint32)))
)";
    const auto words = zel::test::parseHexWords(zel::test::runPython(script, bytes));
    ASSERT_EQ(words.size(), rows * lanes);
    for(std::uint64_t lane = 0; lane < lanes; ++lane) {
        ASSERT_EQ(decoded[lane].size(), rows);
        for(std::uint64_t row = 0; row < rows; ++row) {
            float expected = 0.0f;
            std::memcpy(&expected, &words[lane * rows + row], sizeof expected);
            EXPECT_NEAR(decoded[lane][row].x, expected, 1e-6f) << "lane " << lane << " row " << row;
        }
    }
}

}  // namespace
