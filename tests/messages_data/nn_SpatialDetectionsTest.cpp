// Spatial detection items and messages: keypoint units, the 2D part, link forms and re-mapping.
#include <gtest/gtest.h>

#include "data_support.hpp"
#include "zelvio/pipeline/datatype/SpatialImgDetections.hpp"

namespace zel {
namespace {

// Source size and current size are the same, so the result maps every point to itself until a test
// adds a step such as a scale.
ImgTransformation image(std::size_t width, std::size_t height) {
    ImgTransformation t;
    t.setSourceSize(width, height);
    t.setSize(width, height);
    return t;
}

TEST(SpatialImgDetection, DefaultsAndKeypointUnits) {
    SpatialImgDetection d;
    EXPECT_EQ(d.spatialCoordinates.z, 0.0f);
    EXPECT_EQ(d.boundingBoxMapping.depthThresholds.lowerThreshold, 100U);
    EXPECT_EQ(d.boundingBoxMapping.stepSize, -1);
    EXPECT_TRUE(d.getKeypoints().empty());
    EXPECT_TRUE(d.getKeypointSpatialCoordinates().empty());

    SpatialKeypointsList meters;
    meters.unit = LengthUnit::METER;
    d.setKeypoints(meters);
    EXPECT_EQ(d.keypoints->unit, LengthUnit::METER);
    // A bare vector replaces the whole list, unit included, so the METER set just before falls
    // back to MILLIMETER instead of carrying over.
    d.setKeypoints(std::vector<SpatialKeypoint>(2));
    EXPECT_EQ(d.keypoints->unit, LengthUnit::MILLIMETER);
    // Edges are indices into the keypoints. Two keypoints allow 0 and 1, so the edge {0, 2} points
    // past the end and is refused.
    EXPECT_THROW(d.setKeypoints(std::vector<SpatialKeypoint>(2), {{0, 2}}), std::invalid_argument);
    // Plain points fill in the image coordinates alone; confidence and spatial position keep their
    // zero defaults, even though the point's own z is 3.
    d.setKeypoints(std::vector<Point3f>{{1, 2, 3}});
    EXPECT_EQ(d.getKeypoints()[0].confidence, 0.0f);
    EXPECT_EQ(d.getKeypointSpatialCoordinates()[0].z, 0.0f);
}

TEST(SpatialImgDetection, TwoDimensionalPart) {
    SpatialKeypoint kp;
    kp.imageCoordinates = Point3f(1, 2, 0);
    kp.confidence = 0.5f;
    kp.labelName = "nose";
    kp.spatialCoordinates = Point3f(9, 9, 9);
    SpatialKeypointsList list(std::vector<SpatialKeypoint>{kp, kp}, {{0, 1}});
    SpatialImgDetection d(RotatedRect(Point2f(100, 50), Size2f(40, 20), 0), Point3f(1, 2, 3), list, "dog", 0.7f, 4);
    // The box spans x from 100 - 40/2 = 80 to 120, so a result of 1 below proves the corner was
    // copied and not derived from the box again.
    d.xmin = 1;  // assigned after the box: the 2D part keeps these corners
    const auto flat = d.getImgDetection();
    EXPECT_EQ(flat.label, 4U);
    EXPECT_EQ(flat.labelName, "dog");
    EXPECT_EQ(flat.xmin, 1.0f);
    EXPECT_EQ(flat.getBoundingBox().center.x, 100.0f);
    ASSERT_EQ(flat.getKeypoints().size(), 2U);
    EXPECT_EQ(flat.getKeypoints()[0].labelName, "nose");
    EXPECT_EQ(flat.getEdges().size(), 1U);

    SpatialImgDetection zeroCorners;
    zeroCorners.boundingBox = RotatedRect(Point2f(100, 50), Size2f(40, 20), 0);
    // With all corners still zero, the conversion derives them from the box: 100 - 40/2 = 80.
    EXPECT_EQ(zeroCorners.getImgDetection().xmin, 80.0f);

    SpatialImgDetection badEdges = d;
    // Writing to the field skips the checks of setKeypoints, so the self-edge {0, 0} is caught
    // later, at conversion.
    badEdges.keypoints->edges = {{0, 0}};
    EXPECT_THROW(badEdges.getImgDetection(), std::invalid_argument);
    EXPECT_THROW(SpatialImgDetection().getImgDetection(), std::runtime_error);
}

TEST(SpatialImgDetections, LinkFormAndRemapping) {
    SpatialImgDetections message;
    std::vector<std::uint8_t> metadata;
    DatatypeEnum datatype{};
    message.serialize(metadata, datatype);
    EXPECT_EQ(datatype, DatatypeEnum::SpatialImgDetections);
    // The exact bytes are pinned, so adding, removing or reordering a serialized member makes this
    // fail.
    EXPECT_EQ(test::hex(metadata), "B9 09 00 B9 02 00 00 B9 02 00 00 BE BA 00 BE 00 00 02");

    try {
        message.transformToInternal(image(10, 10));
        ADD_FAILURE();
    } catch(const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Source transformation is not set, cannot transform spatial image detections.");
    }

    SpatialImgDetection noDepth(RotatedRect(Point2f(10, 10), Size2f(4, 4), 0), Point3f(5, 6, 0), 0.5f, 1);
    SpatialImgDetection withDepth(RotatedRect(Point2f(20, 20), Size2f(4, 4), 0), Point3f(5, 6, -1.0f), 0.5f, 1);
    message.detections = {noDepth, withDepth};
    message.unit = LengthUnit::METER;
    message.setTransformation(image(100, 100));
    ImgTransformation scaled = image(100, 100);
    // Doubling both axes moves the centres from 10 to 20 and from 20 to 40, the numbers expected
    // below.
    scaled.addScale(2.0f, 2.0f);
    const auto copy = message.transformTo(scaled);
    EXPECT_EQ(copy.unit, LengthUnit::METER);
    EXPECT_NEAR(copy.detections[0].getCenterX(), 20.0f, 1e-3f);
    EXPECT_EQ(copy.detections[0].spatialCoordinates.x, 5.0f);  // no depth: position unchanged
    EXPECT_EQ(copy.detections[1].spatialCoordinates.z, -1.0f);  // negative depth: re-mapped without projection
    // transformTo works on a copy, so the original keeps its centre at 10.
    EXPECT_EQ(message.detections[0].getCenterX(), 10.0f);

    const auto back = test::relink(copy);
    EXPECT_EQ(back.unit, LengthUnit::METER);
    ASSERT_EQ(back.detections.size(), 2U);
    EXPECT_NEAR(back.detections[1].getCenterX(), 40.0f, 1e-3f);
}

}  // namespace
}  // namespace zel
