// The filter round as tables over small fixtures: collection, remapping into the reference,
// overlap handling between inputs, selection, the mask rebuild (against cv::remap with
// INTER_NEAREST of the same mask through the same mapping, built here in closed form) and errors.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <limits>

#include <opencv2/imgproc.hpp>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include "DetFilterTestSupport.hpp"
#include "pipeline/node/host/detfilter/FilterRoundRecords.hpp"
#include "support/TestUtil.hpp"

namespace zel {
namespace {

using test::message;
using test::normalizedBox;
using test::pinhole;

using Inputs = std::vector<std::shared_ptr<ImgDetections>>;
// A named list with static lifetime, so it outlives the contexts that some tests build from it
// directly.
const std::vector<std::shared_ptr<ImgFrame>> NoMasks;

// Shortens the calls below: a test names only the arguments it is about, and by default a round
// has no reference, no source masks, no cache and no logger.
std::shared_ptr<ImgDetections> runRound(const Inputs& inputs,
                                        const ImgDetectionsFilterConfig& config,
                                        const std::optional<ImgTransformation>& reference = std::nullopt,
                                        const std::vector<std::shared_ptr<ImgFrame>>& masks = NoMasks,
                                        std::vector<impl::MaskRemapCache>* caches = nullptr,
                                        spdlog::logger* logger = nullptr) {
    return impl::filterDetectionRound(inputs, config, reference, masks, caches, logger);
}

// Reads the confidences in output order. Tests give their detections different confidences and use
// them as identities, so one comparison checks both which ones survived and how they are ordered.
std::vector<float> confidences(const ImgDetections& out) {
    std::vector<float> values;
    for(const auto& d : out.detections) values.push_back(d.confidence);
    return values;
}

// A 640 x 480 image of a 1280 x 960 source at half scale, and a 400 x 300 crop of that source at
// (100, 50): the round's remapping is then a known affine map.
ImgTransformation halfScale() {
    auto t = pinhole(1280, 960, 1000.0f);
    t.addScale(0.5f, 0.5f);
    return t;
}

// Worked point for the tests below: source (300, 200) is (150, 100) in the half-scale image and
// (200, 150) in this crop, which is (0.5, 0.5) once normalized by 400 x 300.
ImgTransformation sourceCrop() {
    auto t = pinhole(1280, 960, 1000.0f);
    t.addCrop(100, 50, 400, 300);
    return t;
}

// A box given in pixels of an image of width x height, as a normalized detection box.
RotatedRect inPixels(float cx, float cy, float w, float h, float width, float height, float angle = 0.0f) {
    return normalizedBox(cx / width, cy / height, w / width, h / height, angle);
}

// With no reference the output takes over the input's own transformation. Angle and height are
// compared exactly, so a round trip through pixels that changed even the last bit of them would
// fail here.
TEST(FilterRound, OneInputWithoutReferencePassesDetectionsUnchanged) {
    const auto t = pinhole(640, 480);
    auto in = message(t, {test::detection(normalizedBox(0.5f, 0.5f, 0.1f, 0.2f, 10), 0.8f, 3)});
    in->setSequenceNum(7);
    const auto out = runRound({in}, ImgDetectionsFilterConfig{});
    ASSERT_EQ(out->detections.size(), 1u);
    const auto& d = out->detections[0];
    EXPECT_EQ(d.label, 3u);
    EXPECT_EQ(d.boundingBox->angle, 10.0f);
    EXPECT_EQ(d.boundingBox->size.height, 0.2f);
    EXPECT_EQ(out->getSequenceNum(), 7);
    ASSERT_TRUE(out->transformation);
    EXPECT_TRUE(out->transformation->isEqualTransformation(t));
    EXPECT_EQ(out->getSegmentationMaskWidth(), 0u) << "no input mask, no output mask";
}

TEST(FilterRound, MetadataComesFromTheLatestInputTiesToTheFirst) {
    using namespace std::chrono;
    const auto t = pinhole(64, 48);
    // With both inputs at 5 s the first one's sequence number 1 is expected; with the second at 6
    // s it is 2. Only a strictly later timestamp may replace the current choice.
    for(const auto& [secondLater, expected] : std::vector<std::pair<bool, std::int64_t>>{{false, 1}, {true, 2}}) {
        auto a = message(t, {});
        auto b = message(t, {});
        a->setSequenceNum(1).setTimestamp(Buffer::SteadyTimePoint(seconds(5)));
        b->setSequenceNum(2).setTimestamp(Buffer::SteadyTimePoint(secondLater ? seconds(6) : seconds(5)));
        EXPECT_EQ(runRound({a, b}, ImgDetectionsFilterConfig{})->getSequenceNum(), expected);
    }
}

// Both confidence bounds are inclusive. NaN passes because it is neither below the minimum nor
// above the maximum, so rewriting the test as "keep when inside the range" would change that row.
// For the label lists an absent optional means no test, while a present empty keep list matches no
// label.
TEST(FilterRound, LabelAndConfidenceTable) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* why;
        std::function<void(ImgDetectionsFilterConfig&)> edit;
        std::vector<std::pair<float, std::uint32_t>> detections;
        std::vector<std::uint32_t> keptLabels;
    };
    const std::vector<Case> cases = {
        {"minimum 0.5: 0.5 passes, 0.49 does not", [](auto& c) { c.minConfidence = 0.5f; }, {{0.5f, 1}, {0.49f, 2}}, {1}},
        {"maximum 0.9: 0.9 passes, 0.91 does not", [](auto& c) { c.maxConfidence = 0.9f; }, {{0.9f, 1}, {0.91f, 2}}, {1}},
        {"default bounds test nothing", [](auto&) {}, {{-1.0f, 1}, {1.5f, 2}}, {1, 2}},
        {"NaN passes both bounds", [](auto& c) { c.setConfidenceRange(0.2f, 0.8f); }, {{nan, 1}, {0.1f, 2}}, {1}},
        {"present empty keep list drops all", [](auto& c) { c.labelsToKeep = std::vector<std::uint32_t>{}; }, {{0.5f, 1}, {0.5f, 2}}, {}},
        {"present empty reject list drops none", [](auto& c) { c.labelsToReject = std::vector<std::uint32_t>{}; }, {{0.5f, 1}, {0.5f, 2}}, {1, 2}},
        {"keep and reject", [](auto& c) {
             c.labelsToKeep = std::vector<std::uint32_t>{1, 2};
             c.labelsToReject = std::vector<std::uint32_t>{2};
         },
         {{0.5f, 1}, {0.5f, 2}, {0.5f, 3}},
         {1}},
    };
    const auto t = pinhole(64, 48);
    for(const auto& c : cases) {
        std::vector<ImgDetection> detections;
        // All detections share one box, so nothing but label and confidence can tell them apart.
        // Identical boxes within one input are not merged, otherwise rows with two survivors would
        // come out short.
        for(const auto& [confidence, label] : c.detections) detections.push_back(test::detection(normalizedBox(0.5f, 0.5f, 0.1f, 0.1f), confidence, label));
        ImgDetectionsFilterConfig config;
        c.edit(config);
        const auto out = runRound({message(t, detections)}, config);
        std::vector<std::uint32_t> labels;
        for(const auto& d : out->detections) labels.push_back(d.label);
        EXPECT_EQ(labels, c.keptLabels) << c.why;
    }
}

