// SCRFD run step: per-stride tensor names and counts (640 x 640, strides 8/16/32, two anchors), the
// suppression against OpenCV's cv::dnn::NMSBoxes on the decoded pixel boxes (SCRFD counts a box's
// edge pixels, so the oracle gets each box one pixel wider and higher), the attached keypoints, the
// layer names fixed by the first message and the anchor cache.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include <fmt/format.h>
#include <opencv2/dnn.hpp>

#include "beta/decoding/ScrfdDecoding.hpp"
#include "betarun/RunFixtures.hpp"

namespace {

using namespace zel;
using zel::beta::SCRFDParserConfig;
using zel::beta::SCRFDParserProperties;
using zel::beta::decoding::ScrfdDecoding;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

// Per stride N anchors: scores, 4 distances and 10 keypoint distances each, in stride units.
struct Stride {
    std::int64_t stride;
    // The three lists are flat and belong together by anchor: anchor i owns scores[i], boxes from
    // i * 4 and points from i * 10.
    std::vector<float> scores, boxes, points;
};

Stride emptyStride(std::int64_t stride, std::size_t anchors) {
    // Zero scores keep these anchors out of the result until a test raises one. The distances of 1
    // describe a box reaching one stride to each side of the centre.
    return {stride, std::vector<float>(anchors, 0.0f), std::vector<float>(anchors * 4, 1.0f), std::vector<float>(anchors * 10, 0.0f)};
}

std::shared_ptr<NNData> message(const std::vector<Stride>& strides, std::int64_t sequence = 7) {
    auto data = test::stampedData(sequence);
    for(const auto& s : strides) {
        const auto n = static_cast<std::uint32_t>(s.scores.size());
        // The decoder finds a stride's tensors by these names, so the number after the underscore
        // must equal the stride in the properties.
        const auto tag = std::to_string(s.stride);
        test::addTensor(*data, "score_" + tag, {1, n, 1}, s.scores);
        // Flat, so a fixture one value short keeps every value.
        test::addTensor(*data, "bbox_" + tag, {1, static_cast<std::uint32_t>(s.boxes.size())}, s.boxes);
        test::addTensor(*data, "kps_" + tag, {1, static_cast<std::uint32_t>(s.points.size())}, s.points);
    }
    return data;
}

SCRFDParserProperties properties(std::uint32_t size, std::vector<std::int64_t> strides, std::int64_t anchors) {
    // The size is used for both sides, so these grids are square; a stride s gives (size / s) *
    // (size / s) * anchors entries.
    SCRFDParserProperties p;
    p.inputSize = {size, size};
    p.featStrideFpn = std::move(strides);
    p.numAnchors = anchors;
    return p;
}

TEST(ScrfdRun, TensorCountsAt640) {
    const auto p = properties(640, {8, 16, 32}, 2);
    ScrfdDecoding run({});
    // The counts follow from the grid: 640 / 8 = 80, and 80 * 80 * 2 = 12800. Strides 16 and 32
    // give 40 * 40 * 2 = 3200 and 20 * 20 * 2 = 800.
    const auto data = message({emptyStride(8, 12800), emptyStride(16, 3200), emptyStride(32, 800)});
    const auto out = run.decode(*data, SCRFDParserConfig(), p);
    // Nothing above the threshold: still a message, with the input's number and timestamps.
    EXPECT_TRUE(out->detections.empty());
    EXPECT_EQ(out->getSequenceNum(), 7);
    EXPECT_EQ(out->getTimestamp(), data->getTimestamp());
    EXPECT_EQ(out->getTimestampDevice(), data->getTimestampDevice());

    struct Case {
        const char* why;
        std::vector<Stride> strides;
        const char* error;
    };
    auto shortBoxes = emptyStride(8, 12800);
    // One value fewer leaves 12800 * 4 - 1 = 51199, which cannot fill rows of four.
    shortBoxes.boxes.pop_back();
    auto shortPoints = emptyStride(8, 12800);
    // Ten values are one anchor's whole row, so 127990 still divides by ten. The refusal therefore
    // has to come from the number of rows expected from the scores, not from a remainder.
    shortPoints.points.resize(shortPoints.points.size() - 10);
    // In the last case scores, boxes and points agree with each other on 3201, so the reshapes
    // succeed and only the comparison with the anchor grid can catch it.
    const std::vector<Case> cases{
        {"one box value short", {shortBoxes, emptyStride(16, 3200), emptyStride(32, 800)},
         "SCRFDParser: cannot reshape the bbox_8 tensor of size 51199 into shape (12800, 4)."},
        {"one keypoint row short", {shortPoints, emptyStride(16, 3200), emptyStride(32, 800)},
         "SCRFDParser: cannot reshape the kps_8 tensor of size 127990 into shape (12800, 10)."},
        {"a grid of another size", {emptyStride(8, 12800), emptyStride(16, 3201), emptyStride(32, 800)},
         "SCRFD stride 16: got 3201 scores but 3200 anchor centers; the tensor size must match the anchor grid derived from the input size (640, 640), the "
         "stride and the number of anchors."},
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(c.why);
        // A new decoder per case keeps layer names and anchor grids from an earlier message out of
        // the outcome.
        ScrfdDecoding fresh({});
        const auto bad = message(c.strides);
        EXPECT_THAT([&] { fresh.decode(*bad, SCRFDParserConfig(), p); }, ThrowsMessage<std::runtime_error>(StrEq(c.error)));
    }
}

// Candidates on a 64 x 64 input with one anchor per cell: stride 8 (8 x 8 cells) and 16 (4 x 4).
struct Candidate {
    std::int64_t stride;
    // Cells are numbered row by row: on the 8 x 8 grid cell 27 is row 3, column 3, whose centre is
    // (24, 24).
    std::size_t cell;
    float score;
    std::array<float, 4> distances;  // left, top, right, bottom in stride units
};

TEST(ScrfdRun, SuppressionMatchesOpenCvOnPixelInclusiveBoxes) {
    // The last pair decodes to x 16..26 with y 48..58 and y 53..63. Plain areas give 50 / 150 =
    // 0.333; counting edge pixels gives 11 * 6 = 66 over 121 + 121 - 66 = 176, which is 0.375. The
    // IoU threshold of 0.35 lies between them, so the two rules disagree on this pair.
    const std::vector<Candidate> candidates{
        // Heavily overlapping around (24, 24).
        {8, 27, 0.91f, {1.0f, 1.0f, 1.0f, 1.0f}},
        {8, 28, 0.85f, {2.0f, 1.0f, 0.1f, 1.0f}},
        {16, 5, 0.80f, {0.5f, 0.5f, 0.6f, 0.55f}},
        {8, 36, 0.62f, {1.1f, 2.0f, 0.9f, 0.2f}},
        // Far apart.
        {8, 0, 0.70f, {0.0f, 0.0f, 0.5f, 0.5f}},
        {16, 15, 0.66f, {0.2f, 0.3f, 0.2f, 0.3f}},
        // Below the threshold.
        {8, 63, 0.2f, {0.5f, 0.5f, 0.5f, 0.5f}},
        // Overlaps its neighbour by IoU 0.333 counting plain areas but 0.375 counting edge pixels.
        {8, 50, 0.58f, {0.0f, 0.0f, 10.0f / 8, 10.0f / 8}},
        {8, 58, 0.57f, {0.0f, 3.0f / 8, 10.0f / 8, 7.0f / 8}},
    };
    Stride s8 = emptyStride(8, 64), s16 = emptyStride(16, 16);
    std::vector<cv::Rect2d> inclusive, plain;
    std::vector<float> scores;
    for(const auto& c : candidates) {
        Stride& s = c.stride == 8 ? s8 : s16;
        // The grid's width depends on the stride, 8 columns at stride 8 and 4 at stride 16, so the
        // same cell number means another place on each.
        const auto columns = static_cast<std::size_t>(64 / c.stride);
        s.scores[c.cell] = c.score;
        std::copy(c.distances.begin(), c.distances.end(), s.boxes.begin() + static_cast<std::ptrdiff_t>(c.cell * 4));
        // A centre is the cell's column or row times the stride, with no half-cell offset: cell 5
        // at stride 16 is (16, 16).
        const double cx = static_cast<double>((c.cell % columns) * static_cast<std::size_t>(c.stride));
        const double cy = static_cast<double>((c.cell / columns) * static_cast<std::size_t>(c.stride));
        const double x1 = cx - c.distances[0] * c.stride, y1 = cy - c.distances[1] * c.stride;
        const double x2 = cx + c.distances[2] * c.stride, y2 = cy + c.distances[3] * c.stride;
        // OpenCV takes the area as width times height, so adding one to each makes it count the
        // edge pixels. The corner stays where it is.
        inclusive.emplace_back(x1, y1, x2 - x1 + 1, y2 - y1 + 1);
        plain.emplace_back(x1, y1, x2 - x1, y2 - y1);
        scores.push_back(c.score);
    }
    auto p = properties(64, {8, 16}, 1);
    p.initialConfig.setConfidenceThreshold(0.5f);
    p.initialConfig.setIouThreshold(0.35f);
    // The indices refer to the candidates in the order they were listed, and come back sorted by
    // falling score. That is why detection i can be compared with kept[i] below.
    std::vector<int> kept, keptPlain;
    cv::dnn::NMSBoxes(inclusive, scores, 0.5f, 0.35f, kept);
    cv::dnn::NMSBoxes(plain, scores, 0.5f, 0.35f, keptPlain);
    // The fixture separates the two area rules.
    ASSERT_NE(kept.size(), keptPlain.size());

    ScrfdDecoding run({});
    const auto out = run.decode(*message({s8, s16}), p.initialConfig, p);
    ASSERT_EQ(out->detections.size(), kept.size());
    for(std::size_t i = 0; i < kept.size(); ++i) {
        const auto& box = inclusive[static_cast<std::size_t>(kept[i])];
        const double x1 = std::clamp(box.x / 64, 0.0, 1.0), y1 = std::clamp(box.y / 64, 0.0, 1.0);
        // The extra pixel was for the overlap alone and is taken off again before normalising by
        // the 64-pixel input. Clamping the corners before taking centre and size matters, because
        // a clipped box changes in both.
        const double x2 = std::clamp((box.x + box.width - 1) / 64, 0.0, 1.0), y2 = std::clamp((box.y + box.height - 1) / 64, 0.0, 1.0);
        const auto& d = out->detections[i];
        SCOPED_TRACE(i);
        EXPECT_FLOAT_EQ(d.confidence, scores[static_cast<std::size_t>(kept[i])]);
        EXPECT_NEAR(d.getBoundingBox().center.x, (x1 + x2) / 2, 1e-6);
        EXPECT_NEAR(d.getBoundingBox().center.y, (y1 + y2) / 2, 1e-6);
        EXPECT_NEAR(d.getBoundingBox().size.width, x2 - x1, 1e-6);
        EXPECT_NEAR(d.getBoundingBox().size.height, y2 - y1, 1e-6);
    }
    // maxDetections cuts the survivors, best first.
    p.initialConfig.setMaxDetections(2);
    // The limit is set in the config passed to decode; a new decoder keeps this run apart from the
    // first.
    ScrfdDecoding limited({});
    const auto two = limited.decode(*message({s8, s16}), p.initialConfig, p);
    ASSERT_EQ(two->detections.size(), 2u);
    // The highest score must survive the cut. Taking candidates by stride or cell order instead
    // would put the 0.70 at cell 0 of stride 8 first.
    EXPECT_FLOAT_EQ(two->detections[0].confidence, 0.91f);
}

TEST(ScrfdRun, KeypointsLabelsAndTransformation) {
    Stride s8 = emptyStride(8, 64);
    s8.scores[9] = 0.9f;  // cell (1, 1): centre (8, 8)
    for(int k = 0; k < 5; ++k) {
        // Points are x, y pairs measured from the anchor centre in strides. Point k lies k * 0.5 *
        // 8 = 4k pixels to the right and 8 pixels down, so point 4 is at (24, 16), or (0.375,
        // 0.25) after dividing by 64.
        s8.points[9 * 10 + static_cast<std::size_t>(2 * k)] = static_cast<float>(k) * 0.5f;
        s8.points[9 * 10 + static_cast<std::size_t>(2 * k + 1)] = 1.0f;
    }
    auto p = properties(64, {8}, 1);
    p.labelNames = {"face", "other"};
    auto data = message({s8});
    ImgTransformation transformation;
    // The size differs from the 64-pixel input on purpose of the check: coordinates must still be
    // divided by 64, while this transformation is passed on unchanged.
    transformation.setSize(128, 128);
    data->transformation = transformation;
    ScrfdDecoding run({});
    const auto out = run.decode(*data, p.initialConfig, p);
    ASSERT_EQ(out->detections.size(), 1u);
    const auto& d = out->detections[0];
    // There is one score per anchor and so no class to choose; the label is 0 and takes the first
    // of the two names.
    EXPECT_EQ(d.label, 0u);
    EXPECT_EQ(d.labelName, "face");
    const auto keypoints = d.getKeypoints();
    ASSERT_EQ(keypoints.size(), 5u);
    for(std::size_t k = 0; k < 5; ++k) {
        EXPECT_FLOAT_EQ(keypoints[k].imageCoordinates.x, (8.0f + static_cast<float>(k) * 4.0f) / 64.0f);
        EXPECT_FLOAT_EQ(keypoints[k].imageCoordinates.y, 16.0f / 64.0f);
        EXPECT_EQ(keypoints[k].imageCoordinates.z, 0.0f);
        // The tensors hold no score for single points, and -1 is the value expected in its place.
        EXPECT_EQ(keypoints[k].confidence, -1.0f);
        EXPECT_EQ(keypoints[k].label, 0u);
        EXPECT_TRUE(keypoints[k].labelName.empty());
    }
    EXPECT_TRUE(d.getEdges().empty());
    ASSERT_TRUE(out->getTransformation().has_value());
    EXPECT_EQ(out->getTransformation()->getSize(), (std::pair<std::size_t, std::size_t>{128, 128}));
}

TEST(ScrfdRun, LayerNamesAndAnchorCache) {
    auto p = properties(64, {8, 16}, 1);
    ScrfdDecoding run({});
    run.decode(*message({emptyStride(8, 64), emptyStride(16, 16)}), p.initialConfig, p);
    run.decode(*message({emptyStride(8, 64), emptyStride(16, 16)}), p.initialConfig, p);
    // Two messages with the same size, strides and anchor count must share one build of the grids.
    EXPECT_EQ(run.anchorBuilds(), 1u);
    // The names of the first message stay the list: a later message's extra layers do not join it.
    auto p32 = properties(64, {8, 16, 32}, 1);
    // The message does contain score_32, but the list was settled by the first message with
    // strides 8 and 16, so the lookup still fails.
    EXPECT_THAT([&] { run.decode(*message({emptyStride(8, 64), emptyStride(16, 16), emptyStride(32, 4)}), p.initialConfig, p32); },
                ThrowsMessage<std::runtime_error>(StrEq("Layer score_32 not found in the model output.")));
    // A new size rebuilds the grids.
    auto p128 = properties(128, {8, 16}, 1);
    // Doubling the side makes four times the cells: 16 * 16 = 256 at stride 8 and 8 * 8 = 64 at
    // stride 16. The layer names remain valid because the strides did not change.
    run.decode(*message({emptyStride(8, 256), emptyStride(16, 64)}), p.initialConfig, p128);
    // One build for each size that decoded; the refused three-stride message in between must not
    // have added to the count.
    EXPECT_EQ(run.anchorBuilds(), 2u);

    // Names given at construction are the whole list, so kps_8 is reported missing although the
    // message carries it.
    ScrfdDecoding named({"score_8", "bbox_8"});
    EXPECT_THAT([&] { named.decode(*message({emptyStride(8, 64)}), p.initialConfig, properties(64, {8}, 1)); },
                ThrowsMessage<std::runtime_error>(StrEq("Layer kps_8 not found in the model output.")));
    ScrfdDecoding noStrides({});
    EXPECT_THAT([&] { noStrides.decode(*message({emptyStride(8, 64)}), p.initialConfig, properties(64, {}, 1)); },
                ThrowsMessage<std::runtime_error>(StrEq("SCRFD decoding requires at least one feature stride.")));
}

// Input sizes up to the largest the properties hold, single-pixel strides and huge anchor counts:
// a grid its tensors cannot match is refused without building it (no overflow, no memory filled).
TEST(ScrfdRun, GridsBeyondTheTensorsAreRefusedUnbuilt) {
    struct Case {
        const char* why;
        std::uint32_t width, height;
        std::int64_t stride, anchors;
        // Null selects the other message, for a grid whose anchor count does not fit in 64 bits.
        const char* error;
    };
    const char* tail = "; the tensor size must match the anchor grid derived from the input size";
    // The first product, 4294967295 squared, is 18446744065119617025 and still fits below 2^64, so
    // it is reported as a plain mismatch. Doubling it with two anchors goes past that limit, and
    // so does 640 * 640 times the largest signed 64-bit number.
    const std::vector<Case> cases{
        {"the largest input at stride 1", 4294967295u, 4294967295u, 1, 1, "SCRFD stride 1: got 4 scores but 18446744065119617025 anchor centers"},
        {"2^32 centres of 65536 x 65536", 65536u, 65536u, 1, 1, "SCRFD stride 1: got 4 scores but 4294967296 anchor centers"},
        {"anchor count whose grid overflows", 640u, 640u, 1, 9223372036854775807, nullptr},
        {"the largest input with 2 anchors overflows", 4294967295u, 4294967295u, 1, 2, nullptr},
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(c.why);
        SCRFDParserProperties p;
        p.inputSize = {c.width, c.height};
        p.featStrideFpn = {c.stride};
        p.numAnchors = c.anchors;
        ScrfdDecoding run({});
        // Four entries are enough for the tensors to agree with each other, so what decides is
        // their mismatch with the grid.
        const auto data = message({emptyStride(c.stride, 4)});
        // The two messages order the size differently: the mismatch text gives width then height,
        // the overflow text height then width.
        const std::string error = c.error != nullptr
                                      ? fmt::format("{}{} ({}, {}), the stride and the number of anchors.", c.error, tail, c.width, c.height)
                                      : fmt::format("An anchor grid of {} x {} cells with {} anchors each is too large.", c.height, c.width, c.anchors);
        EXPECT_THAT([&] { run.decode(*data, p.initialConfig, p); }, ThrowsMessage<std::runtime_error>(StrEq(error)));
        // The refusal must come from the computed count alone; a build here would mean trying to
        // fill billions of centres.
        EXPECT_EQ(run.anchorBuilds(), 0u);
    }
}

}  // namespace
