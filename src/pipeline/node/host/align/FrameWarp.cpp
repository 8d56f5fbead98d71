// Frame warping by pixel format and horizontal depth re-projection.
#include "pipeline/node/host/align/FrameWarp.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>

#include "utility/OverwriteMemory.hpp"
#include "utility/ParallelFor.hpp"

namespace zel {
namespace align {

namespace {

// One row of the depth shift: each value moves by its table entry and fills the pixel one further
// along the shift too, so that the gaps a whole-pixel shift opens stay small. The scan runs against
// the shift, so that a value moved farther (a nearer point) overwrites one moved less onto the same
// pixel. A plain function of its own, so that the loop's values stay in registers (captured by
// reference in the workers' lambda they were read from memory per pixel).
void shiftRow(const std::uint16_t* source, std::uint16_t* target, int width, const std::int32_t* table, bool rightToLeft) {
    // Zero means no depth, so columns that no value lands on must read 0. The row can also still
    // hold the previous frame, because ImageAlignMaps::warp keeps its shifted picture between
    // calls.
    std::fill(target, target + width, 0);
    const std::int64_t hole = rightToLeft ? 1 : -1;
    const auto limit = static_cast<std::uint64_t>(width);
    const auto place = [=](int x) {
        const std::uint16_t v = source[x];
        if(v == 0) return;
        const std::int64_t s = table[v];
        // A value that does not move opens no gap, so it writes its own column and leaves the
        // neighbour alone.
        if(s == 0) {
            target[x] = v;
            return;
        }
        const std::int64_t x2 = x + s;
        // A negative column turns into a huge unsigned number, so one comparison rejects both ends
        // of the row. With width 10, x = 4 and s = 3 the value fills columns 7 and 8; from x = 8
        // it would reach 11 and 12, and both are skipped.
        if(static_cast<std::uint64_t>(x2) < limit) target[x2] = v;
        const std::int64_t x3 = x2 + hole;
        if(static_cast<std::uint64_t>(x3) < limit) target[x3] = v;
    };
    if(rightToLeft) {
        // On a rightward shift, column 5 moving by 1 and column 4 moving by 2 both land on 6.
        // Scanning from the right writes column 5 first, so the nearer value from column 4 stays.
        for(int x = width - 1; x >= 0; --x) place(x);
    } else {
        for(int x = 0; x < width; ++x) place(x);
    }
}

// A view of one plane of a frame's payload; throws when the payload is shorter than the plane.
cv::Mat planeView(ImgFrame& frame, std::uint64_t offset, int rows, int cols, int type, std::uint64_t stride) {
    // The returned Mat points into the payload without owning it, so the frame must outlive the
    // view and keep its buffer.
    auto payload = frame.getData();
    const std::uint64_t rowBytes = static_cast<std::uint64_t>(cols) * CV_ELEM_SIZE(type);
    // The last row needs just its pixels, not a whole stride: 3 rows of 4 one-byte pixels at
    // stride 6 take 2 * 6 + 4 = 16 bytes. Testing rows first keeps rows - 1 from wrapping around
    // as an unsigned number.
    if(rows <= 0 || cols <= 0 || stride < rowBytes || offset + static_cast<std::uint64_t>(rows - 1) * stride + rowBytes > payload.size()) {
        throw std::runtime_error("Frame payload of " + std::to_string(payload.size()) + " bytes is shorter than its " + std::to_string(cols) + "x"
                                 + std::to_string(rows) + " plane");
    }
    return cv::Mat(rows, cols, type, payload.data() + offset, static_cast<std::size_t>(stride));
}

// A stored stride of 0 is read as packed rows, width times the pixel size.
std::uint64_t strideOf(const ImgFrame& frame, int bytesPerPixel) {
    return frame.getStride() != 0 ? frame.getStride() : static_cast<std::uint64_t>(frame.getWidth()) * bytesPerPixel;
}

// The interleaved BGR picture of a 4:2:0 frame, read plane by plane with the frame's strides.
cv::Mat fourTwoZeroToBgr(ImgFrame& frame) {
    const int width = static_cast<int>(frame.getWidth());
    const int height = static_cast<int>(frame.getHeight());
    const std::uint64_t stride = strideOf(frame, 1);
    const cv::Mat luma = planeView(frame, frame.fb.p1Offset, height, width, CV_8UC1, stride);
    cv::Mat bgr;
    if(frame.getType() == ImgFrame::Type::YUV420p) {
        // Planar chroma rows have half the luma stride, 320 bytes for 640. The interleaved chroma
        // further down keeps the full stride, since each of its width / 2 elements is a two-byte
        // pair.
        const std::uint64_t chromaStride = stride / 2;
        const cv::Mat u = planeView(frame, frame.fb.p2Offset, height / 2, width / 2, CV_8UC1, chromaStride);
        const cv::Mat v = planeView(frame, frame.fb.p3Offset, height / 2, width / 2, CV_8UC1, chromaStride);
        // The I420 conversion takes one Mat without row padding, so the planes are gathered first.
        // For a 4x4 frame that is 16 luma bytes, U from byte 16 and V from byte 20.
        cv::Mat i420(height * 3 / 2, width, CV_8UC1);
        luma.copyTo(i420.rowRange(0, height));
        const cv::Mat uPlane(height / 2, width / 2, CV_8UC1, i420.ptr(height));
        const cv::Mat vPlane(height / 2, width / 2, CV_8UC1, i420.ptr(height) + static_cast<std::size_t>(width / 2) * (height / 2));
        u.copyTo(uPlane);
        v.copyTo(vPlane);
        cv::cvtColor(i420, bgr, cv::COLOR_YUV2BGR_I420);
        return bgr;
    }
    const cv::Mat chroma = planeView(frame, frame.fb.p2Offset, height / 2, width / 2, CV_8UC2, stride);
    // This conversion reads the two planes with their own strides, so no gathering copy is needed.
    cv::cvtColorTwoPlane(luma, chroma, bgr, frame.getType() == ImgFrame::Type::NV12 ? cv::COLOR_YUV2BGR_NV12 : cv::COLOR_YUV2BGR_NV21);
    return bgr;
}

// Writes a BGR picture into a packed 4:2:0 frame of the same size: I420 as it is, NV12 with U then V
// interleaved, NV21 with V then U.
void bgrToFourTwoZero(const cv::Mat& bgr, ImgFrame& frame) {
    // One chroma sample covers a 2x2 block of pixels, so an odd side would leave a block
    // incomplete. The callers' evenUp on the canvas size keeps intermediate pictures clear of this
    // error.
    if(bgr.cols % 2 != 0 || bgr.rows % 2 != 0) {
        throw std::runtime_error("Remapped image has odd width or height, cannot convert to " + std::string(frame.getType() == ImgFrame::Type::NV21 ? "NV21" : "NV12"));
    }
    const int width = bgr.cols;
    const int height = bgr.rows;
    cv::Mat i420;
    cv::cvtColor(bgr, i420, cv::COLOR_BGR2YUV_I420);
    // U and V are addressed below by byte offsets from the end of the luma, which is right only if
    // the rows follow each other without gaps.
    CV_Assert(i420.isContinuous());
    const std::uint64_t stride = strideOf(frame, 1);
    cv::Mat luma = planeView(frame, frame.fb.p1Offset, height, width, CV_8UC1, stride);
    i420.rowRange(0, height).copyTo(luma);
    const cv::Mat u(height / 2, width / 2, CV_8UC1, i420.ptr(height));
    const cv::Mat v(height / 2, width / 2, CV_8UC1, i420.ptr(height) + static_cast<std::size_t>(width / 2) * (height / 2));
    if(frame.getType() == ImgFrame::Type::YUV420p) {
        // The views already have the size and type of what is copied, so copyTo writes into the
        // payload instead of allocating a new buffer.
        cv::Mat uOut = planeView(frame, frame.fb.p2Offset, height / 2, width / 2, CV_8UC1, stride / 2);
        cv::Mat vOut = planeView(frame, frame.fb.p3Offset, height / 2, width / 2, CV_8UC1, stride / 2);
        u.copyTo(uOut);
        v.copyTo(vOut);
        return;
    }
    cv::Mat chroma = planeView(frame, frame.fb.p2Offset, height / 2, width / 2, CV_8UC2, stride);
    const bool uFirst = frame.getType() == ImgFrame::Type::NV12;
    // The first plane becomes the first byte of each pair, so swapping the two entries is all that
    // separates NV12 from NV21.
    const cv::Mat planes[] = {uFirst ? u : v, uFirst ? v : u};
    cv::merge(planes, 2, chroma);
}

// The OpenCV type for formats that can be remapped in place as a single plane. The -1 makes
// warpFrame throw, after it has already taken out the 4:2:0 and planar types.
int directCvType(ImgFrame::Type type) {
    switch(type) {
        case ImgFrame::Type::GRAY8:
        case ImgFrame::Type::RAW8:
            return CV_8UC1;
        case ImgFrame::Type::RAW16:
            return CV_16UC1;
        case ImgFrame::Type::RGB888i:
        case ImgFrame::Type::BGR888i:
            return CV_8UC3;
        default:
            return -1;
    }
}

}  // namespace

// For the 4:2:0 types this is an average over all planes, not a row pitch. alignFrame compares the
// result with 0 to refuse a type before it allocates anything.
float alignBytesPerPixel(ImgFrame::Type type) {
    switch(type) {
        case ImgFrame::Type::YUV420p:
        case ImgFrame::Type::NV12:
        case ImgFrame::Type::NV21:
            return 1.5f;
        case ImgFrame::Type::RGB888p:
        case ImgFrame::Type::BGR888p:
        case ImgFrame::Type::RGB888i:
        case ImgFrame::Type::BGR888i:
            return 3.0f;
        case ImgFrame::Type::RAW16:
            return 2.0f;
        case ImgFrame::Type::RAW8:
        case ImgFrame::Type::GRAY8:
            return 1.0f;
        default:
            return 0.0f;
    }
}

bool isFourTwoZero(ImgFrame::Type type) {
    return type == ImgFrame::Type::YUV420p || type == ImgFrame::Type::NV12 || type == ImgFrame::Type::NV21;
}

std::shared_ptr<ImgFrame> createAlignedFrame(const ImgFrame& source, int width, int height, AlignedPayload payload) {
    const auto type = source.getType();
    const bool fourTwoZero = isFourTwoZero(type);
    const bool planar = type == ImgFrame::Type::RGB888p || type == ImgFrame::Type::BGR888p;
    // This counts the bytes of a pixel in the first plane only: 1 for planar and 4:2:0 types,
    // whose other channels lie in later planes.
    const std::uint64_t pixelBytes = fourTwoZero || planar ? 1 : static_cast<std::uint64_t>(alignBytesPerPixel(type));
    const std::uint64_t stride = static_cast<std::uint64_t>(width) * pixelBytes;
    const std::uint64_t plane = stride * static_cast<std::uint64_t>(height);
    // A 640x480 NV12 frame has a plane of 307200 bytes and a size of 460800. Planar RGB of that
    // size takes three planes, 921600 bytes.
    const std::uint64_t size = fourTwoZero ? plane + plane / 2 : (planar ? 3 * plane : plane);
    auto frame = std::make_shared<ImgFrame>();
    if(payload == AlignedPayload::Overwritten) {
        frame->data = std::make_shared<OverwriteMemory>(static_cast<std::size_t>(size));
    } else {
        frame->setData(std::vector<std::uint8_t>(static_cast<std::size_t>(size), 0));
    }
    frame->sourceFb = source.sourceFb;
    frame->cam = source.cam;
    frame->category = source.category;
    frame->instanceNum = source.instanceNum;
    frame->transformation = source.transformation;
    frame->setBufferMetadataFrom(&source);
    // Type, size and stride are set after the source's metadata is copied, so the new frame's own
    // layout has the last word.
    frame->setType(type).setSize(static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)).setStride(static_cast<std::uint32_t>(stride));
    frame->fb.p1Offset = 0;
    frame->fb.p2Offset = fourTwoZero || planar ? static_cast<std::uint32_t>(plane) : 0;
    // For 640x480, V of YUV420p starts at 307200 + 76800 = 384000 and the third RGB plane at
    // 614400. NV12 and NV21 have no third plane, so the offset repeats the second.
    frame->fb.p3Offset = type == ImgFrame::Type::YUV420p ? static_cast<std::uint32_t>(plane + plane / 4) : (planar ? static_cast<std::uint32_t>(2 * plane) : frame->fb.p2Offset);
    return frame;
}

// mapY may be empty when mapX holds both coordinates as CV_16SC2, which is how
// ImageAlignMaps::warp passes its nearest maps. The size of mapX sets the size of the result.
void warpFrame(ImgFrame& source, ImgFrame& destination, const cv::Mat& mapX, const cv::Mat& mapY, int interpolation, const cv::Scalar& border) {
    const auto type = source.getType();
    const int sourceWidth = static_cast<int>(source.getWidth());
    const int sourceHeight = static_cast<int>(source.getHeight());
    const int width = mapX.cols;
    const int height = mapX.rows;
    if(static_cast<int>(destination.getWidth()) != width || static_cast<int>(destination.getHeight()) != height || destination.getType() != type) {
        throw std::runtime_error("Aligned frame does not match the maps");
    }
    // The maps address full-resolution pixels while chroma is stored at half resolution, so the
    // picture is expanded to BGR, warped once and packed again.
    if(isFourTwoZero(type)) {
        cv::Mat warped;
        cv::remap(fourTwoZeroToBgr(source), warped, mapX, mapY, interpolation, cv::BORDER_CONSTANT, border);
        bgrToFourTwoZero(warped, destination);
        return;
    }
    if(type == ImgFrame::Type::RGB888p || type == ImgFrame::Type::BGR888p) {
        cv::Mat warped;
        cv::remap(source.getCvFrame(), warped, mapX, mapY, interpolation, cv::BORDER_CONSTANT, border);
        destination.setCvFrame(warped, type);
        return;
    }
    const int cvType = directCvType(type);
    if(cvType < 0) throw std::runtime_error("Frame type '" + std::to_string(static_cast<int>(type)) + "' is not supported in Align");
    const int pixelBytes = CV_ELEM_SIZE(cvType);
    const cv::Mat in = planeView(source, source.fb.p1Offset, sourceHeight, sourceWidth, cvType, strideOf(source, pixelBytes));
    // The view has the size and type remap produces, so the result goes straight into the
    // destination's payload.
    cv::Mat out = planeView(destination, destination.fb.p1Offset, height, width, cvType, strideOf(destination, pixelBytes));
    cv::remap(in, out, mapX, mapY, interpolation, cv::BORDER_CONSTANT, border);
}

cv::Mat firstPlaneView(ImgFrame& frame, int cvType) {
    return planeView(frame, frame.fb.p1Offset, static_cast<int>(frame.getHeight()), static_cast<int>(frame.getWidth()), cvType,
                     strideOf(frame, CV_ELEM_SIZE(cvType)));
}

void DepthShifter::shift(const cv::Mat& in, cv::Mat& out, float fx, float tx) {
    // The output is never allocated here: the caller provides it in the input's size, and the
    // workers below write into it row by row.
    CV_Assert(in.type() == CV_16UC1 && out.type() == CV_16UC1 && in.size() == out.size());
    // Both stored factors start at 0, so without the build count a first call with fx = 0 and tx =
    // 0 would go on with an empty table.
    if(builds_ == 0 || fx != fx_ || tx != tx_) {
        table_.assign(65536, 0);
        const float product = tx * fx;
        for(int v = 1; v < 65536; ++v) {
            // With fx = 800 and tx = 75 the product is 60000, so depth 1000 moves by 60 pixels and
            // depth 40000 by 1.5, rounded to 2. The unit of tx has to be that of the depth values.
            const float shift = std::round(product / static_cast<float>(v));
            // A shift beyond any row moves the value out of the image; clamping keeps the conversion defined.
            table_[v] = static_cast<std::int32_t>(std::max(-1.0e9f, std::min(1.0e9f, std::isfinite(shift) ? shift : 0.0f)));
        }
        fx_ = fx;
        tx_ = tx;
        ++builds_;
    }
    const int width = in.cols;
    // With a positive fx the shifts take the sign of tx, and the scan has to run against them for
    // the nearer value to win.
    const bool rightToLeft = tx > 0.0f;
    const std::int32_t* table = table_.data();
    // Rows are independent: split them over OpenCV's workers like the remaps around this step.
    zel::utility::parallelFor(cv::Range(0, in.rows), [&in, &out, width, rightToLeft, table](const cv::Range& rows) {
        for(int y = rows.start; y < rows.end; ++y) shiftRow(in.ptr<std::uint16_t>(y), out.ptr<std::uint16_t>(y), width, table, rightToLeft);
    });
}

}  // namespace align
}  // namespace zel
