// A frame the emulated device makes from another: new pixels under the other's capture metadata.
#pragma once

#include <memory>

#include <opencv2/core.hpp>

#include "zelvio/pipeline/datatype/ImgFrame.hpp"

namespace zel {
namespace emulator {

/// A frame of `pixels` as `type` with `reference`'s sequence number, timestamps, instance, socket,
/// source frame buffer and transformation.
std::shared_ptr<ImgFrame> imageLike(const ImgFrame& reference, const cv::Mat& pixels, ImgFrame::Type type);

}  // namespace emulator
}  // namespace zel
