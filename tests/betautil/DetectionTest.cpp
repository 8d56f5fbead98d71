// NMS against OpenCV's dnn NMSBoxes on Rect2d (the same overlap rule: no pixel added, float
// distance), and the assembly of detection messages from parallel lists.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include <opencv2/dnn.hpp>

#include "zelvio/beta/utilities/DetectionUtils.hpp"

using zel::beta::utilities::DetectionUtils;
using ::testing::StrEq;
using ::testing::ThrowsMessage;
using Boxes = std::vector<std::array<double, 4>>;
using Indexes = std::vector<std::int32_t>;

namespace {

// Takes its arguments in the order of DetectionUtils::nmsBoxes, so both can be called alike.
// OpenCV wants eta before topK, so the two are swapped in the call. A box is x, y, width, height,
// with x and y at its corner.
Indexes openCvNms(const Boxes& boxes, const std::vector<float>& scores, float scoreThreshold, float nmsThreshold, int topK, float eta) {
    std::vector<cv::Rect2d> rects;
    for(const auto& b : boxes) rects.emplace_back(b[0], b[1], b[2], b[3]);
    std::vector<int> kept;
    cv::dnn::NMSBoxes(rects, scores, scoreThreshold, nmsThreshold, kept, eta, topK);
    return Indexes(kept.begin(), kept.end());
}

// One call and its result. The expected list holds indexes into boxes, in the order the boxes are
// kept, which is by falling score and not by position.
struct NmsCase {
    const char* reason;
    Boxes boxes;
    std::vector<float> scores;
    float scoreThreshold;
    float nmsThreshold;
    int topK;
    float eta;
    Indexes expected;
};

TEST(Nms, EdgeCasesAgreeWithOpenCv) {
    const Boxes apart{{0, 0, 1, 1}, {10, 10, 1, 1}, {20, 20, 1, 1}};
    const Boxes same{{0, 0, 10, 10}, {0, 0, 10, 10}};
    const Boxes third{{0, 0, 10, 10}, {5, 0, 10, 10}};  // intersection 50, union 150
    // A box is dropped only when its overlap with a kept box is above the threshold. For the third
    // pair that is 50 / 150 = 0.333: above 0.3, so box 1 goes, but below 0.34, so it stays.
    // Identical boxes overlap by 1, which is above 0.99 but not above 1.
    const NmsCase cases[] = {
        {"equal scores keep index order", apart, {0.9f, 0.8f, 0.9f}, 0.5f, 0.5f, 0, 1.0f, {0, 2, 1}},
        {"a score equal to the threshold is no candidate", apart, {0.5f, 0.6f, 0.4f}, 0.5f, 0.5f, 0, 1.0f, {1}},
        {"NaN score is no candidate", apart, {std::numeric_limits<float>::quiet_NaN(), 0.6f, 0.7f}, 0.0f, 0.5f, 0, 1.0f, {2, 1}},
        {"identical boxes: the lower one goes below 1", same, {0.9f, 0.8f}, 0.0f, 0.99f, 0, 1.0f, {0}},
        {"identical boxes: both stay at threshold 1", same, {0.9f, 0.8f}, 0.0f, 1.0f, 0, 1.0f, {0, 1}},
        {"overlap 1/3 above the threshold", third, {0.9f, 0.8f}, 0.0f, 0.3f, 0, 1.0f, {0}},
        {"overlap 1/3 below the threshold", third, {0.9f, 0.8f}, 0.0f, 0.34f, 0, 1.0f, {0, 1}},
        {"zero-area boxes overlap fully", {{0, 0, 0, 0}, {50, 50, 0, 0}}, {0.9f, 0.8f}, 0.0f, 0.5f, 0, 1.0f, {0}},
        {"negative width never intersects", {{0, 0, -10, 5}, {0, 0, 10, 10}}, {0.9f, 0.8f}, 0.0f, 0.0f, 0, 1.0f, {0, 1}},
        {"topK 1", apart, {0.7f, 0.9f, 0.8f}, 0.0f, 0.5f, 1, 1.0f, {1}},
        {"topK negative keeps all", apart, {0.7f, 0.9f, 0.8f}, 0.0f, 0.5f, -3, 1.0f, {1, 2, 0}},
        {"empty input", {}, {}, 0.0f, 0.5f, 0, 1.0f, {}},
    };
    for(const auto& c : cases) {
        const auto result = DetectionUtils::nmsBoxes(c.boxes, c.scores, c.scoreThreshold, c.nmsThreshold, c.topK, c.eta);
        EXPECT_EQ(result, c.expected) << c.reason;
        // Checked against OpenCV as well as the written list, so a wrong expectation in the table
        // and a difference from OpenCV both show up.
        EXPECT_EQ(result, openCvNms(c.boxes, c.scores, c.scoreThreshold, c.nmsThreshold, c.topK, c.eta)) << c.reason;
    }
}

TEST(Nms, OverlapEqualToTheThresholdIsKept) {
    // Overlap exactly 0.5 in float: intersection 50 over union 100.
    const Boxes boxes{{0, 0, 10, 7.5}, {0, 2.5, 10, 7.5}};
    EXPECT_EQ(DetectionUtils::nmsBoxes(boxes, {0.9f, 0.8f}, 0.0f, 0.5f, 0, 1.0f), (Indexes{0, 1}));
    EXPECT_EQ(openCvNms(boxes, {0.9f, 0.8f}, 0.0f, 0.5f, 0, 1.0f), (Indexes{0, 1}));
}

TEST(Nms, RandomSetsAgreeWithOpenCv) {
    std::mt19937 random(42);
    std::uniform_real_distribution<double> position(0.0, 100.0);
    // The range reaches below zero so that some boxes get a negative width or height, which
    // OpenCV's overlap rule has to be matched on too.
    std::uniform_real_distribution<double> extent(-2.0, 30.0);
    std::uniform_int_distribution<int> coarse(0, 9);  // repeated scores test the tie order
    // An eta of 1 leaves the threshold alone; the other two lower it after a kept box while it is
    // above 0.5.
    for(const float eta : {1.0f, 0.9f, 0.5f}) {
        // 0 means no limit, while 5 and 50 cut the list of candidates.
        for(const int topK : {0, 5, 50}) {
            for(int round = 0; round < 20; ++round) {
                Boxes boxes(200);
                std::vector<float> scores(200);
                for(std::size_t i = 0; i < boxes.size(); ++i) {
                    boxes[i] = {position(random), position(random), extent(random), extent(random)};
                    // Ten score levels over 200 boxes make many ties. Level 2 gives exactly 0.2f,
                    // the score threshold used below, so those boxes are no candidates.
                    scores[i] = static_cast<float>(coarse(random)) / 10.0f;
                }
                // Steps through 0.3 to 0.8 in tenths. The values above 0.5 are the ones an eta
                // below 1 can change.
                const float nmsThreshold = 0.3f + 0.1f * static_cast<float>(round % 6);
                EXPECT_EQ(DetectionUtils::nmsBoxes(boxes, scores, 0.2f, nmsThreshold, topK, eta), openCvNms(boxes, scores, 0.2f, nmsThreshold, topK, eta))
                    << "eta " << eta << " topK " << topK << " round " << round;
            }
        }
    }
}

TEST(Nms, EtaLowersTheThresholdOnceBelowHalf) {
    // 0.9 x 0.5 = 0.45 after the first kept box, then no further change (0.45 is not above 0.5).
    // Box 1 overlaps box 0 by 0.6 (dropped at 0.45), box 2 overlaps nothing.
    const Boxes boxes{{0, 0, 10, 10}, {0, 0, 10, 6}, {50, 50, 10, 10}, {50, 50, 10, 5}};
    const std::vector<float> scores{0.9f, 0.8f, 0.7f, 0.6f};
    // Box 3 overlaps box 2 by 50 / 100 = 0.5, which is also above 0.45, so it is dropped as well
    // and only 0 and 2 remain.
    EXPECT_EQ(DetectionUtils::nmsBoxes(boxes, scores, 0.0f, 0.9f, 0, 0.5f), (Indexes{0, 2}));
    EXPECT_EQ(DetectionUtils::nmsBoxes(boxes, scores, 0.0f, 0.9f, 0, 0.5f), openCvNms(boxes, scores, 0.0f, 0.9f, 0, 0.5f));
    // With eta 1 the threshold stays at 0.9. The overlaps of 0.6 and 0.5 are both below it, so the
    // same four boxes all stay.
    EXPECT_EQ(DetectionUtils::nmsBoxes(boxes, scores, 0.0f, 0.9f, 0, 1.0f), (Indexes{0, 1, 2, 3}));
}

// The first row breaks all four rules at once and the second breaks three, so the expected
// messages show the order: length, score threshold, NMS threshold, eta. NaN must fail each check,
// although a plain test for "below zero" is false for it.
TEST(Nms, ArgumentChecksInOrder) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* reason;
        std::size_t scoreCount;
        float scoreThreshold, nmsThreshold, eta;
        const char* message;
    } cases[] = {
        {"length first", 2, -1.0f, -1.0f, 0.0f, "NMS boxes and scores must have the same length, got 1 boxes and 2 scores."},
        {"score threshold", 1, -0.1f, -1.0f, 0.0f, "NMS score threshold must be non-negative."},
        {"NaN score threshold", 1, nan, 0.5f, 1.0f, "NMS score threshold must be non-negative."},
        {"nms threshold", 1, 0.0f, nan, 0.0f, "NMS threshold must be non-negative."},
        {"eta zero", 1, 0.0f, 0.5f, 0.0f, "NMS eta must be positive."},
        {"eta NaN", 1, 0.0f, 0.5f, nan, "NMS eta must be positive."},
    };
    for(const auto& c : cases) {
        // There is one box in each call; scoreCount alone decides whether the lengths agree.
        EXPECT_THAT([&] { DetectionUtils::nmsBoxes({{0, 0, 1, 1}}, std::vector<float>(c.scoreCount, 0.5f), c.scoreThreshold, c.nmsThreshold, 0, c.eta); },
                    ThrowsMessage<std::runtime_error>(StrEq(c.message)))
            << c.reason;
    }
    // The thresholds are checked even when there are no boxes, so an empty input does not hide a
    // bad argument.
    EXPECT_THROW(DetectionUtils::nmsBoxes({}, {}, -1.0f, 0.5f, 0, 1.0f), std::runtime_error);
}

