// The rectified canvas of an alignment from the projected borders of both cameras.
#include "pipeline/node/host/align/RectifiedBounds.hpp"

#include <cmath>
#include <cstdint>
#include <optional>
#include <vector>

#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

namespace zel {
namespace detail {

namespace {

// Computes the canvas rectangle by pushing both cameras' image borders through one projection and
// uniting their bounding boxes with the input image. Each border goes from pixels to normalized
// rays, is rotated into the canvas camera and is projected with the input intrinsics. A size out
// of range or a point that cannot be projected abandons the whole result for the plain input
// rectangle, so no partial union is returned.
constexpr int MaxSide = 16384;
// Equals 4096 x 4096, so a canvas 16384 wide may have at most 1024 rows.
constexpr std::int64_t MaxArea = 16777216;

bool usableSize(std::int64_t width, std::int64_t height) {
    return width >= 1 && width <= MaxSide && height >= 1 && height <= MaxSide && width * height <= MaxArea;
}

std::int64_t roundUpToEven(std::int64_t value) {
    return value % 2 == 0 ? value : value + 1;
}

void merge(cv::Rect& result, const cv::Rect& bounds) {
    if(result.width <= 0 || result.height <= 0) {
        result = bounds;
    } else if(bounds.width > 0 && bounds.height > 0) {
        result |= bounds;
    }
}

// The bounding rectangle of a camera's border seen by the canvas camera (the input intrinsics), or
// nothing when a border point cannot be projected.
std::optional<cv::Rect> projectedBorder(cv::Size size, const cv::Mat& intrinsics, const cv::Mat& distortion, const cv::Mat& rotation, const cv::Matx33d& canvas) {
    // Walks the whole outline, not just the corners, because lens distortion can bend an edge
    // beyond them. The corners occur twice, which a bounding box ignores.
    std::vector<cv::Point2d> border;
    border.reserve(2 * (static_cast<std::size_t>(size.width) + static_cast<std::size_t>(size.height) + 2));
    for(int x = 0; x <= size.width; ++x) {
        border.emplace_back(x, 0);
        border.emplace_back(x, size.height);
    }
    for(int y = 0; y <= size.height; ++y) {
        border.emplace_back(0, y);
        border.emplace_back(size.width, y);
    }
    std::vector<cv::Point2d> normalized;
    cv::Mat k;
    intrinsics.convertTo(k, CV_64F);
    cv::undistortPoints(border, normalized, k, distortion, cv::noArray(), cv::noArray(), cv::TermCriteria(cv::TermCriteria::COUNT, 30, 0.01));
    cv::Matx33d r;
    // The Mat header shares r's memory, so converting a 3x3 rotation fills r in place.
    cv::Mat(rotation).convertTo(cv::Mat(r, false), CV_64F);
    std::vector<cv::Point2f> projected;
    projected.reserve(normalized.size());
    for(const auto& p : normalized) {
        const cv::Vec3d v = r * cv::Vec3d(p.x, p.y, 1.0);
        // At zero or negative depth the division below would blow up or mirror the point into the
        // picture.
        if(!std::isfinite(v[2]) || v[2] <= 1e-6) return std::nullopt;
        const cv::Vec3d q = canvas * v;
        const double x = q[0] / q[2];
        const double y = q[1] / q[2];
        // The negated range also bounds the values before they become integers in the bounding
        // box.
        if(!std::isfinite(x) || !std::isfinite(y) || !(x > -MaxSide && x < MaxSide && y > -MaxSide && y < MaxSide)) return std::nullopt;
        projected.emplace_back(static_cast<float>(x), static_cast<float>(y));
    }
    // Integer bounds include the last pixel: x from 0 to 640 gives a width of 641.
    return cv::boundingRect(projected);
}

}  // namespace

cv::Rect rectifiedBounds(cv::Size inputSize,
                         const cv::Mat& inputIntrinsics,
                         const cv::Mat& inputDistortion,
                         const cv::Mat& inputRotation,
                         cv::Size targetSize,
                         const cv::Mat& targetIntrinsics,
                         const cv::Mat& targetRotation,
                         spdlog::logger* logger) {
    const cv::Rect fallback(0, 0, inputSize.width, inputSize.height);
    const auto fall = [&] {
        if(logger != nullptr) {
            logger->debug("Alignment: expanded rectified bounds are not usable, using the input size {}x{} as the rectified canvas", inputSize.width, inputSize.height);
        }
        return fallback;
    };
    if(!usableSize(inputSize.width, inputSize.height) || !usableSize(targetSize.width, targetSize.height)) return fall();

    cv::Matx33d canvas;
    inputIntrinsics.convertTo(cv::Mat(canvas, false), CV_64F);
    // Starting from the input rectangle keeps it inside the union; the origin can still turn
    // negative.
    cv::Rect result = fallback;
    const auto input = projectedBorder(inputSize, inputIntrinsics, inputDistortion, inputRotation, canvas);
    if(!input) return fall();
    merge(result, *input);
    const auto target = projectedBorder(targetSize, targetIntrinsics, cv::Mat(), targetRotation, canvas);
    if(!target) return fall();
    merge(result, *target);
    // Rounding serves only this check: a width of 641 is tested as 642 but returned as 641.
    if(!usableSize(roundUpToEven(result.width), roundUpToEven(result.height))) return fall();
    return result;
}

}  // namespace detail
}  // namespace zel