// The sides are swapped in pixels, not in normalized units: 128 x 48 becomes 48 x 128, which is
// 0.075 x 0.2667 of the image. Swapping the normalized numbers would give 0.1 x 0.2, a box of
// another shape.
TEST(FilterRound, BoxesOfAnInputEqualToTheReference) {
    const auto t = pinhole(640, 480);
    struct Case {
        const char* why;
        float angle;
        float outAngle;
        float outWidth;
        float outHeight;
    };
    // A normalized 0.2 x 0.1 box is 128 x 48 pixels.
    const std::vector<Case> cases = {
        {"60 folds to -30 with the sides swapped, the box is rewritten", 60, -30, 48.0f / 640, 128.0f / 480},
        {"45 stays", 45, 45, 0.2f, 0.1f},
        {"-45 becomes 45 swapped", -45, 45, 48.0f / 640, 128.0f / 480},
        {"10 is left as it was", 10, 10, 0.2f, 0.1f},
    };
    for(const auto& c : cases) {
        auto box = normalizedBox(0.5f, 0.5f, 0.2f, 0.1f, c.angle);
        box.center.hasNormalized = box.size.hasNormalized = false;  // implicit flags become explicit
        const auto out = runRound({message(t, {test::detection(box, 0.9f)})}, ImgDetectionsFilterConfig{}, t);
        ASSERT_EQ(out->detections.size(), 1u) << c.why;
        const auto& b = *out->detections[0].boundingBox;
        EXPECT_NEAR(b.angle, c.outAngle, 1e-4) << c.why;
        EXPECT_NEAR(b.size.width, c.outWidth, 1e-6) << c.why;
        EXPECT_NEAR(b.size.height, c.outHeight, 1e-6) << c.why;
        // Whatever the angle, the output box must say explicitly that it is normalized, even where
        // its numbers are left alone.
        EXPECT_TRUE(b.center.hasNormalized && b.center.normalized && b.size.hasNormalized && b.size.normalized) << c.why;
    }
}

// Boxes go from input pixels through the source into the crop. The first row runs from source x
// 280 to 320, so from 180 to 220 in the crop, giving xmin 0.45 and xmax 0.55.
TEST(FilterRound, RemapIntoTheReferenceAndTheImageTest) {
    const auto in = halfScale();
    const auto ref = sourceCrop();
    struct Case {
        const char* why;
        // Box in source pixels.
        float cx, cy, w, h;
        bool kept;
    };
    // The last row spans source x 85 to 105, which is -15 to 5 in the crop. It is kept because
    // part of it is visible, and it is not clipped: xmin is expected at -0.0375. The second row
    // ends at crop x -60 and has nothing on the image.
    const std::vector<Case> cases = {
        {"inside the crop", 300, 200, 40, 20, true},
        {"wholly outside the crop", 30, 20, 20, 10, false},
        {"partly inside", 95, 200, 20, 10, true},
    };
    for(const auto& c : cases) {
        // Half of the source values, since the input image shows the source at half scale.
        const auto box = inPixels(c.cx * 0.5f, c.cy * 0.5f, c.w * 0.5f, c.h * 0.5f, 640, 480);
        const auto out = runRound({message(in, {test::detection(box, 0.9f)})}, ImgDetectionsFilterConfig{}, ref);
        ASSERT_EQ(out->detections.size(), c.kept ? 1u : 0u) << c.why;
        if(!c.kept) continue;
        const auto& d = out->detections[0];
        // The crop's pixels: source minus (100, 50), normalized by 400 x 300.
        EXPECT_NEAR(d.xmin, (c.cx - c.w / 2 - 100) / 400, 1e-4) << c.why;
        EXPECT_NEAR(d.xmax, (c.cx + c.w / 2 - 100) / 400, 1e-4) << c.why;
        EXPECT_NEAR(d.ymin, (c.cy - c.h / 2 - 50) / 300, 1e-4) << c.why;
        EXPECT_NEAR(d.ymax, (c.cy + c.h / 2 - 50) / 300, 1e-4) << c.why;
    }
}

