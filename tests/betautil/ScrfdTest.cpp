// SCRFD decoding: anchor grids, distances, pixel-inclusive suppression, normalisation, clamping and
// the per-stride count checks.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "zelvio/beta/utilities/SCRFDUtils.hpp"

using zel::beta::utilities::SCRFDUtils;
using Center = SCRFDUtils::AnchorCenter;
using ::testing::ElementsAre;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

namespace {

// The arguments are stride, width, height and copies per cell: 640 / 8 = 80 columns, 480 / 8 = 60
// rows and two copies make 9600 centres.
TEST(ScrfdAnchors, GridAndCopies) {
    const auto centers = SCRFDUtils::computeAnchorCenters(8, 640, 480, 2);
    ASSERT_EQ(centers.size(), 9600u);
    // Copies of a cell are adjacent and x advances before y. Scores and distances are matched to
    // centres by index, so this order matters to the decoder.
    EXPECT_THAT(std::vector<Center>(centers.begin(), centers.begin() + 4), ElementsAre(Center{0, 0}, Center{0, 0}, Center{8, 0}, Center{8, 0}));
    // The last cell is column 79, row 59, and 79 * 8 = 632, 59 * 8 = 472. Centres sit on the
    // cell's top-left corner, without a half-stride shift.
    EXPECT_EQ(centers[9598], (Center{632, 472}));
    EXPECT_EQ(centers[9599], (Center{632, 472}));
    // 20 / 8 is rounded down to 2, so no centre appears at 16. A count of 0 still gives one centre
    // per cell.
    EXPECT_THAT(SCRFDUtils::computeAnchorCenters(8, 20, 20, 0), ElementsAre(Center{0, 0}, Center{8, 0}, Center{0, 8}, Center{8, 8}));
    EXPECT_THAT([] { SCRFDUtils::computeAnchorCenters(0, 20, 20, 1); }, ThrowsMessage<std::runtime_error>(StrEq("Feature stride must be positive, got 0.")));
}

TEST(ScrfdDistances, BoxesPointsAndTheirCounts) {
    const std::vector<Center> centers{{16, 16}, {32, 8}};
    // Distances run left, top, right, bottom. The first two are subtracted and the last two added:
    // 16 - 1, 16 - 2, 16 + 3, 16 + 4. Zero distances collapse the box onto its centre.
    EXPECT_THAT(SCRFDUtils::distance2Bbox(centers, {1, 2, 3, 4, 0, 0, 0, 0}),
                ElementsAre(std::array<float, 4>{15, 14, 19, 20}, std::array<float, 4>{32, 8, 32, 8}));
    // Keypoint values are signed offsets added to the centre, giving (16 + 1, 16 - 1) and (32 + 2,
    // 8 + 2) in one flat list. The last argument counts values per anchor, so 2 means a single
    // point.
    EXPECT_THAT(SCRFDUtils::distance2Kps(centers, {1, -1, 2, 2}, 2), ElementsAre(17, 15, 34, 10));
    EXPECT_THAT([&] { SCRFDUtils::distance2Bbox(centers, {1, 2, 3}); },
                ThrowsMessage<std::runtime_error>(StrEq("Expected 8 bounding box distance values for 2 anchor centers, got 3.")));
    // Two centres with 3 values each would need 6, so the count is wrong too. The message shows
    // that the multiple of 2 is checked first.
    EXPECT_THAT([&] { SCRFDUtils::distance2Kps(centers, {1, 2, 3}, 3); },
                ThrowsMessage<std::runtime_error>(StrEq("Keypoint distance values per point must be a positive multiple of 2, got 3.")));
    EXPECT_THAT([&] { SCRFDUtils::distance2Kps(centers, {1, 2, 3}, 2); },
                ThrowsMessage<std::runtime_error>(StrEq("Expected 4 keypoint distance values for 2 anchor centers, got 3.")));
}

TEST(ScrfdNms, PixelInclusiveOverlapBestFirst) {
    // Boxes 0 and 1 overlap by 11 x 10 of 11 x 11 pixels (IoU 110 / 132 = 0.833); box 2 is apart.
    const std::vector<std::array<float, 5>> detections{{0, 0, 10, 10, 0.6f}, {0, 1, 10, 11, 0.9f}, {50, 50, 60, 60, 0.7f}};
    // The result holds input indices in falling score order. Box 1 wins with 0.9 and removes box
    // 0, whose overlap of 0.833 is above 0.5.
    EXPECT_THAT(SCRFDUtils::nms(detections, 0.5f), ElementsAre(1, 2));
    EXPECT_THAT(SCRFDUtils::nms(detections, 0.9f), ElementsAre(1, 2, 0));
    // An overlap equal to the threshold is kept.
    EXPECT_THAT(SCRFDUtils::nms(detections, 110.0f / 132.0f), ElementsAre(1, 2, 0));
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The box with the NaN corner is dropped once a better box has been kept, and it does not stop
    // the lower-scored box 2 from surviving.
    EXPECT_THAT(SCRFDUtils::nms({{0, 0, 10, 10, 0.9f}, {nan, 0, 10, 10, 0.5f}, {100, 100, 110, 110, 0.4f}}, 0.5f), ElementsAre(0, 2));
}

// Model output for one stride, matched by index: each centre has one score, four box distances and
// ten keypoint values.
struct Level {
    std::vector<float> scores, boxes, points;
    std::vector<Center> centers;
};

// One face per anchor: distances in stride units, five points at the anchor.
Level level(const std::vector<Center>& centers, const std::vector<float>& scores, float distance) {
    Level out;
    out.centers = centers;
    out.scores = scores;
    for(std::size_t i = 0; i < centers.size(); ++i) {
        // One distance serves all four sides, so each box is a square around its centre with a
        // half side of distance * stride pixels. A negative distance swaps the corners.
        out.boxes.insert(out.boxes.end(), 4, distance);
        out.points.insert(out.points.end(), 10, 0.0f);
    }
    return out;
}

// Regroups the levels into one vector per kind, as the decoder takes them. The number of strides
// is passed on as given, so a test can make it disagree with the levels. The size is used for both
// width and height.
SCRFDUtils::ScrfdDetections decode(const std::vector<Level>& levels, const std::vector<std::int64_t>& strides, float threshold, int maxDetections = 10,
                                   std::uint32_t size = 640) {
    std::vector<std::vector<float>> scores, boxes, points;
    std::vector<std::vector<Center>> centers;
    for(const Level& l : levels) {
        scores.push_back(l.scores);
        boxes.push_back(l.boxes);
        points.push_back(l.points);
        centers.push_back(l.centers);
    }
    // Boxes come before scores here, and both have the same type, so swapping them would still
    // compile.
    return SCRFDUtils::computeScrfdDetections(boxes, scores, points, strides, size, size, threshold, 0.4f, maxDetections, centers);
}

TEST(ScrfdDecode, NormalisesClampsAndKeepsTheBest) {
    // Centre (16, 16), distance 1 at stride 8: the box (8, 8, 24, 24) in a 640 input.
    auto result = decode({level({{16, 16}}, {0.5f}, 1.0f)}, {8}, 0.5f);
    ASSERT_EQ(result.boxes.size(), 1u);
    // Boxes are returned as centre and size relative to the input. All four numbers agree only
    // because the centre and the side are both 16 pixels: 16 / 640 = 0.025.
    EXPECT_EQ(result.boxes[0], (std::array<float, 4>{0.025f, 0.025f, 0.025f, 0.025f}));
    EXPECT_EQ(result.scores[0], 0.5f);  // equal to the threshold: kept
    ASSERT_EQ(result.keypoints[0].size(), 5u);
    EXPECT_EQ(result.keypoints[0][4], (std::pair<float, float>{0.025f, 0.025f}));

    // A box reaching beyond the input is clamped at 1.
    result = decode({level({{620, 320}}, {0.9f}, 10.0f)}, {8}, 0.5f);
    // The half side is 10 * 8 = 80, so x runs from 540 to 700 and is cut at 640. Centre and width
    // are taken from the clamped edges, not from the original box.
    EXPECT_FLOAT_EQ(result.boxes[0][0], (540.0f / 640 + 1.0f) / 2);
    EXPECT_FLOAT_EQ(result.boxes[0][2], 1.0f - 540.0f / 640);

    // Three separate faces over two strides, best first; a limit of one keeps only the best.
    const std::vector<Level> faces{level({{16, 16}, {300, 300}}, {0.6f, 0.95f}, 1.0f), level({{500, 100}}, {0.8f}, 1.0f)};
    // Ranking runs across strides: 0.8 from stride 16 lands between the two stride 8 scores. The
    // faces lie far apart, so suppression removes none of them.
    result = decode(faces, {8, 16}, 0.5f);
    EXPECT_THAT(result.scores, ElementsAre(0.95f, 0.8f, 0.6f));
    result = decode(faces, {8, 16}, 0.5f, 1);
    EXPECT_THAT(result.scores, ElementsAre(0.95f));
    EXPECT_TRUE(decode(faces, {8, 16}, 0.99f).scores.empty());
}

// Each broken level is a copy of the good one with a single defect, so only the intended check can
// fail.
TEST(ScrfdDecode, RefusedInputs) {
    const Level good = level({{16, 16}}, {0.9f}, 1.0f);
    Level shortBoxes = good;
    shortBoxes.boxes.pop_back();
    Level shortPoints = good;
    shortPoints.points.pop_back();
    Level extraCenter = good;
    // The box and keypoint counts still fit the single score, which leaves the mismatch between
    // scores and centres as the only error.
    extraCenter.centers.push_back({24, 16});
    struct Row {
        std::vector<Level> levels;
        std::vector<std::int64_t> strides;
        int maxDetections;
        const char* message;
    };
    // The broken level is second in the list, behind a good one at stride 8, so the message must
    // name the stride of the level at fault. In the last row, x1 is 300 + 8 = 308 and x2 is 292.
    const Row rows[] = {
        {{}, {}, 1, "SCRFD decoding requires at least one feature stride."},
        {{good}, {8}, 0, "Maximum detections must be positive."},
        {{good}, {8, 16}, 1, "Expected 2 per-stride score, bbox, kps and anchor vectors, got 1, 1, 1 and 1."},
        {{good, shortBoxes}, {8, 16}, 1, "SCRFD stride 16: expected 4 bbox values for 1 scores, got 3."},
        {{good, shortPoints}, {8, 32}, 1, "SCRFD stride 32: expected 10 kps values for 1 scores, got 9."},
        {{good, extraCenter}, {8, 16}, 1,
         "SCRFD stride 16: got 1 scores but 2 anchor centers; the tensor size must match the anchor grid derived from the input size (640, 640), "
         "the stride and the number of anchors."},
        // Negative distances put x1 after x2.
        {{level({{300, 300}}, {0.9f}, -1.0f)}, {8}, 1, "Bounding box coordinates must be in the format [x_min, y_min, x_max, y_max]."},
    };
    for(const Row& row : rows) {
        SCOPED_TRACE(row.message);
        // The threshold of 0.5 is below the 0.9 scores, so the reversed box is not filtered out
        // before its corners are checked.
        EXPECT_THAT([&] { decode(row.levels, row.strides, 0.5f, row.maxDetections); }, ThrowsMessage<std::runtime_error>(StrEq(row.message)));
    }
}

}  // namespace
