// Geometry of the filter round. Oracles: python3-shapely polygon intersections and OpenCV's
// rotatedRectangleIntersection with contourArea (python3-opencv) on random pairs, cv2.boxPoints for
// corners (as sets: the corner order and angle conventions differ), and the cases of the design.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <sstream>

#include "DetFilterTestSupport.hpp"
#include "pipeline/node/host/detfilter/FilterRoundRecords.hpp"

namespace zel {
namespace {

using test::pixelBox;

// Hand-checked areas, each tried in both argument orders since the shared area cannot depend on
// which box comes first. The octagon row is 2 * (sqrt(2) - 1) * 10 * 10 = 82.8427, and the nested
// row is just the inner box, 10 * 6 = 60, whatever the two angles are.
TEST(FilterGeometry, IntersectionAreaCases) {
    struct Case {
        const char* why;
        RotatedRect a;
        RotatedRect b;
        float area;
    };
    const std::vector<Case> cases = {
        {"identical 10x10 squares", pixelBox(5, 5, 10, 10), pixelBox(5, 5, 10, 10), 100.0f},
        {"touching along an edge", pixelBox(5, 5, 10, 10), pixelBox(15, 5, 10, 10), 0.0f},
        {"apart", pixelBox(5, 5, 10, 10), pixelBox(50, 5, 10, 10), 0.0f},
        {"square and the same square turned 45 degrees: the regular octagon", pixelBox(5, 5, 10, 10), pixelBox(5, 5, 10, 10, 45), 82.842712f},
        {"one inside the other", pixelBox(50, 50, 100, 80, 10), pixelBox(52, 49, 10, 6, -20), 60.0f},
        {"half overlap", pixelBox(5, 5, 10, 10), pixelBox(10, 5, 10, 10), 50.0f},
    };
    for(const auto& c : cases) {
        EXPECT_NEAR(impl::rotatedIntersectionArea(c.a, c.b), c.area, 1e-3f) << c.why;
        EXPECT_NEAR(impl::rotatedIntersectionArea(c.b, c.a), c.area, 1e-3f) << c.why << " (swapped)";
    }
}

TEST(FilterGeometry, IntersectionAreaAgreesWithShapelyAndOpenCv) {
    std::mt19937 random(45);
    std::uniform_real_distribution<float> position(0.0f, 60.0f);
    std::uniform_real_distribution<float> extent(1.0f, 40.0f);
    std::uniform_real_distribution<float> angle(-180.0f, 180.0f);
    std::vector<std::pair<RotatedRect, RotatedRect>> pairs;
    std::ostringstream input;
    // Nine significant digits bring a float back exactly from decimal text, so the script works on
    // the same boxes as the code under test.
    input.precision(9);
    for(int i = 0; i < 300; ++i) {
        const auto a = pixelBox(position(random), position(random), extent(random), extent(random), angle(random));
        const auto b = pixelBox(position(random), position(random), extent(random), extent(random), angle(random));
        pairs.emplace_back(a, b);
        // Ten numbers per line, the five of a and then the five of b; the script cuts the line at
        // that point with v[:5] and v[5:].
        for(const auto& r : {a, b}) input << r.center.x << ' ' << r.center.y << ' ' << r.size.width << ' ' << r.size.height << ' ' << r.angle << ' ';
        input << '\n';
    }
    const auto areas = test::pythonNumbers(R"PY(
import sys, math, cv2, numpy as np
from shapely.geometry import Polygon
def corners(cx, cy, w, h, a):
    t = math.radians(a); s, c = math.sin(t), math.cos(t)
    return [(dx * c - dy * s + cx, dx * s + dy * c + cy) for dx, dy in ((-w/2, -h/2), (w/2, -h/2), (w/2, h/2), (-w/2, h/2))]
out = open(sys.argv[2], "w")
for line in open(sys.argv[1]):
    v = [float(x) for x in line.split()]
    if not v: continue
    a, b = v[:5], v[5:]
    shapely_area = Polygon(corners(*a)).intersection(Polygon(corners(*b))).area
    ok, region = cv2.rotatedRectangleIntersection(((a[0], a[1]), (a[2], a[3]), a[4]), ((b[0], b[1]), (b[2], b[3]), b[4]))
    cv_area = cv2.contourArea(region) if region is not None and len(region) > 2 else 0.0
    out.write("%.9g %.9g\n" % (shapely_area, cv_area))
)PY",
                                           input.str());
    // Shapely's area of pair i is at 2 * i and OpenCV's at 2 * i + 1. A short answer from the
    // script must stop the test here, before the loop indexes past the end.
    ASSERT_EQ(areas.size(), 2 * pairs.size());
    int overlapping = 0;
    for(std::size_t i = 0; i < pairs.size(); ++i) {
        const double ours = impl::rotatedIntersectionArea(pairs[i].first, pairs[i].second);
        // A fixed part for tiny areas plus a share of the reference area: at 100 square pixels
        // shapely must agree within 0.011. OpenCV gets ten times as much, 0.11.
        const double tolerance = 1e-3 + 1e-4 * areas[2 * i];
        EXPECT_NEAR(ours, areas[2 * i], tolerance) << "pair " << i << " against shapely";
        EXPECT_NEAR(ours, areas[2 * i + 1], 1e-2 + 1e-3 * areas[2 * i]) << "pair " << i << " against OpenCV";
        overlapping += areas[2 * i] > 0.0 ? 1 : 0;
    }
    // Two boxes that miss each other agree trivially at area 0, so the comparison means something
    // only if enough of the 300 pairs really intersect.
    EXPECT_GT(overlapping, 50) << "the random pairs should exercise real overlaps";
}

TEST(FilterGeometry, CornersMatchOpenCvBoxPointsAsSets) {
    const std::vector<RotatedRect> boxes = {pixelBox(10, 20, 8, 4, 0), pixelBox(10, 20, 8, 4, 30), pixelBox(-5, 3, 1, 7, -60), pixelBox(100, 50, 40, 10, 89)};
    std::ostringstream input;
    for(const auto& r : boxes) input << r.center.x << ' ' << r.center.y << ' ' << r.size.width << ' ' << r.size.height << ' ' << r.angle << '\n';
    const auto points = test::pythonNumbers(R"PY(
import sys, cv2
out = open(sys.argv[2], "w")
for line in open(sys.argv[1]):
    v = [float(x) for x in line.split()]
    for p in cv2.boxPoints(((v[0], v[1]), (v[2], v[3]), v[4])):
        out.write("%.9g %.9g\n" % (p[0], p[1]))
)PY",
                                            input.str());
    // Four corners of two coordinates make eight numbers per box, the stride used in the loop
    // below.
    ASSERT_EQ(points.size(), boxes.size() * 8);
    for(std::size_t i = 0; i < boxes.size(); ++i) {
        const auto ours = boxes[i].getPoints();
        for(int k = 0; k < 4; ++k) {
            const double x = points[i * 8 + 2 * k];
            const double y = points[i * 8 + 2 * k + 1];
            // Looks for each OpenCV corner among our points in any order. The sides are all at
            // least 1 long, so one of our points cannot lie within 1e-3 of two corners, and four
            // hits need four different points.
            const bool found = std::any_of(ours.begin(), ours.end(), [&](const Point2f& p) { return std::fabs(p.x - x) < 1e-3 && std::fabs(p.y - y) < 1e-3; });
            EXPECT_TRUE(found) << "box " << i << " corner (" << x << ", " << y << ")";
        }
    }
}

