// What the beta result messages hand a viewer. Colour oracles: OpenCV's applyColorMap with the
// plasma map (Map2D's table) and with the rainbow map read as RGB (the Clusters palette).
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <opencv2/imgproc.hpp>

#include "BetaTestSupport.hpp"
#include "pipeline/datatype/BetaMessageSupport.hpp"
#include "zelvio/pipeline/datatype/Classifications.hpp"
#include "zelvio/pipeline/datatype/Clusters.hpp"
#include "zelvio/pipeline/datatype/ImgAnnotations.hpp"
#include "zelvio/pipeline/datatype/ImgFrame.hpp"
#include "zelvio/pipeline/datatype/Keypoints.hpp"
#include "zelvio/pipeline/datatype/Lines.hpp"
#include "zelvio/pipeline/datatype/Map2D.hpp"
#include "zelvio/pipeline/datatype/Predictions.hpp"

namespace zel {
namespace {

using namespace test;
using namespace beta;
using Steady = Buffer::SteadyTimePoint;

// The visualization result is a variant: index 0 holds annotations, index 1 an image frame, and
// the tests below expect index 2 where there is nothing to draw. EXPECT is used because ASSERT
// needs a function that returns void. A wrong index is therefore recorded and null returned, so a
// caller that goes on to use the pointer has to stop on ASSERT_TRUE first.
std::shared_ptr<ImgAnnotations> annotationsOf(const Buffer& message) {
    auto result = message.getVisualizationMessage();
    EXPECT_EQ(result.index(), 0u) << "annotations expected";
    return result.index() == 0 ? std::get<0>(result) : nullptr;
}

// The counterpart for index 1, with the same rule: null comes back after a recorded failure.
std::shared_ptr<ImgFrame> frameOf(const Buffer& message) {
    auto result = message.getVisualizationMessage();
    EXPECT_EQ(result.index(), 1u) << "image frame expected";
    return result.index() == 1 ? std::get<1>(result) : nullptr;
}

// Each channel is compared on its own, so a failure shows which one is off. The comparison allows
// a few units in the last place, which absorbs the rounding of values such as 130 / 255.
void expectColor(const Color& c, float r, float g, float b, float a, const std::string& what) {
    EXPECT_FLOAT_EQ(c.r, r) << what;
    EXPECT_FLOAT_EQ(c.g, g) << what;
    EXPECT_FLOAT_EQ(c.b, b) << what;
    EXPECT_FLOAT_EQ(c.a, a) << what;
}

// The host time, device time and sequence number all differ from each other and from the defaults.
// A visualization that mixes up the two clocks, or leaves one uncopied, therefore shows up in the
// comparisons.
void stamp(Buffer& message) {
    message.setTimestamp(Steady(std::chrono::nanoseconds(1234567890123)));
    message.setTimestampDevice(Steady(std::chrono::nanoseconds(987654321)));
    message.setSequenceNum(321);
}

// ---- text results ------------------------------------------------------------------------

Classifications classificationsOf(std::size_t classCount, std::size_t scoreCount) {
    // The two counts are independent, so lists of unequal length can be built. The 640 x 480
    // transformation is part of the fixture because a message without one gives no annotations at
    // all.
    Classifications m;
    for(std::size_t i = 0; i < classCount; ++i) m.classes.push_back("c" + std::to_string(i));
    for(std::size_t i = 0; i < scoreCount; ++i) m.scores.push_back(0.5f);
    m.setTransformation(imageOf(640, 480));
    return m;
}

TEST(ClassificationsVisualization, LayoutTextAndStamp) {
    Classifications m = classificationsOf(0, 0);
    // Six entries go in so that the cut to five is exercised: "ant" must not appear.
    m.classes = {"cat", "dog", "owl", "elk", "bee", "ant"};
    // The scores cover both ends of the percentage text: 1.0 must give 100% and 0.004 must give
    // 0%, without decimals.
    m.scores = {0.87f, 1.0f, 0.004f, 0.5f, 0.25f, 0.1f};
    stamp(m);
    const auto result = annotationsOf(m);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->getTimestamp(), m.getTimestamp());
    EXPECT_EQ(result->getSequenceNum(), 321);
    EXPECT_EQ(result->getTimestampDevice(), Steady()) << "only the host timestamp is copied";
    // The message has a transformation, but the result must not carry it on.
    EXPECT_FALSE(result->transformation);
    ASSERT_EQ(result->annotations.size(), 1u);
    const auto& texts = result->annotations[0].texts;
    EXPECT_TRUE(result->annotations[0].circles.empty());
    EXPECT_TRUE(result->annotations[0].points.empty());
    // This has to be an ASSERT: the loop below indexes two arrays of exactly five elements by the
    // number of texts.
    ASSERT_EQ(texts.size(), 5u) << "at most five entries";
    const char* expectedText[] = {"cat 87%", "dog 100%", "owl 0%", "elk 50%", "bee 25%"};
    const float expectedY[] = {0.0375f, 0.0708333f, 0.1041667f, 0.1375f, 0.1708333f};
    // In pixels of the 640 x 480 image, x is 2 / 640 = 0.003125. The first y is 18 / 480 = 0.0375
    // and each further line adds the font size of 16: 34 / 480 = 0.0708333, then 50, 66 and 82
    // over 480.
    for(std::size_t i = 0; i < texts.size(); ++i) {
        EXPECT_EQ(texts[i].text, expectedText[i]);
        EXPECT_FLOAT_EQ(texts[i].position.x, 0.003125f);
        EXPECT_NEAR(texts[i].position.y, expectedY[i], 1e-6f) << i;
        EXPECT_TRUE(texts[i].position.normalized && texts[i].position.hasNormalized);
        EXPECT_FLOAT_EQ(texts[i].fontSize, 16.0f);
        expectColor(texts[i].textColor, 1, 1, 1, 1, "text");
        expectColor(texts[i].backgroundColor, 0, 0, 0, 0, "background");
    }
}

TEST(ClassificationsVisualization, LineCountsAndNothing) {
    // The number of lines is the smallest of the class count, the score count and five. Thus 3
    // classes with 7 scores give 3 lines, 7 with 2 give 2, and 10 with 10 are cut to 5. The
    // unequal pairs show that neither list is read past its end.
    const struct {
        std::size_t classes, scores, lines;
    } counts[] = {{3, 7, 3}, {7, 2, 2}, {10, 10, 5}, {0, 0, 0}};
    for(const auto& c : counts) {
        const auto result = annotationsOf(classificationsOf(c.classes, c.scores));
        ASSERT_TRUE(result);
        ASSERT_EQ(result->annotations.size(), 1u) << "an empty message still gives one annotation";
        EXPECT_EQ(result->annotations[0].texts.size(), c.lines) << c.classes << " classes, " << c.scores << " scores";
    }
    // Both messages from here on have entries to show, so index 2 can only come from the image
    // information.
    Classifications none = classificationsOf(2, 2);
    none.transformation.reset();
    EXPECT_EQ(none.getVisualizationMessage().index(), 2u) << "no transformation";
    Classifications flat = classificationsOf(2, 2);
    // Text positions are fractions of the image height, and a height of 0 allows no such fraction.
    flat.setTransformation(imageOf(640, 0));
    EXPECT_EQ(flat.getVisualizationMessage().index(), 2u) << "image height 0";
}

TEST(ClassificationsVisualization, TopEntriesAndTheirErrors) {
    Classifications m;
    // Each getter checks its own list and names it in its error, so both are tried on a message
    // where both lists are empty.
    EXPECT_EQ(errorOf<std::runtime_error>([&] { m.getTopClass(); }), "Classifications message contains no classes.");
    EXPECT_EQ(errorOf<std::runtime_error>([&] { m.getTopScore(); }), "Classifications message contains no scores.");
    // Only the classes are filled here. The class getter must now work while the score getter
    // still throws, which shows that the two checks do not depend on each other.
    m.classes = {"b", "a"};
    EXPECT_EQ(m.getTopClass(), "b") << "the first entry, no search for a maximum";
    EXPECT_EQ(errorOf<std::runtime_error>([&] { m.getTopScore(); }), "Classifications message contains no scores.");
    // The larger score is placed second on purpose: a search for the maximum would return 0.9
    // instead of 0.1.
    m.scores = {0.1f, 0.9f};
    EXPECT_EQ(m.getTopScore(), 0.1f);
}

TEST(PredictionsVisualization, EveryValueAsTwoDecimals) {
    Predictions m;
    m.setTransformation(imageOf(640, 480));
    stamp(m);
    // The values cover padding to two decimals (0.5 gives 0.50), a negative sign and rounding. The
    // float nearest to 12.345 lies slightly above it, at about 12.3450003, so two decimals give
    // 12.35.
    m.predictions = {0.5f, -1.25f, 12.345f, 3.0f};
    const auto result = annotationsOf(m);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->getSequenceNum(), 321);
    EXPECT_EQ(result->getTimestamp(), m.getTimestamp());
    const auto& texts = result->annotations.at(0).texts;
    ASSERT_EQ(texts.size(), 4u);
    const char* expectedText[] = {"0.50", "-1.25", "12.35", "3.00"};
    // With a font size of 16 on a height of 480 the lines sit at 19, 35, 51 and 67 pixels: 19 /
    // 480 = 0.0395833. The margin is 3 pixels here, also for x (3 / 640 = 0.0046875), against 2
    // pixels for Classifications.
    const float expectedY[] = {0.0395833f, 0.0729167f, 0.10625f, 0.1395833f};
    for(std::size_t i = 0; i < texts.size(); ++i) {
        EXPECT_EQ(texts[i].text, expectedText[i]);
        EXPECT_FLOAT_EQ(texts[i].position.x, 0.0046875f);
        EXPECT_NEAR(texts[i].position.y, expectedY[i], 1e-6f);
        EXPECT_FLOAT_EQ(texts[i].fontSize, 16.0f);
    }