// Keypoints have to follow the same mapping as their box: (150, 100) of the input is (300, 200) in
// the source and (200, 150) in the crop, so both coordinates should come out as 0.5.
TEST(FilterRound, KeypointsAreRemappedIntoTheReference) {
    auto det = test::detection(inPixels(150, 100, 20, 10, 640, 480), 0.9f);
    det.setKeypoints(std::vector<Point2f>{Point2f(150.0f / 640, 100.0f / 480)});
    const auto out = runRound({message(halfScale(), {det})}, ImgDetectionsFilterConfig{}, sourceCrop());
    ASSERT_EQ(out->detections.size(), 1u);
    const auto keypoint = out->detections[0].getKeypoints().at(0);
    EXPECT_NEAR(keypoint.imageCoordinates.x, (300.0f - 100) / 400, 1e-4);
    EXPECT_NEAR(keypoint.imageCoordinates.y, (200.0f - 50) / 300, 1e-4);
}

// One malformed detection must not end the round for the others. Only the third detection is
// usable, and its confidence 0.5 identifies it in the output.
TEST(FilterRound, DegenerateDetectionsAreDroppedWithAWarning) {
    std::ostringstream log;
    // Sends the log into the string stream, where the test can search it for the warning. The
    // logger must live until the round returns, as only a raw pointer to it is passed.
    auto logger = std::make_shared<spdlog::logger>("detfilter-test", std::make_shared<spdlog::sinks::ostream_sink_mt>(log));
    ImgDetection noBox;  // all corners zero and no rotated box
    noBox.confidence = 0.7f;
    const auto zeroWidth = test::detection(inPixels(150, 100, 0, 10, 640, 480), 0.6f);  // no area on the output image
    const auto good = test::detection(inPixels(150, 100, 20, 10, 640, 480), 0.5f);
    std::shared_ptr<ImgDetections> out;
    ASSERT_NO_THROW(out = runRound({message(halfScale(), {noBox, zeroWidth, good})}, ImgDetectionsFilterConfig{}, sourceCrop(), NoMasks, nullptr, logger.get()));
    EXPECT_EQ(confidences(*out), std::vector<float>{0.5f});
    EXPECT_NE(log.str().find("All bounding box values are zero"), std::string::npos) << log.str();
}

TEST(FilterRound, PanoramaSeamOfTheReference) {
    struct Case {
        const char* why;
        float k01;
        bool wrap;
    };
    for(const auto& c : std::vector<Case>{{"wrapping equirectangular", 0.0f, true}, {"a skewed one does not wrap", 1.0f, false}}) {
        ImgTransformation ref;
        ref.setSourceSize(3142, 1571).setSize(3142, 1571);
        ref.setIntrinsicMatrix({{{500.0f, c.k01, 1571.0f}, {0.0f, 500.0f, 785.5f}, {0.0f, 0.0f, 1.0f}}});
        ref.setDistortionModel(CameraModel::EQUIRECTANGULAR);
        // Kept as a named optional so that it outlives the context; passing ref itself would
        // create a temporary that ends with the declaration.
        const std::optional<ImgTransformation> reference = ref;
        const Inputs inputs{message(ref, {})};
        const ImgDetectionsFilterConfig config;
        impl::FilterRoundContext context(inputs, config, reference, NoMasks, nullptr, nullptr);
        context.output = std::make_shared<ImgDetections>();
        // Runs this step alone, because the seam fields belong to the context and cannot be read
        // from a round's output message.
        context.prepareRound();
        EXPECT_EQ(context.panoramaWrap, c.wrap) << c.why;
        if(!c.wrap) continue;
        EXPECT_NEAR(context.period, 3141.5927, 1e-2) << c.why;
        EXPECT_NEAR(context.seamLeft, 1571.0 - 3141.5927 / 2, 1e-2) << c.why;
        EXPECT_NEAR(context.seamRight, 1571.0 + 3141.5927 / 2, 1e-2) << c.why;
    }
}

// The box from 600 to 638.32 becomes 0 to 10 (after a shift by minus one period) and 600 to
// 628.32, in that order. The right piece ends at the seam and not at the image edge, so its
// normalized xmax may be slightly above 1.
TEST(FilterRound, SeamCrossingBoxesBecomeOnePieceEachSide) {
    // Period 100 * 2pi = 628.3185 over an image 628 pixels wide, seam from 0 to the period.
    ImgTransformation ref;
    ref.setSourceSize(628, 314).setSize(628, 314);
    ref.setIntrinsicMatrix({{{100.0f, 0.0f, 314.15927f}, {0.0f, 100.0f, 157.0f}, {0.0f, 0.0f, 1.0f}}});
    ref.setDistortionModel(CameraModel::EQUIRECTANGULAR);
    const float seamRight = 628.31855f;
    for(const float angle : {0.0f, 5.0f}) {
        // From x 600 to 10 pixels past the right seam.
        const float right = seamRight + 10.0f;
        const auto box = inPixels((600.0f + right) / 2, 100, right - 600.0f, 40, 628, 314, angle);
        const auto out = runRound({message(ref, {test::detection(box, 0.8f, 4)})}, ImgDetectionsFilterConfig{}, ref);
        // The same box turned by 5 degrees must stay whole, as cutting it along the vertical seam
        // would not leave a rectangle.
        if(angle != 0.0f) {
            EXPECT_EQ(out->detections.size(), 1u) << "a turned box is never cut";
            continue;
        }
        ASSERT_EQ(out->detections.size(), 2u);
        EXPECT_NEAR(out->detections[0].xmin * 628, 0.0f, 1e-2);
        EXPECT_NEAR(out->detections[0].xmax * 628, 10.0f, 1e-2);
        EXPECT_NEAR(out->detections[1].xmin * 628, 600.0f, 1e-2);
        EXPECT_NEAR(out->detections[1].xmax * 628, seamRight, 1e-2);
        // Each piece stands for the same object, so both carry its label and its full confidence.
        for(const auto& d : out->detections) {
            EXPECT_EQ(d.label, 4u);
            EXPECT_EQ(d.confidence, 0.8f);
        }
    }
}

