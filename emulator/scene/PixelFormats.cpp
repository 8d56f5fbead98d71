// Pixel-format conversions of rendered pictures. Integer BT.601 arithmetic keeps every byte
// reproducible, so a test can rebuild the exact payload of any frame from its sequence number.
#include "scene/PixelFormats.hpp"

#include <cstring>
#include <stdexcept>
#include <string>

#include <opencv2/core.hpp>
#include <opencv2/core/utility.hpp>

#include "utility/ParallelFor.hpp"

namespace zel {
namespace emulator {
namespace {

using Type = ImgFrame::Type;

#if defined(__SANITIZE_THREAD__)
// OpenCV's worker pool hands its work over in code ThreadSanitizer cannot see, so every access in
// the body of one of OpenCV's own parallel loops is a report, suppressed for the pool (the loops
// here tell the sanitizer about the hand-over, see utility/ParallelFor.hpp). Handling each one takes the
// sanitizer's own lock, which serialises the workers: a 1280 x 800 frame's colour conversion took
// longer than a test's deadline. In such a build the loops run on the calling thread instead (the
// same bytes), in the emulator program and in tests that run its nodes in their own process.
const bool loopsOnTheCallingThread = [] {
    cv::setNumThreads(0);
    return true;
}();
#endif

struct Yuv {
    std::uint8_t y, u, v;
};

// Limited-range luma: black gives 16, and white gives (220 * 255 + 128) >> 8 = 219, plus 16 = 235.
// The added 128 rounds the division by 256.
std::uint8_t lumaOf(int b, int g, int r) {
    return static_cast<std::uint8_t>(((66 * r + 129 * g + 25 * b + 128) >> 8) + 16);
}
// The weights sum to zero, so any grey gives exactly 128; pure blue gives 240 and pure yellow 16.
// The sum can be negative, so the result relies on the right shift rounding down.
std::uint8_t cbOf(int b, int g, int r) {
    return static_cast<std::uint8_t>(((-38 * r - 74 * g + 112 * b + 128) >> 8) + 128);
}
// Built like cbOf, with weights that also cancel for grey; here pure red gives 240 and pure cyan
// 16.
std::uint8_t crOf(int b, int g, int r) {
    return static_cast<std::uint8_t>(((112 * r - 94 * g - 18 * b + 128) >> 8) + 128);
}

// Mean colour of the block of `bw` x `bh` pixels whose top-left corner is (x, y), rounded.
void blockMean(const cv::Mat& bgr, int x, int y, int bw, int bh, int& b, int& g, int& r) {
    // The block must lie inside the picture, as nothing here clips it. Adding half the count
    // rounds to nearest: 10, 11, 11 and 11 sum to 43, and (43 + 2) / 4 gives 11.
    int sb = 0, sg = 0, sr = 0;
    for(int j = 0; j < bh; ++j) {
        const auto* p = bgr.ptr<std::uint8_t>(y + j) + 3 * x;
        for(int i = 0; i < bw; ++i, p += 3) {
            sb += p[0];
            sg += p[1];
            sr += p[2];
        }
    }
    const int n = bw * bh;
    b = (sb + n / 2) / n;
    g = (sg + n / 2) / n;
    r = (sr + n / 2) / n;
}

// Both planes are written row by row on OpenCV's worker threads; every row has its own output.
void lumaPlane(const cv::Mat& bgr, std::uint8_t* out) {
    // The output is packed at bgr.cols bytes per row, while the input is addressed through its row
    // pointer because a cv::Mat may have padding between rows. The caller provides cols * rows
    // bytes.
    zel::utility::parallelFor(cv::Range(0, bgr.rows), [&](const cv::Range& rows) {
        for(int y = rows.start; y < rows.end; ++y) {
            const auto* p = bgr.ptr<std::uint8_t>(y);
            std::uint8_t* q = out + static_cast<std::size_t>(y) * bgr.cols;
            for(int x = 0; x < bgr.cols; ++x, p += 3) q[x] = lumaOf(p[0], p[1], p[2]);
        }
    });
}

// Chroma planes subsampled by (sx, sy); `step` lets NV12 and NV21 interleave them.
void chromaPlanes(const cv::Mat& bgr, int sx, int sy, std::uint8_t* u, std::uint8_t* v, int step) {
    // Bytes from one chroma row to the next, counting the step. For a width of 640 halved,
    // separate planes (step 1) advance by 320 and interleaved ones (step 2) by 640.
    const std::size_t perRow = static_cast<std::size_t>(bgr.cols / sx) * step;
    zel::utility::parallelFor(cv::Range(0, bgr.rows / sy), [&](const cv::Range& blockRows) {
        for(int by = blockRows.start; by < blockRows.end; ++by) {
            // Row starts are computed from the block row and not carried over from the previous
            // one, so the worker threads can take the rows in any order.
            std::uint8_t* uRow = u + by * perRow;
            std::uint8_t* vRow = v + by * perRow;
            for(int x = 0; x + sx <= bgr.cols; x += sx, uRow += step, vRow += step) {
                int b, g, r;
                blockMean(bgr, x, by * sy, sx, sy, b, g, r);
                *uRow = cbOf(b, g, r);
                *vRow = crOf(b, g, r);
            }
        }
    });
}

// The weights sum to 16384, which is 2 to the power 14, so equal channels come back unchanged and
// white stays 255, unlike the limited range of lumaOf. The 8192 is the half that rounds.
std::uint8_t greyOf(int b, int g, int r) {
    return static_cast<std::uint8_t>((r * 4899 + g * 9617 + b * 1868 + 8192) >> 14);
}

// The 8-bit sensor value at (x, y): the RGGB channel of a colour picture, or the grey value.
std::uint8_t mosaicAt(const cv::Mat& image, int x, int y) {
    // A grey picture has no colour mosaic, so each position returns its own value. For colour, (0,
    // 0) is red, (1, 0) and (0, 1) are green and (1, 1) is blue, counted from the picture's own
    // corner.
    if(image.channels() == 1) return image.at<std::uint8_t>(y, x);
    const auto* p = image.ptr<std::uint8_t>(y) + 3 * x;
    const bool evenRow = (y & 1) == 0, evenCol = (x & 1) == 0;
    if(evenRow && evenCol) return p[2];
    if(!evenRow && !evenCol) return p[0];
    return p[1];
}

// Being noreturn, it lets convertImage end in a refusal without a return value after it.
[[noreturn]] void refuse(const std::string& why) {
    throw std::invalid_argument("cannot render image: " + why);
}

// Fills in the specs common to the formats but leaves the plane offsets alone; a format with
// several planes sets them after this call. Stride and size are taken as given, so the caller must
// make them agree with what it writes.
PixelData allocate(Type type, int width, int height, std::uint32_t stride, std::size_t size) {
    PixelData out;
    out.specs.type = type;
    out.specs.width = static_cast<std::uint32_t>(width);
    out.specs.height = static_cast<std::uint32_t>(height);
    out.specs.stride = stride;
    out.specs.bytesPP = static_cast<std::uint32_t>(ImgFrame::typeBytesPerPixel(type));
    out.bytes.resize(size);
    return out;
}

// Interleaved (planes == 1) or planar copies of the three channels in the order `order` (indices
// into BGR), as 8-bit or half-float samples.
PixelData channels(const cv::Mat& bgr, Type type, const int order[3], bool planar, bool half) {
    const int w = bgr.cols, h = bgr.rows;
    const std::size_t sample = half ? 2 : 1;
    const std::size_t plane = static_cast<std::size_t>(w) * h * sample;
    // The planar stride covers one row of a single plane, the interleaved one all three samples.
    // At width 640 in half-float that is 1280 against 3840 bytes.
    PixelData out = allocate(type, w, h, static_cast<std::uint32_t>(planar ? w * sample : 3 * w * sample), 3 * plane);
    cv::Mat src = bgr;
    // The conversion applies no scaling, so samples stay in 0 to 255; half-floats hold these whole
    // numbers exactly.
    if(half) bgr.convertTo(src, CV_16FC3);
    for(int y = 0; y < h; ++y) {
        const auto* p = src.ptr<std::uint8_t>(y);
        for(int x = 0; x < w; ++x) {
            for(int c = 0; c < 3; ++c) {
                // Samples are moved as raw bytes, so one loop serves both sample sizes. Output
                // channel c comes from BGR index order[c]: with the RGB order, c = 0 reads index
                // 2, the red one.
                const std::uint8_t* s = p + (3 * x + order[c]) * sample;
                std::uint8_t* d = planar ? out.bytes.data() + c * plane + (static_cast<std::size_t>(y) * w + x) * sample
                                         : out.bytes.data() + ((static_cast<std::size_t>(y) * w + x) * 3 + c) * sample;
                std::memcpy(d, s, sample);
            }
        }
    }
    if(planar) {
        out.specs.p1Offset = 0;
        out.specs.p2Offset = static_cast<std::uint32_t>(plane);
        out.specs.p3Offset = static_cast<std::uint32_t>(2 * plane);
    }
    return out;
}

}  // namespace

bool canConvertTo(Type type) {
    switch(type) {
        case Type::LUT2:
        case Type::LUT4:
        case Type::LUT16:
        case Type::BITSTREAM:
        case Type::HDR:
        case Type::NONE:
            return false;
        default:
            // Rejects numbers at or beyond NONE, such as a value cast from an integer. A new
            // enumerator below NONE counts as convertible here until it is listed above, although
            // convertImage still refuses it if it has no case there.
            return static_cast<std::uint32_t>(type) < static_cast<std::uint32_t>(Type::NONE);
    }
}

// An empty string means the size fits. Zero passes these tests, so convertImage refuses empty
// pictures separately.
std::string sizeProblem(Type type, std::int64_t width, std::int64_t height) {
    const std::string name = ImgFrame::typeToString(type);
    switch(type) {
        // Four pixels share one fifth byte for their low bits, so a row must hold whole groups of
        // four.
        case Type::PACK10:
            return width % 4 != 0 ? "PACK10 needs a width that is a multiple of 4" : std::string();
        // Chroma shared by two columns (4:2:2, 4:2:0) or two pixels packed together need an even width.
        case Type::PACK12:
        case Type::YUV422p:
        case Type::YUV422i:
            return width % 2 != 0 ? "width must be even for " + name : std::string();
        // 4:2:0: chroma shared by two rows as well.
        case Type::NV12:
        case Type::NV21:
        case Type::YUV420p:
            if(width % 2 != 0) return "width must be even for " + name;
            return height % 2 != 0 ? "height must be even for " + name : std::string();
        default:
            return {};
    }
}

PixelData convertImage(const cv::Mat& image, Type type) {
    // The checks come before any allocation, and the later arithmetic depends on them: divisions
    // such as n / 4 * 5 are exact only for the widths sizeProblem accepts. A default-constructed
    // cv::Mat has the type of an 8-bit grey picture, so it is the empty test that catches it.
    if(!canConvertTo(type)) refuse("no conversion to " + ImgFrame::typeToString(type));
    if(image.type() != CV_8UC3 && image.type() != CV_8UC1) refuse("expected an 8-bit BGR or grey picture");
    if(image.empty()) refuse("empty picture");
    const int w = image.cols, h = image.rows;
    if(const auto problem = sizeProblem(type, w, h); !problem.empty()) refuse(problem);
    const std::size_t n = static_cast<std::size_t>(w) * h;

    // Mosaic formats read the sensor layout straight from the picture; the rest start from colour.
    switch(type) {
        case Type::RAW8:
        case Type::RAW10:
        case Type::RAW12:
        case Type::RAW14:
        case Type::RAW16:
        case Type::RAW32: {
            const int bits = type == Type::RAW8 ? 8 : type == Type::RAW10 ? 10 : type == Type::RAW12 ? 12 : type == Type::RAW14 ? 14 : type == Type::RAW16 ? 16 : 32;
            // The 10, 12 and 14-bit values each occupy two bytes, with the unused bits at the top.
            const std::size_t sample = bits == 8 ? 1 : bits == 32 ? 4 : 2;
            PixelData out = allocate(type, w, h, static_cast<std::uint32_t>(w * sample), n * sample);
            std::uint8_t* d = out.bytes.data();
            for(int y = 0; y < h; ++y) {
                for(int x = 0; x < w; ++x) {
                    const std::uint32_t v = mosaicAt(image, x, y);
                    // For 16 and 32 bits the byte is repeated, so 255 reaches full scale (65535
                    // for RAW16). The other depths shift, so 255 becomes 1020 in RAW10 and the low
                    // bits stay zero.
                    const std::uint32_t value = bits == 16 ? v * 257U : bits == 32 ? v * 0x01010101U : v << (bits - 8);
                    // Emits the lowest byte first whatever the byte order of the machine.
                    for(std::size_t k = 0; k < sample; ++k) *d++ = static_cast<std::uint8_t>(value >> (8 * k));
                }
            }
            return out;
        }
        case Type::PACK10: {
            // Five bytes for four pixels: a row of 8 pixels takes 10 bytes.
            PixelData out = allocate(type, w, h, static_cast<std::uint32_t>(w / 4 * 5), n / 4 * 5);
            std::uint8_t* d = out.bytes.data();
            for(int y = 0; y < h; ++y) {
                for(int x = 0; x < w; x += 4, d += 5) {
                    // Must be cleared for each group, because the loop below ORs two bits per
                    // pixel into it, the first pixel in the lowest pair. The values come from 8
                    // bits shifted up by two, so those pairs are zero: 200 becomes 800, stored as
                    // 200 with low bits 0.
                    d[4] = 0;
                    for(int k = 0; k < 4; ++k) {
                        const std::uint32_t v = static_cast<std::uint32_t>(mosaicAt(image, x + k, y)) << 2;
                        d[k] = static_cast<std::uint8_t>(v >> 2);
                        d[4] |= static_cast<std::uint8_t>((v & 3U) << (2 * k));
                    }
                }
            }
            return out;
        }
        case Type::PACK12: {
            PixelData out = allocate(type, w, h, static_cast<std::uint32_t>(w / 2 * 3), n / 2 * 3);
            std::uint8_t* d = out.bytes.data();
            for(int y = 0; y < h; ++y) {
                for(int x = 0; x < w; x += 2, d += 3) {
                    // Two pixels fill three bytes: the high eight bits of each, then a shared byte
                    // with the first pixel's low four bits in its lower half. The shift by four
                    // leaves those low bits zero.
                    const std::uint32_t a = static_cast<std::uint32_t>(mosaicAt(image, x, y)) << 4;
                    const std::uint32_t b = static_cast<std::uint32_t>(mosaicAt(image, x + 1, y)) << 4;
                    d[0] = static_cast<std::uint8_t>(a >> 4);
                    d[1] = static_cast<std::uint8_t>(b >> 4);
                    d[2] = static_cast<std::uint8_t>((a & 0xFU) | ((b & 0xFU) << 4));
                }
            }
            return out;
        }
        default:
            break;
    }

    cv::Mat bgr = image;
    // Grey is spread over three equal channels so the loops below need one input layout; its
    // chroma then comes out as 128.
    if(image.channels() == 1) cv::merge(std::vector<cv::Mat>{image, image, image}, bgr);
    static const int bgrOrder[3] = {0, 1, 2};
    static const int rgbOrder[3] = {2, 1, 0};

    switch(type) {
        case Type::GRAY8:
        case Type::YUV400p:
        case Type::GRAYF16: {
            cv::Mat grey(h, w, CV_8UC1);
            for(int y = 0; y < h; ++y) {
                const auto* p = bgr.ptr<std::uint8_t>(y);
                auto* q = grey.ptr<std::uint8_t>(y);
                // YUV400p takes limited-range luma, where white is 235; the grey formats use the
                // full range, where white is 255.
                for(int x = 0; x < w; ++x, p += 3) q[x] = type == Type::YUV400p ? lumaOf(p[0], p[1], p[2]) : greyOf(p[0], p[1], p[2]);
            }
            // The assignment shares the input's pixels without copying them. The bytes equal what
            // greyOf just produced, since equal channels map to themselves.
            if(image.channels() == 1 && type != Type::YUV400p) grey = image;
            if(type == Type::GRAYF16) {
                cv::Mat half;
                grey.convertTo(half, CV_16FC1);
                PixelData out = allocate(type, w, h, static_cast<std::uint32_t>(2 * w), 2 * n);
                // Copied row by row so that any padding in the matrix stays out of the packed
                // output.
                for(int y = 0; y < h; ++y) std::memcpy(out.bytes.data() + 2 * static_cast<std::size_t>(y) * w, half.ptr(y), 2 * static_cast<std::size_t>(w));
                return out;
            }
            PixelData out = allocate(type, w, h, static_cast<std::uint32_t>(w), n);
            for(int y = 0; y < h; ++y) std::memcpy(out.bytes.data() + static_cast<std::size_t>(y) * w, grey.ptr(y), static_cast<std::size_t>(w));
            return out;
        }
        case Type::NV12:
        case Type::NV21:
        case Type::YUV420p: {
            // Both sides are even by now, so the chroma adds exactly half: a 4 x 2 picture takes 8
            // + 4 = 12 bytes.
            PixelData out = allocate(type, w, h, static_cast<std::uint32_t>(w), n * 3 / 2);
            std::uint8_t* y = out.bytes.data();
            lumaPlane(bgr, y);
            if(type == Type::YUV420p) {
                // The planes follow one another as Y, U and V. At 640 x 480, U starts at 307200
                // and V at 384000.
                chromaPlanes(bgr, 2, 2, y + n, y + n + n / 4, 1);
                out.specs.p2Offset = static_cast<std::uint32_t>(n);
                out.specs.p3Offset = static_cast<std::uint32_t>(n + n / 4);
            } else {
                std::uint8_t* uv = y + n;
                // The two formats differ in which chroma byte comes first, so swapping the two
                // start pointers is enough; a step of 2 keeps each on its own alternate bytes.
                if(type == Type::NV12) chromaPlanes(bgr, 2, 2, uv, uv + 1, 2);
                else chromaPlanes(bgr, 2, 2, uv + 1, uv, 2);
                // Both offsets name the start of the shared interleaved plane, for NV21 as well,
                // and do not tell which of U and V comes first.
                out.specs.p2Offset = static_cast<std::uint32_t>(n);
                out.specs.p3Offset = static_cast<std::uint32_t>(n);
            }
            return out;
        }
        case Type::YUV422p:
        case Type::YUV444p: {
            // Rows are not subsampled in either format. With sx = 1 the block is a single pixel,
            // so YUV444p keeps each pixel's own chroma.
            const int sx = type == Type::YUV422p ? 2 : 1;
            const std::size_t chroma = n / sx;
            PixelData out = allocate(type, w, h, static_cast<std::uint32_t>(w), n + 2 * chroma);
            lumaPlane(bgr, out.bytes.data());
            chromaPlanes(bgr, sx, 1, out.bytes.data() + n, out.bytes.data() + n + chroma, 1);
            out.specs.p2Offset = static_cast<std::uint32_t>(n);
            out.specs.p3Offset = static_cast<std::uint32_t>(n + chroma);
            return out;
        }
        case Type::YUV422i: {
            PixelData out = allocate(type, w, h, static_cast<std::uint32_t>(2 * w), 2 * n);
            std::uint8_t* d = out.bytes.data();
            for(int y = 0; y < h; ++y) {
                const auto* p = bgr.ptr<std::uint8_t>(y);
                for(int x = 0; x < w; x += 2, p += 6, d += 4) {
                    int b, g, r;
                    // The pair shares the chroma of its mean colour but keeps separate luma, in
                    // the byte order Y, U, Y, V. The even width checked earlier keeps the second
                    // pixel inside the row.
                    blockMean(bgr, x, y, 2, 1, b, g, r);
                    d[0] = lumaOf(p[0], p[1], p[2]);
                    d[1] = cbOf(b, g, r);
                    d[2] = lumaOf(p[3], p[4], p[5]);
                    d[3] = crOf(b, g, r);
                }
            }
            return out;
        }
        case Type::YUV444i: {
            PixelData out = allocate(type, w, h, static_cast<std::uint32_t>(3 * w), 3 * n);
            std::uint8_t* d = out.bytes.data();
            for(int y = 0; y < h; ++y) {
                const auto* p = bgr.ptr<std::uint8_t>(y);
                for(int x = 0; x < w; ++x, p += 3, d += 3) {
                    d[0] = lumaOf(p[0], p[1], p[2]);
                    d[1] = cbOf(p[0], p[1], p[2]);
                    d[2] = crOf(p[0], p[1], p[2]);
                }
            }
            return out;
        }
        case Type::RGBA8888: {
            PixelData out = allocate(type, w, h, static_cast<std::uint32_t>(4 * w), 4 * n);
            std::uint8_t* d = out.bytes.data();
            for(int y = 0; y < h; ++y) {
                const auto* p = bgr.ptr<std::uint8_t>(y);
                for(int x = 0; x < w; ++x, p += 3, d += 4) {
                    d[0] = p[2];
                    d[1] = p[1];
                    d[2] = p[0];
                    // The picture carries no transparency, so alpha is fully opaque.
                    d[3] = 255;
                }
            }
            return out;
        }
        case Type::RGB161616: {
            PixelData out = allocate(type, w, h, static_cast<std::uint32_t>(6 * w), 6 * n);
            std::uint8_t* d = out.bytes.data();
            for(int y = 0; y < h; ++y) {
                const auto* p = bgr.ptr<std::uint8_t>(y);
                for(int x = 0; x < w; ++x, p += 3) {
                    // Counts down because the source is BGR and the output starts with red.
                    for(int c = 2; c >= 0; --c) {
                        *d++ = p[c];  // v * 257 in little-endian: both bytes equal v
                        *d++ = p[c];
                    }
                }
            }
            return out;
        }
        case Type::RGB888i:
            // The last two arguments choose planar layout and half-float samples; the order array
            // decides which channel comes first.
            return channels(bgr, type, rgbOrder, false, false);
        case Type::BGR888i:
            return channels(bgr, type, bgrOrder, false, false);
        case Type::RGB888p:
            return channels(bgr, type, rgbOrder, true, false);
        case Type::BGR888p:
            return channels(bgr, type, bgrOrder, true, false);
        case Type::RGBF16F16F16i:
            return channels(bgr, type, rgbOrder, false, true);
        case Type::BGRF16F16F16i:
            return channels(bgr, type, bgrOrder, false, true);
        case Type::RGBF16F16F16p:
            return channels(bgr, type, rgbOrder, true, true);
        case Type::BGRF16F16F16p:
            return channels(bgr, type, bgrOrder, true, true);
        default:
            // Catches a type that canConvertTo lets through by its number but that has no case
            // above.
            refuse("no conversion to " + ImgFrame::typeToString(type));
    }
}

void setPixels(ImgFrame& frame, PixelData pixels) {
    // The specs replace the frame's old ones whole. The source size is filled in only while either
    // side is zero, so a sensor size set beforehand survives an output of another size.
    frame.fb = pixels.specs;
    if(frame.sourceFb.width == 0 || frame.sourceFb.height == 0) frame.setSourceSize(pixels.specs.width, pixels.specs.height);
    frame.setData(std::move(pixels.bytes));
}

}  // namespace emulator
}  // namespace zel
