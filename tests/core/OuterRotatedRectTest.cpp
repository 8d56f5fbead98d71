// Convex hull and minimum-area rectangle against OpenCV's convexHull and minAreaRect.
#include <cmath>
#include <random>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "zelvio/utility/OuterRotatedRect.hpp"

using Points = std::vector<std::array<float, 2>>;

namespace {

std::vector<PointPort<float>> toPort(const Points& points) {
    std::vector<PointPort<float>> out;
    for(const auto& p : points) out.push_back({p[0], p[1]});
    return out;
}

std::vector<cv::Point2f> toCv(const Points& points) {
    std::vector<cv::Point2f> out;
    for(const auto& p : points) out.emplace_back(p[0], p[1]);
    return out;
}

// Input indices of the hull points (every hull point is a copy of exactly one input point here).
std::vector<int> hullIndices(const Points& points, bool clockwise) {
    // The hull comes back as coordinates, so each hull point is searched for in the input to
    // recover its index.
    auto port = toPort(points);
    std::vector<PointPort<float>> hull;
    convexHullPort(port, hull, clockwise);
    std::vector<int> indices;
    for(const auto& h : hull) {
        // Exact float comparison works because hull points are unchanged copies. The lowest
        // matching index wins, so of equal points at 0 and 1 the result names 0. A hull point
        // without a match would be left out and shorten the result.
        for(std::size_t i = 0; i < points.size(); ++i) {
            if(points[i][0] == h.x && points[i][1] == h.y) {
                indices.push_back(static_cast<int>(i));
                break;
            }
        }
    }
    return indices;
}

// Grid points have whole coordinates from -5 to 5, just 121 positions, and ignore `spread`. With a
// spread of 100 the others lie around (300, 200), x within 200 to 400 and y within 170 to 230, a
// flat cloud away from the origin.
Points randomPoints(std::mt19937& rng, int count, float spread, bool onGrid) {
    std::uniform_real_distribution<float> coordinate(-spread, spread);
    std::uniform_int_distribution<int> grid(-5, 5);
    Points points;
    for(int i = 0; i < count; ++i) {
        if(onGrid) {
            points.push_back({static_cast<float>(grid(rng)), static_cast<float>(grid(rng))});
        } else {
            points.push_back({coordinate(rng) + 300.0f, coordinate(rng) * 0.3f + 200.0f});
        }
    }
    return points;
}

}  // namespace

TEST(OuterRotatedRect, HullAndRectangleMatchOpenCV) {
    // The fixed seed repeats the same points with the same standard library, so the round number
    // in a failure message is enough to find the case again.
    std::mt19937 rng(2024);
    int compared = 0;
    for(int round = 0; round < 400; ++round) {
        const bool onGrid = round % 2 == 0;  // grid points bring duplicates and collinear runs
        // Sizes run from 3 to 62. Even rounds are the grid ones, so grid sets have odd sizes (3 to
        // 61) and the others even sizes (4 to 62).
        const Points points = randomPoints(rng, 3 + round % 60, 100.0f, onGrid);
        const auto cvPoints = toCv(points);
        for(bool clockwise : {false, true}) {
            std::vector<int> expected;
            cv::convexHull(cvPoints, expected, clockwise, false);
            // Skips the hull comparison for this direction only; the rectangle of the same points
            // is still compared below.
            if(expected.size() < 3) continue;
            // With duplicates OpenCV may name another copy of the same point: compare the points.
            const auto got = hullIndices(points, clockwise);
            // Stops the test on a mismatch, since the loop below indexes both lists with the same
            // position.
            ASSERT_EQ(got.size(), expected.size()) << "round " << round;
            for(std::size_t i = 0; i < got.size(); ++i) {
                // Comparing position by position checks the starting point and the direction as
                // well as the set of corners.
                EXPECT_EQ(points[got[i]], points[expected[i]]) << "round " << round << " position " << i;
            }
        }
        cv::RotatedRect expected;
        // Where OpenCV refuses the points, the port has to refuse them too, with its own exception
        // type. Such a round does not count as compared.
        try {
            expected = cv::minAreaRect(cvPoints);
        } catch(const cv::Exception&) {
            EXPECT_THROW(minAreaRectPort(toPort(points)), std::runtime_error);
            continue;
        }
        const zel::RotatedRect got = minAreaRectPort(toPort(points));
        // The tolerance grows with the longer side but never drops below 0.001: a side of 200
        // allows 0.2, a side of 0.5 still 0.001.
        const float tolerance = 1e-3f * std::max(1.0f, std::max(expected.size.width, expected.size.height));
        EXPECT_NEAR(got.center.x, expected.center.x, tolerance) << "round " << round;
        EXPECT_NEAR(got.center.y, expected.center.y, tolerance) << "round " << round;
        EXPECT_NEAR(got.size.width, expected.size.width, tolerance) << "round " << round;
        EXPECT_NEAR(got.size.height, expected.size.height, tolerance) << "round " << round;
        EXPECT_NEAR(got.angle, expected.angle, 1e-3) << "round " << round;
        ++compared;
    }
    // Allows at most 50 of the 400 rounds to end in an exception, so the test cannot pass by
    // comparing next to nothing.
    EXPECT_GE(compared, 350);
}

