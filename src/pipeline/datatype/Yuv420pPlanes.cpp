// Plane layout of YUV420p frames, as the device pads them and as a frame's specs state them.
#include "pipeline/datatype/Yuv420pPlanes.hpp"

namespace zel {
namespace impl {
namespace {

std::uint32_t alignUp(std::uint64_t value, std::uint64_t multiple) {
    return static_cast<std::uint32_t>((value + multiple - 1) / multiple * multiple);
}

}  // namespace

Yuv420pPlanes paddedYuv420pPlanes(std::uint32_t width, std::uint32_t height) {
    Yuv420pPlanes p;
    p.lumaStride = alignUp(width, 128);
    p.chromaStride = alignUp(width / 2, 128);
    p.uOffset = p.lumaStride * alignUp(height, 32);
    p.vOffset = p.uOffset + alignUp(static_cast<std::uint64_t>(p.chromaStride) * alignUp(height / 2, 16), 4096);
    return p;
}

Yuv420pPlanes yuv420pPlanes(const ImgFrame::Specs& s) {
    const std::uint32_t w = s.width;
    const std::uint32_t h = s.height;
    Yuv420pPlanes p;
    p.lumaOffset = s.p1Offset;
    p.uOffset = s.p2Offset != 0 ? s.p2Offset : w * h;
    std::uint32_t chromaPlane = 0;
    if(s.p2Offset < s.p3Offset) {
        p.vOffset = s.p3Offset;
        chromaPlane = p.vOffset - p.uOffset;
    } else {
        p.vOffset = p.uOffset + (w * h) / 4;
        chromaPlane = (w * h) / 4;
    }
    p.lumaStride = s.stride < w ? (p.uOffset - p.lumaOffset) / h : s.stride;
    p.chromaStride = chromaPlane / (h / 2);
    // The padded planes have room for up to 15 more chroma rows and a page of slack, so their size
    // over the picture's chroma rows overstates the row step: a frame in that form has the form's step.
    const Yuv420pPlanes padded = paddedYuv420pPlanes(w, h);
    if(p.lumaOffset == 0 && p.lumaStride == padded.lumaStride && p.uOffset == padded.uOffset && p.vOffset == padded.vOffset) {
        p.chromaStride = padded.chromaStride;
    }
    return p;
}

}  // namespace impl
}  // namespace zel
