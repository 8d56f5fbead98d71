// Point clouds: packed points, organisation, bounding box against an independent computation with
// OpenCV, and the link form.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>

#include <opencv2/core.hpp>

#include "data_support.hpp"
#include "zelvio/pipeline/datatype/PointCloudData.hpp"

namespace zel {
namespace {

TEST(PointCloudData, NewCloudAndOrganisation) {
    PointCloudData cloud;
    EXPECT_NO_THROW(cloud.getTransformation());
    EXPECT_FALSE(cloud.isColor());
    EXPECT_TRUE(cloud.isSparse());
    EXPECT_EQ(cloud.getMaxZ(), 0.0f);
    struct Case {
        unsigned height;
        bool organized;
    };
    // Heights 0 and 1 both count as sparse and 2 is the first organized one, with isSparse the
    // exact opposite of isOrganized.
    for(const auto c : {Case{0, false}, Case{1, false}, Case{2, true}}) {
        cloud.setSize(std::make_tuple(640U, c.height));
        EXPECT_EQ(cloud.isOrganized(), c.organized) << c.height;
        EXPECT_EQ(cloud.isSparse(), !c.organized) << c.height;
    }
    // The loop left the cloud at 640 x 2. Sparseness follows from the height, so asking for it on
    // a cloud with several rows is a logic error.
    EXPECT_THROW(cloud.setSparse(true), std::logic_error);
    try {
        cloud.setSparse(false);
    } catch(const std::logic_error& e) {
        // C3 97 is the multiplication sign in UTF-8. The literal is split because a hex escape
        // takes in every hex digit after it, so the "1" would otherwise become part of \x97.
        EXPECT_NE(std::string(e.what()).find("(N\xC3\x97" "1)"), std::string::npos);
    }
    // A new cloud comes with a transformation, so it has to be removed to reach the error path of
    // the getter.
    cloud.transformation.reset();
    try {
        cloud.getTransformation();
        ADD_FAILURE();
    } catch(const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Transformation is not set");
    }
}

TEST(PointCloudData, PointsAndPayloadLengths) {
    PointCloudData cloud;
    cloud.setSize(3, 1);
    cloud.setPoints({{1, 2, 3}, {4, 5, 6}, {7, 8, 9}});
    // Three points of three 4-byte floats are 36 bytes; the coloured form below adds four colour
    // bytes per point, making 3 * 16 = 48.
    EXPECT_EQ(cloud.getData().size(), 36U);
    EXPECT_FALSE(cloud.isColor());
    EXPECT_EQ(cloud.getWidth(), 3U);
    EXPECT_EQ(cloud.getMaxX(), 0.0f);  // bounds are the producer's to update
    EXPECT_THROW(cloud.getPointsRGB(), std::runtime_error);

    cloud.setPointsRGB({{1, 2, 3, 10, 20, 30, 255}, {4, 5, 6, 1, 2, 3, 4}, {7, 8, 9, 0, 0, 0, 0}});
    EXPECT_EQ(cloud.getData().size(), 48U);
    EXPECT_TRUE(cloud.isColor());
    const auto plain = cloud.getPoints();
    ASSERT_EQ(plain.size(), 3U);
    // Reading plain points from a coloured cloud must step by 16 bytes. The second y is at 16 + 4
    // = 20; a 12-byte step would look at 16 and find x = 4.
    EXPECT_EQ(plain[1].y, 5.0f);
    const auto rgb = cloud.getPointsRGB();
    EXPECT_EQ(rgb[0].g, 20);
    EXPECT_EQ(rgb[1].a, 4);

    // An empty list also discards the earlier 48 bytes, so no old points remain readable.
    cloud.setPoints({});
    EXPECT_TRUE(cloud.getData().empty());
    EXPECT_TRUE(cloud.getPoints().empty());

    // Trailing bytes that do not make a whole point are never read.
    std::vector<std::uint8_t> bytes(25, 0);
    const float second[3] = {-1, 9, 4};
    std::memcpy(bytes.data() + 12, second, 12);
    cloud.setData(bytes);
    // setData takes bare bytes, so the flag is set explicitly to have them read as 12-byte points.
    cloud.setColor(false);
    EXPECT_EQ(cloud.getPoints().size(), 2U);
    cloud.updateBoundingBox();
    EXPECT_EQ(cloud.getMinX(), -1.0f);
    EXPECT_EQ(cloud.getMaxY(), 9.0f);

    // A colour flag on 12-byte points reads them as 16-byte ones: length / 16 of them.
    cloud.setPoints({{1, 2, 3}, {4, 5, 6}, {7, 8, 9}});
    cloud.setColor(true);
    // 36 / 16 gives 2 whole points, with 4 bytes left over.
    EXPECT_EQ(cloud.getPointsRGB().size(), 2U);
}

TEST(PointCloudData, BoundingBoxMatchesOpenCV) {
    // The fixed seed makes each run use the same points, so a mismatch can be reproduced.
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> dist(-50.0f, 50.0f);
    for(const bool color : {false, true}) {
        std::vector<Point3f> points;
        std::vector<Point3fRGBA> colored;
        for(int i = 0; i < 1000; ++i) {
            points.emplace_back(dist(rng), dist(rng), dist(rng));
            // Both lists hold the same coordinates, so the two passes differ only in the layout of
            // the payload.
            colored.push_back({points.back().x, points.back().y, points.back().z, 1, 2, 3, 4});
        }
        PointCloudData cloud;
        if(color)
            cloud.setPointsRGB(colored);
        else
            cloud.setPoints(points);
        cloud.updateBoundingBox();
        // Independent computation: the payload viewed as an N x (3 or 4) float matrix, column extrema.
        const int columns = color ? 4 : 3;
        // The matrix wraps the payload without copying it, so the cloud must outlive the view. In
        // the coloured form the fourth column is the colour bytes seen as a float, and the loop
        // below leaves it out.
        cv::Mat view(static_cast<int>(points.size()), columns, CV_32F, cloud.getData().data());
        double lo[3], hi[3];
        for(int axis = 0; axis < 3; ++axis) cv::minMaxLoc(view.col(axis), &lo[axis], &hi[axis]);
        // minMaxLoc reports doubles. A float widened to double and narrowed again keeps its value,
        // so exact equality is right here.
        EXPECT_EQ(cloud.getMinX(), static_cast<float>(lo[0]));
        EXPECT_EQ(cloud.getMinY(), static_cast<float>(lo[1]));
        EXPECT_EQ(cloud.getMinZ(), static_cast<float>(lo[2]));
        EXPECT_EQ(cloud.getMaxX(), static_cast<float>(hi[0]));
        EXPECT_EQ(cloud.getMaxY(), static_cast<float>(hi[1]));
        EXPECT_EQ(cloud.getMaxZ(), static_cast<float>(hi[2]));
    }

    PointCloudData small;
    small.setPoints({{1, 5, -2}, {3, -1, 0}});
    small.updateBoundingBox();
    EXPECT_EQ(small.getMinY(), -1.0f);
    EXPECT_EQ(small.getMinZ(), -2.0f);
    EXPECT_EQ(small.getMaxY(), 5.0f);

    PointCloudData withNan;
    withNan.setPoints({{1, 1, 1}, {NAN, 2, 2}, {3, 0, 0}});
    withNan.updateBoundingBox();
    // The NaN must neither become a bound nor stop later points from counting: the 3 comes after
    // it and still has to win.
    EXPECT_EQ(withNan.getMaxX(), 3.0f);
    EXPECT_EQ(withNan.getMinX(), 1.0f);

    PointCloudData empty;
    // Plants an old bound to show that updating an empty cloud sets it back to 0 instead of
    // keeping it.
    empty.setMaxX(9);
    empty.updateBoundingBox();
    EXPECT_EQ(empty.getMaxX(), 0.0f);
}

TEST(PointCloudData, CopiesShareThePoints) {
    PointCloudData cloud;
    cloud.setPoints({{1, 2, 3}});
    cloud.setInstanceNum(4);
    const auto copy = cloud.transformTo(ImgTransformation());
    // Equal addresses mean that the copy refers to the same bytes, so a change written into them
    // through one cloud is visible through the other.
    EXPECT_EQ(copy.getData().data(), cloud.getData().data());
    EXPECT_EQ(copy.getInstanceNum(), 4U);
}

TEST(PointCloudData, LinkForm) {
    PointCloudData cloud;
    std::vector<std::uint8_t> metadata;
    DatatypeEnum datatype{};
    cloud.serialize(metadata, datatype);
    EXPECT_EQ(datatype, DatatypeEnum::PointCloudData);
    const auto hex = test::hex(metadata);
    // 0F is 15 fields: two sizes, six bounds, instance, colour, transformation, two timestamps,
    // the optional system time and the sequence number.
    EXPECT_EQ(hex.substr(0, 5), "B9 0F");
    // width, height, six float bounds, instance, colour, then a present transformation structure.
    const std::string head = "00 00 88 00 00 00 00 88 00 00 00 00 88 00 00 00 00 88 00 00 00 00 88 00 00 00 00 88 00 00 00 00 00 00 B9";
    // Offset 6 skips "B9 0F" and the space after it. Only the start and end of the bytes are
    // compared, which leaves the content of the transformation free.
    EXPECT_EQ(hex.substr(6, head.size()), head);
    const std::string tail = "B9 02 00 00 B9 02 00 00 BE 00";
    EXPECT_EQ(hex.substr(hex.size() - tail.size()), tail);
}

}  // namespace
}  // namespace zel
