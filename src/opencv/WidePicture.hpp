// The 8-bit picture of a frame whose samples are wider, for the engines that work on 8-bit images.
#pragma once

#include <opencv2/core.hpp>

#include "zelvio/pipeline/datatype/ImgFrame.hpp"

namespace zel {
namespace utility {

/// The 8-bit BGR picture of an RGB161616 frame. Its samples span the full 16-bit range (an 8-bit
/// value v is v * 257, as the camera writes it) and come in RGB order, which getCvFrame keeps.
/// std::runtime_error for a payload shorter than the frame's layout.
cv::Mat bgrOfRgb161616(ImgFrame& frame);

}  // namespace utility
}  // namespace zel
