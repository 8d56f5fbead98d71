// Tracklets, AprilTags, spatial location results and maps: link forms and re-mapping between images.
#include <gtest/gtest.h>

#include <cmath>

#include "data_support.hpp"
#include "zelvio/pipeline/datatype/AprilTags.hpp"
#include "zelvio/pipeline/datatype/MapData.hpp"
#include "zelvio/pipeline/datatype/SpatialLocationCalculatorData.hpp"
#include "zelvio/pipeline/datatype/Tracklets.hpp"
#include "support/TestUtil.hpp"

using zel::test::errorOf;

namespace zel {
namespace {

// Source and current size are equal, so this describes an untouched image. Tests add a scale on
// top to get a target that differs by a known factor.
ImgTransformation image(std::size_t width, std::size_t height) {
    ImgTransformation t;
    t.setSourceSize(width, height);
    t.setSize(width, height);
    return t;
}

TEST(Tracklets, LinkForm) {
    Tracklets message;
    std::vector<std::uint8_t> metadata;
    DatatypeEnum datatype{};
    message.serialize(metadata, datatype);
    EXPECT_EQ(datatype, DatatypeEnum::Tracklets);
    // Seven fields: an empty array of tracklets (BA 00), nil for the transformation, the two
    // timestamps, nil for the system time, then two small numbers. The last default is 2, not 0,
    // so it shows up in the bytes.
    EXPECT_EQ(test::hex(metadata), "B9 07 BA 00 BE B9 02 00 00 B9 02 00 00 BE 00 02");

    Tracklet t;
    t.id = -3;
    t.velocity = Point3f(1, 2, 3);
    t.speed = 3.7f;
    t.srcImgDetection.label = 9;
    message.tracklets = {t, Tracklet{}};
    const auto back = test::relink(message);
    ASSERT_EQ(back.tracklets.size(), 2U);
    EXPECT_EQ(back.tracklets[0].id, -3);
    // The status was never set, so this checks that the default also survives the trip.
    EXPECT_EQ(back.tracklets[0].status, Tracklet::TrackingStatus::LOST);
    // Floats travel as their four bytes, so the value comes back exactly and needs no tolerance.
    EXPECT_EQ(*back.tracklets[0].speed, 3.7f);
    EXPECT_FALSE(back.tracklets[1].velocity.has_value());
    EXPECT_EQ(back.tracklets[0].srcImgDetection.label, 9U);
}

TEST(Tracklets, RemapsRoisAndKeepsTheirFlags) {
    // The missing transformation is reported even though the list is empty, so the check does not
    // depend on there being a tracklet to map.
    EXPECT_EQ(errorOf([] { Tracklets().transformToInternal(image(10, 10)); }), "Source transformation is not set, cannot transform tracklets.");

    Tracklets message;
    message.setTransformation(image(100, 100));
    Tracklet pixels;
    pixels.roi = Rect(10, 20, 30, 40);
    // The region is given as x, y, width and height but the box by its corners: 10 + 30 = 40 and
    // 20 + 40 = 60 describe the same area.
    pixels.srcImgDetection.setOuterBoundingBox(10, 20, 40, 60);
    Tracklet normalized;
    normalized.roi = Rect(0.1f, 0.2f, 0.3f, 0.4f);
    normalized.srcImgDetection.setOuterBoundingBox(0.1f, 0.2f, 0.4f, 0.6f);
    normalized.speed = 1.0f;
    message.tracklets = {pixels, normalized};

    ImgTransformation scaled = image(100, 100);
    scaled.addScale(2.0f, 2.0f);
    const auto copy = message.transformTo(scaled);
    // Scaling by 2 maps x from 10 to 20 and the height from 40 to 80, still in pixels.
    EXPECT_NEAR(copy.tracklets[0].roi.x, 20.0f, 1e-3f);
    EXPECT_NEAR(copy.tracklets[0].roi.height, 80.0f, 1e-3f);
    EXPECT_FALSE(copy.tracklets[0].roi.hasNormalized);
    // 0.1 of 100 pixels is 10, which becomes 20 in a 200 pixel wide target, and 20 / 200 is 0.1
    // again.
    EXPECT_NEAR(copy.tracklets[1].roi.x, 0.1f, 1e-5f);  // normalised to the (larger) target image
    EXPECT_NEAR(copy.tracklets[1].roi.width, 0.3f, 1e-5f);
    EXPECT_FALSE(copy.tracklets[1].velocity.has_value());
    EXPECT_EQ(*copy.tracklets[1].speed, 1.0f);
    EXPECT_TRUE(copy.tracklets[0].srcImgDetection.boundingBox.has_value());
    // transformTo leaves the original untouched and returns the mapped tracklets as a new message.
    EXPECT_EQ(message.tracklets[0].roi.x, 10.0f);

    Tracklets noBox;
    noBox.setTransformation(image(10, 10));
    // The transformation is set this time, so the call gets past the first check and stops at the
    // default detection, whose box is all zeros.
    noBox.tracklets.resize(1);
    EXPECT_EQ(errorOf([&] { noBox.transformToInternal(image(10, 10)); }), "All bounding box values are zero, no bounding box can be built.");
}

TEST(Tracklets, SpatialDetectionFromATrackletDetection) {
    ImgDetection d(RotatedRect(Point2f(50, 50), Size2f(10, 10), 0), "car", 0.8f, 3);
    d.setKeypoints(std::vector<Keypoint>(2), {{1, 0}});
    const auto spatial = createSpatialDetection(d, Point3f(1, 2, 3));
    EXPECT_EQ(spatial.labelName, "car");
    EXPECT_EQ(spatial.label, 3U);
    EXPECT_EQ(spatial.spatialCoordinates.z, 3.0f);
    ASSERT_EQ(spatial.getKeypoints().size(), 2U);
    // The keypoints carry no position of their own in space, so the point given for the detection
    // is used for them: y is 2 for the second keypoint too.
    EXPECT_EQ(spatial.getKeypoints()[1].spatialCoordinates.y, 2.0f);
    EXPECT_EQ(spatial.keypoints->unit, LengthUnit::MILLIMETER);
    EXPECT_EQ(spatial.getEdges(), d.getEdges());
    // A detection without keypoints gives an unset optional, not a present but empty list.
    EXPECT_FALSE(createSpatialDetection(ImgDetection(RotatedRect(Point2f(5, 5), Size2f(2, 2), 0), 1, 1), {}).keypoints.has_value());
}

TEST(AprilTags, LinkFormAndCornerRemapping) {
    AprilTags tags;
    std::vector<std::uint8_t> metadata;
    DatatypeEnum datatype{};
    tags.serialize(metadata, datatype);
    EXPECT_EQ(datatype, DatatypeEnum::AprilTags);
    // The order differs from that of Tracklets: the sequence number comes first and the array
    // last. The two nil bytes before it are the absent system time and transformation.
    EXPECT_EQ(test::hex(metadata), "B9 06 00 B9 02 00 00 B9 02 00 00 BE BE BA 00");
    EXPECT_EQ(errorOf([&] { tags.transformToInternal(image(10, 10)); }), "Source transformation is not set, cannot transform AprilTags.");

    AprilTag tag;
    tag.id = 11;
    tag.topLeft = Point2f(10, 10, false);
    tag.topRight = Point2f(20, 10, false);
    // One corner is normalized while the others are in pixels, so each corner has to be mapped by
    // its own flag and keep it.
    tag.bottomRight = Point2f(0.2f, 0.2f, true);
    tag.bottomLeft = Point2f(10, 20, false);
    tags.aprilTags = {tag};
    tags.setTransformation(image(100, 100));
    ImgTransformation scaled = image(100, 100);
    scaled.addScale(2.0f, 2.0f);
    const auto copy = tags.transformTo(scaled);
    EXPECT_NEAR(copy.aprilTags[0].topRight.x, 40.0f, 1e-3f);
    // 0.2 of 100 is pixel 20, scaled to 40, and 40 / 200 gives 0.2 again, while the pixel corner
    // topRight.x goes from 20 to 40.
    EXPECT_NEAR(copy.aprilTags[0].bottomRight.x, 0.2f, 1e-5f);
    EXPECT_TRUE(copy.aprilTags[0].bottomRight.normalized);
    EXPECT_EQ(copy.aprilTags[0].id, 11);
    const auto back = test::relink(copy);
    EXPECT_TRUE(back.transformation.has_value());
    EXPECT_EQ(back.aprilTags[0].topLeft.x, copy.aprilTags[0].topLeft.x);
}

TEST(SpatialLocationCalculatorData, LinkFormOfDefaultRecords) {
    SpatialLocationCalculatorData data;
    std::vector<std::uint8_t> metadata;
    DatatypeEnum datatype{};
    data.serialize(metadata, datatype);
    EXPECT_EQ(datatype, DatatypeEnum::SpatialLocationCalculatorData);
    EXPECT_EQ(test::hex(metadata), "B9 05 00 B9 02 00 00 B9 02 00 00 BE BA 00");

    data.spatialLocations.resize(1);
    // Reuses the filled vector; the expected bytes start at the structure mark again, so the
    // earlier content must be gone.
    data.serialize(metadata, datatype);
    // config: roi zeros and flags, thresholds 100 and 65535, MEDIAN 4, step -1; then 3 floats,
    // two uint16, a uint32 and the point.
    const std::string f0 = "88 00 00 00 00";
    // The nesting is a record of 8 fields, a config of 4 and a region of 6. Small numbers take one
    // byte (64 is 100), while 65535 needs the mark 81 and two more bytes. Step -1 is the single
    // byte FF.
    const std::string record = "B9 08 B9 04 B9 06 " + f0 + " " + f0 + " " + f0 + " " + f0 + " 00 00 B9 02 64 81 FF FF 04 FF " + f0 + " " + f0 + " " + f0
                               + " 00 00 00 B9 03 " + f0 + " " + f0 + " " + f0;
    EXPECT_EQ(test::hex(metadata), "B9 05 00 B9 02 00 00 B9 02 00 00 BE BA 01 " + record);

    auto copy = data.getSpatialLocations();
    // copy is a vector of its own, so changing a record in it leaves the message's record at 0.
    copy[0].depthMin = 5;
    EXPECT_EQ(data.spatialLocations[0].depthMin, 0);
}

TEST(MapData, LinkFormNestsTheFrameMetadataOnly) {
    MapData map;
    std::vector<std::uint8_t> metadata;
    DatatypeEnum datatype{};
    map.serialize(metadata, datatype);
    EXPECT_EQ(datatype, DatatypeEnum::MapData);
    std::vector<std::uint8_t> frameMetadata;
    DatatypeEnum frameTag{};
    map.map.serialize(frameMetadata, frameTag);
    // The frame's part is taken from its own serialize call, so this test fixes where the frame
    // sits among the seven fields but not its inner layout.
    EXPECT_EQ(test::hex(metadata), "B9 07 B9 02 00 00 B9 02 00 00 BE 00 " + test::hex(frameMetadata) + " 88 00 00 00 00 88 00 00 00 00");

    map.map.setData(std::vector<std::uint8_t>(100, 7));
    // A float takes five bytes whatever its value, so the new minX cannot change the length
    // compared below.
    map.minX = 1.5f;
    std::vector<std::uint8_t> withPixels;
    map.serialize(withPixels, datatype);
    EXPECT_EQ(withPixels.size(), metadata.size());  // no pixel bytes in the metadata
    // The 100 pixel bytes belong to the nested frame; the payload of the map message itself stays
    // empty.
    EXPECT_TRUE(map.getData().empty());
    EXPECT_EQ(test::relink(map).minX, 1.5f);
}

}  // namespace
}  // namespace zel
