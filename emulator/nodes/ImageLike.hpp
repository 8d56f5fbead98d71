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

/// A frame object of its own over `frame`'s pixels, with its metadata: a frame pool counts frame
/// objects, so a node that hands on a frame it was given (a pair that needs no rectification, a frame
/// going to a pooled output) keeps the other object's pool out of what its consumers hold.
std::shared_ptr<ImgFrame> sharingPixels(const ImgFrame& frame);

/// What a frame says without its pixels: for a node that keeps a frame to align to (whose pixels no
/// aligner reads), so that the frame it keeps holds no frame of its camera's pool.
std::shared_ptr<ImgFrame> withoutPixels(const ImgFrame& frame);

}  // namespace emulator
}  // namespace zel
