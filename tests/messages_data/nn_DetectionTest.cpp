// Detection items: the two box views, keypoints and edges, the spatial item's 2D part, and the
// rotated-rectangle corners they rely on (against OpenCV's boxPoints and rotatedRectangleIntersection).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include <opencv2/imgproc.hpp>

#include "data_support.hpp"
#include "zelvio/pipeline/datatype/ImgDetection.hpp"

namespace zel {
namespace {

// Checks that a detection's corner members and its optional rotated box answer the same questions,
// whichever of the two was filled in. The setters fill both views, whereas the getters derive a
// missing view on request, and with neither present they throw. Keypoints and their edges are
// tested for validation order and for what is stored after a refusal. The last tests compare the
// rotated-rectangle corners with OpenCV, because outer boxes are built on that geometry.
constexpr float kTol = 1e-5f;

// Both arrays run xmin, ymin, xmax, ymax. The reason text is printed with a mismatch because the
// table-driven tests call this from a loop.
void expectOuter(const std::array<float, 4>& got, std::array<float, 4> want, const char* why) {
    for(int i = 0; i < 4; ++i) EXPECT_NEAR(got[i], want[i], kTol) << why << " corner " << i;
}

TEST(ImgDetection, DefaultHasNoBox) {
    const ImgDetection d;
    EXPECT_EQ(d.label, 0U);
    EXPECT_TRUE(d.labelName.empty());
    EXPECT_FALSE(d.boundingBox.has_value());
    EXPECT_FALSE(d.keypoints.has_value());
    // All three getters must reach the same error when neither corners nor a stored box exist, so
    // no caller mistakes a zero box for a real one.
    for(const std::function<void()>& call : std::vector<std::function<void()>>{
            [&] { d.getBoundingBox(); }, [&] { d.getCenterX(); }, [&] { d.getOuterBoundingBox(); }}) {
        try {
            call();
            ADD_FAILURE() << "expected an error";
        } catch(const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "All bounding box values are zero, no bounding box can be built.");
        }
    }
}

TEST(ImgDetection, BoxesAndTheirCorners) {
    struct Case {
        const char* why;
        RotatedRect box;
        std::optional<std::pair<unsigned, unsigned>> imageSize;
        std::array<float, 4> corners;
    };
    // A normalised box can be turned in pixels or in its own units. In a 200 x 100 image, 0.2 x
    // 0.1 is 40 x 10 pixels; a quarter turn makes it 10 x 40, or 0.05 x 0.4 normalised, giving x
    // 0.475 to 0.525 and y 0.3 to 0.7. Without an image size the same turn merely swaps the sides
    // to 0.1 x 0.2.
    const Case cases[] = {
        {"normalised, angle 0", RotatedRect(Point2f(0.5f, 0.5f), Size2f(0.2f, 0.1f), 0), std::nullopt, {0.4f, 0.45f, 0.6f, 0.55f}},
        {"normalised, turned in pixel space", RotatedRect(Point2f(0.5f, 0.5f), Size2f(0.2f, 0.1f), 90), std::make_pair(200U, 100U),
         {0.475f, 0.3f, 0.525f, 0.7f}},
        {"normalised, turned in its own units", RotatedRect(Point2f(0.5f, 0.5f), Size2f(0.2f, 0.1f), 90), std::nullopt, {0.45f, 0.4f, 0.55f, 0.6f}},
        {"pixels ignore the image size", RotatedRect(Point2f(100, 50), Size2f(40, 20), 0), std::make_pair(0U, 0U), {80, 40, 120, 60}},
        {"centre 0,0 and size 1,1 count as pixels", RotatedRect(Point2f(0, 0), Size2f(1, 1), 0), std::make_pair(0U, 0U), {-0.5f, -0.5f, 0.5f, 0.5f}},
    };
    for(const auto& c : cases) {
        ImgDetection d;
        // The pixel cases pass an image size of 0 x 0 on purpose, which would throw if the setter
        // consulted it for a box already in pixels.
        if(c.imageSize)
            d.setBoundingBox(c.box, c.imageSize->first, c.imageSize->second);
        else
            d.setBoundingBox(c.box);
        expectOuter({d.xmin, d.ymin, d.xmax, d.ymax}, c.corners, c.why);
        EXPECT_EQ(d.getBoundingBox().angle, c.box.angle) << c.why;  // the given box is stored as it is
    }

    ImgDetection zeroSize;
    try {
        // One zero dimension is enough to refuse a normalised box, since going to pixels and back
        // divides by both.
        zeroSize.setBoundingBox(RotatedRect(Point2f(0.5f, 0.5f), Size2f(0.2f, 0.1f), 0), 0, 100);
        ADD_FAILURE() << "a normalised box needs an image size";
    } catch(const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Width and height must be non-zero to denormalize RotatedRect");
    }
    ImgDetection mixed;
    // The centre is normalised but the size is in pixels, so the box has no single unit and must
    // be refused.
    EXPECT_THROW(mixed.setBoundingBox(RotatedRect(Point2f(0.5f, 0.5f), Size2f(50, 30), 0)), std::runtime_error);
}

TEST(ImgDetection, OuterBoxesAndBoxesFromCorners) {
    ImgDetection d;
    // xmin lies above xmax and is stored unsorted. The derived values still hold: the centre is
    // (0.6 + 0.4) / 2 = 0.5 and the height 0.8 - 0.2 = 0.6.
    d.setOuterBoundingBox(0.6f, 0.2f, 0.4f, 0.8f);
    expectOuter({d.xmin, d.ymin, d.xmax, d.ymax}, {0.6f, 0.2f, 0.4f, 0.8f}, "corners kept in their order");
    EXPECT_NEAR(d.getCenterX(), 0.5f, kTol);
    EXPECT_NEAR(d.getHeight(), 0.6f, kTol);
    EXPECT_TRUE(d.getBoundingBox().isNormalized());

    ImgDetection pixels;
    // The centre is (10 + 110) / 2 = 60 across and (20 + 220) / 2 = 120 down, and values of this
    // size make the box a pixel box.
    pixels.setOuterBoundingBox(10, 20, 110, 220);
    EXPECT_EQ(pixels.getCenterX(), 60.0f);
    EXPECT_EQ(pixels.getCenterY(), 120.0f);
    EXPECT_FALSE(pixels.getBoundingBox().isNormalized());

    // Here the members are written directly, without a setter, so no rotated box exists and the
    // getter has to build one from the corners. They are reversed, from 2 to 1, yet the width
    // comes out as a positive 1.
    ImgDetection cornersOnly;
    cornersOnly.xmin = 2;
    cornersOnly.ymin = 2;
    cornersOnly.xmax = 1;
    cornersOnly.ymax = 1;
    const auto built = cornersOnly.getBoundingBox();
    EXPECT_EQ(built.center.x, 1.5f);
    EXPECT_EQ(built.size.width, 1.0f);
    EXPECT_FALSE(built.isNormalized());
    EXPECT_FALSE(cornersOnly.boundingBox.has_value());  // built, not stored

    // Zero corners fall back to the stored box; one set corner wins even when it disagrees.
    ImgDetection stored;
    // Assigning the box directly leaves the four corner members at zero, which makes the getter
    // compute 100 - 20 = 80 and 100 + 20 = 120 across, and 50 - 10 = 40 and 50 + 10 = 60 down.
    stored.boundingBox = RotatedRect(Point2f(100, 50), Size2f(40, 20), 0);
    expectOuter(stored.getOuterBoundingBox(), {80, 40, 120, 60}, "box outer rectangle");
    stored.ymax = 7;
    expectOuter(stored.getOuterBoundingBox(), {0, 0, 0, 7}, "stored corners");
    stored.ymax = NAN;  // a NaN corner counts as set
    EXPECT_TRUE(std::isnan(stored.getOuterBoundingBox()[3]));
}

TEST(ImgDetection, KeypointsAndEdges) {
    ImgDetection d;
    try {
        // Even an empty edge list is refused while no keypoints were set. This is a runtime_error,
        // whereas bad indices raise invalid_argument.
        d.setEdges({});
        ADD_FAILURE();
    } catch(const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "No keypoints set, cannot set edges.");
    }
    // An empty keypoint list counts as set, so an empty edge list is now fine, but any index is
    // out of range.
    d.setKeypoints(std::vector<Keypoint>{});
    EXPECT_NO_THROW(d.setEdges({}));
    EXPECT_THROW(d.setEdges({{0, 1}}), std::invalid_argument);