TEST(FilterRound, SelectionCountAndOrderTable) {
    // Big boxes pass a minimum area of 100 pixels; small ones do not, but still take ranks.
    const auto big = normalizedBox(0.5f, 0.5f, 0.1f, 0.1f);
    const auto small = normalizedBox(0.5f, 0.5f, 0.01f, 0.01f);
    // Ranks by confidence: 0.9 -> 0, 0.8 -> 1, 0.7 -> 2, 0.5 -> 3, 0.3 -> 4, 0.1 -> 5, so the
    // records that pass have ranks 5, 0 and 3 in output order.
    const std::vector<ImgDetection> detections = {test::detection(big, 0.1f),
                                                  test::detection(big, 0.9f),
                                                  test::detection(big, 0.5f),
                                                  test::detection(small, 0.8f),
                                                  test::detection(small, 0.7f),
                                                  test::detection(small, 0.3f)};
    struct Case {
        const char* why;
        std::optional<std::uint32_t> maxDetections;
        bool sort;
        std::vector<float> expected;
    };
    // The limit counts the detections that passed, best ranks first. With a limit of 2, ranks 0
    // and 3 stay, as the small box at rank 1 is already out; keeping only ranks below 2 would
    // leave just 0.9. The cut selects by confidence even when sorting is off, and then the
    // candidate order is retained.
    const std::vector<Case> cases = {
        {"no limit: candidate order", std::nullopt, false, {0.1f, 0.9f, 0.5f}},
        {"2 keeps ranks 0 and 3 in output order", 2u, false, {0.9f, 0.5f}},
        {"equal to the count cuts nothing", 3u, false, {0.1f, 0.9f, 0.5f}},
        {"0 empties", 0u, false, {}},
        {"sorted", std::nullopt, true, {0.9f, 0.5f, 0.1f}},
        {"cut by rank first, then sorted", 2u, true, {0.9f, 0.5f}},
    };
    for(const auto& c : cases) {
        ImgDetectionsFilterConfig config;
        config.minArea = 100.0f;
        config.maxDetections = c.maxDetections;
        config.sortByConfidence = c.sort;
        EXPECT_EQ(confidences(*runRound({message(pinhole(640, 480), detections)}, config)), c.expected) << c.why;
    }

    // Equal confidences keep their order when sorted.
    ImgDetectionsFilterConfig sorted;
    // Needs a stable sort: labels 1 and 3 share confidence 0.5, so 1 must still come before 3
    // after label 2 has moved to the front.
    sorted.sortByConfidence = true;
    const auto out = runRound({message(pinhole(64, 48), {test::detection(big, 0.5f, 1), test::detection(big, 0.9f, 2), test::detection(big, 0.5f, 3)})}, sorted);
    ASSERT_EQ(out->detections.size(), 3u);
    EXPECT_EQ(out->detections[0].label, 2u);
    EXPECT_EQ(out->detections[1].label, 1u);
    EXPECT_EQ(out->detections[2].label, 3u);
}

TEST(FilterRound, SizeRangesAndRegionTable) {
    // Boxes in pixels of a 640 x 480 image.
    struct Case {
        const char* why;
        std::function<void(ImgDetectionsFilterConfig&)> edit;
        RotatedRect box;
        bool kept;
    };
    // All these limits are inclusive and in output pixels. The box covers x 80 to 120 and y 90 to
    // 110, an area of 800, so a minimum of 801 drops it. A region starting at x 80.5 cuts off its
    // left corners, and one corner outside is enough to drop the box.
    const std::vector<Case> cases = {
        {"area exactly the minimum", [](auto& c) { c.setSizeRange(800, 1e9f); }, inPixels(100, 100, 40, 20, 640, 480), true},
        {"area under the minimum", [](auto& c) { c.setSizeRange(801, 1e9f); }, inPixels(100, 100, 40, 20, 640, 480), false},
        {"width exactly the maximum", [](auto& c) { c.setWidthRange(0, 40); }, inPixels(100, 100, 40, 20, 640, 480), true},
        {"height over the maximum", [](auto& c) { c.setHeightRange(0, 19.5f); }, inPixels(100, 100, 40, 20, 640, 480), false},
        {"corner on the region's edge", [](auto& c) { c.regionOfInterest = Rect(80, 90, 40, 20); }, inPixels(100, 100, 40, 20, 640, 480), true},
        {"a corner just outside the region", [](auto& c) { c.regionOfInterest = Rect(80.5f, 90, 40, 20); }, inPixels(100, 100, 40, 20, 640, 480), false},
    };
    for(const auto& c : cases) {
        ImgDetectionsFilterConfig config;
        c.edit(config);
        const auto out = runRound({message(pinhole(640, 480), {test::detection(c.box, 0.5f)})}, config);
        EXPECT_EQ(out->detections.size(), c.kept ? 1u : 0u) << c.why;
    }
}