    // At a step of 16 pixels the last of 200 lines would sit at 3203 / 480, far below the image,
    // and it must still be present.
    m.predictions.assign(200, Prediction(1.0f));
    EXPECT_EQ(annotationsOf(m)->annotations.at(0).texts.size(), 200u) << "no upper limit";
    // The emptied list is also what makes getFirstPrediction throw further down, so this has to
    // stay ahead of that check.
    m.predictions.clear();
    EXPECT_TRUE(annotationsOf(m)->annotations.at(0).texts.empty());
    m.transformation.reset();
    EXPECT_EQ(m.getVisualizationMessage().index(), 2u);
    EXPECT_EQ(errorOf<std::runtime_error>([&] { m.getFirstPrediction(); }), "Predictions message contains no predictions.");
    m.predictions = {2.5f, 1.0f};
    EXPECT_EQ(m.getFirstPrediction(), 2.5f);
}

// ---- Map2D -----------------------------------------------------------------------------

Bytes frameBytes(const ImgFrame& frame) {
    // The pixels are copied into a Bytes, which gives the tests a plain vector comparison with the
    // oracle and a result that no longer depends on the frame.
    const auto data = frame.getData();
    return Bytes(data.begin(), data.end());
}

// OpenCV's plasma colours of the given 8-bit indexes, blue-green-red.
Bytes plasmaOf(const std::vector<std::uint8_t>& indexes) {
    // The Mat only wraps the vector's memory, so the vector has to outlive it. Its constructor
    // takes a non-const pointer, hence the cast; applyColorMap just reads its source.
    cv::Mat gray(1, static_cast<int>(indexes.size()), CV_8UC1, const_cast<std::uint8_t*>(indexes.data()));
    cv::Mat bgr;
    cv::applyColorMap(gray, bgr, cv::COLORMAP_PLASMA);
    // The output is a freshly allocated single row and therefore continuous, so total() * 3 bytes
    // from the start are exactly the pixels, with no padding between.
    return Bytes(bgr.data, bgr.data + bgr.total() * 3);
}