    d.setKeypoints(std::vector<Point2f>{{1, 2}, {3, 4}, {5, 6}});
    // Plain 2D points become keypoints with z 0 and confidence 0, which differs from the -1 of a
    // default-constructed Keypoint.
    EXPECT_EQ(d.getKeypoints()[2].imageCoordinates.z, 0.0f);
    EXPECT_EQ(d.getKeypoints()[2].confidence, 0.0f);
    EXPECT_FALSE(d.getKeypoints2f()[0].hasNormalized);
    EXPECT_EQ(Keypoint{}.confidence, -1.0f);

    struct Case {
        const char* why;
        Edge edge;
        const char* error;  // nullptr: valid
    };
    // Three keypoints allow indices 0 to 2, so 3 is the first bad one. The last case breaks both
    // rules at once and fixes which check runs first.
    const Case cases[] = {
        {"forward edge", {0, 2}, nullptr},
        {"reverse edge", {2, 0}, nullptr},
        {"second index out of range", {1, 3}, "Edge index out of range."},
        {"self loop", {1, 1}, "Self-loop edges are not allowed."},
        {"out of range beats self loop", {3, 3}, "Edge index out of range."},
    };
    for(const auto& c : cases) {
        ImgDetection item;
        const std::vector<Keypoint> three(3);
        try {
            // Passing keypoints and edges together validates the edges before storing anything, so
            // a refusal leaves the item without keypoints.
            item.setKeypoints(three, {c.edge});
            EXPECT_EQ(c.error, nullptr) << c.why;
            EXPECT_EQ(item.getEdges().size(), 1U);
        } catch(const std::invalid_argument& e) {
            // An exception in a case marked valid ends the test here, before its text is compared
            // with a null pointer.
            ASSERT_NE(c.error, nullptr) << c.why;
            EXPECT_STREQ(e.what(), c.error) << c.why;
            EXPECT_FALSE(item.keypoints.has_value()) << c.why;  // nothing stored
        }
    }
    // setEdges stores the rejected edges before it refuses them.
    ImgDetection item;
    // Two keypoints make index 5 invalid. A caller that catches the error still finds the bad edge
    // in the item, unlike with the two-argument setKeypoints above.
    item.setKeypoints(std::vector<Keypoint>(2));
    EXPECT_THROW(item.setEdges({{0, 5}}), std::invalid_argument);
    EXPECT_EQ(item.getEdges().size(), 1U);
}