TEST(FilterRound, OverlapBetweenInputsTable) {
    const auto t = pinhole(640, 480);
    // Two 40 x 40 squares 20 pixels apart: intersection 800, union 2400.
    const float third = 800.0f / 2400.0f;
    struct Case {
        const char* why;
        std::int32_t mode;
        float threshold;
        std::uint32_t labelB;
        std::size_t outputs;
    };
    // A merge needs an IoU strictly above the threshold, which is why the row using third, 800 /
    // 2400, expects two outputs. Labels must be equal as well. Mode 0 switches merging off even
    // with a threshold of 0.
    const std::vector<Case> cases = {
        {"IoU above the threshold merges into the leader", 1, 0.3f, 0, 1},
        {"IoU exactly the threshold does not merge", 1, third, 0, 2},
        {"IoU under the threshold", 1, 0.4f, 0, 2},
        {"different labels never merge", 1, 0.3f, 1, 2},
        {"mode 0 keeps both", 0, 0.0f, 0, 2},
        {"mode 3 acts as 1", 3, 0.3f, 0, 1},
    };
    for(const auto& c : cases) {
        ImgDetectionsFilterConfig config;
        config.overlapMode = c.mode;
        config.overlapIouThreshold = c.threshold;
        const auto a = message(t, {test::detection(inPixels(100, 100, 40, 40, 640, 480), 0.3f, 0)});
        const auto b = message(t, {test::detection(inPixels(120, 100, 40, 40, 640, 480), 0.9f, c.labelB)});
        const auto out = runRound({a, b}, config, t);
        ASSERT_EQ(out->detections.size(), c.outputs) << c.why;
        if(c.outputs == 1) {
            // The leader comes from the second input here, so taking the first input's box would
            // fail. In this mode the leader's box is used as it is, centred at 120, with no
            // averaging.
            EXPECT_EQ(out->detections[0].confidence, 0.9f) << c.why << ": the more confident one leads";
            EXPECT_NEAR(out->detections[0].getCenterX() * 640, 120.0f, 1e-3) << c.why << ": its own box";
        }
    }

    // Fusion: weights 0.9 and 0.3 put the centre 0.75 of the way from the second box to the first.
    ImgDetectionsFilterConfig fuse;
    fuse.overlapMode = 2;
    fuse.overlapIouThreshold = 0.3f;
    const auto a = message(t, {test::detection(inPixels(100, 100, 40, 40, 640, 480), 0.9f)});
    const auto b = message(t, {test::detection(inPixels(120, 100, 40, 40, 640, 480), 0.3f)});
    const auto out = runRound({a, b}, fuse, t);
    ASSERT_EQ(out->detections.size(), 1u);
    // (0.9 * 100 + 0.3 * 120) / 1.2 = 105. Only the geometry is averaged; the confidence stays
    // that of the best member, 0.9, and not a mean.
    EXPECT_NEAR(out->detections[0].getCenterX() * 640, 105.0f, 1e-3);
    EXPECT_EQ(out->detections[0].confidence, 0.9f);

    // Three inputs showing one object: one group of three.
    const auto c3 = message(t, {test::detection(inPixels(110, 100, 40, 40, 640, 480), 0.5f)});
    // The new box overlaps each of the others by 30 pixels, IoU 1200 / 2000 = 0.6, and those two
    // have 1/3, so every pair is above 0.3 and the group must not stop at two members.
    EXPECT_EQ(runRound({a, b, c3}, fuse, t)->detections.size(), 1u);
}

// A round without survivors returns an empty message and not a null pointer, so whoever receives
// the result still gets one per round.
TEST(FilterRound, EveryDetectionFilteredOutStillGivesOneMessage) {
    ImgDetectionsFilterConfig config;
    config.labelsToKeep = std::vector<std::uint32_t>{};
    const auto out = runRound({message(pinhole(64, 48), {test::detection(normalizedBox(0.5f, 0.5f, 0.1f, 0.1f), 0.9f)})}, config);
    ASSERT_TRUE(out);
    EXPECT_TRUE(out->detections.empty());
}