TEST(Map2DVisualization, ColourTableIsPlasma) {
    // 256 wraps to entry 0 and no value is below 1, so value i takes entry i unscaled.
    std::vector<float> values{256.0f};
    // The ramp begins with 0 where the map holds 256. A literal 0 in the map would be below 1 and
    // cause all values to be scaled by 255.
    std::vector<std::uint8_t> ramp{0};
    for(int i = 1; i < 256; ++i) {
        values.push_back(static_cast<float>(i));
        ramp.push_back(static_cast<std::uint8_t>(i));
    }
    Map2D map(values, 16, 16);
    const auto frame = frameOf(map);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frameBytes(*frame), plasmaOf(ramp));
    EXPECT_EQ(frame->getType(), ImgFrame::Type::BGR888i);
    EXPECT_EQ(frame->getWidth(), 16u);
    EXPECT_EQ(frame->getHeight(), 16u);
    // The rows are packed: 16 pixels of 3 bytes give 48, without padding.
    EXPECT_EQ(frame->getStride(), 48u);
    // Telling rows, red-green-blue.
    const cv::Mat bgr = frame->getCvFrame();
    // Value i lies at row i / 16 and column i % 16, so entry 64 is the first pixel of row 4. The
    // channels are turned round because the frame stores blue first.
    const auto rgb = [&](int i) {
        const auto px = bgr.at<cv::Vec3b>(i / 16, i % 16);
        return std::array<int, 3>{px[2], px[1], px[0]};
    };
    // These literals hold the table to known colours without going through the OpenCV oracle, and
    // they would also catch red and blue being swapped.
    EXPECT_EQ(rgb(0), (std::array<int, 3>{13, 8, 135}));
    EXPECT_EQ(rgb(64), (std::array<int, 3>{126, 3, 168}));
    EXPECT_EQ(rgb(255), (std::array<int, 3>{240, 249, 33}));
}

