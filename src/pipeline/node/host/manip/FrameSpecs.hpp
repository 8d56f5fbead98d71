// Plane layouts of the raw frame buffers the image manipulation engine reads and writes, and the
// nine frame types it handles.
#pragma once

#include <cstdint>

#include "zelvio/pipeline/datatype/ImgFrame.hpp"

namespace spdlog {
class async_logger;
}

namespace zel {
namespace impl {

/// Image size and, per plane, where it starts in the buffer and how many bytes a row takes.
struct FrameSpecs {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t p1Offset = 0;
    std::uint32_t p2Offset = 0;
    std::uint32_t p3Offset = 0;
    std::uint32_t p1Stride = 0;
    std::uint32_t p2Stride = 0;
    std::uint32_t p3Stride = 0;
};

/// YUV420p, RGB888p, BGR888p, RGB888i, BGR888i, RAW16, RAW8, NV12 and GRAY8.
bool isTypeSupported(ImgFrame::Type type);

/// The layout of a frame arriving at the engine. Throws std::runtime_error for an unsupported type
/// and for an NV12 or YUV420p frame narrower or lower than 2 pixels (its chroma planes would be empty).
FrameSpecs getSrcFrameSpecs(const ImgFrame::Specs& specs);
/// The layout of a buffer the engine writes; throws std::runtime_error for an unsupported type.
FrameSpecs getDstFrameSpecs(std::uint64_t width, std::uint64_t height, ImgFrame::Type type);
/// `src` itself when the type does not change, else a fresh destination layout of `to`.
FrameSpecs getCcDstFrameSpecs(const FrameSpecs& src, ImgFrame::Type from, ImgFrame::Type to);
bool getFrameTypeInfo(ImgFrame::Type type, int& planes, float& bytesPerPixel);
/// Bytes a buffer of this layout occupies (32-bit arithmetic); 0 for other types.
std::uint32_t getFrameSize(ImgFrame::Type type, const FrameSpecs& specs);
/// Bytes to allocate for an output buffer of this type and size, padded; 0 for other types.
std::uint64_t getAlignedOutputFrameSize(ImgFrame::Type type, std::uint64_t width, std::uint64_t height);
void printSpecs(spdlog::async_logger& logger, FrameSpecs specs);

constexpr std::uint64_t alignUp(std::uint64_t value, std::uint64_t multiple) {
    return (value + multiple - 1) / multiple * multiple;
}

}  // namespace impl
}  // namespace zel