// Mask values are positions in a detection list, so whatever drops, sorts or joins detections must
// also renumber the pixels. 255 marks a pixel that belongs to no detection.
TEST(FilterRound, MaskClaimsTable) {
    // 4 x 1 masks; input mask values are detection indices of that input.
    const auto t = pinhole(4, 1);
    struct Case {
        const char* why;
        std::vector<std::vector<std::uint8_t>> masks;
        std::vector<std::vector<std::pair<float, std::uint32_t>>> detections;
        std::function<void(ImgDetectionsFilterConfig&)> edit;
        std::vector<std::uint8_t> expected;
    };
    // In the sorted row, input indices 1, 2 and 0 become outputs 0, 1 and 2, so {0, 1, 2, 255}
    // turns into {2, 0, 1, 255}. In the two-input rows, pixels where the second mask holds 255
    // make no claim and stay with the first input's detection; elsewhere the higher confidence
    // wins.
    const std::vector<Case> cases = {
        {"a filtered detection's pixels become 255, later ones take the new index",
         {{0, 1, 2, 255}},
         {{{0.9f, 1}, {0.8f, 2}, {0.7f, 3}}},
         [](auto& c) { c.labelsToReject = std::vector<std::uint32_t>{2}; },
         {0, 255, 1, 255}},
        {"values follow a sorted output",
         {{0, 1, 2, 255}},
         {{{0.1f, 1}, {0.8f, 2}, {0.7f, 3}}},
         [](auto& c) { c.sortByConfidence = true; },
         {2, 0, 1, 255}},
        {"equal confidences: the lower output index keeps the pixel",
         {{0, 0, 0, 0}, {0, 0, 255, 255}},
         {{{0.5f, 1}}, {{0.5f, 2}}},
         [](auto& c) { c.overlapMode = 0; },
         {0, 0, 0, 0}},
        {"a higher confidence takes the pixel",
         {{0, 0, 0, 0}, {0, 0, 255, 255}},
         {{{0.5f, 1}}, {{0.6f, 2}}},
         [](auto& c) { c.overlapMode = 0; },
         {1, 1, 0, 0}},
        {"nothing survives: a mask of 255",
         {{0, 0, 0, 0}},
         {{{0.5f, 1}}},
         [](auto& c) { c.labelsToKeep = std::vector<std::uint32_t>{}; },
         {255, 255, 255, 255}},
    };
    for(const auto& c : cases) {
        Inputs inputs;
        // Entry s of masks and of detections describe the same input, since a mask's values index
        // that input's own list.
        for(std::size_t s = 0; s < c.masks.size(); ++s) {
            std::vector<ImgDetection> detections;
            for(const auto& [confidence, label] : c.detections[s]) detections.push_back(test::detection(normalizedBox(0.5f, 0.5f, 0.5f, 0.5f), confidence, label));
            auto m = message(t, detections);
            m->setSegmentationMask(c.masks[s], 4, 1);
            inputs.push_back(m);
        }
        ImgDetectionsFilterConfig config;
        c.edit(config);
        const auto out = runRound(inputs, config);
        // A missing mask reads as an empty list, so it shows up as a failed comparison and not as
        // an access to an empty optional.
        EXPECT_EQ(out->getMaskData().value_or(std::vector<std::uint8_t>{}), c.expected) << c.why;
    }
}

// Both detections survive in their input order, so output indices equal input indices and the
// remapped source can be compared directly, without renumbering.
TEST(FilterRound, MaskRebuildMatchesOpenCvRemapAndItsCacheIsReused) {
    const auto in = halfScale();  // 640 x 480
    const auto ref = sourceCrop();  // 400 x 300 at (100, 50) of the source
    // Input mask: detection 0 on a disc, detection 1 on a band, 255 elsewhere.
    cv::Mat source(480, 640, CV_8UC1, cv::Scalar(255));
    cv::circle(source, cv::Point(150, 100), 40, cv::Scalar(0), cv::FILLED);
    cv::rectangle(source, cv::Rect(180, 150, 100, 17), cv::Scalar(1), cv::FILLED);
    auto m = message(in, {test::detection(normalizedBox(0.25f, 0.2f, 0.15f, 0.2f), 0.9f), test::detection(normalizedBox(0.36f, 0.33f, 0.2f, 0.05f), 0.8f)});
    m->setCvSegmentationMask(source);

    // Output pixel (x, y) has its centre at source (x + 100.5, y + 50.5), that is input pixel
    // coordinate half of it; OpenCV's pixel centres are at whole numbers, hence the -0.5.
    cv::Mat mapX(300, 400, CV_32FC1), mapY(300, 400, CV_32FC1);
    for(int y = 0; y < 300; ++y) {
        for(int x = 0; x < 400; ++x) {
            // This is x / 2 + 49.75, so the fraction is always .75 or .25 and never a tie between
            // two pixels. That is what allows an exact comparison of nearest-neighbour results.
            // For x = 0 it is 49.75, which picks input column 50.
            mapX.at<float>(y, x) = (x + 100.5f) * 0.5f - 0.5f;
            mapY.at<float>(y, x) = (y + 50.5f) * 0.5f - 0.5f;
        }
    }
    cv::Mat expected;
    cv::remap(source, expected, mapX, mapY, cv::INTER_NEAREST, cv::BORDER_CONSTANT, cv::Scalar(255));

    std::vector<impl::MaskRemapCache> caches;
    const auto out = runRound({m}, ImgDetectionsFilterConfig{}, ref, NoMasks, &caches);
    ASSERT_EQ(out->getSegmentationMaskWidth(), 400u);
    ASSERT_EQ(out->getSegmentationMaskHeight(), 300u);
    const auto ours = *out->getCvSegmentationMask();
    EXPECT_EQ(cv::countNonZero(ours != expected), 0);
    // Guards against two masks that agree only because they are empty. The disc of radius 40 has
    // radius 80 in the crop, roughly 20000 pixels.
    EXPECT_GT(cv::countNonZero(expected == 0), 1000) << "the fixture should show the disc";

    ASSERT_EQ(caches.size(), 1u);
    // Remembers where the map is stored. The same caches vector has to be passed to each call, as
    // that is what carries the map from one round to the next.
    const auto* built = caches[0].pixelMap.data();
    runRound({m}, ImgDetectionsFilterConfig{}, ref, NoMasks, &caches);
    EXPECT_EQ(caches[0].pixelMap.data(), built) << "the same keys reuse the stored map";
    auto moved = sourceCrop();
    // Crops the crop once more, one pixel further right, so both the mapping and the output size
    // change. A cache that ignored the reference would still report a width of 400.
    moved.addCrop(1, 0, 399, 300);
    runRound({m}, ImgDetectionsFilterConfig{}, moved, NoMasks, &caches);
    EXPECT_EQ(caches[0].outWidth, 399u) << "a new reference rebuilds it";
}

