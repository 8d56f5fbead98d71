// Re-expressing beta results in another image. Oracle: OpenCV's perspectiveTransform through the
// two image transformations written out by hand (crop and scale, scale and rotation of one sensor).
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include <opencv2/core.hpp>

#include "BetaTestSupport.hpp"
#include "zelvio/pipeline/datatype/Classifications.hpp"
#include "zelvio/pipeline/datatype/Clusters.hpp"
#include "zelvio/pipeline/datatype/Keypoints.hpp"
#include "zelvio/pipeline/datatype/Lines.hpp"
#include "zelvio/pipeline/datatype/Map2D.hpp"
#include "zelvio/pipeline/datatype/Predictions.hpp"

namespace zel {
namespace {

using namespace test;
using namespace beta;

constexpr double kPi = 3.14159265358979323846;

// Source 640 x 480; crop (100, 50, 400, 300), then half size: a 200 x 150 image.
ImgTransformation cropAndScale() {
    ImgTransformation t = imageOf(640, 480);
    t.addCrop(100, 50, 400, 300).addScale(0.5f, 0.5f);
    return t;
}
cv::Matx33d cropAndScaleMatrix() {
    // Matrices apply from right to left: the crop's shift first, then the scale. Source pixel
    // (300, 200) becomes (200, 150) and then (100, 75), the centre of the 200 x 150 image.
    // Swapping the factors would halve first and shift by the full 100 and 50 afterwards.
    return cv::Matx33d(0.5, 0, 0, 0, 0.5, 0, 0, 0, 1) * cv::Matx33d(1, 0, -100, 0, 1, -50, 0, 0, 1);
}

// The same source at a quarter size (160 x 120), turned 30 degrees about (80, 60).
ImgTransformation scaleAndRotate() {
    ImgTransformation t = imageOf(640, 480);
    t.addScale(0.25f, 0.25f).addRotation(30.0f, Point2f(80.0f, 60.0f, false));
    return t;
}
cv::Matx33d scaleAndRotateMatrix() {
    const double a = 30.0 * kPi / 180.0;
    const cv::Matx33d toCentre(1, 0, -80, 0, 1, -60, 0, 0, 1);
    const cv::Matx33d rotate(std::cos(a), -std::sin(a), 0, std::sin(a), std::cos(a), 0, 0, 0, 1);
    const cv::Matx33d back(1, 0, 80, 0, 1, 60, 0, 0, 1);
    // Read from the right: quarter size, centre to the origin, turn, and back. Source pixel (360,
    // 240) scales to (90, 60), lies 10 to the right of the centre, and turns to about (88.66, 65).
    // Without the two shifts the turn would be about the image corner.
    return back * rotate * toCentre * cv::Matx33d(0.25, 0, 0, 0, 0.25, 0, 0, 0, 1);
}

// A point, the reason it is in the list, and the reading the transformation is expected to choose.
// That reading is stated by hand and not asked from Point2f, so the expectation does not depend on
// the code under test.
struct PointCase {
    Point2f point;
    const char* why;
    bool normalisedInput;  // how the point is read in the source image
};

// Points of the 200 x 150 image with each kind of marking.
const std::vector<PointCase> kPoints = {
    {Point2f(0.5f, 0.25f, true), "marked normalised", true},
    {Point2f(40.0f, 90.0f, false), "marked pixels", false},
    {Point2f(0.75f, 0.5f), "unmarked, inside 0..1: normalised", true},
    {Point2f(150.0f, 20.0f), "unmarked pixels", false},
    {Point2f(190.0f, 140.0f, false), "lands outside the target: kept, not clipped", false},
};

// The oracle: the point through the inverse of A and then through B, with normalisation by the
// image sizes where the point is normalised.
cv::Point2d expectedPixel(const PointCase& c) {
    cv::Point2d p(c.point.x, c.point.y);
    // The matrices work in pixels, so a normalised point is first scaled by the size of its own
    // image: (0.5, 0.25) becomes (100, 37.5).
    if(c.normalisedInput) p = {p.x * 200.0, p.y * 150.0};
    std::vector<cv::Point2d> in{p}, out;
    // The inverse leads back to the source image, the other matrix on to the target. (100, 37.5)
    // goes to (300, 125) in the source and lands near (90.04, 32.60).
    const cv::Matx33d h = scaleAndRotateMatrix() * cropAndScaleMatrix().inv();
    cv::perspectiveTransform(in, out, cv::Mat(h));
    // A normalised point stays normalised, now by the target's 160 x 120: (90.04, 32.60) becomes
    // about (0.563, 0.272). Dividing by the old 200 x 150 would put it in the wrong place.
    return c.normalisedInput ? cv::Point2d(out[0].x / 160.0, out[0].y / 120.0) : out[0];
}

void expectMapped(const Point2f& actual, const PointCase& c, bool flagsKept, const std::string& what) {
    const cv::Point2d expected = expectedPixel(c);
    // The limits are of similar strength in both units: 1e-4 of a width of 160 is 0.016 pixels,
    // against 0.02 for pixel points.
    const double tolerance = c.normalisedInput ? 1e-4 : 2e-2;
    EXPECT_NEAR(actual.x, expected.x, tolerance) << what << ": " << c.why;
    EXPECT_NEAR(actual.y, expected.y, tolerance) << what << ": " << c.why;
    // Keypoint coordinates have no marking to compare, so their test passes false and stops here.
    if(!flagsKept) return;
    if(c.normalisedInput) {
        EXPECT_TRUE(actual.hasNormalized && actual.normalized) << what << ": " << c.why << " comes back marked normalised";
    } else {
        // The explicit pixel marking is not carried over: a point that was marked as pixels
        // returns with no marking, just like one that never had any.
        EXPECT_FALSE(actual.hasNormalized) << what << ": " << c.why << " comes back unmarked";
    }
}

TEST(BetaTransform, ClustersRemapEveryPoint) {
    Clusters m;
    m.setTransformation(cropAndScale());
    // One point per cluster and a label tied to the index, so a reordered or mixed-up result shows
    // in the label before the coordinates are compared.
    for(std::size_t i = 0; i < kPoints.size(); ++i) m.clusters.push_back({static_cast<std::int32_t>(10 + i), {kPoints[i].point}});
    const Clusters moved = m.transformTo(scaleAndRotate());
    ASSERT_EQ(moved.clusters.size(), kPoints.size());
    for(std::size_t i = 0; i < kPoints.size(); ++i) {
        EXPECT_EQ(moved.clusters[i].label, static_cast<std::int32_t>(10 + i));
        ASSERT_EQ(moved.clusters[i].points.size(), 1u);
        expectMapped(moved.clusters[i].points[0], kPoints[i], true, "cluster");
        // Checks that transformTo worked on a copy of the points and not on those of m.
        EXPECT_EQ(m.clusters[i].points[0].x, kPoints[i].point.x) << "the source is unchanged";
    }
    EXPECT_TRUE(moved.getTransformation()->isEqualTransformation(scaleAndRotate()));
    EXPECT_TRUE(m.getTransformation()->isEqualTransformation(cropAndScale()));
}

TEST(BetaTransform, LinesRemapBothEnds) {
    Lines m;
    m.setTransformation(cropAndScale());
    // Neighbouring points form a line, so five points give four lines and each inner point serves
    // once as an end and once as a start. The first line runs from a normalised to a pixel point,
    // so each end has to be read by its own marking.
    for(std::size_t i = 0; i + 1 < kPoints.size(); ++i) m.lines.push_back({kPoints[i].point, kPoints[i + 1].point, 0.25f * static_cast<float>(i)});
    m.transformToInternal(scaleAndRotate());
    ASSERT_EQ(m.lines.size(), kPoints.size() - 1);
    for(std::size_t i = 0; i < m.lines.size(); ++i) {
        expectMapped(m.lines[i].start, kPoints[i], true, "start");
        expectMapped(m.lines[i].end, kPoints[i + 1], true, "end");
        EXPECT_EQ(m.lines[i].confidence, 0.25f * static_cast<float>(i));
    }
    EXPECT_TRUE(m.getTransformation()->isEqualTransformation(scaleAndRotate()));
}

TEST(BetaTransform, KeypointsRemapXAndYOnly) {
    Keypoints m;
    m.setTransformation(cropAndScale());
    std::vector<Keypoint> keypoints;
    for(std::size_t i = 0; i < kPoints.size(); ++i) {
        Keypoint k;
        // z has no counterpart in a flat image transformation; 3.5 has to come back exactly,
        // unscaled.
        k.imageCoordinates = Point3f(kPoints[i].point.x, kPoints[i].point.y, 3.5f);
        k.confidence = 0.9f;
        k.label = static_cast<std::uint32_t>(i);
        k.labelName = "k" + std::to_string(i);
        keypoints.push_back(k);
    }
    m.setKeypoints(keypoints, {{0, 1}, {3, 4}});
    const Keypoints moved = m.transformTo(scaleAndRotate());
    const auto result = moved.getKeypoints();
    ASSERT_EQ(result.size(), kPoints.size());
    for(std::size_t i = 0; i < result.size(); ++i) {
        // Keypoints carry no marking: the values alone decide, so the marked cases read as their values do.
        PointCase asValues = kPoints[i];
        // An unmarked point counts as normalised when its values lie within 0..1. For these five
        // points that gives the same reading as their markings: (0.5, 0.25) is normalised, (40,
        // 90) is pixels.
        asValues.normalisedInput = Point2f(asValues.point.x, asValues.point.y).isNormalized();
        expectMapped(Point2f(result[i].imageCoordinates.x, result[i].imageCoordinates.y), asValues, false, "keypoint");
        EXPECT_EQ(result[i].imageCoordinates.z, 3.5f);
        EXPECT_EQ(result[i].confidence, 0.9f);
        EXPECT_EQ(result[i].label, i);
        EXPECT_EQ(result[i].labelName, "k" + std::to_string(i));
    }
    // Edges refer to keypoints by index, so they stay correct only as long as the remapping keeps
    // the order of the list.
    EXPECT_EQ(moved.getEdges(), m.getEdges());
    EXPECT_EQ(m.getKeypoints()[1].imageCoordinates.x, 40.0f) << "the source is unchanged";
}

TEST(BetaTransform, WithoutTransformationNothingChanges) {
    const ImgTransformation target = scaleAndRotate();
    // Runs both forms of the transformation on its own copy of the message. It returns the error
    // text, or a note naming the call that changed the metadata, so one string comparison at the
    // call site covers everything.
    const auto check = [&](auto message, auto unchanged) {
        const auto before = metadataOf(message);
        std::string error = errorOf<std::runtime_error>([&] { message.transformTo(target); });
        // Compared before the in-place call, so that a change is blamed on the right one of the
        // two.
        if(metadataOf(message) != before) return std::string("changed by transformTo");
        const std::string inPlace = errorOf<std::runtime_error>([&] { message.transformToInternal(target); });
        if(metadataOf(message) != before || !unchanged(message)) return std::string("changed by transformToInternal");
        // When the two texts differ, both are returned joined, which cannot equal the expected
        // message and shows the difference in the report.
        return error == inPlace ? error : error + " | " + inPlace;
    };
    const auto always = [](const auto&) { return true; };

    Classifications classifications;
    classifications.classes = {"a"};
    EXPECT_EQ(check(classifications, always), "Source transformation is not set, cannot transform classifications.");
    Predictions predictions;
    predictions.predictions = {1.0f};
    EXPECT_EQ(check(predictions, always), "Source transformation is not set, cannot transform predictions.");
    EXPECT_EQ(check(Map2D({1.0f}, 1, 1), always), "Source transformation is not set, cannot transform map.");
    Clusters clusters;
    clusters.clusters = {{1, {Point2f(3.0f, 4.0f)}}};
    EXPECT_EQ(check(clusters, always), "Source transformation is not set, cannot transform clusters.");
    Keypoints keypoints;
    Keypoint k;
    k.imageCoordinates = Point3f(5.0f, 6.0f, 7.0f);
    keypoints.setKeypoints({k});
    EXPECT_EQ(check(keypoints, always), "Source transformation is not set, cannot transform keypoints.");
    Lines lines;
    lines.lines = {{Point2f(1.0f, 2.0f), Point2f(3.0f, 4.0f), 0.5f}};
    EXPECT_EQ(check(lines, always), "Source transformation is not set, cannot transform lines.");
}

TEST(BetaTransform, NonGeometricResultsOnlyTakeTheTarget) {
    Classifications c;
    c.classes = {"x", "y"};
    c.scores = {0.6f, 0.4f};
    c.setTransformation(cropAndScale());
    // Class names and scores have no position in the image, so only the transformation is
    // replaced; the source keeps its own, as checked below.
    const auto moved = c.transformTo(scaleAndRotate());
    EXPECT_EQ(moved.classes, c.classes);
    EXPECT_EQ(moved.scores, c.scores);
    EXPECT_TRUE(moved.getTransformation()->isEqualTransformation(scaleAndRotate()));
    EXPECT_TRUE(c.getTransformation()->isEqualTransformation(cropAndScale()));

    Predictions p;
    p.predictions = {1.5f};
    p.setTransformation(cropAndScale());
    // The in-place form changes p itself: the value stays and the reference to the image moves to
    // the target.
    p.transformToInternal(scaleAndRotate());
    EXPECT_EQ(p.getFirstPrediction(), 1.5f);
    EXPECT_TRUE(p.getTransformation()->isEqualTransformation(scaleAndRotate()));

    Map2D map({1.0f, 2.0f, 3.0f, 4.0f}, 2, 2);
    map.setTransformation(cropAndScale());
    const Map2D movedMap = map.transformTo(scaleAndRotate());
    EXPECT_EQ(movedMap.getMap(), map.getMap()) << "the map is not resampled";
    // The map stays 2 x 2 although the target image is 160 x 120: its size describes its own grid
    // and not the image it refers to.
    EXPECT_EQ(movedMap.getWidth(), 2u);
    EXPECT_EQ(movedMap.getHeight(), 2u);
    EXPECT_TRUE(movedMap.getTransformation()->isEqualTransformation(scaleAndRotate()));
}

}  // namespace
}  // namespace zel
