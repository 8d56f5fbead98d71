// The RGBD node's coloured cloud against cv::rgbd::depthTo3d (metres from 16-bit millimetres): every
// pixel kept, zero depth at the origin with its colour, the depth unit factor and the worker split.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <opencv2/core.hpp>
#include <opencv2/rgbd.hpp>

#include "pipeline/node/host/pointcloud/RgbdPoints.hpp"

namespace {

using zel::LengthUnit;
using zel::Point3fRGBA;
using zel::engine::RgbdGeometry;

// Holds the same depths twice: as a matrix for OpenCV and the expected values, and as raw bytes
// for the code under test. The two must agree pixel for pixel. Colour has three bytes per pixel,
// row by row.
struct Frames {
    cv::Mat depth;
    std::vector<std::uint8_t> depthBytes;
    std::vector<std::uint8_t> colourBytes;
};

// Deterministic for a given size, because the generator starts from a constant seed. Depths run
// from 300 to 6999 before the zeros are put in.
Frames frames(int width, int height) {
    Frames f;
    f.depth.create(height, width, CV_16UC1);
    cv::RNG rng(11);
    rng.fill(f.depth, cv::RNG::UNIFORM, 300, 7000);
    // Zeroes every fifth pixel counted along the rows, starting with the first: at width 3, i = 5
    // is row 1, column 2. It must come before the loop below, which copies the depths into bytes.
    for(int i = 0; i < width * height; i += 5) f.depth.at<std::uint16_t>(i / width, i % width) = 0;
    for(int v = 0; v < height; ++v) {
        for(int u = 0; u < width; ++u) {
            const std::uint16_t d = f.depth.at<std::uint16_t>(v, u);
            // Low byte first: 1500 is 0x05dc and is stored as dc, 05.
            f.depthBytes.push_back(static_cast<std::uint8_t>(d & 0xff));
            f.depthBytes.push_back(static_cast<std::uint8_t>(d >> 8));
            // The cast wraps modulo 256, so wide rows are fine: u = 86 gives 258, stored as 2.
            // Different factors per channel make swapped channels or axes show up.
            f.colourBytes.push_back(static_cast<std::uint8_t>(u * 3));
            f.colourBytes.push_back(static_cast<std::uint8_t>(v * 5));
            f.colourBytes.push_back(static_cast<std::uint8_t>(u + v));
        }
    }
    return f;
}

// Borrows the vector's storage without copying, so the vector must outlive the span and must not
// be resized while it is in use.
zel::span<const std::uint8_t> view(const std::vector<std::uint8_t>& bytes) {
    return {bytes.data(), bytes.size()};
}

TEST(RgbdPoints, MatchesOpenCvDepthTo3dAndKeepsEveryPixel) {
    const int width = 48, height = 36;
    const Frames f = frames(width, height);
    RgbdGeometry g;
    g.fx = 300.5f, g.fy = 298.0f, g.cx = 23.5f, g.cy = 17.25f;
    g.width = width, g.height = height;
    g.depthUnitFactor = zel::engine::rgbdDepthUnitFactor(LengthUnit::MILLIMETER);
    const cv::Matx33d k(g.fx, 0, g.cx, 0, g.fy, g.cy, 0, 0, 1);
    cv::Mat reference;
    // Reference in metres, with NaN where the depth is zero, so those pixels are told apart below
    // by the raw depth and not compared with it.
    cv::rgbd::depthTo3d(f.depth, cv::Mat(k), reference);

    std::vector<Point3fRGBA> single;
    zel::engine::computeRgbdPoints(g, view(f.depthBytes), view(f.colourBytes), single);
    ASSERT_EQ(single.size(), static_cast<std::size_t>(width * height));
    for(int v = 0; v < height; ++v) {
        for(int u = 0; u < width; ++u) {
            const std::size_t i = static_cast<std::size_t>(v) * width + u;
            const Point3fRGBA& p = single[i];
            const cv::Vec3f e = reference.at<cv::Vec3f>(v, u);
            if(f.depth.at<std::uint16_t>(v, u) == 0) {
                EXPECT_EQ(p.x, 0.0f);
                EXPECT_EQ(p.y, 0.0f);
                EXPECT_EQ(p.z, 0.0f);
            } else {
                // The tolerance allows for different rounding in OpenCV. At x = 0.5 m it is 1e-5 +
                // 0.5e-5 = 1.5e-5, and the absolute part keeps it from vanishing where x nears 0.
                EXPECT_NEAR(p.x, e[0], 1e-5f + 1e-5f * std::fabs(e[0]));
                EXPECT_NEAR(p.y, e[1], 1e-5f + 1e-5f * std::fabs(e[1]));
                EXPECT_NEAR(p.z, e[2], 1e-6f * e[2]);
            }
            EXPECT_EQ(p.r, f.colourBytes[3 * i]) << "zero depth keeps its pixel's colour";
            EXPECT_EQ(p.g, f.colourBytes[3 * i + 1]);
            EXPECT_EQ(p.b, f.colourBytes[3 * i + 2]);
            EXPECT_EQ(p.a, 255);
        }
    }

    // Workers give the same cloud whatever their number; none gives nothing.
    for(std::uint32_t workers : {1u, 3u, 7u, 100u}) {
        std::vector<Point3fRGBA> multi;
        // The counts cover one worker, a number that does not divide the 36 rows (7) and more
        // workers than rows (100).
        zel::engine::computeRgbdPointsMT(g, view(f.depthBytes), view(f.colourBytes), workers, multi);
        ASSERT_EQ(multi.size(), single.size()) << workers;
        for(std::size_t i = 0; i < single.size(); ++i) {
            // A byte comparison is stricter than the float checks above: it also tells -0.0 from
            // 0.0, which EXPECT_EQ treats as equal. At column 0 a zero depth gives (0 - 23.5) * 0
            // = -0.0.
            ASSERT_EQ(std::memcmp(&multi[i], &single[i], sizeof(Point3fRGBA)), 0) << workers << " workers, point " << i;
        }
    }
    // Starts with one point in it, so an empty list afterwards shows that the call cleared it, not
    // merely that nothing was added.
    std::vector<Point3fRGBA> none{Point3fRGBA{}};
    zel::engine::computeRgbdPointsMT(g, view(f.depthBytes), view(f.colourBytes), 0, none);
    EXPECT_TRUE(none.empty()) << "0 workers start nobody and leave no points";
}

// The cloud is made four points at a time: each point must still be bit for bit the plain formula
// (x = (u - cx) z / fx, y = (v - cy) z / fy in that order, the sign of a zero kept), also in the
// columns left over at a row's end and across the blocks a row is handed out in.
TEST(RgbdPoints, EveryPointIsThePlainFormulaWhateverTheWidth) {
    struct Case {
        const char* why;
        int width;
    };
    // The widths aim at the seams of the loop. 257 is one block of 256 and a single point; 523 is
    // two blocks and 11 more points, which are two groups of four and three leftovers.
    const Case cases[] = {
        {"one column: no group of four", 1},
        {"three columns: the leftovers alone", 3},
        {"five columns: one group and one leftover", 5},
        {"a row one point past a block of 256", 257},
        {"a row of blocks and leftovers", 523},
    };
    for(const Case& c : cases) {
        SCOPED_TRACE(c.why);
        const int height = 3;
        const Frames f = frames(c.width, height);
        RgbdGeometry g;
        // The principal point lies between pixels, with rows 0 and 1 above cy and row 2 below it.
        // Coordinates thus take both signs, and zero depths yield -0.0 as well as 0.0.
        g.fx = 301.7f, g.fy = 299.3f, g.cx = c.width / 2.0f - 0.3f, g.cy = 1.1f;
        g.width = static_cast<std::uint32_t>(c.width), g.height = height;
        g.depthUnitFactor = zel::engine::rgbdDepthUnitFactor(LengthUnit::MILLIMETER);
        // Begins with one stale point, so the size check below also shows that old content is not
        // kept in front of the new points.
        std::vector<Point3fRGBA> points{Point3fRGBA{}};
        zel::engine::computeRgbdPoints(g, view(f.depthBytes), view(f.colourBytes), points);
        ASSERT_EQ(points.size(), static_cast<std::size_t>(c.width * height));
        for(int v = 0; v < height; ++v) {
            for(int u = 0; u < c.width; ++u) {
                const std::size_t i = static_cast<std::size_t>(v) * c.width + u;
                // The unit factor is applied first, in single precision, because x and y are
                // computed from this already rounded z.
                const float z = static_cast<float>(f.depth.at<std::uint16_t>(v, u)) * g.depthUnitFactor;
                Point3fRGBA expected;
                // Multiplying before dividing matters: (u - cx) / fx * z is equal on paper but can
                // round to a different last bit, and the comparison below would then fail.
                expected.x = (static_cast<float>(u) - g.cx) * z / g.fx;
                expected.y = (static_cast<float>(v) - g.cy) * z / g.fy;
                expected.z = z;
                expected.r = f.colourBytes[3 * i], expected.g = f.colourBytes[3 * i + 1], expected.b = f.colourBytes[3 * i + 2];
                expected.a = 255;
                // Stops at the first differing point, since a systematic difference at width 523
                // would otherwise print up to 1569 messages. The values are printed because a byte
                // comparison shows none.
                ASSERT_EQ(std::memcmp(&points[i], &expected, sizeof(Point3fRGBA)), 0)
                    << "point (" << u << ", " << v << "): " << points[i].x << " " << points[i].y << " " << points[i].z << " against " << expected.x << " "
                    << expected.y << " " << expected.z;
            }
        }
        // A list kept from the previous frame, already of the cloud's size, is written in place:
        // every point again, none of what the list held before.
        std::vector<Point3fRGBA> kept(points.size());
        // Fills the list with a pattern no correct point has: its alpha would be 0xAB where 255 is
        // due, so a point left unwritten is noticed. The cast to void* states that overwriting the
        // objects as raw bytes is intended.
        std::memset(static_cast<void*>(kept.data()), 0xAB, kept.size() * sizeof(Point3fRGBA));
        zel::engine::computeRgbdPoints(g, view(f.depthBytes), view(f.colourBytes), kept);
        ASSERT_EQ(kept.size(), points.size());
        EXPECT_EQ(std::memcmp(kept.data(), points.data(), points.size() * sizeof(Point3fRGBA)), 0);
    }
}

TEST(RgbdPoints, DepthUnitFactors) {
    struct Case {
        const char* why;
        LengthUnit unit;
        // Compared exactly, so the expected values must go through the same single-precision
        // rounding as the code.
        float z;  // of a raw depth of 1500
    };
    // 0.001 has no exact float; the nearest is slightly larger, and 1500 times it rounds to
    // 1.5000001, not 1.5. The last three rows spell out the reciprocal first and then the product,
    // to round in that order: 1500 inches-units come to about 38.1 and feet to about 457.2.
    const Case cases[] = {
        {"millimetres give metres, in single precision", LengthUnit::MILLIMETER, 1.5000001f},
        {"metres leave the value", LengthUnit::METER, 1500.0f},
        {"custom leaves the value", LengthUnit::CUSTOM, 1500.0f},
        {"centimetres", LengthUnit::CENTIMETER, 1500.0f * (1.0f / 100.0f)},
        {"inches", LengthUnit::INCH, 1500.0f * (1.0f / 39.3701f)},
        {"feet", LengthUnit::FOOT, 1500.0f * (1.0f / 3.28084f)},
    };
    const std::vector<std::uint8_t> depth{0xdc, 0x05};  // 1500
    const std::vector<std::uint8_t> colour{1, 2, 3};
    for(const Case& c : cases) {
        SCOPED_TRACE(c.why);
        RgbdGeometry g;
        // Focal lengths of 1 keep the divisions for x and y defined. Only z is checked, and
        // neither they nor the principal point enter it.
        g.fx = g.fy = 1.0f;
        g.width = g.height = 1;
        g.depthUnitFactor = zel::engine::rgbdDepthUnitFactor(c.unit);
        std::vector<Point3fRGBA> points;
        zel::engine::computeRgbdPoints(g, view(depth), view(colour), points);
        ASSERT_EQ(points.size(), 1u);
        EXPECT_EQ(points[0].z, c.z);
    }
}

}  // namespace