// The folded angle lies above -45 and up to 45 inclusive, reached in quarter turns, and an odd
// number of quarter turns swaps the sides. So 135 - 90 = 45 swaps, 180 - 180 = 0 does not, and -45
// moves to 45 because the lower end is excluded.
TEST(FilterGeometry, AngleFoldTable) {
    struct Case {
        float angle;
        float folded;
        bool swapped;
    };
    const std::vector<Case> cases = {{60, -30, true}, {45, 45, false}, {-45, 45, true}, {10, 10, false}, {135, 45, true}, {-90, 0, true}, {180, 0, false}, {91, 1, true}};
    for(const auto& c : cases) {
        const auto folded = impl::foldAngle(pixelBox(0, 0, 4, 2, c.angle));
        EXPECT_FLOAT_EQ(folded.angle, c.folded) << c.angle;
        EXPECT_EQ(folded.size.width, c.swapped ? 2.0f : 4.0f) << c.angle;
    }
    // An infinite angle has no remainder to fold to; the result must be NaN rather than some
    // ordinary angle.
    EXPECT_TRUE(std::isnan(impl::foldAngle(pixelBox(0, 0, 4, 2, std::numeric_limits<float>::infinity())).angle));
}

// A context for calling single steps without running a round. Members are initialised in
// declaration order and context is built from the four above it, so it has to stay last. The tests
// set the seam and size fields themselves.
struct SeamFixture {
    std::vector<std::shared_ptr<ImgDetections>> inputs;
    ImgDetectionsFilterConfig config;
    std::optional<ImgTransformation> reference;
    std::vector<std::shared_ptr<ImgFrame>> masks;
    impl::FilterRoundContext context{inputs, config, reference, masks, nullptr, nullptr};
};

