// Warp stage and undistortion of image manipulation, plane by plane over OpenCV.
#include "pipeline/node/host/manip/Warp.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <spdlog/async_logger.h>
#include <spdlog/fmt/fmt.h>

namespace zel {
namespace impl {
namespace {

using Type = ImgFrame::Type;

// Here bpp counts bytes per component, so bpp 2 with 1 channel gives CV_16UC1 and bpp 1 with 3
// channels gives CV_8UC3. Other combinations throw before a matrix header can be made with a wrong
// element size.
int cvTypeOf(std::uint32_t bpp, std::uint32_t channels) {
    if((bpp != 1 && bpp != 2) || channels < 1 || channels > 3) {
        throw std::invalid_argument(fmt::format("Unsupported combination of bpp {} and channels {}", bpp, channels));
    }
    return CV_MAKETYPE(bpp == 1 ? CV_8U : CV_16U, static_cast<int>(channels));
}

// A plane view with explicit stride; refuses one that does not fit the bytes it is given.
cv::Mat wrapPlane(const std::uint8_t* data, std::size_t available, std::uint64_t width, std::uint64_t height, std::uint64_t stride, int cvType) {
    // Measures pixels only, without padding, and is widened to 64 bits so the size check below
    // works on the full product.
    const std::uint64_t rowBytes = width * CV_ELEM_SIZE(cvType);
    // Has to come before the size check: with height 0 the unsigned height - 1 would wrap around.
    if(width == 0 || height == 0) throw std::invalid_argument("ImageManip: empty plane");
    // The last row needs its pixels but not its padding. A 640 x 480 plane of one byte per pixel
    // with stride 704 needs 479 * 704 + 640 = 337856 bytes, not 480 * 704.
    if(stride < rowBytes || (height - 1) * stride + rowBytes > available) {
        throw std::runtime_error(fmt::format("ImageManip: plane of {} x {} with stride {} does not fit its {} bytes", width, height, stride, available));
    }
    // The header neither copies nor owns the bytes, so they must outlive it. The const_cast exists
    // because cv::Mat has no read-only form; a view made from source data must only be read.
    return cv::Mat(static_cast<int>(height), static_cast<int>(width), cvType, const_cast<std::uint8_t*>(data), static_cast<std::size_t>(stride));
}

// One plane of a frame type: which layout fields, its size relative to the frame, its pixel shape
// and the background components it takes.
struct PlaneInfo {
    // Selects the offset and stride fields of FrameSpecs through planeOffset and planeStride.
    int index;  // 0, 1, 2: p1, p2, p3
    // Halves both width and height, rounding down, so a 641 pixel wide frame has 320 pixel wide
    // chroma.
    bool half;
    std::uint16_t channels;
    std::uint16_t bpp;
    // Indexes into Warp::backgroundColor, one for each channel and in channel order.
    std::vector<int> background;
};

// Both apply loops are driven by this table, so a new frame type needs an entry here as well as a
// case in setBackgroundColor. An unlisted type throws before any pixel is touched.
std::vector<PlaneInfo> planesOf(Type type) {
    switch(type) {
        case Type::YUV420p:
            return {{0, false, 1, 1, {0}}, {1, true, 1, 1, {1}}, {2, true, 1, 1, {2}}};
        case Type::NV12:
            // U and V share one interleaved plane, hence two channels at half size that take
            // background components 1 and 2 together.
            return {{0, false, 1, 1, {0}}, {1, true, 2, 1, {1, 2}}};
        case Type::RGB888p:
        case Type::BGR888p:
            return {{0, false, 1, 1, {0}}, {1, false, 1, 1, {1}}, {2, false, 1, 1, {2}}};
        case Type::RGB888i:
        case Type::BGR888i:
            return {{0, false, 3, 1, {0, 1, 2}}};
        case Type::RAW16:
            return {{0, false, 1, 2, {0}}};
        case Type::RAW8:
        case Type::GRAY8:
            return {{0, false, 1, 1, {0}}};
        default:
            throw std::runtime_error("Unsupported image format. Only YUV420p, RGB888p, BGR888p, RGB888i, BGR888i, RAW8, NV12, GRAY8 are supported");
    }
}

std::uint32_t planeOffset(const FrameSpecs& s, int index) {
    return index == 0 ? s.p1Offset : index == 1 ? s.p2Offset : s.p3Offset;
}
std::uint32_t planeStride(const FrameSpecs& s, int index) {
    return index == 0 ? s.p1Stride : index == 1 ? s.p2Stride : s.p3Stride;
}

// The comparison is exact: a matrix that is off by rounding still goes through the warp, and a NaN
// entry gives false.
bool isIdentity(const ManipMatrix& m) {
    for(int r = 0; r < 3; ++r)
        for(int c = 0; c < 3; ++c)
            if(!(m[r][c] == (r == c ? 1.0f : 0.0f))) return false;
    return true;
}

using Matrix3d = std::array<std::array<double, 3>, 3>;

// The product a * b applies b to a point first and a second. The zero initialisation of out
// matters because the inner loop accumulates into it.
Matrix3d multiply(const Matrix3d& a, const Matrix3d& b) {
    Matrix3d out{};
    for(int r = 0; r < 3; ++r)
        for(int c = 0; c < 3; ++c)
            for(int k = 0; k < 3; ++k) out[r][c] += a[r][k] * b[k][c];
    return out;
}

Matrix3d translationD(double x, double y) {
    return {{{1, 0, x}, {0, 1, y}, {0, 0, 1}}};
}

// Absorbs rounding left by the matrix products, so a shift of 2.9999999 still counts as 3.
bool nearInteger(double value) {
    return std::fabs(value - std::round(value)) <= 1e-6;
}

// A pure integer shift: the background everywhere, then the overlapping rectangle copied.
void shiftCopy(const cv::Mat& region, cv::Mat& dst, int tx, int ty, const cv::Scalar& border) {
    // Fills everything first because the copy below covers only the overlap, which may be smaller
    // than the destination or empty.
    dst.setTo(border);
    // With tx = -2, a region 10 wide and a destination 6 wide, the target covers columns 0 to 5.
    // Subtracting tx again makes the copy start at region column 2.
    const cv::Rect target = cv::Rect(tx, ty, region.cols, region.rows) & cv::Rect(0, 0, dst.cols, dst.rows);
    if(target.empty()) return;
    region(cv::Rect(target.x - tx, target.y - ty, target.width, target.height)).copyTo(dst(target));
}

}  // namespace

// Warps one plane. The matrix and the crop bounds are in pixels of the whole frame, while the
// sizes and strides describe the plane; the ratio of the two widths converts between them. The
// caller must have checked that both buffers are large enough, as WarpH::transform does.
void transformOpenCV(const std::uint8_t* src,
                     std::uint8_t* dst,
                     std::uint64_t srcWidth,
                     std::uint64_t srcHeight,
                     std::uint64_t srcStride,
                     std::uint64_t dstWidth,
                     std::uint64_t dstHeight,
                     std::uint64_t dstStride,
                     std::uint16_t numChannels,
                     std::uint16_t bpp,
                     const ManipMatrix& matrix,
                     const std::vector<std::uint32_t>& background,
                     const FrameSpecs& srcImgSpecs,
                     std::uint64_t srcMinX,
                     std::uint64_t srcMinY,
                     std::uint64_t srcMaxX,
                     std::uint64_t srcMaxY) {
    const int cvType = cvTypeOf(bpp, numChannels);
    cv::Scalar border(0, 0, 0, 0);
    // Components beyond the channel count are ignored, and channels without a background value
    // stay 0.
    for(std::size_t i = 0; i < std::min<std::size_t>(numChannels, background.size()); ++i) border[static_cast<int>(i)] = background[i];
    // Protects the division by srcWidth and the height - 1 terms below.
    if(srcWidth == 0 || srcHeight == 0 || dstWidth == 0 || dstHeight == 0) throw std::invalid_argument("ImageManip: a plane of width or height 0 cannot be warped");
    // Integer division tolerates odd frames: width 641 with a 320 wide chroma plane still gives 2.
    // The ratio of the widths is used for the vertical direction too.
    const std::uint64_t ratio = srcImgSpecs.width / srcWidth;
    if(ratio == 0) throw std::invalid_argument("ImageManip: plane wider than its frame");
    // The available size is computed from the same dimensions, so at this point wrapPlane can only
    // reject a stride shorter than a row, not a short buffer.
    const cv::Mat source = wrapPlane(src, static_cast<std::size_t>((srcHeight - 1) * srcStride + srcWidth * CV_ELEM_SIZE(cvType)), srcWidth, srcHeight, srcStride, cvType);
    cv::Mat destination = wrapPlane(dst, static_cast<std::size_t>((dstHeight - 1) * dstStride + dstWidth * CV_ELEM_SIZE(cvType)), dstWidth, dstHeight, dstStride, cvType);

    // The plane's own grid: S(1/r) M S(r). For an affine matrix this only divides the translation;
    // for a perspective one the third row scales too, so chroma stays registered with luma.
    const double r = static_cast<double>(ratio);
    Matrix3d p{};
    for(int i = 0; i < 3; ++i)
        for(int k = 0; k < 3; ++k) p[i][k] = matrix[i][k];
    p[0][2] /= r;
    p[1][2] /= r;
    // With ratio 2, a third-row entry of 0.001 becomes 0.002, so chroma x = 50 gets the same
    // divisor term as luma x = 100.
    p[2][0] *= r;
    p[2][1] *= r;
    const float eps = 1e-6f;
    const bool affine = std::fabs(static_cast<float>(p[2][0])) <= eps && std::fabs(static_cast<float>(p[2][1])) <= eps && std::fabs(static_cast<float>(p[2][2]) - 1.0f) <= eps;
    // Any residue has to go: the products below mix the third row into the first two, which would
    // slightly alter the scale and shift that warpAffine receives.
    if(affine) p[2] = {0, 0, 1};

    // The region read: the crop in the plane's grid, one pixel wider on each side so bilinear
    // samples near its edge see source pixels rather than the background.
    const std::uint64_t x0 = std::min(srcMinX / ratio, srcWidth) > 0 ? std::min(srcMinX / ratio, srcWidth) - 1 : 0;
    const std::uint64_t y0 = std::min(srcMinY / ratio, srcHeight) > 0 ? std::min(srcMinY / ratio, srcHeight) - 1 : 0;
    // Rounds up before adding the margin, then stops at the plane's edge. With ratio 2 and srcMaxX
    // = 201, this gives 101 + 1 = 102 as the exclusive end.
    const std::uint64_t x1 = std::min((srcMaxX + ratio - 1) / ratio + 1, srcWidth);
    const std::uint64_t y1 = std::min((srcMaxY + ratio - 1) / ratio + 1, srcHeight);
    // Crop bounds that do not overlap leave nothing to sample, for example 100 to 20 at ratio 1,
    // which gives 99 and 21. The output is then pure background.
    if(x0 >= x1 || y0 >= y1) {
        destination.setTo(border);
        return;
    }
    const cv::Mat region = source(cv::Rect(static_cast<int>(x0), static_cast<int>(y0), static_cast<int>(x1 - x0), static_cast<int>(y1 - y0)));

    // Sampling at pixel centres: T(-1/2) P T(1/2) maps pixel indices to pixel indices; then the
    // region's origin moves into the matrix.
    const Matrix3d c = multiply(multiply(translationD(-0.5, -0.5), p), multiply(translationD(0.5, 0.5), translationD(static_cast<double>(x0), static_cast<double>(y0))));
    if(affine) {
        // Whole-pixel shifts are copied without interpolation. The choice is made for each plane:
        // a frame shift of 3 copies luma, but at ratio 2 it becomes 1.5 and chroma is
        // interpolated.
        const bool shiftOnly = std::fabs(c[0][0] - 1) <= eps && std::fabs(c[0][1]) <= eps && std::fabs(c[1][0]) <= eps && std::fabs(c[1][1] - 1) <= eps;
        if(shiftOnly && nearInteger(c[0][2]) && nearInteger(c[1][2])) {
            shiftCopy(region, destination, static_cast<int>(std::lround(c[0][2])), static_cast<int>(std::lround(c[1][2])), border);
            return;
        }
        const cv::Matx23d m(c[0][0], c[0][1], c[0][2], c[1][0], c[1][1], c[1][2]);
        // The matrix maps source to output, and OpenCV inverts it itself because WARP_INVERSE_MAP
        // is not set. The destination already has the requested size and type, so OpenCV writes
        // into the caller's bytes instead of allocating a new image.
        cv::warpAffine(region, destination, m, destination.size(), cv::INTER_LINEAR, cv::BORDER_CONSTANT, border);
    } else {
        const cv::Matx33d m(c[0][0], c[0][1], c[0][2], c[1][0], c[1][1], c[1][2], c[2][0], c[2][1], c[2][2]);
        cv::warpPerspective(region, destination, m, destination.size(), cv::INTER_LINEAR, cv::BORDER_CONSTANT, border);
    }
}

void Warp::init(ImageManipProperties&) {}

// Converts the colour into the component order of the current frame type, so type must be set
// first, which WarpH::build does. After a change of type the colour has to be set again. Types
// without a case leave the stored colour as it was.
Warp& Warp::setBackgroundColor(std::uint32_t r, std::uint32_t g, std::uint32_t b) {
    const float rf = static_cast<float>(r), gf = static_cast<float>(g), bf = static_cast<float>(b);
    const auto round = [](float v) { return static_cast<std::uint32_t>(std::lround(v)); };
    switch(type) {
        case Type::YUV420p:
        case Type::NV12:
            // Limited-range YUV: white (255, 255, 255) gives 235, 128, 128 and red (255, 0, 0)
            // gives 82, 90, 240. For inputs from 0 to 255 the results stay between 16 and 240.
            backgroundColor[0] = round(0.257f * rf + 0.504f * gf + 0.098f * bf + 16.0f);
            backgroundColor[1] = round(-0.148f * rf - 0.291f * gf + 0.439f * bf + 128.0f);
            backgroundColor[2] = round(0.439f * rf - 0.368f * gf - 0.071f * bf + 128.0f);
            break;
        case Type::RGB888p:
        case Type::RGB888i:
            backgroundColor = {r, g, b};
            break;
        case Type::BGR888p:
        case Type::BGR888i:
            // Stored in memory order, since component 0 fills the first channel or plane, which is
            // blue for these types.
            backgroundColor = {b, g, r};
            break;
        case Type::RAW16:
            backgroundColor[0] = r;
            break;
        case Type::RAW8:
        case Type::GRAY8:
            backgroundColor[0] = b;
            break;
        default:
            break;
    }
    return *this;
}

// Equal sizes are required as well, because an identity matrix between different sizes still crops
// or pads. Strides and offsets are not compared.
bool Warp::isIdentityWarp() const {
    return isIdentity(matrix) && srcSpecs.width == dstSpecs.width && srcSpecs.height == dstSpecs.height;
}

// Stores the frame geometry and reduces the source quads to one axis-aligned crop. It must run
// before buildUndistort and apply, which both read the type and specs set here.
void WarpH::build(FrameSpecs srcSpecs, FrameSpecs dstSpecs, ImgFrame::Type type, ManipMatrix matrix, std::vector<Quad> srcCorners) {
    this->srcSpecs = srcSpecs;
    this->dstSpecs = dstSpecs;
    this->type = type;
    this->matrix = matrix;
    const std::size_t rows = 2 * static_cast<std::size_t>(dstSpecs.height);
    // The buffer only grows, so rebuilding for a smaller output keeps the existing allocation.
    if(!rowBuffer_ || rowBuffer_->size() < rows) rowBuffer_ = std::make_shared<_ImageManipBuffer<std::uint32_t>>(rows);
    // Starts from the whole frame; without any quads this remains the crop.
    std::uint64_t minX = 0, minY = 0, maxX = srcSpecs.width, maxY = srcSpecs.height;
    // Intersects the bounding boxes of the quads. A rotated quad contributes its enclosing box, so
    // the crop may include pixels outside the quad itself.
    for(const auto& quad : srcCorners) {
        float qMinX = quad[0][0], qMaxX = quad[0][0], qMinY = quad[0][1], qMaxY = quad[0][1];
        for(const auto& p : quad) {
            qMinX = std::min(qMinX, p[0]);
            qMaxX = std::max(qMaxX, p[0]);
            qMinY = std::min(qMinY, p[1]);
            qMaxY = std::max(qMaxY, p[1]);
        }
        // Corners far outside the image are clamped before they become integers.
        const auto whole = [](float v) { return static_cast<std::uint64_t>(std::min(std::max(0.0f, v), 4.0e9f)); };
        // Lower bounds round down and upper bounds round up, so partly covered pixels are kept: a
        // quad from x = 100.4 to 500.2 gives 100 to 501.
        minX = std::max(minX, whole(std::floor(std::max(0.0f, qMinX))));
        minY = std::max(minY, whole(std::floor(std::max(0.0f, qMinY))));
        maxX = std::min(maxX, whole(std::ceil(std::max(0.0f, qMaxX))));
        maxY = std::min(maxY, whole(std::ceil(std::max(0.0f, qMaxY))));
    }
    srcCrop = {minX, minY, maxX, maxY};
    // A quad entirely left of the image, say x from -50 to -10, clamps to 0 and 0 and ends here.
    // The specs, matrix and crop have already been replaced when this throws.
    if(!(minX < maxX && minY < maxY)) throw std::runtime_error("Initial crop is outside the source image");
}

// Decides whether apply undistorts and whether a warp still follows. The undistorter's status sets
// the two flags, and the intermediate frame is allocated only when the warp needs it.
void WarpH::buildUndistort(bool enable,
                           const std::array<float, 9>& cameraMatrix,
                           const std::array<float, 9>& newCameraMatrix,
                           const std::vector<float>& distCoeffs,
                           std::optional<float> alpha,
                           ImgFrame::Type type,
                           std::uint32_t srcWidth,
                           std::uint32_t srcHeight,
                           std::uint32_t dstWidth,
                           std::uint32_t dstHeight) {
    if(!enable) {
        // Dropping the implementation also drops its maps, so enabling undistortion again computes
        // them anew.
        undistortImpl_.reset();
        undistortEnabled = false;
        undistortOnly = false;
        return;
    }
    // The intermediate frame holds planes of the type this stage warps; undistortion built for
    // another type would lay out planes the buffer was not sized for.
    if(type != this->type) {
        throw std::runtime_error(fmt::format("ImageManip: undistortion of frame type {} requested while the warp processes frame type {}",
                                             static_cast<int>(type),
                                             static_cast<int>(this->type)));
    }
    this->alpha = alpha;
    // Kept between calls so that build can recognise unchanged parameters and reuse its maps.
    if(!undistortImpl_) undistortImpl_ = std::make_unique<UndistortOpenCvImpl>(logger);
    const int status = undistortImpl_->build(cameraMatrix, newCameraMatrix, distCoeffs, type, srcWidth, srcHeight, dstWidth, dstHeight);
    switch(status) {
        // The maps already lead to the output size through the new camera matrix, so apply skips
        // the warp, along with its matrix and background colour.
        case UndistortOpenCvImpl::kFinal:
            undistortEnabled = true;
            undistortOnly = true;
            return;
        // The maps keep the source size and camera matrix, so the result goes to the intermediate
        // frame and the warp reads it from there.
        case UndistortOpenCvImpl::kWarpFollows:
            undistortEnabled = true;
            undistortOnly = false;
            break;
        case UndistortOpenCvImpl::kNoCoefficients:
        // Undistortion is left out, but the warp still runs, directly on the source.
        case UndistortOpenCvImpl::kInvalidCamera:
            undistortEnabled = false;
            undistortOnly = false;
            return;
        default:
            if(!undistortEnabled || undistortOnly) return;
            break;
    }
    // Sized for the source frame, not the output, because the warp has yet to happen. The buffer
    // is replaced only when it is too small.
    const std::uint64_t needed = getAlignedOutputFrameSize(this->type, srcSpecs.width, srcSpecs.height);
    if(!undistortBuffer_ || undistortBuffer_->getOffsetData().size() < needed) undistortBuffer_ = std::make_shared<_ImageManipMemory>(needed);
}

// Runs up to two passes over the planes: undistortion, then the warp. With an identity warp and
// undistortion disabled, neither pass runs and dst is not written.
void WarpH::apply(const std::shared_ptr<OffsetMemory>& src, std::shared_ptr<OffsetMemory> dst) {
    const std::vector<PlaneInfo> planes = planesOf(type);
    // In both cases no warp follows, so undistortion can write straight into dst with its layout
    // instead of using the intermediate frame.
    const bool direct = isIdentityWarp() || undistortOnly;
    const FrameSpecs bufferSpecs = getDstFrameSpecs(srcSpecs.width, srcSpecs.height, type);
    std::shared_ptr<OffsetMemory> undistortTarget = direct ? dst : undistortBuffer_;
    const FrameSpecs undistortSpecs = direct ? dstSpecs : bufferSpecs;
    if(undistortEnabled) {
        // Checked for the whole layout before the first plane, so a target that is too small is
        // refused before anything is written.
        if(!undistortTarget || undistortTarget->getOffsetData().size() < getFrameSize(type, undistortSpecs)) {
            throw std::runtime_error("ImageManip: the undistortion target is smaller than its frame layout");
        }
        for(const auto& plane : planes) {
            const auto size = [&](const FrameSpecs& s, bool height) {
                const std::uint64_t v = height ? s.height : s.width;
                return plane.half ? v / 2 : v;
            };
            UndistortInput in{size(srcSpecs, false), size(srcSpecs, true), planeStride(srcSpecs, plane.index), plane.bpp, plane.channels, src->offset(planeOffset(srcSpecs, plane.index))};
            UndistortInput out{size(undistortSpecs, false),
                               size(undistortSpecs, true),
                               planeStride(undistortSpecs, plane.index),
                               plane.bpp,
                               plane.channels,
                               undistortTarget->offset(planeOffset(undistortSpecs, plane.index))};
            undistortImpl_->undistort(in, out, static_cast<std::uint32_t>(plane.index));
        }
    }
    if(direct) return;
    // Data and specs must be switched together: the intermediate frame has its own offsets and
    // strides, which may differ from those of the source.
    const std::shared_ptr<OffsetMemory>& input = undistortEnabled ? undistortBuffer_ : src;
    const FrameSpecs& inputSpecs = undistortEnabled ? bufferSpecs : srcSpecs;
    for(const auto& plane : planes) {
        std::vector<std::uint32_t> background;
        // For the second NV12 plane this collects components 1 and 2, so the border gets U and V
        // in channel order.
        for(int component : plane.background) background.push_back(backgroundColor[static_cast<std::size_t>(component)]);
        const auto half = [&](std::uint64_t v) { return plane.half ? v / 2 : v; };
        transform(input->offset(planeOffset(inputSpecs, plane.index)),
                  dst->offset(planeOffset(dstSpecs, plane.index)),
                  half(inputSpecs.width),
                  half(inputSpecs.height),
                  planeStride(inputSpecs, plane.index),
                  half(dstSpecs.width),
                  half(dstSpecs.height),
                  planeStride(dstSpecs, plane.index),
                  plane.channels,
                  plane.bpp,
                  matrix,
                  background);
    }
}

// Checks one plane against its real buffers and hands it to transformOpenCV with the crop that
// build computed.
void WarpH::transform(const std::shared_ptr<OffsetMemory>& src,
                      const std::shared_ptr<OffsetMemory>& dst,
                      std::uint64_t srcWidth,
                      std::uint64_t srcHeight,
                      std::uint64_t srcStride,
                      std::uint64_t dstWidth,
                      std::uint64_t dstHeight,
                      std::uint64_t dstStride,
                      std::uint16_t numChannels,
                      std::uint16_t bpp,
                      const ManipMatrix& matrix,
                      const std::vector<std::uint32_t>& background) {
    const auto in = static_cast<const OffsetMemory&>(*src).getOffsetData();
    auto out = dst->getOffsetData();
    const int cvType = cvTypeOf(bpp, numChannels);
    // Both planes must lie inside the bytes of their views before OpenCV sees them.
    if(srcWidth == 0 || srcHeight == 0 || dstWidth == 0 || dstHeight == 0) throw std::invalid_argument("ImageManip: a plane of width or height 0 cannot be warped");
    // The returned views are discarded; these two calls are made for the exception they throw when
    // a plane exceeds its buffer.
    wrapPlane(in.data(), in.size(), srcWidth, srcHeight, srcStride, cvType);
    wrapPlane(out.data(), out.size(), dstWidth, dstHeight, dstStride, cvType);
    // Only the width of srcSpecs is used, to find the plane's ratio. That also suits the
    // intermediate frame, whose specs are built from the same source width and height.
    transformOpenCV(in.data(),
                    out.data(),
                    srcWidth,
                    srcHeight,
                    srcStride,
                    dstWidth,
                    dstHeight,
                    dstStride,
                    numChannels,
                    bpp,
                    matrix,
                    background,
                    srcSpecs,
                    srcCrop[0],
                    srcCrop[1],
                    srcCrop[2],
                    srcCrop[3]);
}

// Expects a row-major pinhole matrix without skew: focal lengths at 0 and 4 nonzero, entry 8 equal
// to 1, and the principal point at 2 and 5 unrestricted. {800, 0, 640, 0, 800, 360, 0, 0, 1}
// passes; a NaN in a tested entry fails.
bool UndistortOpenCvImpl::validMatrix(const std::array<float, 9>& m) const {
    const float eps = 1e-6f;
    return std::fabs(m[0]) > eps && std::fabs(m[1]) <= eps && std::fabs(m[3]) <= eps && std::fabs(m[4]) > eps && std::fabs(m[6]) <= eps && std::fabs(m[7]) <= eps
           && std::fabs(m[8] - 1.0f) <= eps;
}

// Chooses between two kinds of maps. A valid new camera matrix gives maps straight to the output
// size; otherwise the maps stay at source size and the caller warps afterwards. The two early
// returns leave existing maps untouched.
int UndistortOpenCvImpl::build(std::array<float, 9> cameraMatrix,
                               std::array<float, 9> newCameraMatrix,
                               std::vector<float> distCoeffs,
                               ImgFrame::Type type,
                               std::uint32_t srcWidth,
                               std::uint32_t srcHeight,
                               std::uint32_t dstWidth,
                               std::uint32_t dstHeight) {
    if(distCoeffs.empty()) return kNoCoefficients;
    if(!validMatrix(cameraMatrix)) {
        if(logger) {
            const auto& k = cameraMatrix;
            logger->error("Invalid camera matrix provided for undistortion, will not be applied ({},{},{},{},{},{},{},{},{})", k[0], k[1], k[2], k[3], k[4], k[5], k[6], k[7], k[8]);
        }
        return kInvalidCamera;
    }
    // Must be evaluated before distCoeffs is moved into initMaps. The output size is left out
    // because only the first route depends on it.
    const bool sameCommon = type == this->type && srcWidth == this->srcWidth && srcHeight == this->srcHeight && distCoeffs == this->distCoeffs;
    if(validMatrix(newCameraMatrix)) {
        if(sameCommon && dstWidth == this->dstWidth && dstHeight == this->dstHeight && cameraMatrix == this->cameraMatrix && newCameraMatrix == this->newCameraMatrix) {
            return kCached;
        }
        initMaps(cameraMatrix, newCameraMatrix, std::move(distCoeffs), type, srcWidth, srcHeight, dstWidth, dstHeight);
        return kFinal;
    }
    // On this route the stored output size is the source size. Going from 1920 x 1080 to 640 x 360
    // stores 1920 x 1080, so a later change of the requested output alone does not rebuild the
    // maps.
    if(sameCommon && cameraMatrix == this->cameraMatrix && this->dstWidth == srcWidth && this->dstHeight == srcHeight && this->newCameraMatrix == cameraMatrix) {
        return kCached;
    }
    // Using the same matrix on both sides removes the distortion while keeping focal lengths and
    // principal point, so the warp matrix still fits the frame.
    initMaps(cameraMatrix, cameraMatrix, std::move(distCoeffs), type, srcWidth, srcHeight, srcWidth, srcHeight);
    return kWarpFollows;
}

// Stores the parameters that build compares against later, then computes the maps for them.
void UndistortOpenCvImpl::initMaps(std::array<float, 9> cameraMatrix,
                                   std::array<float, 9> newCameraMatrix,
                                   std::vector<float>&& distCoeffs,
                                   ImgFrame::Type type,
                                   std::uint32_t srcWidth,
                                   std::uint32_t srcHeight,
                                   std::uint32_t dstWidth,
                                   std::uint32_t dstHeight) {
    this->cameraMatrix = cameraMatrix;
    this->newCameraMatrix = newCameraMatrix;
    this->distCoeffs = std::move(distCoeffs);
    this->type = type;
    this->srcWidth = srcWidth;
    this->srcHeight = srcHeight;
    this->dstWidth = dstWidth;
    this->dstHeight = dstHeight;
    map1_.release();
    map2_.release();
    // Without this, half-size maps from an earlier NV12 or YUV420p build would survive a change to
    // a type that has none, and the emptiness test in undistort would miss it.
    map1Half_.release();
    map2Half_.release();
    const cv::Mat k(3, 3, CV_32F, cameraMatrix.data());
    const cv::Mat newK(3, 3, CV_32F, newCameraMatrix.data());
    // Wraps the member without copying, since the parameter of the same name has already been
    // moved from.
    const cv::Mat d(this->distCoeffs, false);
    // CV_16SC2 asks for fixed-point maps: integer coordinates in the first and interpolation table
    // indices in the second, so remap needs both.
    cv::initUndistortRectifyMap(k, d, cv::Mat(), newK, cv::Size(static_cast<int>(dstWidth), static_cast<int>(dstHeight)), CV_16SC2, map1_, map2_);
    if(type == Type::NV12 || type == Type::YUV420p) {
        // Chroma planes: focal lengths and principal point at half scale, maps at half size.
        std::array<float, 9> kHalf = cameraMatrix, newKHalf = newCameraMatrix;
        // A focal length of 800 and centre of 640 become 400 and 320. The distortion coefficients
        // stay as they are because they act on normalised coordinates.
        for(int i : {0, 2, 4, 5}) {
            kHalf[static_cast<std::size_t>(i)] *= 0.5f;
            newKHalf[static_cast<std::size_t>(i)] *= 0.5f;
        }
        cv::initUndistortRectifyMap(cv::Mat(3, 3, CV_32F, kHalf.data()),
                                    d,
                                    cv::Mat(),
                                    cv::Mat(3, 3, CV_32F, newKHalf.data()),
                                    cv::Size(static_cast<int>(dstWidth / 2), static_cast<int>(dstHeight / 2)),
                                    CV_16SC2,
                                    map1Half_,
                                    map2Half_);
    }
}

// Picks the maps by the destination plane's size, so the size alone tells full planes from halved
// ones. Source and destination must be separate memory, because remap cannot work in place.
void UndistortOpenCvImpl::undistort(const UndistortInput& src, const UndistortInput& dst, std::uint32_t) {
    const int srcType = cvTypeOf(src.bpp, src.channels);
    const int dstType = cvTypeOf(dst.bpp, dst.channels);
    const auto in = static_cast<const OffsetMemory&>(*src.data).getOffsetData();
    auto out = dst.data->getOffsetData();
    const cv::Mat source = wrapPlane(in.data(), in.size(), src.width, src.height, src.stride, srcType);
    cv::Mat destination = wrapPlane(out.data(), out.size(), dst.width, dst.height, dst.stride, dstType);
    const cv::Mat* m1 = nullptr;
    const cv::Mat* m2 = nullptr;
    cv::Scalar border(0, 0, 0, 0);
    if(dst.width == dstWidth && dst.height == dstHeight) {
        m1 = &map1_;
        m2 = &map2_;
    } else if(dst.width == dstWidth / 2 && dst.height == dstHeight / 2) {
        if(map1Half_.empty() || map2Half_.empty()) throw std::runtime_error("UndistortImpl: Undistort maps for this type are not initialized");
        m1 = &map1Half_;
        m2 = &map2Half_;
        // Pixels without a source become neutral chroma, which together with luma 0 looks black. A
        // single-channel plane uses just the first value. The configured background colour is not
        // used here.
        border = cv::Scalar(127, 127, 0, 0);
    } else {
        throw std::runtime_error(fmt::format("UndistortImpl: Output size does not match the expected size (got {}x{}, expected {}x{} or {}x{})",
                                             dst.width,
                                             dst.height,
                                             dstWidth,
                                             dstHeight,
                                             dstWidth / 2,
                                             dstHeight / 2));
    }
    // The maps give a source position for each destination pixel. Destination size and type must
    // match the map size and source type, or OpenCV would allocate a new image and leave the
    // caller's bytes unwritten; apply passes the same channels and bpp for both sides.
    cv::remap(source, destination, *m1, *m2, cv::INTER_LINEAR, cv::BORDER_CONSTANT, border);
}

}  // namespace impl
}  // namespace zel
