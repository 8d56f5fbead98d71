// Colour conversion between the engine's frame types: byte copies, plane reorders, BT.601 limited
// range arithmetic and OpenCV channel operations, through a scratch frame where two steps are needed.
#include "pipeline/node/host/manip/ColorChange.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <spdlog/async_logger.h>

namespace zel {
namespace impl {
namespace {

using Type = ImgFrame::Type;

// A view of one plane of `memory` (from its start offset); refuses a plane that does not fit.
cv::Mat planeView(OffsetMemory& memory, std::uint64_t offset, std::uint64_t stride, int width, int height, int cvType) {
    // Offsets count from the memory's own start offset, not from the start of the underlying
    // allocation.
    auto data = memory.getOffsetData();
    // Computed in 64 bits, as are the products below, so large sizes do not wrap before they are
    // compared.
    const std::uint64_t rowBytes = static_cast<std::uint64_t>(width) * CV_ELEM_SIZE(cvType);
    if(width <= 0 || height <= 0) throw std::runtime_error("ImageManip: empty plane");
    // The last row needs only its pixels, not a full stride: 4 rows of 100 bytes at stride 128
    // need 3 * 128 + 100 = 484 bytes. The offset is compared first because `data.size() - offset`
    // is unsigned and would wrap.
    if(stride < rowBytes || offset > data.size() || (static_cast<std::uint64_t>(height) - 1) * stride + rowBytes > data.size() - offset) {
        throw std::runtime_error("ImageManip: plane of " + std::to_string(width) + " x " + std::to_string(height) + " does not fit its buffer");
    }
    // The matrix only points into the buffer and does not own it, so the memory must outlive the
    // view. Writing to the view writes to the frame.
    return cv::Mat(height, width, cvType, data.data() + offset, static_cast<std::size_t>(stride));
}

// Offsets and strides as arrays, so that code can loop over planes; index 0 stands for the p1
// fields.
struct Planes {
    std::uint32_t offset[3];
    std::uint32_t stride[3];
};

Planes planesOf(const FrameSpecs& s) {
    return {{s.p1Offset, s.p2Offset, s.p3Offset}, {s.p1Stride, s.p2Stride, s.p3Stride}};
}

// The source size rules both sides of a conversion: destination views are built with it too, and
// no converter here resizes.
int width(const ColorChangeArgs& a) {
    return static_cast<int>(a.srcSpecs.width);
}
int height(const ColorChangeArgs& a) {
    return static_cast<int>(a.srcSpecs.height);
}

// Planes 1 to 3 of the source or destination, as full-size single-channel or interleaved views.
cv::Mat srcPlane(const ColorChangeArgs& a, int plane, int cvType, int w, int h) {
    // `plane` counts from 0 here, whereas `merge` and `split` count from 1.
    const Planes p = planesOf(a.srcSpecs);
    return planeView(*a.src, p.offset[plane], p.stride[plane], w, h, cvType);
}
cv::Mat dstPlane(const ColorChangeArgs& a, int plane, int cvType, int w, int h) {
    const Planes p = planesOf(a.dstSpecs);
    return planeView(*a.dst, p.offset[plane], p.stride[plane], w, h, cvType);
}
// Each call gives a fresh view of the same bytes, so one step can write through one view and the
// next read through another. The stride must stay the one `build` sizes the buffer with: 100
// pixels take 300 bytes, aligned up to 384.
cv::Mat scratch(const ColorChangeArgs& a) {
    return planeView(*a.ccBuffer, 0, alignUp(3ull * a.srcSpecs.width, 128), width(a), height(a), CV_8UC3);
}

// Types not listed count as one plane, which covers the interleaved, grey and raw ones.
int planeCount(Type type) {
    switch(type) {
        case Type::YUV420p:
        case Type::RGB888p:
        case Type::BGR888p:
            return 3;
        case Type::NV12:
            return 2;
        default:
            return 1;
    }
}

// Rows of each plane, copied row by row so that different strides on the two sides keep rows aligned.
void copyPlanes(const ColorChangeArgs& a, Type type) {
    const int w = width(a), h = height(a);
    for(int plane = 0; plane < planeCount(type); ++plane) {
        int cols = w, rows = h, cvType = CV_8UC1;
        if(type == Type::RGB888i || type == Type::BGR888i) cvType = CV_8UC3;
        if(type == Type::RAW16) cvType = CV_16UC1;
        if(plane > 0 && type == Type::YUV420p) {
            // Chroma is halved in both directions, rounded down.
            cols = w / 2;
            rows = h / 2;
        }
        if(plane > 0 && type == Type::NV12) {
            cols = w / 2;
            rows = h / 2;
            // An NV12 chroma element is a U and V pair of two bytes, so w / 2 elements span about
            // as many bytes as a luma row.
            cvType = CV_8UC2;
        }
        dstPlane(a, plane, cvType, cols, rows);
        // OpenCV's copyTo writes into the given view only because size and type match; otherwise
        // it would allocate a new matrix and the frame would stay unchanged.
        srcPlane(a, plane, cvType, cols, rows).copyTo(dstPlane(a, plane, cvType, cols, rows));
    }
}

// The whole source data to the start of the destination when both share one layout; row by row
// otherwise.
void copy(const ColorChangeArgs& a, Type type) {
    const FrameSpecs& s = a.srcSpecs;
    const FrameSpecs& d = a.dstSpecs;
    // Equal offsets and strides allow a single memcpy, row padding included. With differing
    // strides that would shear the picture, hence the row by row path.
    const bool sameLayout = s.p1Offset == d.p1Offset && s.p2Offset == d.p2Offset && s.p3Offset == d.p3Offset && s.p1Stride == d.p1Stride
                            && s.p2Stride == d.p2Stride && s.p3Stride == d.p3Stride;
    if(!sameLayout) {
        copyPlanes(a, type);
        return;
    }
    const auto src = a.src->getOffsetData();
    auto dst = a.dst->getOffsetData();
    // Bounded by the smaller buffer, as the two may differ in length even when their layouts
    // agree.
    const std::size_t n = std::min(src.size(), dst.size());
    if(n > 0) std::memcpy(dst.data(), src.data(), n);
}

// Rounds to nearest, then saturates: -3.2 becomes 0 and 300 becomes 255. A bare cast would not
// saturate, and overshoot is normal in YUV to RGB arithmetic.
std::uint8_t clampByte(float value) {
    const long rounded = std::lround(value);
    return static_cast<std::uint8_t>(std::clamp(rounded, 0L, 255L));
}

// Where yuvToRgb writes and in which channel order. ScratchBGR is the first half of the two-step
// conversion to grey.
enum class RgbTarget { RGBi, BGRi, RGBp, BGRp, ScratchBGR };

// BT.601 limited range YUV 4:2:0 to RGB with the family's rounded constants.
void yuvToRgb(const ColorChangeArgs& a, RgbTarget target) {
    const int w = width(a), h = height(a);
    const cv::Mat y = srcPlane(a, 0, CV_8UC1, w, h);
    const cv::Mat u = srcPlane(a, 1, CV_8UC1, w / 2, h / 2);
    const cv::Mat v = srcPlane(a, 2, CV_8UC1, w / 2, h / 2);
    // Exactly one of these two is filled. `interleaved` stays empty for planar targets, and the
    // pixel loop tests that to choose how to write.
    cv::Mat interleaved;
    cv::Mat planes[3];
    if(target == RgbTarget::ScratchBGR) {
        interleaved = scratch(a);
    } else if(target == RgbTarget::RGBi || target == RgbTarget::BGRi) {
        interleaved = dstPlane(a, 0, CV_8UC3, w, h);
    } else {
        for(int p = 0; p < 3; ++p) planes[p] = dstPlane(a, p, CV_8UC1, w, h);
    }
    const bool bgrOrder = target == RgbTarget::BGRi || target == RgbTarget::ScratchBGR || target == RgbTarget::BGRp;
    for(int row = 0; row < h; ++row) {
        const std::uint8_t* yRow = y.ptr<std::uint8_t>(row);
        // One chroma row serves two luma rows, and one sample two columns, with no interpolation
        // between samples.
        const std::uint8_t* uRow = u.ptr<std::uint8_t>(row / 2);
        const std::uint8_t* vRow = v.ptr<std::uint8_t>(row / 2);
        for(int x = 0; x < w; ++x) {
            // Stretches limited range luma to full range: 16 gives 0 and 235 gives 219 * 1.164 =
            // 254.9, which rounds to 255.
            const float c = (static_cast<float>(yRow[x]) - 16.0f) * 1.164f;
            const float d = static_cast<float>(uRow[x / 2]) - 128.0f;
            const float e = static_cast<float>(vRow[x / 2]) - 128.0f;
            // For Y 81, U 90, V 240 the terms are c = 75.66, d = -38 and e = 112. Blue is -0.99
            // and green -0.5, both clamped to 0, and red is 254.4, so the pixel becomes pure red
            // at 254.
            const std::uint8_t b = clampByte(2.017f * d + c);
            const std::uint8_t g = clampByte((c - 0.392f * d) - 0.813f * e);
            const std::uint8_t r = clampByte(1.596f * e + c);
            // Green is in the middle in both orders, so only the outer two channels change places.
            const std::uint8_t first = bgrOrder ? b : r, third = bgrOrder ? r : b;
            if(interleaved.empty()) {
                planes[0].ptr<std::uint8_t>(row)[x] = first;
                planes[1].ptr<std::uint8_t>(row)[x] = g;
                planes[2].ptr<std::uint8_t>(row)[x] = third;
            } else {
                std::uint8_t* px = interleaved.ptr<std::uint8_t>(row) + 3 * x;
                px[0] = first;
                px[1] = g;
                px[2] = third;
            }
        }
    }
}

// BT.601 limited range RGB to YUV 4:2:0; chroma from the top-left pixel of each 2x2 block, values
// truncated.
void rgbToYuv(const ColorChangeArgs& a, Type to) {
    const int w = width(a), h = height(a);
    const bool planar = a.from == Type::RGB888p || a.from == Type::BGR888p;
    const bool bgr = a.from == Type::BGR888p || a.from == Type::BGR888i;
    // An interleaved source uses only the first entry, as a three-channel view.
    cv::Mat in[3];
    if(planar) {
        for(int p = 0; p < 3; ++p) in[p] = srcPlane(a, p, CV_8UC1, w, h);
    } else {
        in[0] = srcPlane(a, 0, CV_8UC3, w, h);
    }
    cv::Mat yOut = dstPlane(a, 0, CV_8UC1, w, h);
    cv::Mat uOut, vOut, uvOut;
    if(to == Type::NV12) {
        uvOut = dstPlane(a, 1, CV_8UC2, w / 2, h / 2);
    } else {
        uOut = dstPlane(a, 1, CV_8UC1, w / 2, h / 2);
        vOut = dstPlane(a, 2, CV_8UC1, w / 2, h / 2);
    }
    for(int row = 0; row < h; ++row) {
        for(int x = 0; x < w; ++x) {
            float c0 = 0, c1 = 0, c2 = 0;
            if(planar) {
                c0 = in[0].ptr<std::uint8_t>(row)[x];
                c1 = in[1].ptr<std::uint8_t>(row)[x];
                c2 = in[2].ptr<std::uint8_t>(row)[x];
            } else {
                const std::uint8_t* px = in[0].ptr<std::uint8_t>(row) + 3 * x;
                c0 = px[0];
                c1 = px[1];
                c2 = px[2];
            }
            // From here on the formulas see plain r, g and b, whatever the source's order was.
            const float r = bgr ? c2 : c0, g = c1, b = bgr ? c0 : c2;
            // Needs no clamp: the weights add up to 0.859, so white gives 235.05, cut to 235, and
            // black gives 16.
            yOut.ptr<std::uint8_t>(row)[x] = static_cast<std::uint8_t>(0.257f * r + 0.504f * g + 0.098f * b + 16.0f);
            // Chroma is written once per 2x2 block. The last two conditions matter for odd sizes:
            // at width 5 the chroma plane has 2 columns, and x = 4 would address a third.
            if(row % 2 == 0 && x % 2 == 0 && row / 2 < h / 2 && x / 2 < w / 2) {
                // Pure red at 255 gives U = -37.74 + 128 = 90.26, cut to 90, and V = 111.95 + 128
                // = 239.95, cut to 239. The offset of 128 keeps both sums positive.
                const auto u = static_cast<std::uint8_t>(-0.148f * r - 0.291f * g + 0.439f * b + 128.0f);
                const auto v = static_cast<std::uint8_t>(0.439f * r - 0.368f * g - 0.071f * b + 128.0f);
                if(to == Type::NV12) {
                    // x is even here, so it is also the byte offset of pair x / 2.
                    std::uint8_t* uv = uvOut.ptr<std::uint8_t>(row / 2) + x;
                    uv[0] = u;
                    uv[1] = v;
                } else {
                    uOut.ptr<std::uint8_t>(row / 2)[x / 2] = u;
                    vOut.ptr<std::uint8_t>(row / 2)[x / 2] = v;
                }
            }
        }
    }
}

// Planes a, b, c (1-based) of the planar source as channels 0, 1, 2 of `out`.
void merge(const ColorChangeArgs& a, int p0, int p1, int p2, cv::Mat out) {
    const int w = width(a), h = height(a);
    const cv::Mat channels[3] = {srcPlane(a, p0 - 1, CV_8UC1, w, h), srcPlane(a, p1 - 1, CV_8UC1, w, h), srcPlane(a, p2 - 1, CV_8UC1, w, h)};
    // `out` is a by-value header over the caller's pixels. It already has the size and type
    // cv::merge produces, so the result lands in that memory.
    cv::merge(channels, 3, out);
}

// Channels 0, 1, 2 of the interleaved `in` into destination planes a, b, c (1-based), in place.
void split(const ColorChangeArgs& a, const cv::Mat& in, int p0, int p1, int p2) {
    const int w = width(a), h = height(a);
    cv::Mat planes[3] = {dstPlane(a, p0 - 1, CV_8UC1, w, h), dstPlane(a, p1 - 1, CV_8UC1, w, h), dstPlane(a, p2 - 1, CV_8UC1, w, h)};
    // Pairs of input channel and output channel: 0 to the first plane given, 1 to the second, 2 to
    // the third. Passing the planes as 3, 2, 1 therefore reverses the colour order. mixChannels
    // requires its outputs to be allocated and fills them as they are.
    const int fromTo[] = {0, 0, 1, 1, 2, 2};
    cv::mixChannels(&in, 1, planes, 3, fromTo, 3);
}

cv::Mat srcInterleaved(const ColorChangeArgs& a) {
    return srcPlane(a, 0, CV_8UC3, width(a), height(a));
}
cv::Mat dstInterleaved(const ColorChangeArgs& a) {
    return dstPlane(a, 0, CV_8UC3, width(a), height(a));
}
cv::Mat dstGrey(const ColorChangeArgs& a) {
    return dstPlane(a, 0, CV_8UC1, width(a), height(a));
}

// NV12 to BGR into `out` (the destination or the scratch).
void nv12ToBgr(const ColorChangeArgs& a, cv::Mat out) {
    const int w = width(a), h = height(a);
    // Shares its pixels with `out`. Should OpenCV allocate a new matrix for the result, only `bgr`
    // would follow it, so the pointers are compared afterwards and the pixels copied back.
    cv::Mat bgr = out;
    cv::cvtColorTwoPlane(srcPlane(a, 0, CV_8UC1, w, h), srcPlane(a, 1, CV_8UC2, w / 2, h / 2), bgr, cv::COLOR_YUV2BGR_NV12);
    if(bgr.data != out.data) bgr.copyTo(out);
}

// `code` must name the channel order of `in`, because red and blue carry different weights in the
// grey value. The pointer comparison serves the same end as in nv12ToBgr.
void toGrey(const cv::Mat& in, cv::Mat out, int code) {
    cv::Mat grey = out;
    cv::cvtColor(in, grey, code);
    if(grey.data != out.data) grey.copyTo(out);
}

// Exchanging the outer channels is its own inverse, so the one OpenCV code serves both RGB to BGR
// and BGR to RGB.
void swapRb(const cv::Mat& in, cv::Mat out) {
    cv::Mat swapped = out;
    cv::cvtColor(in, swapped, cv::COLOR_BGR2RGB);
    if(swapped.data != out.data) swapped.copyTo(out);
}

}  // namespace

// Must agree with the converters below: a pair accepted here needs a case in the converter that
// `apply` picks for `to`. The target is ruled on first, then the source.
bool isColorConversionSupported(Type from, Type to) {
    switch(to) {
        case Type::RGB888p:
        case Type::BGR888p:
        case Type::RGB888i:
        case Type::BGR888i:
        case Type::YUV420p:
        case Type::GRAY8:
        case Type::RAW8:
        case Type::NV12:
            break;
        default:
            return false;
    }
    switch(from) {
        case Type::YUV420p:
        case Type::RGB888p:
        case Type::BGR888p:
        case Type::RGB888i:
        case Type::BGR888i:
        case Type::NV12:
            return true;
        case Type::RAW8:
        case Type::GRAY8:
            // Sources with luma only convert to grey or to NV12, where the chroma is filled with a
            // constant. The RGB and YUV420p converters have no case for them.
            return to == Type::GRAY8 || to == Type::RAW8 || to == Type::NV12;
        default:
            return false;
    }
}

// Like its siblings, returns false for a source type it has no case for, without touching the
// destination; `apply` then falls back to a byte copy. A plane that does not fit its buffer throws
// instead.
bool colorConvertToRGB888p(const ColorChangeArgs& a) {
    switch(a.from) {
        case Type::YUV420p:
            yuvToRgb(a, RgbTarget::RGBp);
            return true;
        case Type::RGB888p:
            copy(a, a.from);
            return true;
        case Type::BGR888p: {
            // Plane reorder: the blue plane goes last, the red plane first.
            const int w = width(a), h = height(a);
            for(int p = 0; p < 3; ++p) srcPlane(a, p, CV_8UC1, w, h).copyTo(dstPlane(a, 2 - p, CV_8UC1, w, h));
            return true;
        }
        case Type::RGB888i:
            split(a, srcInterleaved(a), 1, 2, 3);
            return true;
        case Type::BGR888i:
            // Channel 0 is blue and goes to plane 3, channel 2 is red and goes to plane 1.
            split(a, srcInterleaved(a), 3, 2, 1);
            return true;
        case Type::NV12:
            // OpenCV delivers this conversion interleaved, so the picture goes through the scratch
            // before it is taken apart into planes.
            nv12ToBgr(a, scratch(a));
            split(a, scratch(a), 3, 2, 1);
            return true;
        default:
            return false;
    }
}

bool colorConvertToBGR888p(const ColorChangeArgs& a) {
    switch(a.from) {
        case Type::YUV420p:
            yuvToRgb(a, RgbTarget::BGRp);
            return true;
        case Type::RGB888p: {
            const int w = width(a), h = height(a);
            // Exchanging planes 0 and 2 works the same in both directions; the green plane stays
            // in the middle.
            for(int p = 0; p < 3; ++p) srcPlane(a, p, CV_8UC1, w, h).copyTo(dstPlane(a, 2 - p, CV_8UC1, w, h));
            return true;
        }
        case Type::BGR888p:
            copy(a, a.from);
            return true;
        case Type::RGB888i:
            split(a, srcInterleaved(a), 3, 2, 1);
            return true;
        case Type::BGR888i:
            split(a, srcInterleaved(a), 1, 2, 3);
            return true;
        case Type::NV12:
            nv12ToBgr(a, scratch(a));
            // The scratch is already in BGR order, so the channels go to the planes straight.
            split(a, scratch(a), 1, 2, 3);
            return true;
        default:
            return false;
    }
}

bool colorConvertToRGB888i(const ColorChangeArgs& a) {
    switch(a.from) {
        case Type::YUV420p:
            yuvToRgb(a, RgbTarget::RGBi);
            return true;
        case Type::RGB888p:
            merge(a, 1, 2, 3, dstInterleaved(a));
            return true;
        case Type::BGR888p:
            // Takes the blue-first planes in reverse, so that red becomes channel 0.
            merge(a, 3, 2, 1, dstInterleaved(a));
            return true;
        case Type::RGB888i:
            copy(a, a.from);
            return true;
        case Type::BGR888i:
            swapRb(srcInterleaved(a), dstInterleaved(a));
            return true;
        case Type::NV12:
            // nv12ToBgr yields BGR only, so the scratch holds that result and the swap writes the
            // RGB order to the destination.
            nv12ToBgr(a, scratch(a));
            swapRb(scratch(a), dstInterleaved(a));
            return true;
        default:
            return false;
    }
}

bool colorConvertToBGR888i(const ColorChangeArgs& a) {
    switch(a.from) {
        case Type::YUV420p:
            yuvToRgb(a, RgbTarget::BGRi);
            return true;
        case Type::RGB888p:
            merge(a, 3, 2, 1, dstInterleaved(a));
            return true;
        case Type::BGR888p:
            merge(a, 1, 2, 3, dstInterleaved(a));
            return true;
        case Type::RGB888i:
            swapRb(srcInterleaved(a), dstInterleaved(a));
            return true;
        case Type::BGR888i:
            copy(a, a.from);
            return true;
        case Type::NV12:
            // The one interleaved NV12 case without the scratch, as the decoded order is already
            // the one wanted.
            nv12ToBgr(a, dstInterleaved(a));
            return true;
        default:
            return false;
    }
}

bool colorConvertToGRAY8(const ColorChangeArgs& a) {
    switch(a.from) {
        case Type::YUV420p:
            // Goes through BGR instead of taking the Y plane as it is, because Y is limited range:
            // white at Y 235 with neutral chroma becomes 255 in the grey picture.
            yuvToRgb(a, RgbTarget::ScratchBGR);
            toGrey(scratch(a), dstGrey(a), cv::COLOR_BGR2GRAY);
            return true;
        case Type::RGB888p:
            // The planes are merged in their stored order, and the colour code on the next line
            // says which of them is red. The BGR case below differs only in that code.
            merge(a, 1, 2, 3, scratch(a));
            toGrey(scratch(a), dstGrey(a), cv::COLOR_RGB2GRAY);
            return true;
        case Type::BGR888p:
            merge(a, 1, 2, 3, scratch(a));
            toGrey(scratch(a), dstGrey(a), cv::COLOR_BGR2GRAY);
            return true;
        case Type::RGB888i:
            toGrey(srcInterleaved(a), dstGrey(a), cv::COLOR_RGB2GRAY);
            return true;
        case Type::BGR888i:
            toGrey(srcInterleaved(a), dstGrey(a), cv::COLOR_BGR2GRAY);
            return true;
        case Type::NV12:
            nv12ToBgr(a, scratch(a));
            toGrey(scratch(a), dstGrey(a), cv::COLOR_BGR2GRAY);
            return true;
        case Type::RAW8:
        case Type::GRAY8:
            // Both types are one plane of 8-bit pixels, so no arithmetic is needed; GRAY8 stands
            // for either in the copy.
            copy(a, Type::GRAY8);
            return true;
        default:
            return false;
    }
}

bool colorConvertToNV12(const ColorChangeArgs& a) {
    const int w = width(a), h = height(a);
    switch(a.from) {
        case Type::YUV420p: {
            srcPlane(a, 0, CV_8UC1, w, h).copyTo(dstPlane(a, 0, CV_8UC1, w, h));
            // The order of this array sets the byte order of the pairs: U first, then V.
            const cv::Mat uv[2] = {srcPlane(a, 1, CV_8UC1, w / 2, h / 2), srcPlane(a, 2, CV_8UC1, w / 2, h / 2)};
            cv::merge(uv, 2, dstPlane(a, 1, CV_8UC2, w / 2, h / 2));
            return true;
        }
        case Type::RGB888p:
        case Type::BGR888p:
        case Type::RGB888i:
        case Type::BGR888i:
            rgbToYuv(a, Type::NV12);
            return true;
        case Type::NV12:
            copy(a, a.from);
            return true;
        case Type::RAW8:
        case Type::GRAY8: {
            // Luma row by row, then neutral chroma over the whole chroma plane of the layout.
            srcPlane(a, 0, CV_8UC1, w, h).copyTo(dstPlane(a, 0, CV_8UC1, w, h));
            auto dst = a.dst->getOffsetData();
            const std::uint64_t start = a.dstSpecs.p2Offset;
            // Counts whole strides, padding included: 480 rows at stride 640 give 480 * 640 / 2 =
            // 153600 bytes.
            const std::uint64_t length = static_cast<std::uint64_t>(a.dstSpecs.height) * a.dstSpecs.p2Stride / 2;
            // 128 is the chroma value that stands for no colour. The length is cut to what the
            // buffer holds behind `start`, and the comparison before it keeps that subtraction
            // from wrapping.
            if(start <= dst.size()) std::memset(dst.data() + start, 128, static_cast<std::size_t>(std::min<std::uint64_t>(length, dst.size() - start)));
            return true;
        }
        default:
            return false;
    }
}

bool colorConvertToYUV420p(const ColorChangeArgs& a) {
    const int w = width(a), h = height(a);
    switch(a.from) {
        case Type::YUV420p:
            copy(a, a.from);
            return true;
        case Type::RGB888p:
        case Type::BGR888p:
        case Type::RGB888i:
        case Type::BGR888i:
            rgbToYuv(a, Type::YUV420p);
            return true;
        case Type::NV12: {
            srcPlane(a, 0, CV_8UC1, w, h).copyTo(dstPlane(a, 0, CV_8UC1, w, h));
            // The outputs have to exist before mixChannels runs, as it does not allocate them.
            cv::Mat planes[2] = {dstPlane(a, 1, CV_8UC1, w / 2, h / 2), dstPlane(a, 2, CV_8UC1, w / 2, h / 2)};
            const cv::Mat uv = srcPlane(a, 1, CV_8UC2, w / 2, h / 2);
            // Channel 0 of each pair, U, goes to the second plane and channel 1, V, to the third.
            const int fromTo[] = {0, 0, 1, 1};
            cv::mixChannels(&uv, 1, planes, 2, fromTo, 2);
            return true;
        }
        default:
            return false;
    }
}

// Has to run before `apply`, which takes the layouts, the types and the scratch from here. Whether
// the pair of types can be converted is not checked until then.
void ColorChangeH::build(FrameSpecs srcSpecs, FrameSpecs dstSpecs, ImgFrame::Type from, ImgFrame::Type to) {
    srcSpecs_ = srcSpecs;
    dstSpecs_ = dstSpecs;
    from_ = from;
    to_ = to;
    // Room for one interleaved three-channel picture of the source size. 1920 x 1080 takes 5760
    // bytes a row and 1088 rows, 6266880 bytes. The row alignment must match the stride in
    // `scratch`.
    const std::uint32_t needed = static_cast<std::uint32_t>(alignUp(3ull * srcSpecs.width, 128) * alignUp(srcSpecs.height, 32));
    // A buffer that is large enough is kept, so rebuilding for a smaller frame allocates nothing.
    if(!ccBuffer_ || ccBuffer_->getOffsetData().size() < needed) ccBuffer_ = std::make_shared<_ImageManipMemory>(needed);
}

// Picks the converter by target type and leaves the source type to it. An exception from a plane
// that does not fit passes to the caller, without the timing line and without the fallback copy.
void ColorChangeH::apply(const std::shared_ptr<OffsetMemory>& src, std::shared_ptr<OffsetMemory> dst) {
    const auto start = std::chrono::steady_clock::now();
    using Convert = bool (*)(const ColorChangeArgs&);
    Convert convert = nullptr;
    switch(to_) {
        case Type::RGB888p:
            convert = &colorConvertToRGB888p;
            break;
        case Type::BGR888p:
            convert = &colorConvertToBGR888p;
            break;
        case Type::RGB888i:
            convert = &colorConvertToRGB888i;
            break;
        case Type::BGR888i:
            convert = &colorConvertToBGR888i;
            break;
        case Type::GRAY8:
        // RAW8 shares the grey converter, since the two have the same layout.
        case Type::RAW8:
            convert = &colorConvertToGRAY8;
            break;
        case Type::NV12:
            convert = &colorConvertToNV12;
            break;
        case Type::YUV420p:
            convert = &colorConvertToYUV420p;
            break;
        default:
            break;
    }
    const ColorChangeArgs args{src, dst, srcSpecs_, dstSpecs_, from_, ccBuffer_};
    // An unknown target leaves the pointer null, and the short circuit turns that into the same
    // failure as an unsupported source.
    const bool converted = convert != nullptr && convert(args);
    const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
    if(logger) logger->trace("ImageManip | colorConvert took {}ns", elapsed);
    if(!converted) {
        if(logger) logger->error("Convert color from {} to {} not supported or failed.", static_cast<int>(from_), static_cast<int>(to_));
        // After a failure the destination receives the source's bytes as they are, up to the
        // shorter length. They are still in the source's format, and the error line is the only
        // sign of it, as nothing is returned.
        const auto in = src->getOffsetData();
        auto out = dst->getOffsetData();
        const std::size_t n = std::min(in.size(), out.size());
        if(n > 0) std::memcpy(out.data(), in.data(), n);
    }
}

}  // namespace impl
}  // namespace zel
