// Candidates: suppression against OpenCV's cv::dnn::NMSBoxes on random continuous boxes, the cases
// where the two are meant to differ, top-k against std::partial_sort, and the detections written.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <set>

#include <opencv2/dnn.hpp>

#include "pipeline/node/host/detection/DetectionParserUtils.hpp"

namespace {

namespace utils = zel::utilities::DetectionParserUtils;
using utils::DetectionCandidate;

// Checks box suppression, top-k filtering and the writing of detections, with candidates built
// from two corners, a confidence and a label. Suppression and top-k run on random input against
// OpenCV and the standard library, then on small hand-made cases where ties, equal ratios or empty
// areas decide. Both work in place on the caller's vector, so the reference input is always copied
// out before the call. Labels double as indices where a test must know which candidate survived.
DetectionCandidate box(float xmin, float ymin, float xmax, float ymax, float confidence, int label = 0) {
    DetectionCandidate c;
    c.xmin = xmin;
    c.ymin = ymin;
    c.xmax = xmax;
    c.ymax = ymax;
    c.confidence = confidence;
    c.label = label;
    return c;
}

std::vector<DetectionCandidate> randomBoxes(std::mt19937& random, int count) {
    // Extents start at 5, so every box has area and no ratio is NaN. Continuous values also make
    // equal scores, or a ratio exactly at the threshold, very unlikely; at such a ratio the two
    // implementations differ.
    std::uniform_real_distribution<float> position(0.0f, 600.0f);
    std::uniform_real_distribution<float> extent(5.0f, 120.0f);
    // OpenCV keeps scores above its score threshold, at least 0: every score here is above 0.
    std::uniform_real_distribution<float> score(0.001f, 1.0f);
    std::vector<DetectionCandidate> boxes;
    for(int i = 0; i < count; ++i) {
        // x and y are kept in variables because each is used twice: for the near corner and, with
        // an extent added, for the far one.
        const float x = position(random);
        const float y = position(random);
        // The label carries the index, so the kept sets can be compared.
        boxes.push_back(box(x, y, x + extent(random), y + extent(random), score(random), i));
    }
    return boxes;
}

TEST(Suppression, KeepsWhatOpenCvKeepsOnRandomBoxes) {
    // One generator serves all 20 comparisons, so each round gets new boxes while the fixed seed
    // makes a failure repeatable.
    std::mt19937 random(17);
    for(const float threshold : {0.1f, 0.3f, 0.5f, 0.7f}) {
        for(int round = 0; round < 5; ++round) {
            auto boxes = randomBoxes(random, 400);
            std::vector<cv::Rect2d> rects;
            std::vector<float> scores;
            for(const auto& b : boxes) {
                // OpenCV takes a corner with width and height, not two corners. The rectangles
                // must be filled before our suppression sorts boxes, or the returned indices would
                // no longer match the labels.
                rects.emplace_back(b.xmin, b.ymin, b.xmax - b.xmin, b.ymax - b.ymin);
                scores.push_back(b.confidence);
            }
            std::vector<int> indices;
            cv::dnn::NMSBoxes(rects, scores, 0.0f, threshold, indices);
            const auto kept = utils::nonMaximumSuppression(boxes, threshold);
            std::vector<int> ours;
            for(const auto& k : kept) ours.push_back(k.label);
            // Compares order as well as content: both sides list the kept boxes from the highest
            // score down. Every box has its own label, so this also requires suppression across
            // labels.
            EXPECT_EQ(ours, indices) << "threshold " << threshold << " round " << round;
        }
    }
}

// A box goes when its ratio with a kept one is at least the threshold. At threshold 0 even
// disjoint boxes qualify, since their ratio is 0: of 0.5, 0.9 and 0.7 just 0.9 stays. Two empty
// boxes give 0/0, and a comparison with NaN is false, so both stay.
TEST(Suppression, CasesWhereTheRatioDecides) {
    struct Case {
        const char* reason;
        std::vector<DetectionCandidate> boxes;
        float threshold;
        std::vector<float> keptConfidences;
    };
    // Boxes of area 100 overlapping by 50: union 150, ratio 1/3 exactly.
    const std::vector<Case> cases = {
        {"identical boxes of different labels: the less confident goes", {box(0, 0, 10, 10, 0.9f, 1), box(0, 0, 10, 10, 0.8f, 2)}, 0.5f, {0.9f}},
        {"a ratio equal to the threshold suppresses (OpenCV would keep it)", {box(0, 0, 10, 10, 0.9f), box(5, 0, 15, 10, 0.8f)}, 1.0f / 3.0f, {0.9f}},
        {"a ratio just under the threshold keeps both", {box(0, 0, 10, 10, 0.9f), box(5, 0, 15, 10, 0.8f)}, 0.34f, {0.9f, 0.8f}},
        {"threshold 0 keeps only the most confident of boxes with area", {box(0, 0, 10, 10, 0.5f), box(100, 100, 110, 110, 0.9f), box(300, 0, 310, 5, 0.7f)}, 0.0f, {0.9f}},
        {"two zero-area boxes give NaN, which suppresses nothing", {box(5, 5, 5, 5, 0.9f), box(5, 5, 5, 5, 0.8f)}, 0.0f, {0.9f, 0.8f}},
        {"nothing in, nothing out", {}, 0.5f, {}},
    };
    // Copies each row, because suppression reorders the vector it is given and the table is const.
    for(auto row : cases) {
        SCOPED_TRACE(row.reason);
        const auto kept = utils::nonMaximumSuppression(row.boxes, row.threshold);
        std::vector<float> confidences;
        for(const auto& k : kept) confidences.push_back(k.confidence);
        EXPECT_EQ(confidences, row.keptConfidences);
        // The input is left sorted by confidence.
        EXPECT_TRUE(std::is_sorted(row.boxes.begin(), row.boxes.end(), [](const auto& a, const auto& b) { return a.confidence > b.confidence; }));
    }
    EXPECT_TRUE(std::isnan(utils::YoloIntersectionOverUnion(box(5, 5, 5, 5, 1), box(5, 5, 5, 5, 1))));
}

TEST(TopK, MatchesPartialSort) {
    std::mt19937 random(3);
    // At most 41 different confidences, so 2000 candidates are full of ties.
    std::uniform_int_distribution<int> coarse(0, 40);  // repeated confidences too
    // 299, 300 and 301 sit just below, at and just above the largest k.
    for(const int count : {0, 5, 299, 300, 301, 2000}) {
        for(const int k : {0, 1, 300}) {
            std::vector<DetectionCandidate> candidates;
            for(int i = 0; i < count; ++i) candidates.push_back(box(0, 0, 1, 1, static_cast<float>(coarse(random)) / 40.0f, i));
            std::vector<float> expected;
            for(const auto& c : candidates) expected.push_back(c.confidence);
            // Keeps the middle iterator of partial_sort within the vector: 5 candidates with k 300
            // give 5, and k 0 gives an empty result.
            const auto kept = static_cast<std::size_t>(std::min(k, count));
            std::partial_sort(expected.begin(), expected.begin() + static_cast<std::ptrdiff_t>(kept), expected.end(), std::greater<>());
            expected.resize(kept);
            utils::topKFilter(candidates, k);
            std::vector<float> got;
            for(const auto& c : candidates) got.push_back(c.confidence);
            // Just confidences are compared, since partial_sort does not say which of several
            // equal elements it keeps.
            EXPECT_EQ(got, expected) << count << " candidates, k " << k;
        }
    }
}

TEST(TopK, AnEqualLaterConfidenceNeverDisplacesAKeptOne) {
    // Labels 0 and 2 tie at 0.5 for the second place behind label 1. The earlier one, label 0,
    // must hold it.
    std::vector<DetectionCandidate> candidates = {box(0, 0, 1, 1, 0.5f, 0), box(0, 0, 1, 1, 0.9f, 1), box(0, 0, 1, 1, 0.5f, 2)};
    utils::topKFilter(candidates, 2);
    ASSERT_EQ(candidates.size(), 2U);
    EXPECT_EQ(candidates[0].label, 1);
    EXPECT_EQ(candidates[1].label, 0);
}

TEST(Detections, WrittenFromCandidates) {
    struct Case {
        const char* reason;
        DetectionCandidate candidate;
        utils::BoxUnits units;
        // Expected centre and size as fractions of a 640 x 480 image. The pixel box from (10, 20)
        // to (110, 220) has its centre at 60/640 = 0.09375 and 120/480 = 0.25, and a width of
        // 100/640 = 0.15625.
        float cx, cy, w, h;
    };
    const std::vector<Case> cases = {
        {"pixel box", box(10, 20, 110, 220, 0.5f), utils::BoxUnits::Guess, 0.09375f, 0.25f, 0.15625f, 200.0f / 480.0f},
        {"normalised box kept as it is", box(0.1f, 0.2f, 0.3f, 0.4f, 0.5f), utils::BoxUnits::Guess, 0.2f, 0.3f, 0.2f, 0.2f},
        {"swapped corners give the same box", box(110, 220, 10, 20, 0.5f), utils::BoxUnits::Guess, 0.09375f, 0.25f, 0.15625f, 200.0f / 480.0f},
        {"a box within [0, 1] with no units said is taken as normalised", box(0, 0, 1, 1, 0.5f), utils::BoxUnits::Guess, 0.5f, 0.5f, 1.0f, 1.0f},
        {"the same one-pixel box said to be pixels stays one pixel", box(0, 0, 1, 1, 0.5f), utils::BoxUnits::Pixels, 0.5f / 640.0f, 0.5f / 480.0f, 1.0f / 640.0f, 1.0f / 480.0f},
    };
    for(const auto& row : cases) {
        SCOPED_TRACE(row.reason);
        zel::ImgDetections detections;
        auto candidate = row.candidate;
        candidate.label = 7;
        candidate.labelName = "seven";
        utils::createImgDetections({candidate}, detections, 640, 480, row.units);
        ASSERT_EQ(detections.detections.size(), 1U);
        const auto& d = detections.detections[0];
        ASSERT_TRUE(d.boundingBox.has_value());
        EXPECT_FLOAT_EQ(d.boundingBox->center.x, row.cx);
        EXPECT_FLOAT_EQ(d.boundingBox->center.y, row.cy);
        EXPECT_FLOAT_EQ(d.boundingBox->size.width, row.w);
        EXPECT_FLOAT_EQ(d.boundingBox->size.height, row.h);
        EXPECT_EQ(d.boundingBox->angle, 0.0f);
        // The corner fields must agree with the centre form: for the pixel box 0.09375 - 0.078125
        // = 0.015625, which is 10/640. The swapped row expects the same, so xmin is the smaller
        // side whatever the input order.
        EXPECT_FLOAT_EQ(d.xmin, row.cx - row.w / 2);
        EXPECT_FLOAT_EQ(d.ymax, row.cy + row.h / 2);
        EXPECT_EQ(d.label, 7U);
        EXPECT_EQ(d.labelName, "seven");
        EXPECT_EQ(d.confidence, 0.5f);
    }
    zel::ImgDetections detections;
    // A zero width is refused when there is a box to normalise, while the next call shows that an
    // empty list is accepted even with both sides 0.
    EXPECT_THROW(utils::createImgDetections({box(1, 1, 2, 2, 1)}, detections, 0, 480), std::runtime_error);
    EXPECT_NO_THROW(utils::createImgDetections({}, detections, 0, 0));
    EXPECT_TRUE(detections.detections.empty());
}

}  // namespace