TEST(FilterGeometry, SeamPiecesTable) {
    SeamFixture f;
    f.context.period = 1024.0f;
    f.context.seamLeft = 0.0f;
    f.context.seamRight = 1024.0f;
    struct Piece {
        float offset;
        float left;
        float right;
    };
    struct Case {
        const char* why;
        RotatedRect box;
        std::vector<Piece> pieces;
    };
    // Builds a box from its left and right edges, 20 pixels high; the height check in the loop
    // relies on that 20, as a cut may change only the width.
    const auto span = [](float left, float right, float angle = 0.0f) { return pixelBox((left + right) * 0.5f, 50, right - left, 20, angle); };
    // Pieces come in order of rising offset, the shift that brings that part of the box into the
    // seam range. For 900 to 1034, the shift by -1024 gives -124 to 10, clipped to 0 to 10, and
    // the unshifted box is clipped to 900 to 1024.
    const std::vector<Case> cases = {
        {"inside: the box itself", span(100, 200), {{0, 100, 200}}},
        {"a sliver under one pixel goes when a wider piece exists", span(1000, 1024.5f), {{0, 1000, 1024}}},
        {"two quarter-pixel pieces both stay", span(1023.75f, 1024.25f), {{-1024, 0, 0.25f}, {0, 1023.75f, 1024}}},
        {"ten pixels past the right seam", span(900, 1034), {{-1024, 0, 10}, {0, 900, 1024}}},
        {"past the left seam", span(-20, 30), {{0, 0, 30}, {1024, 1004, 1024}}},
        {"turned by 0.001 degrees: never cut", span(1000, 1034, 0.001f), {{0, 1000, 1034}}},
    };
    for(const auto& c : cases) {
        const auto pieces = f.context.splitAtSeam(c.box);
        ASSERT_EQ(pieces.size(), c.pieces.size()) << c.why;
        for(std::size_t i = 0; i < pieces.size(); ++i) {
            const auto outer = pieces[i].rect.getOuterRect();
            EXPECT_EQ(pieces[i].offset, c.pieces[i].offset) << c.why;
            EXPECT_NEAR(outer[0], c.pieces[i].left, 1e-3) << c.why;
            EXPECT_NEAR(outer[2], c.pieces[i].right, 1e-3) << c.why;
            EXPECT_EQ(pieces[i].rect.size.height, 20.0f) << c.why;
        }
    }
    // A seam range the box misses after every shift: no piece at all.
    f.context.period = 100.0f;
    f.context.seamLeft = 0.0f;
    f.context.seamRight = 50.0f;
    // Shifted by -100, 0 and 100 the box covers -40 to -10, 60 to 90 and 160 to 190, none of which
    // meets 0 to 50. Callers must therefore cope with an empty list.
    EXPECT_TRUE(f.context.splitAtSeam(span(60, 90)).empty());
}

TEST(FilterGeometry, MaskPixelCountTable) {
    SeamFixture f;
    f.context.outWidth = 20;
    f.context.outHeight = 20;
    const auto t = test::pinhole(20, 20);
    struct Case {
        const char* why;
        RotatedRect rect;
        std::vector<std::pair<int, int>> pixels;
        std::uint8_t fill;
        std::uint64_t count;
    };
    // Pixel centres lie at half coordinates. The box around (0, 0) reaches 5 pixels into the
    // image, so 5 * 5 = 25 centres count. Around (10, 10) the nearest centres have city-block
    // distances 1 (four of them), 2 (eight) and 3; the turned box of side 2.9 reaches 1.45 *
    // sqrt(2) = 2.05, hence 4 + 8 = 12.
    const std::vector<Case> cases = {
        {"the one pixel centre inside", pixelBox(10.5f, 10.5f, 3, 3), {{9, 9}}, 0, 1},
        {"a centre 2 pixels left, beyond the half width 1.5", pixelBox(10.5f, 10.5f, 3, 3), {{8, 10}}, 0, 0},
        {"only pixels inside the image count", pixelBox(0, 0, 10, 10), {}, 1, 25},
        {"width 0 counts nothing on a full mask", pixelBox(10, 10, 0, 5), {}, 1, 0},
        {"turned by 45 degrees: the centres within 2.05 in city-block distance", pixelBox(10, 10, 2.9f, 2.9f, 45), {}, 1, 12},
        {"turned by 45 degrees and smaller: the four nearest centres", pixelBox(10, 10, 2.0f, 2.0f, 45), {}, 1, 4},
        {"non-finite box", pixelBox(std::numeric_limits<float>::infinity(), 10, 3, 3), {}, 1, 0},
    };
    for(const auto& c : cases) {
        const auto mask = test::maskFrame(t, c.pixels, c.fill);
        EXPECT_EQ(f.context.countMaskPixels(c.rect, *mask), c.count) << c.why;
    }
}

TEST(FilterGeometry, RegionTable) {
    const Rect region(0, 0, 100, 50);
    struct Case {
        const char* why;
        RotatedRect box;
        bool inside;
    };
    // The region's edges belong to it. The NaN row guards the form of the test: comparisons with
    // NaN are false, so code that only rejects a corner beyond an edge would let this box through.
    const std::vector<Case> cases = {
        {"corner exactly on (100, 50)", pixelBox(90, 40, 20, 20), true},
        {"corner at (100.01, 50)", pixelBox(90.01f, 40, 20, 20), false},
        {"NaN corner", pixelBox(std::numeric_limits<float>::quiet_NaN(), 40, 20, 20), false},
        {"turned box inside", pixelBox(50, 25, 20, 20, 30), true},
    };
    for(const auto& c : cases) {
        impl::FilterCandidate candidate;
        candidate.pixelBox = c.box;
        EXPECT_EQ(impl::isInsideRegion(region, candidate), c.inside) << c.why;
    }
}

}  // namespace
}  // namespace zel