TEST(FilterRound, SourceMaskScoresTable) {
    // The input has no mask of its own here; the frames passed beside the messages are used to
    // judge its candidates.
    const auto t = pinhole(20, 20);
    // A 10 x 10 box over the left half of the image.
    const auto box = inPixels(5, 10, 10, 10, 20, 20);
    struct Case {
        const char* why;
        std::function<std::shared_ptr<ImgFrame>()> mask;
        std::size_t kept;
    };
    std::vector<std::pair<int, int>> half;
    // The box covers x 0 to 10 and y 5 to 15, which is 100 pixels. This fills columns 0 to 4 of
    // those rows, 50 pixels, half of the box.
    for(int y = 5; y < 15; ++y) {
        for(int x = 0; x < 5; ++x) half.emplace_back(x, y);
    }
    // A null entry means there is nothing to judge that input by, so its detections stay, unlike a
    // mask that is present and zero. The entry still counts towards the one mask per input that
    // the round requires.
    const std::vector<Case> cases = {
        {"an all-zero mask removes the candidate", [&] { return test::maskFrame(t); }, 0},
        {"half covered stays", [&] { return test::maskFrame(t, half); }, 1},
        {"no mask frame for the input", [] { return std::shared_ptr<ImgFrame>(); }, 1},
    };
    for(const auto& c : cases) {
        const auto out = runRound({message(t, {test::detection(box, 0.5f)})}, ImgDetectionsFilterConfig{}, std::nullopt, {c.mask()});
        EXPECT_EQ(out->detections.size(), c.kept) << c.why;
    }
}

TEST(FilterRound, ErrorTable) {
    const auto t = pinhole(64, 48);
    // Same size and matrix as t with only the camera model changed, so the error has to come from
    // the model. A panorama input whose reference is equal to it is accepted, as the seam tests
    // show.
    ImgTransformation panorama = t;
    panorama.setDistortionModel(CameraModel::EQUIRECTANGULAR);
    auto gray16 = test::maskFrame(t);
    // The frame otherwise fits the output, which leaves the pixel type as the only reason to
    // refuse it.
    gray16->setType(ImgFrame::Type::RAW16);
    auto noTransformation = std::make_shared<ImgDetections>();
    struct Case {
        const char* why;
        std::function<void()> call;
        std::string error;
    };
    // The whole text is compared, so a changed wording fails here. Two null masks for one input
    // are still an error: the count is checked whether or not the entries hold a frame.
    const std::vector<Case> cases = {
        {"no inputs", [] { runRound({}, ImgDetectionsFilterConfig{}); }, "ImgDetectionsFilter requires at least one linked input"},
        {"reference with an input lacking a transformation",
         [&] { runRound({noTransformation}, ImgDetectionsFilterConfig{}, t); },
         "ImgDetectionsFilter requires a valid input ImgTransformation"},
        {"a panorama input remapped elsewhere",
         [&] { runRound({message(panorama, {})}, ImgDetectionsFilterConfig{}, t); },
         "ImgDetectionsFilter v1 cannot remap a panorama input to a different transformation"},
        {"mask count differs, even with null entries",
         [&] { runRound({message(t, {})}, ImgDetectionsFilterConfig{}, std::nullopt, {nullptr, nullptr}); },
         "ImgDetectionsFilter source mask count mismatch"},
        {"a mask that is not GRAY8",
         [&] { runRound({message(t, {})}, ImgDetectionsFilterConfig{}, std::nullopt, {gray16}); },
         "ImgDetectionsFilter source masks must be GRAY8 frames matching the output transformation and dimensions"},
    };
    for(const auto& c : cases) EXPECT_EQ(test::errorOf(c.call), c.error) << c.why;

    // Inputs whose coordinate systems cannot be related to the reference's end the round with the
    // transformation service's own error.
    auto elsewhere = t;
    elsewhere.extrinsics.toDeviceId = "another-device";
    const auto error = test::errorOf([&] { runRound({message(t, {})}, ImgDetectionsFilterConfig{}, elsewhere); });
    // rfind with position 0 can match only at the start, so this fixes the beginning of the
    // message and leaves the rest open.
    EXPECT_EQ(error.rfind("Cannot get extrinsics between different target coordinate systems", 0), 0u) << error;
}

// Shifted by a full turn, the second box covers 995 to 1015 against 985 to 1005 for the first.
// They share 10 * 40 = 400 of 1200 square pixels, an IoU of 1/3, above the threshold 0.3. Without
// the shift they would not touch.
TEST(FilterRound, OverlapAcrossThePanoramaSeam) {
    // Period 1000 over an image 1000 pixels wide, seam from 0 to 1000.
    ImgTransformation ref;
    ref.setSourceSize(1000, 500).setSize(1000, 500);
    ref.setIntrinsicMatrix({{{1000.0f / 6.2831855f, 0.0f, 500.0f}, {0.0f, 1000.0f / 6.2831855f, 250.0f}, {0.0f, 0.0f, 1.0f}}});
    ref.setDistortionModel(CameraModel::EQUIRECTANGULAR);
    // A box at x 995 and one of the same size at x 5: 10 pixels shared once the second moves a turn.
    const auto a = message(ref, {test::detection(inPixels(995, 100, 20, 40, 1000, 500), 0.9f)});
    const auto b = message(ref, {test::detection(inPixels(5, 100, 20, 40, 1000, 500), 0.8f)});
    struct Case {
        const char* why;
        std::int32_t mode;
        std::size_t outputs;
    };
    // Merging has to come before the seam cut: one merged box gives two pieces, while two separate
    // boxes give four.
    for(const auto& c : std::vector<Case>{{"merged: the leader's two seam pieces remain", 1, 2}, {"apart: each box gives two seam pieces", 0, 4}}) {
        ImgDetectionsFilterConfig config;
        config.overlapMode = c.mode;
        config.overlapIouThreshold = 0.3f;
        const auto out = runRound({a, b}, config, ref);
        EXPECT_EQ(out->detections.size(), c.outputs) << c.why;
        for(const auto& d : out->detections) {
            // In the merged case both pieces must come from the leader, whose confidence is 0.9; a
            // piece carrying 0.8 would show that the other box had survived.
            if(c.mode == 1) {
                EXPECT_EQ(d.confidence, 0.9f) << c.why;
            }
        }
    }
}