using Box4f = std::array<float, 4>;

TEST(DetectionMessage, BuildsDetectionsFromParallelLists) {
    // These boxes are center x, center y, width, height in fractions of the image, unlike the
    // corner-based boxes nmsBoxes takes.
    const std::vector<Box4f> boxes{{0.5f, 0.5f, 0.2f, 0.4f}, {0.25f, 0.75f, 0.1f, 0.1f}};
    // One list per box, each with two keypoints, so that the edge from 0 to 1 below has both its
    // ends.
    const std::vector<std::vector<zel::Keypoint>> keypoints{{zel::Keypoint{}, zel::Keypoint{}}, {zel::Keypoint{}, zel::Keypoint{}}};
    const std::vector<zel::Edge> edges{{0, 1}};
    const auto message = DetectionUtils::createDetectionMessage(boxes, {0.9f, 0.4f}, {10.0f, 0.0f}, {3, 4}, {"cat", "dog"}, keypoints, edges, {}, 0, 0);
    ASSERT_EQ(message->detections.size(), 2u);
    const auto& first = message->detections[0];
    EXPECT_EQ(first.label, 3u);
    EXPECT_EQ(first.labelName, "cat");
    EXPECT_EQ(first.confidence, 0.9f);
    const auto box = first.getBoundingBox();
    EXPECT_EQ(box.center.x, 0.5f);
    EXPECT_EQ(box.size.height, 0.4f);
    EXPECT_EQ(box.angle, 10.0f);
    // Center and size carry their own flags. Both must be marked as normalized, or a reader of the
    // message could take 0.5 for half a pixel.
    EXPECT_TRUE(box.center.hasNormalized && box.center.normalized && box.size.hasNormalized && box.size.normalized);
    EXPECT_EQ(first.getKeypoints().size(), 2u);
    EXPECT_EQ(first.getEdges(), edges);
    // The edge list is given once for the whole call and goes to each detection, not just the
    // first.
    EXPECT_EQ(message->detections[1].getEdges(), edges);
    // Corners of the unrotated second box.
    EXPECT_FLOAT_EQ(message->detections[1].xmin, 0.2f);
    // The center at 0.75 plus half the height of 0.1 gives 0.8. The comparison allows for rounding
    // because these decimals are not exact in float.
    EXPECT_FLOAT_EQ(message->detections[1].ymax, 0.8f);
    EXPECT_FALSE(message->getTransformation().has_value());
}