TEST(Map2DVisualization, ScalingAndIndexRule) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The entries are the table indexes each value must end at. A scaled 0.5 gives 127.5, cut to
    // 127, and wrapping keeps the low byte: 300 - 256 = 44, 510 - 256 = 254, 765 - 512 = 253.
    const struct {
        std::vector<float> values;
        std::vector<std::uint8_t> entries;
        const char* why;
    } cases[] = {
        {{0.0f, 0.5f, 1.0f}, {0, 127, 255}, "one value below 1: all scaled by 255"},
        {{1.0f, 2.0f, 300.0f}, {1, 2, 44}, "none below 1: used as they are, 300 wraps"},
        {{-0.5f, 2.0f, 3.0f}, {129, 254, 253}, "-127.5 truncates to -127, low byte 129; 510 and 765 wrap"},
        {{nan, 5.0f, 6.0f}, {0, 5, 6}, "NaN takes entry 0 and never counts as below 1"},
        {{3e9f, -3e9f, 2.0f}, {0, 0, 254}, "outside the 32-bit range after scaling: entry 0; 2 scales to 510"},
    };
    for(const auto& c : cases) {
        // Each case becomes a single row, as wide as it has values, so the frame's pixels line up
        // with the entries one to one.
        Map2D map(c.values, c.values.size(), 1);
        const auto frame = frameOf(map);
        ASSERT_TRUE(frame);
        EXPECT_EQ(frameBytes(*frame), plasmaOf(c.entries)) << c.why;
    }
}

