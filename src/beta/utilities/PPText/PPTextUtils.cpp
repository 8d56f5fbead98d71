// Text boxes from a probability map: binarise, dilate, find contours, fit rotated rectangles, score.
#include "zelvio/beta/utilities/PPTextUtils.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <string>

#include <fmt/format.h>
#include <opencv2/imgproc.hpp>

namespace zel {
namespace beta {
namespace utilities {

namespace {

constexpr std::size_t Block = 128;
// Compared strictly with the contour's area in map pixels, so an area of exactly 8 is dropped,
// whereas a side of exactly 8 is kept.
constexpr float MinimumArea = 8.0f;
constexpr float MinimumSide = 8.0f;

// Formats like a Python tuple: {1, 2} gives "(1, 2)" and a single 5 gives "(5,)".
std::string shapeText(const std::vector<std::uint64_t>& shape) {
    std::string text = "(";
    for(std::size_t i = 0; i < shape.size(); ++i) text += (i ? ", " : "") + std::to_string(shape[i]);
    if(shape.size() == 1) text += ",";
    return text + ")";
}

// NaN is passed through rather than being forced to a bound.
float clampUnit(float value) {
    if(std::isnan(value)) return value;
    return std::clamp(value, 0.0f, 1.0f);
}

struct Corners {
    cv::Point2f topLeft, topRight, bottomRight, bottomLeft;
};

// The two points with the smallest x form the left side and the other two the right; within a pair
// the smaller y is the top, as y grows downwards. The callers rely on this order for the angle and
// the sides.
Corners orderCorners(const cv::RotatedRect& rectangle) {
    std::array<cv::Point2f, 4> points;
    rectangle.points(points.data());
    // A stable sort keeps points of equal x in the order OpenCV lists them, so a rectangle
    // standing on its tip is split into left and right the same way each time.
    std::stable_sort(points.begin(), points.end(), [](const cv::Point2f& a, const cv::Point2f& b) { return a.x < b.x; });
    Corners corners;
    if(points[1].y > points[0].y) {
        corners.topLeft = points[0];
        corners.bottomLeft = points[1];
    } else {
        corners.topLeft = points[1];
        corners.bottomLeft = points[0];
    }
    if(points[3].y > points[2].y) {
        corners.topRight = points[2];
        corners.bottomRight = points[3];
    } else {
        corners.topRight = points[3];
        corners.bottomRight = points[2];
    }
    const char* prefix = "Corners must be ordered by top-left, top-right, bottom-right, bottom-left. ";
    // A rectangle without extent cannot be ordered and fails these strict checks. The exception is
    // not caught per contour, so it ends the whole parse.
    if(corners.topLeft.x >= corners.topRight.x) throw std::runtime_error(std::string(prefix) + "Got top-right corner before top-left.");
    if(corners.topLeft.y >= corners.bottomLeft.y) throw std::runtime_error(std::string(prefix) + "Got bottom-left corner before top-left.");
    if(corners.topRight.y >= corners.bottomRight.y) throw std::runtime_error(std::string(prefix) + "Got bottom-right corner before top-right.");
    if(corners.bottomLeft.x >= corners.bottomRight.x) throw std::runtime_error(std::string(prefix) + "Got bottom-left corner before bottom-right.");
    return corners;
}

cv::Point shifted(const cv::Point2f& point, float dx, float dy) {
    // The polygon needs integer points; truncation goes towards zero, so -0.5 becomes 0.
    return {static_cast<int>(std::trunc(point.x + dx)), static_cast<int>(std::trunc(point.y + dy))};
}

// Mean probability inside the rectangle shrunk by two pixels on every side.
double boxScore(const cv::Mat& probabilities, const Corners& corners) {
    cv::Mat mask = cv::Mat::zeros(probabilities.size(), CV_8U);
    // Corners move along the image axes, not along the rectangle's own edges. An upright box from
    // 10 to 30 becomes 12 to 28, and as the fill includes its border that is 17 x 17 = 289 pixels.
    const std::vector<cv::Point> polygon{shifted(corners.topLeft, 2, 2),
                                         shifted(corners.topRight, -2, 2),
                                         shifted(corners.bottomRight, -2, -2),
                                         shifted(corners.bottomLeft, 2, -2)};
    cv::fillPoly(mask, std::vector<std::vector<cv::Point>>{polygon}, cv::Scalar(1), cv::LINE_8, 0);
    // The products cover the whole map, with zeros outside the box. Summing just the masked pixels
    // would group the additions differently and could round to another score. The linear index
    // works because both matrices are stored without gaps between rows.
    std::vector<float> products(probabilities.total());
    const auto* p = probabilities.ptr<float>();
    const auto* m = mask.ptr<std::uint8_t>();
    for(std::size_t i = 0; i < products.size(); ++i) products[i] = static_cast<float>(m[i]) * p[i];
    const float sum = PPTextUtils::pairwiseSum(products.data(), products.size());
    const auto count = static_cast<double>(cv::countNonZero(mask));
    // The small term turns an empty mask into a score of 0 instead of 0 / 0.
    return static_cast<double>(sum) / (count + 0.00001);
}

}  // namespace

// Sums in a tree rather than from left to right, so rounding errors grow far more slowly on a
// large map. Float addition is not associative: changing the block size, the split or the brackets
// can change the last bits of a score.
float PPTextUtils::pairwiseSum(const float* values, std::size_t count) {
    if(count < 8) {
        // Negative zero is the neutral element of addition: a sum of negative zeros keeps its
        // sign, which a start at 0.0f would lose.
        float sum = -0.0f;
        for(std::size_t i = 0; i < count; ++i) sum += values[i];
        return sum;
    }
    if(count <= Block) {
        // Eight running sums, filled from the first eight values, which the branch above
        // guarantees. For 20 values one further round reaches 16, and the last 4 are added singly
        // after the partial sums are joined.
        std::array<float, 8> partial{};
        std::copy(values, values + 8, partial.begin());
        std::size_t i = 8;
        for(; i + 8 <= count; i += 8) {
            for(std::size_t j = 0; j < 8; ++j) partial[j] += values[i + j];
        }
        float sum = ((partial[0] + partial[1]) + (partial[2] + partial[3])) + ((partial[4] + partial[5]) + (partial[6] + partial[7]));
        for(; i < count; ++i) sum += values[i];
        return sum;
    }
    std::size_t half = count / 2;
    // Makes the left part a multiple of eight: 200 values split into 96 and 104. Above 128 values
    // the left part has at least 64, so the recursion shrinks both parts.
    half -= half % 8;
    return pairwiseSum(values, half) + pairwiseSum(values + half, count - half);
}

PPTextUtils::PPTextDetections PPTextUtils::parsePaddleDetectionOutputs(const std::vector<float>& predictions,
                                                                       const std::vector<std::uint64_t>& shape,
                                                                       float maskThreshold,
                                                                       float confidenceThreshold,
                                                                       std::int32_t maxDetections) {
    if(shape.size() != 4) {
        throw std::runtime_error(fmt::format("Predictions should be 4D array of shape (1, 1, H, W) or (1, H, W, 1), got {}.", shapeText(shape)));
    }
    if(shape[0] != 1 || (shape[1] != 1 && shape[3] != 1)) {
        throw std::runtime_error(fmt::format("Predictions should be either (1, 1, H, W) or (1, H, W, 1), got {}.", shapeText(shape)));
    }
    // A second dimension of 1 decides first, so (1, 1, 5, 1) is a map of height 5 and width 1.
    const std::uint64_t height = shape[1] == 1 ? shape[2] : shape[1];
    const std::uint64_t width = shape[1] == 1 ? shape[3] : shape[2];
    std::uint64_t cells = 0;
    constexpr std::uint64_t largestSide = static_cast<std::uint64_t>(std::numeric_limits<int>::max());
    // The product is tested for overflow before it is compared, and the sides must fit the int
    // that cv::Mat takes.
    if(__builtin_mul_overflow(height, width, &cells) || cells != predictions.size() || height > largestSide || width > largestSide) {
        throw std::runtime_error(
            fmt::format("Cannot interpret {} prediction values as a probability map of shape {}.", predictions.size(), shapeText(shape)));
    }
    PPTextDetections result;
    // An empty map ends here, before OpenCV is given a matrix without pixels.
    if(cells == 0) return result;

    // This matrix is a view of the caller's values, not a copy. The const_cast merely satisfies
    // the constructor, so nothing below may write to it.
    const cv::Mat probabilities(static_cast<int>(height), static_cast<int>(width), CV_32F, const_cast<float*>(predictions.data()));
    cv::Mat mask(probabilities.size(), CV_8U);
    for(std::size_t i = 0; i < cells; ++i) mask.ptr<std::uint8_t>()[i] = predictions[i] > maskThreshold ? 1 : 0;
    // Grows regions by one pixel in each direction, which joins neighbours separated by a gap of
    // up to two pixels. Pixels beyond the border add nothing.
    cv::dilate(mask, mask, cv::Mat::ones(3, 3, CV_8U), cv::Point(-1, -1), 1, cv::BORDER_CONSTANT, cv::morphologyDefaultBorderValue());

    std::vector<std::vector<cv::Point>> found;
    // RETR_LIST returns the outlines of holes as well as outer ones, without telling them apart,
    // so both are candidates.
    cv::findContours(mask, found, cv::RETR_LIST, cv::CHAIN_APPROX_SIMPLE);
    std::vector<std::vector<cv::Point>> contours;
    std::vector<double> areas;
    for(auto& contour : found) {
        // The area is that of the polygon through the pixel centres: a block of 4 x 4 pixels
        // counts as 9 and passes, one of 3 x 3 counts as 4 and is dropped.
        const double area = cv::contourArea(contour);
        if(area > MinimumArea) {
            contours.push_back(std::move(contour));
            areas.push_back(area);
        }
    }

    const auto qualifying = static_cast<std::int64_t>(contours.size());
    // The limit is applied by area, before the side and score tests, so the result can hold fewer
    // boxes than maxDetections even when smaller contours would have passed.
    if(maxDetections < qualifying) {
        // A negative limit counts from the end: -3 with 10 contours keeps the 7 largest. With 3
        // contours, -5 leaves -2 and throws.
        const std::int64_t keep = maxDetections >= 0 ? maxDetections : qualifying + maxDetections;
        if(keep < 0) throw std::runtime_error(fmt::format("kth(={}) out of bounds ({}).", maxDetections, qualifying));
        std::vector<std::size_t> order(contours.size());
        std::iota(order.begin(), order.end(), std::size_t{0});
        // Partitions the indexes so that the largest areas come first, in no particular order
        // among themselves. `keep` is below the contour count here, so the middle iterator is
        // valid.
        std::nth_element(order.begin(), order.begin() + keep, order.end(), [&](std::size_t a, std::size_t b) { return areas[a] > areas[b]; });
        std::vector<std::vector<cv::Point>> largest;
        largest.reserve(static_cast<std::size_t>(keep));
        for(std::int64_t i = 0; i < keep; ++i) largest.push_back(std::move(contours[order[static_cast<std::size_t>(i)]]));
        contours.swap(largest);
    }

    const auto widthF = static_cast<float>(width);
    const auto heightF = static_cast<float>(height);
    for(const auto& contour : contours) {
        const Corners c = orderCorners(cv::minAreaRect(contour));
        // Slope of the top edge in radians; positive means tilted clockwise on the image.
        const float angle = std::atan2(c.topRight.y - c.topLeft.y, c.topRight.x - c.topLeft.x);
        const float boxWidth = std::hypot(c.topRight.x - c.topLeft.x, c.topRight.y - c.topLeft.y);
        const float boxHeight = std::hypot(c.bottomRight.x - c.topRight.x, c.bottomRight.y - c.topRight.y);
        // Tested before boxScore, which goes over the whole map for each contour.
        if(std::min(boxWidth, boxHeight) < MinimumSide) continue;
        const double score = boxScore(probabilities, c);
        if(static_cast<double>(confidenceThreshold) > score) continue;

        const float centreX = (((c.topRight.x + c.topLeft.x) + c.bottomRight.x) + c.bottomLeft.x) * 0.25f / widthF;
        const float centreY = (((c.topRight.y + c.topLeft.y) + c.bottomRight.y) + c.bottomLeft.y) * 0.25f / heightF;
        // Both sides grow by the square root of 2 around an unchanged centre: 100 becomes about
        // 141.4. The product is formed in double and rounded to float once.
        const auto enlargedWidth = static_cast<float>(static_cast<double>(boxWidth) * std::sqrt(2.0));
        const auto enlargedHeight = static_cast<float>(static_cast<double>(boxHeight) * std::sqrt(2.0));
        result.boxes.push_back({clampUnit(centreX), clampUnit(centreY), clampUnit(enlargedWidth / widthF), clampUnit(enlargedHeight / heightF)});
        // Radians to whole degrees: 0.1 gives 5.73 and then 6.
        result.angles.push_back(std::nearbyint(angle * 57.29578f));  // ties to even
        result.scores.push_back(static_cast<float>(score));
    }
    return result;
}

}  // namespace utilities
}  // namespace beta
}  // namespace zel