TEST(DetectionMessage, AbsentListsAreNotApplied) {
    const std::vector<Box4f> boxes{{0.5f, 0.5f, 0.2f, 0.2f}};
    // Label names without labels, edges without keypoints.
    const auto message = DetectionUtils::createDetectionMessage(boxes, {0.5f}, {}, {}, {"cat"}, {}, {{0, 1}}, {}, 0, 0);
    ASSERT_EQ(message->detections.size(), 1u);
    // Names count only together with labels: the name stays empty and the label stays at 0.
    EXPECT_EQ(message->detections[0].labelName, "");
    EXPECT_EQ(message->detections[0].label, 0u);
    // Edges are indexes into the keypoints, so without keypoints they are left out rather than
    // refused.
    EXPECT_TRUE(message->detections[0].getEdges().empty());
    // No boxes but a mask: the mask alone.
    const auto maskOnly = DetectionUtils::createDetectionMessage({}, {}, {}, {}, {}, {}, {}, {0, 1, 1, 0}, 2, 2);
    EXPECT_TRUE(maskOnly->detections.empty());
    EXPECT_EQ(maskOnly->getMaskData(), (std::vector<std::uint8_t>{0, 1, 1, 0}));
    EXPECT_EQ(maskOnly->getSegmentationMaskWidth(), 2u);
}