// A map larger than the colouring's working blocks, of a size no multiple of them: every pixel,
// the last one included, takes its entry.
TEST(Map2DVisualization, EveryPixelOfALargeMapTakesItsEntry) {
    // The map has 61 * 43 = 2623 pixels. That is an odd number, so blocks of any even size leave a
    // remainder at the end.
    constexpr std::size_t width = 61, height = 43;
    std::vector<float> values;
    std::vector<std::uint8_t> entries;
    for(std::size_t i = 0; i < width * height; ++i) {
        // The result stays within 1 to 255, because a 0 would switch on the scaling. As 37 shares
        // no factor with 255, any 255 pixels in a row take different entries (1, 38, 75 and so
        // on), and a block that is shifted or skipped shows in the comparison.
        const auto entry = static_cast<std::uint8_t>(1 + (i * 37) % 255);
        values.push_back(static_cast<float>(entry));
        entries.push_back(entry);
    }
    Map2D map(values, width, height);
    const auto frame = frameOf(map);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frameBytes(*frame), plasmaOf(entries));
}

TEST(Map2DVisualization, FrameCarriesTheStampsAndTheTransformation) {
    Map2D map({1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f}, 3, 2);
    stamp(map);
    auto frame = frameOf(map);
    ASSERT_TRUE(frame);
    // Three bytes for each of 3 columns and 2 rows: 18 in total.
    EXPECT_EQ(frameBytes(*frame).size(), 3u * 3u * 2u);
    EXPECT_EQ(frame->getTimestamp(), map.getTimestamp());
    // Map2D passes the device timestamp on, unlike the text results above.
    EXPECT_EQ(frame->getTimestampDevice(), map.getTimestampDevice());
    EXPECT_EQ(frame->getSequenceNum(), 321);
    EXPECT_TRUE(frame->transformation.isEqualTransformation(ImgFrame().transformation)) << "a new frame's default transformation";

    // The same map is drawn again after the change, so the new frame has to reflect the map's
    // present transformation and not that of the first call.
    map.setTransformation(imageOf(30, 20));
    frame = frameOf(map);
    EXPECT_TRUE(frame->transformation.isEqualTransformation(imageOf(30, 20)));

    // A map without values still gives a frame, of size 0 x 0, and not the empty result. The
    // pointer shares ownership of the frame, so it stays valid after the temporary map is gone.
    const auto empty = frameOf(Map2D());
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->getWidth(), 0u);
    EXPECT_EQ(empty->getHeight(), 0u);
    EXPECT_EQ(empty->getType(), ImgFrame::Type::BGR888i);
    EXPECT_TRUE(frameBytes(*empty).empty());
}

// ---- Clusters ----------------------------------------------------------------------------

// OpenCV's rainbow map, its blue-green-red bytes read as red-green-blue.
std::array<std::array<std::uint8_t, 3>, 256> rainbowAsRgb() {
    cv::Mat ramp(1, 256, CV_8UC1);
    // Column i holds the grey value i, so column i of the coloured output is entry i of the map.
    for(int i = 0; i < 256; ++i) ramp.at<std::uint8_t>(0, i) = static_cast<std::uint8_t>(i);
    cv::Mat bgr;
    cv::applyColorMap(ramp, bgr, cv::COLORMAP_RAINBOW);
    std::array<std::array<std::uint8_t, 3>, 256> table{};
    for(int i = 0; i < 256; ++i) {
        const auto px = bgr.at<cv::Vec3b>(0, i);
        // The bytes are stored in the order OpenCV gives them, without the usual swap. Entry 0 is
        // red in OpenCV, bytes 0, 0, 255 with blue first; read as red-green-blue it becomes blue,
        // as the test below expects.
        table[i] = {px[0], px[1], px[2]};
    }
    return table;
}

