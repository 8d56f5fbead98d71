// Turns a rendered picture into the payload of an image frame of any pixel format a camera output can
// be asked for, with the frame specs that describe that payload.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "zelvio/pipeline/datatype/ImgFrame.hpp"

namespace zel {
namespace emulator {

struct PixelData {
    ImgFrame::Specs specs;
    std::vector<std::uint8_t> bytes;
};

/// Whether `convertImage` can produce `type` (palette, bitstream and HDR formats are not camera output).
bool canConvertTo(ImgFrame::Type type);

/// Why `convertImage` cannot give a picture of `width` x `height` in `type`, or empty when it can: an
/// odd width (4:2:x, YUV422i, PACK12) or height (4:2:0), a PACK10 width that is not a multiple of 4.
/// A camera checks its outputs with it when the pipeline is built.
std::string sizeProblem(ImgFrame::Type type, std::int64_t width, std::int64_t height);

/// `image` is BGR (CV_8UC3) from a colour sensor or grey (CV_8UC1) from a mono sensor. YUV formats
/// use BT.601 limited range; chroma is the mean over its 2x2 (4:2:0) or 2x1 (4:2:2) block. RAW and
/// PACK formats hold an RGGB mosaic of a colour picture (plain grey for a mono one), 8-bit values
/// moved to the format's top bits; PACK10 and PACK12 use the MIPI packing. Half-float formats hold
/// 0..255. Rows are packed; the stride is set explicitly. Throws std::invalid_argument for a type
/// `canConvertTo` refuses, an odd width (4:2:x, YUV422i, PACK12) or height (4:2:0), a PACK10 width
/// that is not a multiple of 4, or an image of another element type.
PixelData convertImage(const cv::Mat& image, ImgFrame::Type type);

/// Puts `pixels` into `frame`: payload, `fb`, and a source size of the frame's own size when none is set.
void setPixels(ImgFrame& frame, PixelData pixels);

}  // namespace emulator
}  // namespace zel
