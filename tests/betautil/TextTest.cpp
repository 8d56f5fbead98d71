// Text detection decoding: boxes of synthetic rectangles, the size and area limits, the shape
// checks, numpy's pairwise sum, and the whole decoding against a python3-opencv and numpy reading
// of a map with upright and turned boxes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <sstream>

#include <opencv2/imgproc.hpp>

#include "NumpyOracle.hpp"
#include "zelvio/beta/utilities/PPTextUtils.hpp"

using zel::beta::utilities::PPTextUtils;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

namespace {

// Needs a single-channel CV_32F map whose rows lie without gaps, as in a newly created matrix. A
// view into a larger map would bring in pixels from outside it.
std::vector<float> values(const cv::Mat& map) {
    return std::vector<float>(map.ptr<float>(), map.ptr<float>() + map.total());
}

// Axis 0 is the height. The cast is needed because int does not convert implicitly to an unsigned
// 64-bit element inside a braced shape list.
std::uint64_t side(const cv::Mat& map, int axis) {
    return static_cast<std::uint64_t>(axis == 0 ? map.rows : map.cols);
}

TEST(TextDecode, UprightRectangleGivesItsBoxAngleAndScore) {
    cv::Mat map = cv::Mat::zeros(640, 640, CV_32F);
    cv::rectangle(map, cv::Rect(100, 200, 99, 19), cv::Scalar(0.8), cv::FILLED);  // 101 x 21 pixels after dilation: sides of 100 and 20 between pixel centres
    // The arguments after the shape are the mask threshold, the score threshold and the limit on
    // the number of boxes.
    const auto result = PPTextUtils::parsePaddleDetectionOutputs(values(map), {1, 1, 640, 640}, 0.3f, 0.5f, 10);
    ASSERT_EQ(result.boxes.size(), 1u);
    EXPECT_EQ(result.angles[0], 0.0f);
    // The rim added by dilation is 0 in the map itself. A mean over all 101 x 21 pixels would give
    // about 0.71, so the score must come from inside the rim.
    EXPECT_NEAR(result.scores[0], 0.8f, 1e-5f);
    // Box values are centre x, centre y, width and height as fractions of the map. Each side is
    // enlarged by the square root of 2: 100 becomes 141.4, or 0.221 of 640.
    EXPECT_NEAR(result.boxes[0][2], 100 * std::sqrt(2.0) / 640, 1e-6);
    EXPECT_NEAR(result.boxes[0][3], 20 * std::sqrt(2.0) / 640, 1e-6);
    // The dilated pixels run from 99 to 199 across and 199 to 219 down, so the centre is (149,
    // 209).
    EXPECT_NEAR(result.boxes[0][0], 149.0 / 640, 1e-6);
    EXPECT_NEAR(result.boxes[0][1], 209.0 / 640, 1e-6);

    // The same values read channels-last give the same boxes; a score at the threshold is kept.
    const auto last = PPTextUtils::parsePaddleDetectionOutputs(values(map), {1, 640, 640, 1}, 0.3f, result.scores[0], 10);
    EXPECT_EQ(last.boxes, result.boxes);
    // A map at the mask threshold is empty.
    EXPECT_TRUE(PPTextUtils::parsePaddleDetectionOutputs(values(map), {1, 1, 640, 640}, 0.8f, 0.5f, 10).boxes.empty());
}

TEST(TextDecode, SizeAreaAndCountLimits) {
    struct Row {
        cv::Rect rect;  // before dilation, which grows each side by one pixel
        std::size_t boxes;
    };
    const Row rows[] = {
        {{50, 50, 38, 6}, 0},   // 40 x 8 pixels after dilation, 39 x 7 between pixel centres: dropped
        {{50, 50, 38, 7}, 1},   // a short side of exactly 8: kept
        {{50, 50, 1, 1}, 0},    // a 3 x 3 blob has contour area 4
    };
    for(const Row& row : rows) {
        cv::Mat map = cv::Mat::zeros(128, 128, CV_32F);
        cv::rectangle(map, row.rect, cv::Scalar(1.0), cv::FILLED);
        // A score threshold of 0 leaves the size and area limits as the only reason to drop a box.
        EXPECT_EQ(PPTextUtils::parsePaddleDetectionOutputs(values(map), {1, 1, 128, 128}, 0.5f, 0.0f, 10).boxes.size(), row.boxes) << row.rect;
    }

    // Three boxes of different size: a limit of two keeps the two largest.
    cv::Mat map = cv::Mat::zeros(128, 128, CV_32F);
    // The largest is drawn second and the smallest first, so keeping the first or last two
    // contours found would not pass by luck. The gaps between them are wide enough that dilation
    // does not join them.
    cv::rectangle(map, cv::Rect(5, 5, 20, 10), cv::Scalar(1.0), cv::FILLED);
    cv::rectangle(map, cv::Rect(5, 40, 60, 10), cv::Scalar(1.0), cv::FILLED);
    cv::rectangle(map, cv::Rect(5, 80, 40, 10), cv::Scalar(1.0), cv::FILLED);
    // Sorted, because the order in which boxes come back is not what is tested here.
    auto widths = [&](std::int32_t limit) {
        std::vector<float> out;
        for(const auto& box : PPTextUtils::parsePaddleDetectionOutputs(values(map), {1, 1, 128, 128}, 0.5f, 0.0f, limit).boxes) out.push_back(box[2]);
        std::sort(out.begin(), out.end());
        return out;
    };
    EXPECT_EQ(widths(3).size(), 3u);
    const auto two = widths(2);
    ASSERT_EQ(two.size(), 2u);
    // The smaller of the two kept is the 40-pixel rectangle, 41 between pixel centres after
    // dilation. The 20-pixel one is gone.
    EXPECT_NEAR(two[0], 41 * std::sqrt(2.0) / 128, 1e-5);
    // A negative limit says how many to leave out: -1 of three boxes keeps two. -4 goes past the
    // three there are and throws.
    EXPECT_EQ(widths(-1).size(), 2u);
    EXPECT_THAT([&] { widths(-4); }, ThrowsMessage<std::runtime_error>(StrEq("kth(=-4) out of bounds (3).")));
}

TEST(TextDecode, ShapeChecks) {
    struct Row {
        std::vector<std::uint64_t> shape;
        std::size_t values;
        const char* message;
    };
    // The cases cover the number of dimensions, then the place of the ones, then the number of
    // values. The 24 values do fill 1 x 2 x 3 x 4, so only the shape can be at fault there; the
    // last shape is valid but needs 409600 values.
    const Row rows[] = {
        {{5}, 5, "Predictions should be 4D array of shape (1, 1, H, W) or (1, H, W, 1), got (5,)."},
        {{}, 0, "Predictions should be 4D array of shape (1, 1, H, W) or (1, H, W, 1), got ()."},
        {{1, 2, 3, 4}, 24, "Predictions should be either (1, 1, H, W) or (1, H, W, 1), got (1, 2, 3, 4)."},
        {{2, 1, 3, 4}, 24, "Predictions should be either (1, 1, H, W) or (1, H, W, 1), got (2, 1, 3, 4)."},
        {{1, 1, 640, 640}, 7, "Cannot interpret 7 prediction values as a probability map of shape (1, 1, 640, 640)."},
    };
    for(const Row& row : rows) {
        SCOPED_TRACE(row.message);
        EXPECT_THAT([&] { PPTextUtils::parsePaddleDetectionOutputs(std::vector<float>(row.values, 0.0f), row.shape, 0.5f, 0.5f, 1); },
                    ThrowsMessage<std::runtime_error>(StrEq(row.message)));
    }
    // (1, 1, H, 1) is a one-column map.
    EXPECT_TRUE(PPTextUtils::parsePaddleDetectionOutputs(std::vector<float>(9, 1.0f), {1, 1, 9, 1}, 0.5f, 0.5f, 1).boxes.empty());
}

std::vector<std::uint8_t> bytesOf(const std::vector<float>& data) {
    std::vector<std::uint8_t> bytes(data.size() * sizeof(float));
    // An empty vector may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if(bytes.empty()) return bytes;
    std::memcpy(bytes.data(), data.data(), bytes.size());
    return bytes;
}

// Takes back the bits that Python printed as hex, so the reference sum arrives without decimal
// rounding.
float fromHex(std::uint32_t word) {
    float value = 0.0f;
    std::memcpy(&value, &word, sizeof value);
    return value;
}

TEST(TextDecode, PairwiseSumEqualsNumpy) {
    std::mt19937 random(3);
    // Mixed signs and large magnitudes make the rounding depend on the order of additions, so a
    // plain running sum is likely to differ in the last bits.
    std::uniform_real_distribution<float> uniform(-1000.0f, 1000.0f);
    // Numpy adds fewer than 8 values one by one, up to 128 in eight running sums, and splits
    // longer arrays in two. The counts sit on both sides of these limits, and 13 leaves five
    // values after a group of eight.
    for(std::size_t count : {0u, 1u, 7u, 8u, 13u, 128u, 129u, 1000u, 8192u}) {
        std::vector<float> data(count);
        for(float& v : data) v = uniform(random);
        const auto words = zel::test::parseHexWords(zel::test::runPython(
            "import sys, numpy as np\n"
            "a = np.fromfile(sys.argv[1], dtype=np.float32)\n"
            "print('%08x' % np.array([a.sum()], dtype=np.float32).view(np.uint32)[0])\n",
            bytesOf(data)));
        ASSERT_EQ(words.size(), 1u) << count;
        const float ours = PPTextUtils::pairwiseSum(data.data(), data.size());
        if(count == 0) {
            EXPECT_EQ(ours, 0.0f);  // numpy gives +0 for no values, the sum itself starts at -0
        } else {
            EXPECT_EQ(ours, fromHex(words[0])) << count;
        }
    }
}

TEST(TextDecode, WholeDecodingMatchesOpenCvAndNumpyInPython) {
    // Height and width differ, so swapped axes or a division by the wrong side would show.
    cv::Mat map(240, 320, CV_32F);
    // The noise stays below the mask threshold of 0.3, so it adds no boxes, but a score averaged
    // over the wrong pixels would pick it up.
    cv::randu(map, 0.0, 0.2);
    cv::rectangle(map, cv::Rect(20, 30, 120, 24), cv::Scalar(0.9), cv::FILLED);
    const cv::RotatedRect turned(cv::Point2f(220, 150), cv::Size2f(130, 30), 25.0f);
    cv::Point2f corners[4];
    turned.points(corners);
    std::vector<cv::Point> polygon;
    // Rounding the corners happens before either decoder sees the map, so it cannot cause a
    // difference between them.
    for(const auto& c : corners) polygon.emplace_back(cv::Point(cvRound(c.x), cvRound(c.y)));
    cv::fillPoly(map, std::vector<std::vector<cv::Point>>{polygon}, cv::Scalar(0.7));
    cv::rectangle(map, cv::Rect(200, 20, 60, 12), cv::Scalar(0.6), cv::FILLED);

    const auto ours = PPTextUtils::parsePaddleDetectionOutputs(values(map), {1, 1, side(map, 0), side(map, 1)}, 0.3f, 0.5f, 10);
    // The same decoding written with Python's OpenCV and numpy. Corners are sorted by x, and the
    // lower of each pair is the one with the greater y. They move in by 2 pixels before scoring,
    // to leave out the dilated rim.
    const std::string script = R"(
import sys, numpy as np, cv2
P = np.fromfile(sys.argv[1], dtype=np.float32).reshape(240, 320)
B = cv2.dilate((P > 0.3).astype(np.uint8), np.ones((3, 3), np.uint8))
contours, _ = cv2.findContours(B, cv2.RETR_LIST, cv2.CHAIN_APPROX_SIMPLE)
for c in contours:
    if cv2.contourArea(c) <= 8: continue
    pts = cv2.boxPoints(cv2.minAreaRect(c))
    pts = pts[np.argsort(pts[:, 0], kind='stable')]
    tl, bl = (pts[0], pts[1]) if pts[1][1] > pts[0][1] else (pts[1], pts[0])
    tr, br = (pts[2], pts[3]) if pts[3][1] > pts[2][1] else (pts[3], pts[2])
    w = np.linalg.norm(tr - tl); h = np.linalg.norm(br - tr)
    if min(w, h) < 8: continue
    m = np.zeros((240, 320), np.uint8)
    poly = np.array([tl + [2, 2], tr + [-2, 2], br + [-2, -2], bl + [2, -2]]).astype(np.int32)
    cv2.fillPoly(m, [poly], 1)
    score = (m * P).sum() / (m.sum() + 0.00001)
    if score < 0.5: continue
    angle = np.round(np.degrees(np.arctan2(tr[1] - tl[1], tr[0] - tl[0])))
    cx = (tr[0] + tl[0] + br[0] + bl[0]) / 4 / 320; cy = (tr[1] + tl[1] + br[1] + bl[1]) / 4 / 240
    print('%.7f %.7f %.7f %.7f %.0f %.7f' % (cx, cy, min(1, w * 2 ** 0.5 / 320), min(1, h * 2 ** 0.5 / 240), angle, score))
)";
    std::istringstream reference(zel::test::runPython(script, bytesOf(values(map))));
    std::size_t index = 0;
    // Boxes are compared by position, so both sides must keep the order in which the contours are
    // found. The loop ends at the first row it cannot read in full.
    for(std::array<double, 6> row; reference >> row[0] >> row[1] >> row[2] >> row[3] >> row[4] >> row[5]; ++index) {
        ASSERT_LT(index, ours.boxes.size());
        for(int k = 0; k < 4; ++k) EXPECT_NEAR(ours.boxes[index][k], row[k], 2e-6) << "box " << index << " value " << k;
        // The angle is rounded to whole degrees on both sides, so it can be compared exactly; the
        // other values are printed with seven decimals and need a tolerance.
        EXPECT_EQ(ours.angles[index], row[4]) << "box " << index;
        EXPECT_NEAR(ours.scores[index], row[5], 2e-6) << "box " << index;
    }
    // Checks the reference itself: without it, a script that printed nothing would agree with a
    // decoder that found nothing.
    EXPECT_EQ(index, 3u);
    EXPECT_EQ(ours.boxes.size(), index);
}

}  // namespace