Clusters clustersOf(std::size_t count) {
    Clusters m;
    // Each cluster gets one point with the normalized flag given and one without, so a test can
    // tell whether flags are copied or overwritten.
    for(std::size_t i = 0; i < count; ++i) m.clusters.push_back({static_cast<std::int32_t>(i), {Point2f(0.1f, 0.2f, true), Point2f(5.0f, 6.0f)}});
    return m;
}

TEST(ClustersVisualization, PaletteIsRainbowReadAsRgbForEveryEntry) {
    const auto oracle = rainbowAsRgb();
    // The palette is checked directly because drawing cannot reach all of it: even the largest
    // allowed count leaves entry 255 unused.
    const auto& palette = beta::detail::clusterPalette();
    for(std::size_t i = 0; i < palette.size(); ++i) EXPECT_EQ(palette[i], oracle[i]) << "entry " << i;
    EXPECT_EQ(palette[0], (std::array<std::uint8_t, 3>{0, 0, 255}));
    EXPECT_EQ(palette[85], (std::array<std::uint8_t, 3>{0, 212, 255}));
    EXPECT_EQ(palette[127], (std::array<std::uint8_t, 3>{0, 255, 130}));
    EXPECT_EQ(palette[170], (std::array<std::uint8_t, 3>{85, 170, 0}));
    EXPECT_EQ(palette[255], (std::array<std::uint8_t, 3>{255, 0, 170}));

    // 255 clusters draw entries 0 to 254, one step apart.
    const auto result = annotationsOf(clustersOf(255));
    ASSERT_TRUE(result);
    const auto& points = result->annotations.at(0).points;
    ASSERT_EQ(points.size(), 255u);
    for(std::size_t j = 0; j < points.size(); ++j) {
        const auto& e = oracle[j];
        // The division is done in double and then narrowed to float, so the expected value is
        // rounded just once.
        expectColor(points[j].outlineColor, static_cast<float>(e[0] / 255.0), static_cast<float>(e[1] / 255.0), static_cast<float>(e[2] / 255.0), 1.0f,
                    "cluster " + std::to_string(j));
    }
}

TEST(ClustersVisualization, StepFollowsTheCountAndTheListOrder) {
    const auto oracle = rainbowAsRgb();
    // The step is 255 divided by the count, rounded down. Two clusters get 255 / 2 = 127 and so
    // entries 0 and 127; three get 85 and so entries 0, 85 and 170.
    const struct {
        std::size_t count;
        std::vector<std::size_t> entries;
    } cases[] = {{1, {0}}, {2, {0, 127}}, {3, {0, 85, 170}}};
    for(const auto& c : cases) {
        Clusters m = clustersOf(c.count);
        for(auto& cluster : m.clusters) cluster.label = 99;  // labels do not choose the colour
        stamp(m);
        const auto result = annotationsOf(m);
        ASSERT_TRUE(result);
        EXPECT_EQ(result->getTimestamp(), m.getTimestamp());
        EXPECT_EQ(result->getTimestampDevice(), m.getTimestampDevice()) << "Clusters also copies the device timestamp";
        EXPECT_EQ(result->getSequenceNum(), 321);
        const auto& points = result->annotations.at(0).points;
        ASSERT_EQ(points.size(), c.count);
        for(std::size_t j = 0; j < c.count; ++j) {
            const auto& e = oracle[c.entries[j]];
            const std::string what = std::to_string(c.count) + " clusters, #" + std::to_string(j);
            expectColor(points[j].outlineColor, static_cast<float>(e[0] / 255.0), static_cast<float>(e[1] / 255.0), static_cast<float>(e[2] / 255.0), 1.0f, what);
            expectColor(points[j].fillColor, points[j].outlineColor.r, points[j].outlineColor.g, points[j].outlineColor.b, 1.0f, what);
            EXPECT_EQ(points[j].type, PointsAnnotationType::POINTS);
            EXPECT_FLOAT_EQ(points[j].thickness, 2.0f);
            // The colour applies to the cluster as a whole, so the list of colours per point stays
            // empty.
            EXPECT_TRUE(points[j].outlineColors.empty());
            ASSERT_EQ(points[j].points.size(), 2u);
            EXPECT_TRUE(points[j].points[0].hasNormalized && points[j].points[0].normalized) << "flags copied unchanged";
            EXPECT_FALSE(points[j].points[1].hasNormalized);
        }
    }
    // These two checks repeat the result with literal colours, independent of the oracle: entry 0
    // is pure blue, and entry 127 is 0, 255, 130.
    expectColor(annotationsOf(clustersOf(1))->annotations.at(0).points.at(0).outlineColor, 0, 0, 1, 1, "one cluster");
    expectColor(annotationsOf(clustersOf(2))->annotations.at(0).points.at(1).outlineColor, 0, 1, 130.0f / 255.0f, 1, "second of two");
}

