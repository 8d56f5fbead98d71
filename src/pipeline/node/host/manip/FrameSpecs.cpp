// Plane layouts of engine frames: as they arrive, as the engine writes them, and their sizes.
#include "pipeline/node/host/manip/FrameSpecs.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>

#include <spdlog/async_logger.h>

#include "pipeline/datatype/Yuv420pPlanes.hpp"

namespace zel {
namespace impl {
namespace {

using Type = ImgFrame::Type;

// Keeps only the low 32 bits, so a larger value wraps without an error.
std::uint32_t u32(std::uint64_t value) {
    return static_cast<std::uint32_t>(value);
}

}  // namespace

// Both layout functions below call this first and throw on false. That is why the default branch
// of their switches can only mean RAW8 or GRAY8; a type added here also needs its own case there,
// or it gets a one-byte-per-pixel layout.
bool isTypeSupported(ImgFrame::Type type) {
    switch(type) {
        case Type::YUV420p:
        case Type::RGB888p:
        case Type::BGR888p:
        case Type::RGB888i:
        case Type::BGR888i:
        case Type::RAW16:
        case Type::RAW8:
        case Type::NV12:
        case Type::GRAY8:
            return true;
        default:
            return false;
    }
}

FrameSpecs getSrcFrameSpecs(const ImgFrame::Specs& s) {
    if(!isTypeSupported(s.type)) throw std::runtime_error("Frame type " + std::to_string(static_cast<int>(s.type)) + " not supported");
    FrameSpecs f;
    f.width = s.width;
    f.height = s.height;
    f.p1Offset = s.p1Offset;
    const std::uint32_t w = s.width, h = s.height;
    if((s.type == Type::YUV420p || s.type == Type::NV12) && (w < 2 || h < 2)) {
        // The chroma planes of a frame this small are empty and the layout derivation divides by them.
        throw std::runtime_error("Frame type " + std::to_string(static_cast<int>(s.type)) + " needs at least 2 x 2 pixels, got " + std::to_string(w) + " x "
                                 + std::to_string(h));
    }
    // YUV420p and NV12 frames this low were already rejected above, so this check matters for the
    // remaining types.
    if(h == 0) throw std::runtime_error("Frame type " + std::to_string(static_cast<int>(s.type)) + " not supported with height 0");
    switch(s.type) {
        case Type::YUV420p: {
            const Yuv420pPlanes planes = yuv420pPlanes(s);
            f.p2Offset = planes.uOffset;
            f.p3Offset = planes.vOffset;
            f.p1Stride = planes.lumaStride;
            f.p2Stride = f.p3Stride = planes.chromaStride;
            break;
        }
        case Type::NV12:
            // NV12 interleaves U and V in one plane, so the second and third offsets are the same.
            // A p2Offset of 0 counts as not given.
            f.p2Offset = f.p3Offset = s.p2Offset != 0 ? s.p2Offset : w * h;
            // A stride below the width, 0 included, cannot be a real row length, so it is derived
            // from the distance between the planes. For 640 x 480 with both offsets and the stride
            // 0, that is 307200 / 480 = 640. The division relies on the height checks above.
            f.p1Stride = f.p2Stride = f.p3Stride = s.stride < w ? (f.p2Offset - f.p1Offset) / h : s.stride;
            break;
        case Type::RGB888p:
        case Type::BGR888p: {
            // A missing or too small stride becomes the width, as each plane holds one byte per
            // pixel.
            const std::uint32_t stride = std::max(w, s.stride);
            f.p1Stride = f.p2Stride = f.p3Stride = stride;
            // Offsets of 0 fall back to planes stored back to back: 640 x 480 with stride 640
            // gives 307200 and 614400.
            f.p2Offset = s.p2Offset != 0 ? s.p2Offset : stride * h;
            f.p3Offset = s.p3Offset != 0 ? s.p3Offset : 2 * stride * h;
            break;
        }
        case Type::RGB888i:
        case Type::BGR888i:
            // Strides count bytes, not pixels: a row 640 pixels wide takes at least 1920.
            f.p1Stride = f.p2Stride = f.p3Stride = std::max(3 * w, s.stride);
            f.p2Offset = f.p3Offset = f.p1Offset;
            break;
        case Type::RAW16:
            f.p1Stride = std::max(2 * w, s.stride);
            break;
        default:  // RAW8, GRAY8
            f.p1Stride = std::max(w, s.stride);
            break;
    }
    return f;
}

FrameSpecs getDstFrameSpecs(std::uint64_t width, std::uint64_t height, ImgFrame::Type type) {
    if(!isTypeSupported(type)) throw std::runtime_error("Frame type not supported");
    const std::uint32_t w = u32(width), h = u32(height);
    // Rows are padded to 128 bytes and the plane height to 32 rows: 1920 x 1080 becomes 1920 x
    // 1088.
    const std::uint32_t a = u32(alignUp(w, 128)), b = u32(alignUp(h, 32));
    FrameSpecs f;
    f.width = w;
    f.height = h;
    switch(type) {
        case Type::YUV420p: {
            const Yuv420pPlanes planes = paddedYuv420pPlanes(w, h);
            f.p1Stride = planes.lumaStride;
            f.p2Offset = planes.uOffset;
            f.p2Stride = f.p3Stride = planes.chromaStride;
            f.p3Offset = planes.vOffset;
            break;
        }
        case Type::NV12:
            f.p1Stride = a;
            // Chroma starts after the padded luma plane, at 1920 * 1088 = 2088960 for a 1920 x
            // 1080 frame.
            f.p2Offset = a * b;
            f.p2Stride = a;
            f.p3Offset = a * b;
            break;
        case Type::RGB888p:
        case Type::BGR888p:
            // The RGB and BGR layouts are packed without padding, unlike NV12 and the one-byte
            // types.
            f.p1Stride = f.p2Stride = f.p3Stride = w;
            f.p2Offset = w * h;
            f.p3Offset = 2 * w * h;
            break;
        case Type::RGB888i:
        case Type::BGR888i:
            f.p1Stride = f.p2Stride = f.p3Stride = 3 * w;
            break;
        case Type::RAW16:
            f.p1Stride = 2 * w;
            break;
        default:  // RAW8, GRAY8
            f.p1Stride = a;
            break;
    }
    return f;
}

FrameSpecs getCcDstFrameSpecs(const FrameSpecs& src, ImgFrame::Type from, ImgFrame::Type to) {
    // With no type change the source's own strides and offsets stay in force, padding included.
    if(from == to) return src;
    return getDstFrameSpecs(src.width, src.height, to);
}

// For an unlisted type this returns false with planes set to 3 and bytesPerPixel untouched, so
// check the result before using either.
bool getFrameTypeInfo(ImgFrame::Type type, int& planes, float& bytesPerPixel) {
    planes = 3;
    switch(type) {
        case Type::YUV420p:
        case Type::NV12:
            planes = 1;
            // Chroma is folded into a single plane here: each 2 x 2 block has four luma and two
            // chroma bytes, 6 / 4 = 1.5.
            bytesPerPixel = 1.5f;
            return true;
        // YUV400p is described here although isTypeSupported rejects it.
        case Type::YUV400p:
        case Type::RAW8:
        case Type::GRAY8:
            planes = 1;
            bytesPerPixel = 1.0f;
            return true;
        case Type::RGB888p:
        case Type::BGR888p:
            planes = 3;
            bytesPerPixel = 1.0f;
            return true;
        case Type::RGB888i:
        case Type::BGR888i:
            planes = 1;
            bytesPerPixel = 3.0f;
            return true;
        case Type::RAW16:
            planes = 1;
            bytesPerPixel = 2.0f;
            return true;
        default:
            return false;
    }
}

// For the multi-plane types the size is the end of the last plane, so gaps between planes are
// included.
std::uint32_t getFrameSize(ImgFrame::Type type, const FrameSpecs& f) {
    switch(type) {
        case Type::YUV420p:
            // Multiplying before halving keeps the result exact when the height is odd and the
            // stride even.
            return f.p3Offset + f.p3Stride * f.height / 2;
        case Type::NV12:
            return f.p2Offset + f.p2Stride * f.height / 2;
        case Type::RGB888p:
        case Type::BGR888p:
            return f.p3Offset + f.p3Stride * f.height;
        case Type::RGB888i:
        case Type::BGR888i:
        case Type::RAW16:
        case Type::RAW8:
        case Type::GRAY8:
            return f.p1Stride * f.height;
        default:
            return 0;
    }
}

std::uint64_t getAlignedOutputFrameSize(ImgFrame::Type type, std::uint64_t width, std::uint64_t height) {
    // The chroma height is padded separately, to 16 rows: 1080 gives 540, then 544.
    const std::uint64_t a = alignUp(width, 128), b = alignUp(height, 32), r = alignUp(height / 2, 16);
    switch(type) {
        case Type::RAW8:
        case Type::GRAY8:
            return a * b;
        case Type::RAW16:
            return 2 * a * b;
        case Type::RGB888p:
        case Type::BGR888p:
            return 3 * a * b;
        case Type::RGB888i:
        case Type::BGR888i:
            // Padding applies to the row in bytes: 150 pixels take 450, padded to 512, not three
            // times a padded width of 256.
            return alignUp(3 * width, 128) * b;
        case Type::NV12:
            // The chroma part is also rounded up to 4096 bytes. For 1920 x 1080 it is 544 * 1920 =
            // 1044480, already a multiple, for a total of 3133440; the matching layout from
            // getDstFrameSpecs ends at 3125760 and so fits.
            return a * b + alignUp(r * a, 4096);
        case Type::YUV420p:
            // U and V are rounded up one by one, each with its own row padding: a half width of
            // 960 becomes 1024.
            return a * b + 2 * alignUp(r * alignUp(width / 2, 128), 4096);
        default:
            return 0;
    }
}

void printSpecs(spdlog::async_logger& logger, FrameSpecs s) {
    logger.debug("Width: {}, Height: {}, P1Offset: {}, P1Stride: {}, P2Offset: {}, P2Stride: {}, P3Offset: {}, P3Stride: {}",
                 s.width,
                 s.height,
                 s.p1Offset,
                 s.p1Stride,
                 s.p2Offset,
                 s.p2Stride,
                 s.p3Offset,
                 s.p3Stride);
}

}  // namespace impl
}  // namespace zel