TEST(ImgDetection, LinkFormOfOneItem) {
    ImgDetection d;
    d.label = 3;
    d.labelName = "cat";
    d.setKeypoints(std::vector<Keypoint>(2), {{0, 1}});
    const auto bytes = utility::serializeNop(d);
    // 9 members; no box (nil); keypoints: 2 members, array of 2 keypoints of 4, edges as 8-byte blobs.
    const std::string kp = "B9 04 B9 03 88 00 00 00 00 88 00 00 00 00 88 00 00 00 00 88 00 00 80 BF 00 BD 00";
    // The comparison covers the entire encoding, so a change to the members of the detection, the
    // keypoint or the edge fails here even if writing and reading still agree with each other.
    EXPECT_EQ(test::hex(bytes), "B9 09 03 BD 03 63 61 74 88 00 00 00 00 88 00 00 00 00 88 00 00 00 00 88 00 00 00 00 88 00 00 00 00 BE B9 02 BA 02 "
                                    + kp + " " + kp + " BA 01 BC 08 00 00 00 00 01 00 00 00");
    ImgDetection back;
    utility::deserializeNop(bytes, back);
    EXPECT_EQ(back.getEdges(), d.getEdges());
    EXPECT_EQ(back.labelName, "cat");
}

// Puts corners into a fixed order, by x and then by y, so that two corner lists can be compared
// without relying on the corner each one starts from.
std::vector<cv::Point2f> sortedPoints(std::vector<cv::Point2f> points) {
    std::sort(points.begin(), points.end(), [](const cv::Point2f& a, const cv::Point2f& b) { return a.x != b.x ? a.x < b.x : a.y < b.y; });
    return points;
}