TEST(ClustersVisualization, LimitsAndEmptyShapes) {
    // 255 is the last count that works, as the palette test shows. With 256 clusters the step 255
    // / 256 would round down to 0 and no longer tell them apart.
    EXPECT_EQ(errorOf<std::runtime_error>([] { clustersOf(256).getVisualizationMessage(); }), "Cannot visualize more than 255 clusters.");
    const auto none = annotationsOf(Clusters());
    ASSERT_TRUE(none);
    ASSERT_EQ(none->annotations.size(), 1u);
    EXPECT_TRUE(none->annotations[0].points.empty() && none->annotations[0].circles.empty() && none->annotations[0].texts.empty());
    Clusters empty;
    // One cluster with label 4 and no points, to be told apart from a message without clusters,
    // which has no point annotations.
    empty.clusters = {{4, {}}};
    const auto one = annotationsOf(empty);
    ASSERT_EQ(one->annotations.at(0).points.size(), 1u) << "an empty cluster still yields its annotation";
    EXPECT_TRUE(one->annotations[0].points[0].points.empty());
}

// ---- Keypoints and Lines -------------------------------------------------------------------

Keypoint keypointAt(float x, float y, float z = 0.0f) {
    // Only the coordinates are set; confidence, label and the rest keep their defaults.
    Keypoint k;
    k.imageCoordinates = Point3f(x, y, z);
    return k;
}

TEST(KeypointsVisualization, PointsThenOneStripPerEdge) {
    Keypoints m;
    stamp(m);
    // The edge names its two ends by their index in the keypoint list, so the strip must run from
    // x 0.25 to x 0.75.
    m.setKeypoints({keypointAt(0.25f, 0.5f, 0.7f), keypointAt(0.75f, 0.5f)}, {{0, 1}});
    const auto result = annotationsOf(m);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->getTimestamp(), m.getTimestamp());
    EXPECT_EQ(result->getSequenceNum(), 321);
    EXPECT_EQ(result->getTimestampDevice(), Steady()) << "the device timestamp stays at its default";
    const auto& points = result->annotations.at(0).points;
    ASSERT_EQ(points.size(), 2u);
    EXPECT_EQ(points[0].type, PointsAnnotationType::POINTS);
    ASSERT_EQ(points[0].points.size(), 2u);
    // The same coordinates are flagged in two ways: the points of the keypoint set carry no
    // normalized flag, while those of the edge strips are marked as normalized. Both forms are
    // pinned here.
    EXPECT_FALSE(points[0].points[0].hasNormalized || points[0].points[0].normalized);
    EXPECT_FLOAT_EQ(points[0].points[1].x, 0.75f);
    expectColor(points[0].outlineColor, 0, 1, 1, 1, "keypoints");
    expectColor(points[0].fillColor, 0, 0, 0, 0, "keypoint fill");
    EXPECT_FLOAT_EQ(points[0].thickness, 1.0f);
    EXPECT_EQ(points[1].type, PointsAnnotationType::LINE_STRIP);
    ASSERT_EQ(points[1].points.size(), 2u);
    EXPECT_TRUE(points[1].points[0].hasNormalized && points[1].points[0].normalized);
    EXPECT_FLOAT_EQ(points[1].points[0].x, 0.25f);
    EXPECT_FLOAT_EQ(points[1].points[1].x, 0.75f);
    // The edge colour is 21, 127, 88 out of 255. Lines uses the same one, but with a thickness of
    // 2 instead of 1.
    expectColor(points[1].outlineColor, 0.08235294f, 0.49803922f, 0.34509805f, 1, "edge");
    expectColor(points[1].fillColor, 0.08235294f, 0.49803922f, 0.34509805f, 1, "edge fill");
    EXPECT_FLOAT_EQ(points[1].thickness, 1.0f);

    const auto none = annotationsOf(Keypoints());
    ASSERT_EQ(none->annotations.at(0).points.size(), 1u) << "the point set is made even with no keypoints";
    EXPECT_TRUE(none->annotations[0].points[0].points.empty());
}