// Each row breaks one rule and leaves its other lists empty or at the right length, so the message
// can come from that rule alone. An empty list other than the scores means "not given" and passes.
// In the angle range row 360 is accepted and 360.5 is the value reported.
TEST(DetectionMessage, ChecksInOrder) {
    const std::vector<Box4f> boxes{{0.5f, 0.5f, 0.2f, 0.2f}, {0.5f, 0.5f, 0.2f, 0.2f}};
    const std::vector<float> two{0.5f, 0.5f};
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* reason;
        std::vector<float> scores, angles;
        std::vector<std::uint32_t> labels;
        std::vector<std::string> names;
        std::size_t keypointLists;
        const char* message;
    } cases[] = {
        {"scores", {0.5f}, {}, {}, {}, 0, "Scores should have same length as bboxes, got 1 scores and 2 bounding boxes."},
        {"labels", two, {}, {1}, {}, 0, "Labels should have same length as bboxes, got 1 labels and 2 bounding boxes."},
        {"label names", two, {}, {}, {"a", "b", "c"}, 0, "Label names should have same length as bboxes, got 3 label names and 2 bounding boxes."},
        {"angles count", two, {1.0f}, {}, {}, 0, "Angles should have same length as bboxes, got 1 angles and 2 bounding boxes."},
        {"angle range, 360 accepted", two, {360.0f, 360.5f}, {}, {}, 0, "Angles should be between -360 and 360, got 360.5."},
        {"NaN angle", two, {nan, 0.0f}, {}, {}, 0, "Angles should be between -360 and 360, got nan."},
        {"keypoints", two, {}, {}, {}, 3, "Keypoints should have same length as bboxes, got 3 keypoints and 2 bounding boxes."},
    };
    for(const auto& c : cases) {
        // Makes the given number of empty keypoint lists. Only the outer count matters to this
        // check, and 0 means that no keypoints are given.
        const std::vector<std::vector<zel::Keypoint>> keypoints(c.keypointLists);
        EXPECT_THAT([&] { DetectionUtils::createDetectionMessage(boxes, c.scores, c.angles, c.labels, c.names, keypoints, {}, {}, 0, 0); },
                    ThrowsMessage<std::runtime_error>(StrEq(c.message)))
            << c.reason;
    }
    // The mask size is checked by the message itself.
    EXPECT_THROW(DetectionUtils::createDetectionMessage({}, {}, {}, {}, {}, {}, {}, {1, 2, 3}, 2, 2), std::runtime_error);
}

TEST(DetectionMessage, TransformationSizeRecomputesCorners) {
    const std::vector<Box4f> boxes{{0.5f, 0.5f, 0.2f, 0.2f}};
    auto message = DetectionUtils::createDetectionMessage(boxes, {0.5f}, {45.0f}, {}, {}, {}, {}, {}, 0, 0);
    // Kept from before any transformation is set, to compare with the corners after each of the
    // two calls below.
    const float squareXmin = message->detections[0].xmin;

    zel::ImgTransformation empty;
    // A transformation without a size is still stored, but it gives no aspect ratio to work with,
    // so the corners must stay exactly as they were.
    DetectionUtils::setTransformationAndBounds(*message, empty);
    EXPECT_TRUE(message->getTransformation().has_value());
    EXPECT_EQ(message->detections[0].xmin, squareXmin);

    // In a 200 x 100 image the box is 40 x 20 pixels; turned by 45 degrees its outer half-width is
    // (40 + 20) / 2 / sqrt(2) pixels.
    zel::ImgTransformation sized;
    // The box is 0.2 in both directions, but in this image that is 40 pixels across and 20 down.
    // The turn mixes the two, so the corners have to be worked out in pixels and then scaled back.
    sized.setSize(200, 100);
    DetectionUtils::setTransformationAndBounds(*message, sized);
    // 30 / sqrt(2) is about 21.2 pixels, so xmin is (100 - 21.2) / 200, about 0.394.
    EXPECT_NEAR(message->detections[0].xmin, (100.0 - 30.0 / std::sqrt(2.0)) / 200.0, 1e-5);
    // The half-height is the same 21.2 pixels but is divided by the height of 100: (50 - 21.2) /
    // 100, about 0.288.
    EXPECT_NEAR(message->detections[0].ymin, (50.0 - 30.0 / std::sqrt(2.0)) / 100.0, 1e-5);
    // The second call replaces the transformation stored by the first.
    EXPECT_EQ(message->getTransformation()->getSize(), (std::pair<std::size_t, std::size_t>{200, 100}));
}

}  // namespace