// Every piece keeps the full keypoint list, so an index means the same keypoint in both. A
// keypoint outside the piece gets confidence 0 instead of being removed, and its position is left
// unchanged.
TEST(FilterRound, KeypointsOutsideASeamPieceAreSilenced) {
    ImgTransformation ref;
    ref.setSourceSize(1000, 500).setSize(1000, 500);
    ref.setIntrinsicMatrix({{{1000.0f / 6.2831855f, 0.0f, 500.0f}, {0.0f, 1000.0f / 6.2831855f, 250.0f}, {0.0f, 0.0f, 1.0f}}});
    ref.setDistortionModel(CameraModel::EQUIRECTANGULAR);
    auto det = test::detection(inPixels(995, 100, 20, 40, 1000, 500), 0.9f);
    Keypoint keypoint;
    keypoint.imageCoordinates = Point3f(990.0f / 1000, 0.2f, 0.0f);
    keypoint.confidence = 0.8f;
    det.setKeypoints(std::vector<Keypoint>{keypoint});
    const auto out = runRound({message(ref, {det})}, ImgDetectionsFilterConfig{}, ref);
    ASSERT_EQ(out->detections.size(), 2u);
    // The first piece spans x 0 to 5, the second 985 to 1000: the keypoint at 990 lies in the second.
    EXPECT_EQ(out->detections[0].getKeypoints().at(0).confidence, 0.0f);
    EXPECT_EQ(out->detections[1].getKeypoints().at(0).confidence, 0.8f);
    EXPECT_NEAR(out->detections[0].getKeypoints().at(0).imageCoordinates.x, 0.99f, 1e-6) << "positions stay";
}

// An index is stored in one byte and 255 already means no detection, so 0 to 254 are the usable
// values. Detections from index 255 on are still listed but cannot own pixels.
TEST(FilterRound, OnlyTheFirst255OutputDetectionsAppearInTheMask) {
    const auto t = pinhole(300, 1);
    std::vector<ImgDetection> detections;
    // One pixel for each of the first 255 detections and 255 for the remaining 45. Nothing is
    // dropped or reordered, so the output mask must equal this one byte for byte.
    std::vector<std::uint8_t> mask(300, 255);
    for(int i = 0; i < 300; ++i) {
        detections.push_back(test::detection(normalizedBox(0.5f, 0.5f, 0.1f, 0.1f), 0.5f));
        if(i < 255) mask[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
    }
    auto m = message(t, detections);
    m->setSegmentationMask(mask, 300, 1);
    const auto out = runRound({m}, ImgDetectionsFilterConfig{});
    EXPECT_EQ(out->detections.size(), 300u) << "the list keeps every detection";
    const auto bytes = *out->getMaskData();
    EXPECT_EQ(bytes, mask);
}

TEST(FilterRound, BoxesOfAWrappingPanoramaTable) {
    // Period 1000, rows: the pole rows lie 250 pixels above and below the centre row 250.
    ImgTransformation ref;
    ref.setSourceSize(1000, 500).setSize(1000, 500);
    ref.setIntrinsicMatrix({{{1000.0f / 6.2831855f, 0.0f, 500.0f}, {0.0f, 1000.0f / 6.2831855f, 250.0f}, {0.0f, 0.0f, 1.0f}}});
    ref.setDistortionModel(CameraModel::EQUIRECTANGULAR);
    const std::optional<ImgTransformation> reference = ref;
    const Inputs inputs{message(ref, {})};
    const ImgDetectionsFilterConfig config;
    impl::FilterRoundContext context(inputs, config, reference, NoMasks, nullptr, nullptr);
    context.output = std::make_shared<ImgDetections>();
    context.prepareRound();
    // The expected numbers below all assume a turn of 1000 pixels, so there is no point in going
    // on with another period.
    ASSERT_NEAR(context.period, 1000.0f, 1e-3);

    // Samples crossing the seam stay one narrow box (its centre may lie past the seam).
    std::vector<std::array<float, 2>> crossing = {{990, 100}, {10, 100}, {10, 120}, {990, 120}};
    auto box = context.wrappedBox(crossing);
    EXPECT_NEAR(box.size.width, 20.0f, 1e-3);
    EXPECT_NEAR(box.center.x, 1000.0f, 1e-3);
    EXPECT_NEAR(box.size.height, 20.0f, 1e-3);

    // Samples winding once around the panorama above the centre row: a band of the full period up to
    // the pole row 0.
    std::vector<std::array<float, 2>> winding;
    // 64 steps of 15.625 add up to one full turn of 1000. The rows alternate between 100 and 101,
    // so the lower edge of the band must be at 101, while the upper edge goes to the pole row,
    // above any sample.
    for(int k = 0; k < 64; ++k) winding.push_back({k * 1000.0f / 64, 100.0f + (k % 2)});
    box = context.wrappedBox(winding);
    EXPECT_NEAR(box.size.width, 1000.0f, 1e-3);
    EXPECT_NEAR(box.center.x, 500.0f, 1e-3);
    EXPECT_NEAR(box.getOuterRect()[1], 0.0f, 1e-3);
    EXPECT_NEAR(box.getOuterRect()[3], 101.0f, 1e-3);
    EXPECT_EQ(box.angle, 0.0f);
}

}  // namespace
}  // namespace zel