TEST(KeypointsVisualization, EdgeOutsideTheListIsNotDrawn) {
    // A refused setter leaves its edges stored; drawing must never read past the keypoint list.
    Keypoints m;
    // The keypoints are stored without edges first, so that the call which throws is the one that
    // sets the edges. Index 40 is far outside the two keypoints, while the edge from 0 to 1 is
    // valid.
    m.setKeypoints({keypointAt(0.1f, 0.1f), keypointAt(0.2f, 0.2f)});
    EXPECT_THROW(m.setEdges({{0, 1}, {1, 40}}), std::invalid_argument);
    const auto result = annotationsOf(m);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->annotations.at(0).points.size(), 2u) << "the keypoints and the one valid edge";
}

TEST(LinesVisualization, OneStripPerSegment) {
    Lines m;
    stamp(m);
    // The segments differ in what might tempt the drawing to treat them apart: normalized points,
    // plain pixel points, and a segment of length zero with a confidence of 2. Each must give its
    // strip, so nothing is filtered by confidence or length.
    m.lines = {{Point2f(0.1f, 0.1f, true), Point2f(0.2f, 0.2f, true), 0.9f},
               {Point2f(10.0f, 20.0f), Point2f(30.0f, 40.0f), 0.1f},
               {Point2f(5.0f, 5.0f), Point2f(5.0f, 5.0f), 2.0f}};
    const auto result = annotationsOf(m);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->getTimestamp(), m.getTimestamp());
    EXPECT_EQ(result->getSequenceNum(), 321);
    EXPECT_EQ(result->getTimestampDevice(), Steady());
    const auto& points = result->annotations.at(0).points;
    ASSERT_EQ(points.size(), 3u);
    for(std::size_t i = 0; i < points.size(); ++i) {
        EXPECT_EQ(points[i].type, PointsAnnotationType::LINE_STRIP);
        ASSERT_EQ(points[i].points.size(), 2u);
        EXPECT_FLOAT_EQ(points[i].thickness, 2.0f);
        expectColor(points[i].outlineColor, 0.08235294f, 0.49803922f, 0.34509805f, 1, "line");
        expectColor(points[i].fillColor, 0.08235294f, 0.49803922f, 0.34509805f, 1, "line fill");
        EXPECT_EQ(points[i].points[0].hasNormalized, m.lines[i].start.hasNormalized) << "flags unchanged";
    }
    // The end point of the second segment, which shows that the strips follow the list order and
    // run from start to end.
    EXPECT_FLOAT_EQ(points[1].points[1].y, 40.0f);
    // Without lines there is still one annotation, but it has no point sets, unlike Keypoints,
    // which always adds one.
    const auto none = annotationsOf(Lines());
    ASSERT_EQ(none->annotations.size(), 1u);
    EXPECT_TRUE(none->annotations[0].points.empty());
}

}  // namespace
}  // namespace zel
