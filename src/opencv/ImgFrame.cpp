// OpenCV conversions of image frames. Stride and plane offsets come from the device, so every view
// is checked against the payload before it is made: a frame that does not fit is an error, never
// an out-of-bounds read.
#include "zelvio/pipeline/datatype/ImgFrame.hpp"

#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "pipeline/datatype/Yuv420pPlanes.hpp"
#include "utility/OverwriteMemory.hpp"

namespace zel {
namespace {

using Type = ImgFrame::Type;

[[noreturn]] void notEnoughData(std::uint64_t required, std::uint64_t actual) {
    throw std::runtime_error("ImgFrame doesn't have enough data to encode specified frame, required " + std::to_string(required) + ", actual "
                             + std::to_string(actual) + ". Maybe metadataOnly transfer was made?");
}

// A rows x cols view of `elemType` over the payload at `offset`, rows `step` bytes apart (0: packed).
// The last byte the view can reach must lie inside the payload.
cv::Mat checkedView(span<std::uint8_t> payload, std::uint64_t offset, int rows, int cols, int elemType, std::uint64_t step) {
    const std::uint64_t rowBytes = static_cast<std::uint64_t>(cols) * CV_ELEM_SIZE(elemType);
    if(step == 0 || rows <= 1) step = rowBytes;
    if(step < rowBytes) {
        throw std::runtime_error("ImgFrame stride " + std::to_string(step) + " is shorter than a row of " + std::to_string(rowBytes) + " bytes");
    }
    const std::uint64_t reach = rows > 0 && cols > 0 ? offset + (static_cast<std::uint64_t>(rows) - 1) * step + rowBytes : offset;
    if(reach > payload.size()) notEnoughData(reach, payload.size());
    return cv::Mat(rows, cols, elemType, payload.data() + offset, static_cast<std::size_t>(step));
}

struct RawLayout {
    int rows;
    int cols;
    int elemType;
};

RawLayout rawLayout(const ImgFrame& frame, std::size_t payloadSize) {
    const int w = static_cast<int>(frame.getWidth());
    const int h = static_cast<int>(frame.getHeight());
    switch(frame.getType()) {
        case Type::YUV422i:
            return {h, w, CV_8UC2};
        case Type::YUV420p:
        case Type::NV12:
        case Type::NV21:
            return {static_cast<int>(static_cast<std::uint64_t>(frame.getPlaneHeight()) * 3 / 2), w, CV_8UC1};
        case Type::RGB161616:
            return {h, w, CV_16UC3};
        case Type::RGB888p:
        case Type::BGR888p:
            return {3 * h, w, CV_8UC1};
        case Type::RGB888i:
        case Type::BGR888i:
            return {h, w, CV_8UC3};
        case Type::RAW16:
        case Type::RAW14:
        case Type::RAW12:
        case Type::RAW10:
            return {h, w, CV_16UC1};
        case Type::RAW8:
        case Type::GRAY8:
            return {h, w, CV_8UC1};
        case Type::RGBF16F16F16p:
        case Type::BGRF16F16F16p:
            return {3 * h, w, CV_16FC1};
        case Type::RGBF16F16F16i:
        case Type::BGRF16F16F16i:
            return {h, w, CV_16FC3};
        case Type::GRAYF16:
            return {h, w, CV_16FC1};
        case Type::RAW32:
            return {h, w, CV_32SC1};
        default:
            return {1, static_cast<int>(payloadSize), CV_8UC1};
    }
}

// The three plane views of a planar frame; all-zero offsets mean the packed default layout.
std::array<cv::Mat, 3> planeViews(ImgFrame& frame, int elemType) {
    const std::uint64_t n = static_cast<std::uint64_t>(frame.getWidth()) * frame.getHeight() * CV_ELEM_SIZE(elemType);
    std::uint64_t offsets[3] = {frame.fb.p1Offset, frame.fb.p2Offset, frame.fb.p3Offset};
    if(offsets[0] == 0 && offsets[1] == 0 && offsets[2] == 0) {
        offsets[1] = n;
        offsets[2] = 2 * n;
    }
    const int w = static_cast<int>(frame.getWidth());
    const int h = static_cast<int>(frame.getHeight());
    std::array<cv::Mat, 3> planes;
    for(int i = 0; i < 3; ++i) planes[i] = checkedView(frame.getData(), offsets[i], h, w, elemType, frame.getStride());
    return planes;
}

cv::Mat toDepth(const cv::Mat& mat, int depth) {
    if(mat.depth() == depth) return mat;
    cv::Mat out;
    mat.convertTo(out, CV_MAKETYPE(depth, mat.channels()), 1.0, 0.0);
    return out;
}

std::vector<std::uint8_t> packedBytes(const cv::Mat& mat) {
    std::vector<std::uint8_t> bytes;
    const std::size_t rowBytes = static_cast<std::size_t>(mat.cols) * mat.elemSize();
    bytes.reserve(mat.total() * mat.elemSize());
    if(mat.isContinuous()) {
        bytes.insert(bytes.end(), mat.data, mat.data + mat.total() * mat.elemSize());
    } else {
        for(int r = 0; r < mat.rows; ++r) bytes.insert(bytes.end(), mat.ptr<std::uint8_t>(r), mat.ptr<std::uint8_t>(r) + rowBytes);
    }
    return bytes;
}

void setOffsets(ImgFrame& frame, std::uint64_t p1, std::uint64_t p2, std::uint64_t p3) {
    frame.fb.p1Offset = static_cast<std::uint32_t>(p1);
    frame.fb.p2Offset = static_cast<std::uint32_t>(p2);
    frame.fb.p3Offset = static_cast<std::uint32_t>(p3);
}

// Splits a three-channel matrix into planes laid over a zero-filled payload; `order` names, for
// each channel of the input (B, G, R), the plane it lands in.
std::vector<std::uint8_t> splitIntoPlanes(const cv::Mat& mat, const int order[3], std::size_t planeBytes) {
    std::vector<std::uint8_t> bytes(3 * planeBytes, 0);
    cv::Mat channels[3];
    const int planeType = CV_MAKETYPE(mat.depth(), 1);
    for(int c = 0; c < 3; ++c) channels[c] = cv::Mat(mat.rows, mat.cols, planeType, bytes.data() + order[c] * planeBytes);
    cv::split(mat, channels);
    return bytes;
}

// `bgr` as one luma plane and one interleaved chroma plane (U first for NV12, V first for NV21)
// into `out`, which holds exactly those bytes: the conversion writes its planar form straight into
// `out`, and the chroma planes are copied aside to be interleaved in place of themselves.
void writeSemiPlanar(const cv::Mat& bgr, bool nv12, std::uint8_t* out) {
    const int w = bgr.cols;
    const int h = bgr.rows;
    cv::Mat planar(h + h / 2, w, CV_8UC1, out);
    // YV12 lists V before U, which is exactly the chroma order of NV21.
    cv::cvtColor(bgr, planar, nv12 ? cv::COLOR_BGR2YUV_I420 : cv::COLOR_BGR2YUV_YV12);
    // The conversion keeps a destination of its own size and type: it cannot have written elsewhere.
    CV_Assert(planar.data == out);
    const std::size_t n = static_cast<std::size_t>(w) * h;
    const std::size_t quarter = n / 4;
    cv::Mat chroma(1, static_cast<int>(2 * quarter), CV_8UC1);
    std::memcpy(chroma.data, out + n, 2 * quarter);
    const cv::Mat parts[2] = {cv::Mat(h / 2, w / 2, CV_8UC1, chroma.data), cv::Mat(h / 2, w / 2, CV_8UC1, chroma.data + quarter)};
    cv::Mat interleaved(h / 2, w / 2, CV_8UC2, out + n);
    cv::merge(parts, 2, interleaved);
}

// Writes over the present payload when it can hold the bytes (no allocation), else hands the
// vector over without a further copy.
void storePayload(ImgFrame& frame, std::vector<std::uint8_t>&& bytes) {
    if(frame.data && frame.data->getMaxSize() >= bytes.size()) {
        frame.setData(static_cast<const std::vector<std::uint8_t>&>(bytes));
    } else {
        frame.setData(std::move(bytes));
    }
}

// The two checks every read of a frame starts with: enough bytes for the raw layout, non-zero size.
RawLayout checkedLayout(const ImgFrame& frame, std::size_t payloadSize) {
    const RawLayout layout = rawLayout(frame, payloadSize);
    const std::uint64_t required = static_cast<std::uint64_t>(layout.rows) * layout.cols * CV_ELEM_SIZE(layout.elemType);
    if(payloadSize < required) notEnoughData(required, payloadSize);
    if(frame.getWidth() == 0 || frame.getHeight() == 0) throw std::runtime_error("ImgFrame metadata not valid (width or height = 0)");
    return layout;
}

// The Y, U and V planes of a YUV420p frame of even size, each read at its offset with its own row
// step, one after the other without padding: the layout OpenCV's conversion reads. Read as one
// strided matrix instead, the padded rows of a luma plane would come out as picture rows and the
// chroma rows would be taken from the wrong places.
cv::Mat packedI420(ImgFrame& frame) {
    const impl::Yuv420pPlanes planes = impl::yuv420pPlanes(frame.fb);
    const int w = static_cast<int>(frame.getWidth());
    const int h = static_cast<int>(frame.getHeight());
    const auto payload = frame.getData();
    cv::Mat packed(h + h / 2, w, CV_8UC1);
    checkedView(payload, planes.lumaOffset, h, w, CV_8UC1, planes.lumaStride).copyTo(packed.rowRange(0, h));
    const std::size_t quarter = static_cast<std::size_t>(w / 2) * (h / 2);
    cv::Mat u(h / 2, w / 2, CV_8UC1, packed.ptr(h));
    cv::Mat v(h / 2, w / 2, CV_8UC1, packed.ptr(h) + quarter);
    checkedView(payload, planes.uOffset, h / 2, w / 2, CV_8UC1, planes.chromaStride).copyTo(u);
    checkedView(payload, planes.vOffset, h / 2, w / 2, CV_8UC1, planes.chromaStride).copyTo(v);
    return packed;
}

}  // namespace

ImgFrame& ImgFrame::setFrame(cv::Mat frame) {
    storePayload(*this, packedBytes(frame));
    return *this;
}

cv::Mat ImgFrame::getFrame(bool copy) {
    auto payload = getData();
    const RawLayout layout = checkedLayout(*this, payload.size());
    const cv::Mat view = checkedView(payload, 0, layout.rows, layout.cols, layout.elemType, fb.stride != 0 ? getStride() : 0);
    if(!copy) return view;
    cv::Mat owned;
    view.copyTo(owned);
    return owned;
}

ImgFrame& ImgFrame::setCvFrame(cv::Mat mat, Type type) {
    setType(type);
    setSize(static_cast<std::uint32_t>(mat.cols), static_cast<std::uint32_t>(mat.rows));
    const int w = mat.cols;
    const int h = mat.rows;
    const std::size_t n = static_cast<std::size_t>(w) * h;
    switch(type) {
        case Type::YUV420p: {
            CV_Assert(mat.channels() == 3);
            cv::Mat yuv;
            cv::cvtColor(mat, yuv, cv::COLOR_BGR2YUV_I420);
            setStride(w);
            setOffsets(*this, 0, n, n + n / 4);
            storePayload(*this, packedBytes(yuv));
            break;
        }
        case Type::NV12:
        case Type::NV21: {
            CV_Assert(mat.channels() == 3);
            const std::size_t size = n + 2 * (n / 4);
            const bool nv12 = type == Type::NV12;
            if(data && data->getMaxSize() >= size) {
                std::vector<std::uint8_t> bytes(size);
                writeSemiPlanar(mat, nv12, bytes.data());
                storePayload(*this, std::move(bytes));
            } else {
                // New memory the conversion fills completely; it becomes the payload once filled.
                auto payload = std::make_shared<OverwriteMemory>(size);
                writeSemiPlanar(mat, nv12, payload->getData().data());
                data = std::move(payload);
            }
            setStride(w);
            setOffsets(*this, 0, n, n);
            break;
        }
        case Type::RGB161616: {
            CV_Assert(mat.channels() == 3);
            cv::Mat rgb;
            cv::cvtColor(toDepth(mat, CV_16U), rgb, cv::COLOR_BGR2RGB);
            setStride(6 * w);
            setFrame(rgb);
            break;
        }
        case Type::RGB888p:
        case Type::BGR888p: {
            CV_Assert(mat.channels() == 3);
            const int rgbOrder[3] = {2, 1, 0};
            const int bgrOrder[3] = {0, 1, 2};
            setStride(w);
            setOffsets(*this, 0, n, 2 * n);
            storePayload(*this, splitIntoPlanes(toDepth(mat, CV_8U), type == Type::RGB888p ? rgbOrder : bgrOrder, n));
            break;
        }
        case Type::RGB888i: {
            CV_Assert(mat.channels() == 3);
            cv::Mat rgb;
            cv::cvtColor(toDepth(mat, CV_8U), rgb, cv::COLOR_BGR2RGB);
            setStride(3 * w);
            setFrame(rgb);
            break;
        }
        case Type::BGR888i:
            CV_Assert(mat.channels() == 3);
            setStride(3 * w);
            setFrame(toDepth(mat, CV_8U));
            break;
        case Type::RAW16:
        case Type::RAW14:
        case Type::RAW12:
        case Type::RAW10:
        case Type::RAW8:
        case Type::GRAY8: {
            // A grey frame comes from one channel or from BGR; the bytes of two or four channels
            // stored as they are would make a frame as wide as it says but holding another picture.
            CV_Assert(mat.channels() == 1 || mat.channels() == 3);
            const bool eightBit = type == Type::RAW8 || type == Type::GRAY8;
            cv::Mat converted = toDepth(mat, eightBit ? CV_8U : CV_16U);
            if(converted.channels() == 3) {
                cv::Mat grey;
                cv::cvtColor(converted, grey, cv::COLOR_BGR2GRAY);
                converted = grey;
            }
            setStride(eightBit ? w : 2 * w);
            setFrame(converted);
            break;
        }
        case Type::RGBF16F16F16p:
        case Type::BGRF16F16F16p: {
            CV_Assert(mat.channels() == 3);
            const int rgbOrder[3] = {2, 1, 0};
            const int bgrOrder[3] = {0, 1, 2};
            setStride(2 * w);
            setOffsets(*this, 0, 2 * n, 4 * n);
            storePayload(*this, splitIntoPlanes(toDepth(mat, CV_16F), type == Type::RGBF16F16F16p ? rgbOrder : bgrOrder, 2 * n));
            break;
        }
        case Type::RGBF16F16F16i: {
            CV_Assert(mat.channels() == 3);
            cv::Mat rgb;
            cv::cvtColor(toDepth(mat, CV_32F), rgb, cv::COLOR_BGR2RGB);
            setStride(6 * w);
            setFrame(toDepth(rgb, CV_16F));
            break;
        }
        case Type::BGRF16F16F16i:
            CV_Assert(mat.channels() == 3);
            setStride(6 * w);
            setFrame(toDepth(mat, CV_16F));
            break;
        case Type::GRAYF16:
            CV_Assert(mat.channels() == 1);
            setStride(2 * w);
            setFrame(toDepth(mat, CV_16F));
            break;
        case Type::RAW32:
            CV_Assert(mat.channels() == 1);
            setStride(4 * w);
            setFrame(toDepth(mat, CV_32S));
            break;
        default:
            setFrame(mat);
            break;
    }
    return *this;
}

cv::Mat ImgFrame::getCvFrame(cv::MatAllocator* allocator) {
    const Type type = getType();
    // The semi-planar and planar types read through their own plane views, each checked; the
    // others read the raw view.
    const bool evenYuv420p = type == Type::YUV420p && getWidth() % 2 == 0 && getHeight() % 2 == 0;
    const bool ownViews = type == Type::NV12 || type == Type::NV21 || type == Type::RGB888p || type == Type::BGR888p
                          || type == Type::RGBF16F16F16p || type == Type::BGRF16F16F16p || evenYuv420p;
    cv::Mat raw;
    if(ownViews) {
        checkedLayout(*this, getData().size());
    } else {
        raw = getFrame(false);
    }
    cv::Mat result;
    if(allocator != nullptr) result.allocator = allocator;
    const int w = static_cast<int>(getWidth());
    const int h = static_cast<int>(getHeight());
    switch(getType()) {
        case Type::YUV422i:
            cv::cvtColor(raw, result, cv::COLOR_YUV2BGR_YUY2);
            break;
        case Type::YUV420p:
            // An odd size goes to OpenCV as it is, which refuses it.
            cv::cvtColor(evenYuv420p ? packedI420(*this) : raw, result, cv::COLOR_YUV2BGR_IYUV);
            break;
        case Type::NV12:
        case Type::NV21: {
            const auto payload = getData();
            const cv::Mat luma = checkedView(payload, 0, h, w, CV_8UC1, getStride());
            // One chroma row holds w/2 interleaved pairs: w/2 two-byte elements.
            const cv::Mat chroma = checkedView(payload, getPlaneStride(0), h / 2, w / 2, CV_8UC2, getStride());
            cv::cvtColorTwoPlane(luma, chroma, result, getType() == Type::NV12 ? cv::COLOR_YUV2BGR_NV12 : cv::COLOR_YUV2BGR_NV21);
            break;
        }
        case Type::RGB888p:
        case Type::BGR888p:
        case Type::RGBF16F16F16p:
        case Type::BGRF16F16F16p: {
            const bool half = getType() == Type::RGBF16F16F16p || getType() == Type::BGRF16F16F16p;
            const auto planes = planeViews(*this, half ? CV_16FC1 : CV_8UC1);
            const bool rgb = getType() == Type::RGB888p || getType() == Type::RGBF16F16F16p;
            const cv::Mat ordered[3] = {rgb ? planes[2] : planes[0], planes[1], rgb ? planes[0] : planes[2]};
            cv::merge(ordered, 3, result);
            break;
        }
        case Type::RGB888i:
            cv::cvtColor(raw, result, cv::COLOR_RGB2BGR);
            break;
        case Type::RGBF16F16F16i: {
            cv::Mat wide, bgr;
            raw.convertTo(wide, CV_32FC3);
            cv::cvtColor(wide, bgr, cv::COLOR_RGB2BGR);
            bgr.convertTo(result, CV_16FC3);
            break;
        }
        default:
            raw.copyTo(result);
            break;
    }
    return result;
}

}  // namespace zel
