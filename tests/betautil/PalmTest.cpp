// Palm detection: SSD anchor generation (counts, shapes, the reduced lowest layer) and the decoding
// of rotated palm boxes (score rule, the scale check, rotation from the wrist-to-finger keypoints).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include "zelvio/beta/utilities/MediaPipeUtils.hpp"

using zel::beta::utilities::MediaPipeUtils;
using Anchor = MediaPipeUtils::Anchor;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

namespace {

TEST(PalmAnchors, HandTrackerCounts) {
    const auto anchors = MediaPipeUtils::generateHandtrackerAnchors(192, 192);
    ASSERT_EQ(anchors.size(), 2016u);  // 24 x 24 x 2 at stride 8, 12 x 12 x 6 for the three stride-16 layers
    EXPECT_EQ(anchors[0], (Anchor{0.5 / 24, 0.5 / 24, 1, 1}));
    EXPECT_EQ(anchors[1], anchors[0]);
    EXPECT_EQ(anchors[24 * 24 * 2], (Anchor{0.5 / 12, 0.5 / 12, 1, 1}));
    EXPECT_EQ(MediaPipeUtils::generateHandtrackerAnchors(128, 128).size(), 896u);
}

TEST(PalmAnchors, ShapesFromOptions) {
    MediaPipeUtils::SSDAnchorOptions options;
    options.minScale = 0.2;
    options.maxScale = 0.6;
    options.inputWidth = 16;
    options.inputHeight = 8;
    options.strides = {8};
    options.aspectRatios = {1.0, 4.0};
    options.interpolatedAspectRatio = 0.0;
    auto anchors = MediaPipeUtils::generateAnchors(options);
    ASSERT_EQ(anchors.size(), 4u);  // one row, two columns, two shapes
    EXPECT_NEAR(anchors[0][2], 0.4, 1e-12);
    EXPECT_NEAR(anchors[0][3], 0.4, 1e-12);
    EXPECT_NEAR(anchors[1][2], 0.8, 1e-12);
    EXPECT_NEAR(anchors[1][3], 0.2, 1e-12);
    EXPECT_EQ(anchors[2][0], 0.75);

    // The reduced lowest layer has three shapes per cell whatever else is set.
    options.strides = {8, 16};
    options.reduceLowestLayer = true;
    options.interpolatedAspectRatio = 1.0;
    options.aspectRatios = {1.0, 2.0, 3.0};
    anchors = MediaPipeUtils::generateAnchors(options);
    ASSERT_EQ(anchors.size(), 2u * 3 + 1 * 4);
    EXPECT_NEAR(anchors[0][2], 0.1, 1e-12);
    EXPECT_TRUE(MediaPipeUtils::generateAnchors({}).empty());

    options.strides = {0};
    EXPECT_THAT([&] { MediaPipeUtils::generateAnchors(options); }, ThrowsMessage<std::runtime_error>(StrEq("Anchor strides must be positive, got 0.")));
}

// One anchor at the centre of a 192 input; a box of `size` pixels with keypoint 2 at `angle` from keypoint 0.
struct Palm {
    std::vector<float> regression = std::vector<float>(18, 0.0f);
    Palm(float size, double degrees) {
        regression[2] = size;
        regression[3] = size;
        // Keypoint 0 below the centre, keypoint 2 above it, turned clockwise by `degrees` in image axes.
        const double radians = degrees * 3.14159265358979323846 / 180.0;
        regression[8] = static_cast<float>(40.0 * std::sin(radians));
        regression[9] = static_cast<float>(-40.0 * std::cos(radians));
    }
};

MediaPipeUtils::PalmDetections decodeOne(const Palm& palm, float rawScore, float threshold) {
    return MediaPipeUtils::computeMediaPipePalmDetections(palm.regression, {rawScore}, {Anchor{0.5, 0.5, 1, 1}}, threshold, 0.3f, 10, 192);
}

TEST(PalmDecode, ScoreRuleAndUprightPalm) {
    const Palm upright(96.0f, 0.0);
    EXPECT_TRUE(decodeOne(upright, 0.0f, 0.5f).boxes.empty());  // sigmoid(0) = 0.5 is not above 0.5
    const auto result = decodeOne(upright, 0.0f, 0.49f);
    ASSERT_EQ(result.boxes.size(), 1u);
    EXPECT_EQ(result.scores[0], 0.5f);
    EXPECT_EQ(result.angles[0], 0.0f);
    EXPECT_FLOAT_EQ(result.boxes[0][0], 0.5f);
    EXPECT_FLOAT_EQ(result.boxes[0][1], 0.5f);
    EXPECT_FLOAT_EQ(result.boxes[0][2], 0.5f);
    EXPECT_FLOAT_EQ(result.boxes[0][3], 0.5f);
}

TEST(PalmDecode, RotationFollowsTheKeypoints) {
    for(double degrees : {30.0, 90.0, -60.0}) {
        SCOPED_TRACE(degrees);
        const auto result = decodeOne(Palm(96.0f, degrees), 3.0f, 0.5f);
        ASSERT_EQ(result.angles.size(), 1u);
        EXPECT_EQ(result.angles[0], static_cast<float>(degrees));
        // A turned square keeps its side, up to the whole-pixel corners.
        EXPECT_NEAR(result.boxes[0][2], 0.5f, 1.5f / 192);
        EXPECT_NEAR(result.boxes[0][3], 0.5f, 1.5f / 192);
    }
}

TEST(PalmDecode, ScaleCheckAndDroppedCandidates) {
    const Palm palm(96.0f, 0.0);
    const std::vector<float> twoScores{3.0f, -9.0f};
    EXPECT_THAT([&] { MediaPipeUtils::computeMediaPipePalmDetections(palm.regression, twoScores, {Anchor{0.5, 0.5, 1, 1}}, 0.5f, 0.3f, 10, 192); },
                ThrowsMessage<std::runtime_error>(
                    StrEq("Wrong parser scale set. Please use setScale method to set different scale according to model dimensions (e.g. 128).")));
    // Nothing passes the threshold: no check, no result.
    EXPECT_TRUE(MediaPipeUtils::computeMediaPipePalmDetections(palm.regression, {-9.0f, -9.0f}, {}, 0.5f, 0.3f, 10, 192).boxes.empty());
    // A negative size drops the candidate silently.
    EXPECT_TRUE(decodeOne(Palm(-10.0f, 0.0), 3.0f, 0.5f).boxes.empty());
}

}  // namespace