TEST(OuterRotatedRect, KnownShapes) {
    struct Case {
        const char* why;
        Points points;
        float cx, cy, width, height, angle;
    };
    const float r = std::sqrt(2.0f);
    const float c30 = std::cos(30.0f * 3.1415927f / 180.0f), s30 = std::sin(30.0f * 3.1415927f / 180.0f);
    // Rotates a point about the origin by 30 degrees: (4, 0) becomes about (3.464, 2).
    const auto turn = [&](float x, float y) { return std::array<float, 2>{x * c30 - y * s30, x * s30 + y * c30}; };
    // For degenerate input the height is 0 and the angle points from the last point back to the
    // first: (3, 4) to (0, 0) gives atan2(-4, -3), about -126.87 degrees, with the distance 5 as
    // width.
    const std::vector<Case> cases{
        {"axis-aligned rectangle", {{0, 0}, {4, 0}, {4, 2}, {0, 2}}, 2, 1, 4, 2, 0},
        {"rotated by 30 degrees", {turn(0, 0), turn(4, 0), turn(4, 2), turn(0, 2)}, turn(2, 1)[0], turn(2, 1)[1], 4, 2, 30},
        {"right triangle", {{0, 0}, {4, 0}, {0, 3}}, 2, 1.5f, 4, 3, 0},
        {"diamond", {{0, 1}, {1, 0}, {2, 1}, {1, 2}}, 1, 1, r, r, 45},
        {"two points keep their negative angle", {{0, 0}, {3, 4}}, 1.5f, 2, 5, 0, -126.869896f},
        {"collinear points give the end points", {{0, 0}, {1, 1}, {2, 2}}, 1, 1, 2 * r, 0, -135},
        {"one point", {{3, 7}}, 3, 7, 0, 0, 0},
        {"equal points", {{3, 7}, {3, 7}, {3, 7}}, 3, 7, 0, 0, 0},
        {"no points", {}, 0, 0, 0, 0, 0},
    };
    for(const auto& c : cases) {
        const auto rect = zel::utility::getOuterRotatedRect(c.points);
        EXPECT_NEAR(rect.center.x, c.cx, 1e-4) << c.why;
        EXPECT_NEAR(rect.center.y, c.cy, 1e-4) << c.why;
        EXPECT_NEAR(rect.size.width, c.width, 1e-4) << c.why;
        EXPECT_NEAR(rect.size.height, c.height, 1e-4) << c.why;
        EXPECT_NEAR(rect.angle, c.angle, 1e-3) << c.why;
        EXPECT_FALSE(rect.center.normalized || rect.center.hasNormalized || rect.size.normalized || rect.size.hasNormalized) << c.why;
    }
    // The same rectangle as the first case, but straight from the port: 2 by 4 at 90 degrees,
    // where getOuterRotatedRect reports 4 by 2 at 0. Both describe the same corners, so
    // expectations for one function do not carry over to the other.
    const auto alone = minAreaRectPort(toPort({{0, 0}, {4, 0}, {4, 2}, {0, 2}}));
    EXPECT_NEAR(alone.size.width, 2, 1e-5);
    EXPECT_NEAR(alone.size.height, 4, 1e-5);
    EXPECT_NEAR(alone.angle, 90, 1e-4);
}

TEST(OuterRotatedRect, HullOrderDuplicatesAndBadInput) {
    // The hull starts at (0, 0), the last input point, and a falling run of indices counts as
    // monotonic too.
    EXPECT_EQ(hullIndices({{0, 2}, {4, 2}, {4, 0}, {0, 0}}, false), (std::vector<int>{3, 2, 1, 0})) << "the cyclic shift makes indices monotonic";
    const Points withDuplicates{{0, 0}, {0, 0}, {5, 0}, {5, 0}, {5, 5}, {0, 5}, {0, 5}, {2, 2}};
    const auto hull = hullIndices(withDuplicates, false);
    EXPECT_EQ(hull.size(), 4u) << "duplicates never appear twice";

    // The placeholder point tells a hull left alone from one that was cleared.
    std::vector<PointPort<float>> none, untouched{{9, 9}};
    convexHullPort(none, untouched, false);
    EXPECT_EQ(untouched.size(), 1u) << "no input points leave the hull as it was";

    // Not-a-number coordinates must not break the ordering the scan relies on.
    Points withNan = {{0, 0}, {NAN, 1}, {4, 0}, {2, NAN}, {4, 3}, {0, 3}};
    // Brings the set to 56 points, 52 of them with a NaN. Comparisons such as less-than are false
    // for NaN either way round, which can break the consistent order a sort needs.
    for(int i = 0; i < 50; ++i) withNan.push_back({static_cast<float>(i % 7), NAN});
    // Both a rectangle and a std::runtime_error are accepted; another exception type or a crash
    // fails the test.
    try {
        zel::utility::getOuterRotatedRect(withNan);
    } catch(const std::runtime_error&) {
    }
}
