// RF-DETR decoding on hand-built tensors: shape checks, sigmoid scores, ranking, clamped boxes, the
// 255-instance limit of the merged mask, the merged mask against each detection's own mask, the
// memory the masks take (the kernel's peak resident set), and label names.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <random>

#include "zelvio/beta/utilities/MaskUtils.hpp"
#include "support/PeakMemory.hpp"
#include "zelvio/beta/utilities/RFDETRUtils.hpp"


using zel::beta::utilities::ClassificationUtils;
using zel::beta::utilities::MaskUtils;
using zel::beta::utilities::RFDETRUtils;
using ::testing::StartsWith;
using ::testing::StrEq;
using ::testing::ThrowsMessage;
using Tensor = ClassificationUtils::ShapedTensorData;
using Shape = std::vector<std::uint64_t>;

namespace {

Tensor filled(Shape shape, float value) {
    std::uint64_t count = 1;
    for(const auto s : shape) count *= s;
    return {std::vector<float>(count, value), std::move(shape)};
}

// N queries, each with two classes (logits 0 and 5, so score sigmoid(5), label 1) and a centred box.
struct Model {
    Tensor boxes, logits;
    explicit Model(std::uint64_t n) : boxes(filled({1, n, 4}, 0.0f)), logits(filled({1, n, 2}, 0.0f)) {
        for(std::uint64_t q = 0; q < n; ++q) {
            boxes.data[q * 4 + 0] = 0.5f;
            boxes.data[q * 4 + 1] = 0.5f;
            boxes.data[q * 4 + 2] = 0.5f;
            boxes.data[q * 4 + 3] = 0.5f;
            logits.data[q * 2 + 1] = 5.0f - 0.001f * static_cast<float>(q);
        }
    }
};

RFDETRUtils::RfDetrDetections run(const Model& m,
                                  const std::optional<Tensor>& masks = std::nullopt,
                                  int maxDetections = 300,
                                  float threshold = 0.5f,
                                  std::optional<std::pair<std::uint32_t, std::uint32_t>> inputSize = std::pair<std::uint32_t, std::uint32_t>{8, 8}) {
    return RFDETRUtils::computeRfDetrDetections(m.boxes, m.logits, masks, threshold, maxDetections, {}, 0.5f, inputSize);
}

TEST(RfDetr, ShapeChecks) {
    Model m(300);
    EXPECT_THAT([&] { run(m, std::nullopt, 0); }, ThrowsMessage<std::runtime_error>(StrEq("Max detections must be greater than 0.")));
    Model bad(300);
    bad.logits = filled({1, 300, 0}, 0.0f);
    EXPECT_THAT([&] { run(bad); },
                ThrowsMessage<std::runtime_error>(StrEq("RFDETRParser: expected the logits tensor to have shape (1, N, C), got shape (1, 300, 0).")));
    Model shortLogits(2);
    shortLogits.logits.data.pop_back();  // shape and values disagree: refused, never read past the end
    EXPECT_THROW(run(shortLogits), std::runtime_error);

    m.boxes = filled({300, 4}, 0.25f);
    EXPECT_EQ(run(m).scores.size(), 300u);
    m.boxes = filled({300, 2, 2}, 0.25f);
    EXPECT_THAT([&] { run(m); },
                ThrowsMessage<std::runtime_error>(StrEq("RFDETRParser: expected the boxes tensor to squeeze to shape (300, 4), got shape (300, 2, 2).")));

    Model one(1);
    one.boxes.shape = {1, 1, 4};
    EXPECT_EQ(run(one, filled({1, 1, 1, 64, 64}, 3.0f)).scores.size(), 1u);
    EXPECT_THAT([&] { run(one, filled({2, 64, 64}, 3.0f)); },
                ThrowsMessage<std::runtime_error>(StartsWith("RFDETRParser: expected the masks tensor to squeeze to shape (1, maskHeight, maskWidth)")));
}

TEST(RfDetr, ScoresLabelsAndBoxes) {
    Model m(2);
    m.logits.data = {0.0f, 2.0f, 0.0f, 0.0f};  // query 1 scores exactly 0.5
    m.boxes.data = {0.05f, 0.5f, 0.2f, 0.4f, 0.5f, 0.5f, 0.1f, 0.1f};
    const auto result = run(m);
    ASSERT_EQ(result.scores.size(), 1u) << "a score equal to the threshold is not kept";
    EXPECT_FLOAT_EQ(result.scores[0], 1.0f / (1.0f + std::exp(-2.0f)));
    EXPECT_EQ(result.labels[0], 1u);
    // xmin -0.05 clamped to 0: centre 0.075, width 0.15.
    EXPECT_FLOAT_EQ(result.boxes[0][0], 0.075f);
    EXPECT_FLOAT_EQ(result.boxes[0][2], 0.15f);
    EXPECT_FLOAT_EQ(result.boxes[0][3], 0.4f);
    EXPECT_TRUE(result.labelNames.empty());
    EXPECT_TRUE(result.segmentationMask.empty());

    const auto named = RFDETRUtils::computeRfDetrDetections(m.boxes, filled({1, 2, 6}, 0.0f), std::nullopt, 0.4f, 10, {"a", "b"}, 0.5f, std::nullopt);
    ASSERT_EQ(named.labelNames.size(), 2u);
    EXPECT_EQ(named.labelNames[0], "a");
    m.logits = filled({1, 1, 6}, 0.0f);
    m.logits.data[5] = 4.0f;
    m.boxes = filled({1, 4}, 0.5f);
    EXPECT_EQ(RFDETRUtils::computeRfDetrDetections(m.boxes, m.logits, std::nullopt, 0.5f, 10, {"a", "b"}, 0.5f, std::nullopt).labelNames,
              std::vector<std::string>{"class_5"});
}

TEST(RfDetr, NaNScoreComesFirstAndUsesItsPlace) {
    Model m(2);
    m.logits.data[0] = std::numeric_limits<float>::quiet_NaN();
    EXPECT_TRUE(run(m, std::nullopt, 1).scores.empty());
    EXPECT_EQ(run(m, std::nullopt, 2).scores.size(), 1u);
}

TEST(RfDetr, MaskKeepsAtMost255InstancesAndCountsTheRest) {
    Model m(300);
    const auto result = run(m, filled({1, 300, 4, 4}, 3.0f));
    EXPECT_EQ(result.scores.size(), 255u);
    EXPECT_EQ(result.ignoredInstances, 45u);
    EXPECT_EQ(result.maskWidth, 8u);
    ASSERT_EQ(result.segmentationMask.size(), 64u);
    // All boxes cover the centre; the best detection (index 0) owns it, the border is background.
    EXPECT_EQ(result.segmentationMask[3 * 8 + 3], 0);
    EXPECT_EQ(result.segmentationMask[0], 255);
    for(const auto index : result.segmentationMask) EXPECT_TRUE(index == 0 || index == 255);
}

TEST(RfDetr, LaterDetectionsFillOnlyFreePixels) {
    Model m(2);
    m.boxes.data = {0.25f, 0.5f, 0.5f, 1.0f, 0.5f, 0.5f, 1.0f, 1.0f};  // left half; whole image
    const auto result = run(m, filled({1, 2, 2, 2}, 3.0f), 300, 0.5f, std::pair<std::uint32_t, std::uint32_t>{4, 2});
    EXPECT_EQ(result.segmentationMask, (std::vector<std::uint8_t>{0, 0, 1, 1, 0, 0, 1, 1}));
}

TEST(RfDetr, SegmentationNeedsTheInputSize) {
    Model m(1);
    m.logits.data = {-9.0f, -9.0f};
    const auto empty = run(m, filled({1, 1, 4, 4}, 3.0f));
    EXPECT_TRUE(empty.scores.empty());
    EXPECT_EQ(empty.segmentationMask, std::vector<std::uint8_t>(64, 255));
    EXPECT_THAT([&] { run(m, filled({1, 1, 4, 4}, 3.0f), 300, 0.5f, std::nullopt); },
                ThrowsMessage<std::runtime_error>(StrEq("RFDETRParser segmentation mode requires model input shape.")));
}

// The largest input sizes the properties hold: a mask of the input's size beyond what a message
// carries (4294967295 bytes) is refused before it is made, with or without a detection to paint;
// before, its bytes were allocated whole (2^62 of them, or a product past the vector's limit).
TEST(RfDetr, MasksLargerThanAMessageAreRefusedUnmade) {
    struct Case {
        const char* why;
        std::uint32_t width, height;
        float logit;
    };
    const std::vector<Case> cases{
        {"both sides at their largest, one detection", 4294967295u, 4294967295u, 5.0f},
        {"both sides at 2^31, nothing detected", 2147483648u, 2147483648u, -9.0f},
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(c.why);
        Model m(1);
        m.logits.data = {-9.0f, c.logit};
        const std::string error = "RFDETRParser: a segmentation mask of the model input size (" + std::to_string(c.width) + ", " + std::to_string(c.height)
                                  + ") holds more than the 4294967295 bytes a message carries.";
        EXPECT_THAT([&] { run(m, filled({1, 1, 4, 4}, 3.0f), 300, 0.5f, std::pair<std::uint32_t, std::uint32_t>{c.width, c.height}); },
                    ThrowsMessage<std::runtime_error>(StrEq(error)));
    }
}

// The merged mask against an independent merge: each detection's own mask from
// processSingleMaskRfdetr, painted where it is 1 and the pixel is still free, best first. Random
// logits and boxes over enlarging, shrinking and uneven scales.
TEST(RfDetr, MergedMaskMatchesEachDetectionsOwnMask) {
    struct Case {
        const char* why;
        std::uint64_t logitsHeight, logitsWidth;
        std::uint32_t width, height;
    };
    const std::vector<Case> cases{
        {"enlarged four times", 8, 8, 32, 32},
        {"enlarged by an uneven scale, wider than high", 7, 5, 23, 13},
        {"shrunk: rows and columns skipped", 16, 12, 5, 7},
        {"two by three onto a tall mask", 2, 3, 5, 17},
    };
    std::mt19937 random(7);
    std::uniform_real_distribution<float> logit(-3.0f, 3.0f), centre(0.1f, 0.9f), side(0.2f, 1.2f);
    for(const auto& c : cases) {
        SCOPED_TRACE(c.why);
        constexpr std::uint64_t n = 6;
        Model m(n);
        for(auto& b : m.boxes.data) b = centre(random);
        for(std::uint64_t q = 0; q < n; ++q) {
            m.boxes.data[q * 4 + 2] = side(random);
            m.boxes.data[q * 4 + 3] = side(random);
        }
        Tensor masks = filled({1, n, c.logitsHeight, c.logitsWidth}, 0.0f);
        for(auto& v : masks.data) v = logit(random);
        const auto result = run(m, masks, 300, 0.5f, std::pair<std::uint32_t, std::uint32_t>{c.width, c.height});
        ASSERT_EQ(result.scores.size(), n);

        std::vector<std::uint8_t> expected(std::uint64_t{c.width} * c.height, 255);
        const std::uint64_t map = c.logitsHeight * c.logitsWidth;
        for(std::uint64_t i = 0; i < n; ++i) {
            // Queries are ranked by their falling logits, so detection i is query i.
            const zel::span<const float> logits(masks.data.data() + i * map, map);
            const std::array<float, 4> box{m.boxes.data[i * 4], m.boxes.data[i * 4 + 1], m.boxes.data[i * 4 + 2], m.boxes.data[i * 4 + 3]};
            const auto own = MaskUtils::processSingleMaskRfdetr(logits, c.logitsHeight, c.logitsWidth, 0.5f, box, c.height, c.width);
            for(std::size_t p = 0; p < own.size(); ++p) {
                if(own[p] == 1 && expected[p] == 255) expected[p] = static_cast<std::uint8_t>(i);
            }
        }
        EXPECT_EQ(result.segmentationMask, expected);
        EXPECT_GT(std::count(expected.begin(), expected.end(), 255), 0);
        EXPECT_LT(std::count(expected.begin(), expected.end(), 255), static_cast<std::ptrdiff_t>(expected.size()));
    }
}

// The masks of a message take about the bytes it carries, whatever the number of detections: each
// detection's mask is resized into the merged one. Before, every detection made a mask of the
// input's size of its own first (4 GiB each at the largest input sizes), so the peak was twice the
// message at least, and under the sanitizer, which holds freed memory back for a while, a mask more
// per detection. The process's peak resident memory (the kernel's VmHWM, reset before the call) may
// rise by the merged mask and the detections' small lists, not by a second mask.
TEST(RfDetr, MasksTakeTheBytesTheMessageCarries) {
    struct Case {
        const char* why;
        std::uint64_t detections;
    };
    const std::vector<Case> cases{
        {"one detection", 1},
        {"ten detections", 10},
        {"as many as the mask has indexes", 255},
    };
    constexpr std::uint32_t side = 2048;
    constexpr std::uint64_t mask = std::uint64_t{side} * side;
    for(const auto& c : cases) {
        SCOPED_TRACE(c.why);
        const Model m(c.detections);
        const std::optional<Tensor> masks = filled({1, c.detections, 16, 16}, 3.0f);
        RFDETRUtils::RfDetrDetections result;
        const auto growth = zel::test::peakResidentGrowth([&] { result = run(m, masks, 300, 0.5f, std::pair<std::uint32_t, std::uint32_t>{side, side}); });
        ASSERT_EQ(result.scores.size(), c.detections);
        ASSERT_EQ(result.segmentationMask.size(), mask);
        EXPECT_EQ(result.segmentationMask[(side / 2) * side + side / 2], 0);
        EXPECT_LT(growth, mask + mask / 2) << "peak resident growth " << (growth >> 10) << " KiB for a mask of " << (mask >> 10) << " KiB";
    }
}

TEST(RfDetr, NaNBoxIsRefused) {
    Model m(1);
    m.boxes.data[0] = std::numeric_limits<float>::quiet_NaN();
    EXPECT_THAT([&] { run(m); },
                ThrowsMessage<std::runtime_error>(StrEq("Bounding box coordinates must be in the format [x_min, y_min, x_max, y_max].")));
}

}  // namespace