TEST(RotatedRectGeometry, CornersMatchOpenCV) {
    // The set reaches beyond ordinary boxes: a negative angle, one past a full turn (400 degrees),
    // a negative width and a normalised box.
    const RotatedRect rects[] = {
        RotatedRect(Point2f(100, 50), Size2f(40, 20), 0),    RotatedRect(Point2f(320, 240), Size2f(100, 30), 30),
        RotatedRect(Point2f(10, 10), Size2f(7, 3), -75),      RotatedRect(Point2f(0, 0, false), Size2f(2, 2, false), 45),
        RotatedRect(Point2f(50, 60), Size2f(13, 40), 400),   RotatedRect(Point2f(5, 5), Size2f(-4, 2), 10),
        RotatedRect(Point2f(0.5f, 0.5f), Size2f(0.2f, 0.4f), 90),
    };
    for(const auto& r : rects) {
        const auto ours = r.getPoints();
        std::vector<cv::Point2f> mine;
        for(const auto& p : ours) mine.emplace_back(p.x, p.y);
        cv::Mat oracle;
        // boxPoints fills a 4 x 2 float matrix with one corner per row, x in column 0 and y in
        // column 1.
        cv::boxPoints(cv::RotatedRect(cv::Point2f(r.center.x, r.center.y), cv::Size2f(r.size.width, r.size.height), r.angle), oracle);
        std::vector<cv::Point2f> theirs;
        for(int i = 0; i < 4; ++i) theirs.emplace_back(oracle.at<float>(i, 0), oracle.at<float>(i, 1));
        const auto a = sortedPoints(mine);
        const auto b = sortedPoints(theirs);
        // The tolerance grows with the longer side because float error does: 100 x 30 allows 0.01,
        // while boxes smaller than one unit keep 0.0001. The absolute values matter for the box of
        // width -4.
        const float scale = std::max({1.0f, std::abs(r.size.width), std::abs(r.size.height)});
        for(int i = 0; i < 4; ++i) {
            EXPECT_NEAR(a[i].x, b[i].x, 1e-4f * scale) << r.angle;
            EXPECT_NEAR(a[i].y, b[i].y, 1e-4f * scale) << r.angle;
        }
        const auto outer = r.getOuterRect();
        // The points are sorted by x, so the first and last give the horizontal bounds directly.
        // The vertical bounds need a search over all four.
        const std::array<float, 4> bounds = {b.front().x, std::min({b[0].y, b[1].y, b[2].y, b[3].y}), b.back().x,
                                             std::max({b[0].y, b[1].y, b[2].y, b[3].y})};
        for(int i = 0; i < 4; ++i) EXPECT_NEAR(outer[i], bounds[i], 1e-4f * scale) << r.angle;
    }
}

TEST(RotatedRectGeometry, CornerPolygonAreaMatchesOpenCVIntersection) {
    // The quadrilateral of getPoints must cover the same area as OpenCV's intersection of the
    // rectangle with a larger axis-aligned one that contains it, and the overlap of two of our
    // rectangles (polygon clip of our corners) must equal OpenCV's intersection of the same two.
    auto area = [](const std::vector<cv::Point2f>& polygon) { return std::abs(cv::contourArea(polygon)); };
    auto corners = [](const RotatedRect& r) {
        std::vector<cv::Point2f> out;
        for(const auto& p : r.getPoints()) out.emplace_back(p.x, p.y);
        return out;
    };
    auto toCv = [](const RotatedRect& r) { return cv::RotatedRect(cv::Point2f(r.center.x, r.center.y), cv::Size2f(r.size.width, r.size.height), r.angle); };
    // The pairs cover a partial overlap, two equal squares 45 degrees apart on one centre, and two
    // thin boxes that cross.
    const std::pair<RotatedRect, RotatedRect> pairs[] = {
        {RotatedRect(Point2f(100, 100), Size2f(80, 40), 30), RotatedRect(Point2f(120, 110), Size2f(60, 60), 0)},
        {RotatedRect(Point2f(50, 50), Size2f(30, 30), 45), RotatedRect(Point2f(50, 50), Size2f(30, 30), 0)},
        {RotatedRect(Point2f(10, 10), Size2f(8, 2), 80), RotatedRect(Point2f(12, 9), Size2f(3, 9), -20)},
    };
    for(const auto& [a, b] : pairs) {
        std::vector<cv::Point2f> region;
        // The pairs are chosen to overlap. Stopping here on no overlap keeps the hull and area
        // steps from running on an empty region.
        ASSERT_NE(cv::rotatedRectangleIntersection(toCv(a), toCv(b), region), cv::INTERSECT_NONE);
        std::vector<cv::Point2f> hull;
        // contourArea needs the points in order around the outline. The hull puts the intersection
        // points in that order, and loses no area because the overlap of two rectangles is convex.
        cv::convexHull(region, hull);
        // Clip our corner polygons against each other with OpenCV's convex polygon intersection.
        std::vector<cv::Point2f> clipped;
        const float ours = cv::intersectConvexConvex(corners(a), corners(b), clipped);
        // The allowance is a thousandth of the area plus a fixed 0.001, so a small overlap is not
        // held to a tolerance near zero.
        EXPECT_NEAR(ours, area(hull), 1e-3 * area(hull) + 1e-3);
        // Width times height, 80 * 40 = 3200 for the first box, also checks the corner order:
        // corners listed crosswise would enclose a different area even if each point were right.
        EXPECT_NEAR(area(corners(a)), a.size.width * a.size.height, 1e-2);
    }
}

}  // namespace
}  // namespace zel
