// Where the three planes of a YUV420p frame lie: one rule for every reader of such frames (the
// OpenCV conversion, the image manipulation engine) and the padded form the device writes.
#pragma once

#include <cstdint>

#include "zelvio/pipeline/datatype/ImgFrame.hpp"

namespace zel {
namespace impl {

/// Byte offsets of the Y, U and V planes and the row steps of the luma and of both chroma planes.
struct Yuv420pPlanes {
    std::uint32_t lumaOffset = 0;
    std::uint32_t uOffset = 0;
    std::uint32_t vOffset = 0;
    std::uint32_t lumaStride = 0;
    std::uint32_t chromaStride = 0;
};

/// The padded form the device writes at this size: rows of a multiple of 128 bytes, the luma plane
/// padded to a multiple of 32 rows, each chroma plane to a multiple of 16 rows and of 4096 bytes.
Yuv420pPlanes paddedYuv420pPlanes(std::uint32_t width, std::uint32_t height);

/// The planes of a frame with these specs. Offsets of 0 for the chroma planes mean the packed
/// places (after W x H and W x H + W x H / 4 bytes); the chroma row step is the chroma plane size
/// over the chroma rows, except in the padded form above, whose planes hold more rows than the
/// picture. Width and height must be at least 2; the caller checks.
Yuv420pPlanes yuv420pPlanes(const ImgFrame::Specs& specs);

}  // namespace impl
}  // namespace zel
