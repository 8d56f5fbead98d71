// The rectified canvas of an alignment: the rectangle that holds the input image and the borders of
// both cameras projected into the canvas camera.
#pragma once

#include <opencv2/core.hpp>
#include <spdlog/logger.h>

namespace zel {
namespace detail {

/// Projects the borders of the input camera (size, intrinsics, distortion, rotation to the canvas) and
/// of the undistorted target camera (size, intrinsics, rotation to the canvas) through the input
/// intrinsics and returns the integer rectangle holding them and the input image. Falls back to
/// (0, 0, input size) when a size or the union is unusable (sides 1 to 16384, at most 2^24 pixels
/// after rounding the sides up to even) or a border point lies behind the canvas camera. `logger` may
/// be null. OpenCV errors propagate.
cv::Rect rectifiedBounds(cv::Size inputSize,
                         const cv::Mat& inputIntrinsics,
                         const cv::Mat& inputDistortion,
                         const cv::Mat& inputRotation,
                         cv::Size targetSize,
                         const cv::Mat& targetIntrinsics,
                         const cv::Mat& targetRotation,
                         spdlog::logger* logger);

}  // namespace detail
}  // namespace zel
