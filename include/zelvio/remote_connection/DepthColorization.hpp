// False-colour pictures of depth and disparity images for display.
#pragma once

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "zelvio/pipeline/datatype/ImgFrame.hpp"

namespace zel {
namespace utility {

/// Spreads the values between `min` and `max` over `colormap` (linearly, or on a logarithmic scale);
/// values at or below 0, NaN and infinities are black. With `min` not below `max` the bounds are the
/// 3rd and 95th percentiles of the valid values. A single-channel input gives an 8-bit BGR image
/// of its size; anything else, or an image without a usable range, gives a black one.
cv::Mat colorizeDepthFrame(const cv::Mat& depth, float min = 0.0f, float max = 0.0f, cv::ColormapTypes colormap = cv::COLORMAP_JET, bool logScale = false);

/// The same on a frame: a new BGR888i frame with the input's metadata.
ImgFrame colorizeDepthFrame(const ImgFrame& frame, float min = 0.0f, float max = 0.0f, cv::ColormapTypes colormap = cv::COLORMAP_JET, bool logScale = false);

}  // namespace utility
}  // namespace zel
