// Transform composition of image manipulation: one operation at a time, then fitting and centring.
#include "pipeline/node/host/manip/Transform.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include <opencv2/imgproc.hpp>

#include "zelvio/pipeline/datatype/OuterRect.hpp"
#include "zelvio/utility/Matrix.hpp"
#include "zelvio/utility/OuterRotatedRect.hpp"

namespace zel {
namespace impl {
namespace {

// Folds a list of image operations into one 3x3 matrix from source to output pixels.
// getFullTransform starts with the identity and the source's corners and hands both to
// getTransformImpl for each operation in turn; it then settles the output size, fits, centres and
// evens it. Each operation sees the corners and output size left by the one before, so their order
// changes the result. Crops and four-point mappings also record the source region they took, and
// the final output window is recorded last.
constexpr float kPi = 3.1415927f;

// Upright bounding box of a set of points; operations measure normalized values against it.
struct Outer {
    float minX, maxX, minY, maxY;
    float width() const {
        return maxX - minX;
    }
    float height() const {
        return maxY - minY;
    }
};

template <std::size_t N>
Outer outerOf(const std::array<std::array<float, 2>, N>& points) {
    // The shared helper answers {max y, min y, max x, min x}.
    const auto r = getOuterRect(std::vector<std::array<float, 2>>(points.begin(), points.end()));
    // Filled by position, so this order must follow the order of the fields in Outer.
    return {r[3], r[2], r[1], r[0]};
}

ManipMatrix identity() {
    return {{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};
}

ManipMatrix translation(float x, float y) {
    return {{{1, 0, x}, {0, 1, y}, {0, 0, 1}}};
}

// Takes radians. With y pointing down, a positive angle turns the image clockwise on screen.
ManipMatrix rotation(float theta) {
    const float c = std::cos(theta), s = std::sin(theta);
    return {{{c, -s, 0}, {s, c, 0}, {0, 0, 1}}};
}

// Corners clockwise from the top left, the order the other quads here and the trace output follow.
Quad window(std::uint32_t width, std::uint32_t height) {
    const float w = static_cast<float>(width), h = static_cast<float>(height);
    return {{{0, 0}, {w, 0}, {w, h}, {0, h}}};
}

Quad mapQuad(const ManipMatrix& m, const Quad& q) {
    Quad out;
    for(std::size_t i = 0; i < 4; ++i) out[i] = mapPoint(m, q[i]);
    return out;
}

// The corners of the minimum-area rectangle around the mapped points. The rectangle's centre and
// size are marked as pixels: left to guess, a centre that happens to lie in [0, 1] beside a size in
// pixels would read as mixed units and fail a valid configuration.
Quad rotatedRectCorners(const Quad& points) {
    RotatedRect rect = utility::getOuterRotatedRect(std::vector<std::array<float, 2>>(points.begin(), points.end()));
    rect.center = Point2f(rect.center.x, rect.center.y, false);
    rect.size = Size2f(rect.size.width, rect.size.height, false);
    const auto p = rect.getPoints();
    return {{{p[0].x, p[0].y}, {p[1].x, p[1].y}, {p[2].x, p[2].y}, {p[3].x, p[3].y}}};
}

// The image's position before an operation, taken once so that the operation can change the
// corners while still measuring against the old ones.
struct Current {
    std::array<float, 2> centre;
    Outer outer;
};

Current currentOf(const Quad& corners) {
    Current c;
    float sx = 0, sy = 0;
    for(const auto& p : corners) {
        sx += p[0];
        sy += p[1];
    }
    // The mean of the corners: a 200x100 image at the origin has its centre at (100, 50).
    c.centre = {sx * 0.25f, sy * 0.25f};
    c.outer = outerOf(corners);
    return c;
}

// The matrices of the operations that only move the image: A, then the corners follow.
ManipMatrix genericMatrix(const Translate& op, const Current& c, std::uint32_t, std::uint32_t) {
    return translation(op.normalized ? op.offsetX * c.outer.width() : op.offsetX, op.normalized ? op.offsetY * c.outer.height() : op.offsetY);
}

// The angle is in radians here, unlike in applyCropRotated. Without center the turn is about the
// origin and the offsets play no part.
ManipMatrix genericMatrix(const Rotate& op, const Current& c, std::uint32_t, std::uint32_t) {
    if(!op.center) return rotation(op.angle);
    const float px = c.centre[0] + (op.normalized ? op.offsetX * c.outer.width() : op.offsetX);
    const float py = c.centre[1] + (op.normalized ? op.offsetY * c.outer.height() : op.offsetY);
    // Read from right to left: move the pivot to the origin, turn, move it back.
    return matrix::matMul(translation(px, py), matrix::matMul(rotation(op.angle), translation(-px, -py)));
}

// Scales the current bounding box; the fitting modes aim at the running output size, which an
// earlier crop may have set.
ManipMatrix genericMatrix(const Resize& op, const Current& c, std::uint32_t outputWidth, std::uint32_t outputHeight) {
    return getResizeMat(op, c.outer.width(), c.outer.height(), outputWidth, outputHeight);
}

ManipMatrix genericMatrix(const Flip& op, const Current& c, std::uint32_t, std::uint32_t) {
    switch(op.direction) {
        case Flip::Direction::HORIZONTAL:
            // Mirrors x to 2 * centre - x, so with a centre of 100 the point 30 goes to 170.
            // Without center the mirror is the line x = 0 and the image lands on its other side.
            return {{{-1, 0, op.center ? 2 * c.centre[0] : 0.0f}, {0, 1, 0}, {0, 0, 1}}};
        case Flip::Direction::VERTICAL:
            return {{{1, 0, 0}, {0, -1, op.center ? 2 * c.centre[1] : 0.0f}, {0, 0, 1}}};
    }
    return identity();
}

// The four values are the linear part only; this operation adds no shift.
ManipMatrix genericMatrix(const Affine& op, const Current&, std::uint32_t, std::uint32_t) {
    return {{{op.matrix[0], op.matrix[1], 0}, {op.matrix[2], op.matrix[3], 0}, {0, 0, 1}}};
}

ManipMatrix genericMatrix(const Perspective& op, const Current&, std::uint32_t, std::uint32_t) {
    const auto& p = op.matrix;
    return {{{p[0], p[1], p[2]}, {p[3], p[4], p[5]}, {p[6], p[7], p[8]}}};
}

// The corners become those of the smallest rectangle around the mapped image, so after a shear or
// perspective they enclose the image rather than follow its outline. The matrix itself stays
// exact.
template <typename Op>
void applyGeneric(const Op& op, const Current& c, ManipMatrix& m, Quad& corners, std::uint32_t outputWidth, std::uint32_t outputHeight) {
    const ManipMatrix a = genericMatrix(op, c, outputWidth, outputHeight);
    corners = rotatedRectCorners(mapQuad(a, corners));
    // New operations multiply from the left, as the rightmost matrix acts on a point first.
    m = matrix::matMul(a, m);
}

// Maps four points of the current image onto four output points and makes the latter the new
// corners.
void applyFourPoints(const FourPoints& op, const Current& c, ManipMatrix& m, Quad& corners, std::vector<Quad>& srcCorners, std::uint32_t outputWidth, std::uint32_t outputHeight) {
    std::array<cv::Point2f, 4> src, dst;
    for(std::size_t i = 0; i < 4; ++i) {
        src[i] = {op.src[i].x, op.src[i].y};
        dst[i] = {op.dst[i].x, op.dst[i].y};
    }
    if(op.normalized) {
        // Normalized targets are fractions of the output size, which must come from the
        // configuration or an earlier crop.
        if(outputWidth == 0 || outputHeight == 0) throw std::runtime_error("Output size must be set for normalized FourPoints transform");
        for(std::size_t i = 0; i < 4; ++i) {
            src[i] = {src[i].x * c.outer.width(), src[i].y * c.outer.height()};
            dst[i] = {dst[i].x * static_cast<float>(outputWidth), dst[i].y * static_cast<float>(outputHeight)};
        }
    }
    const cv::Mat h = cv::getPerspectiveTransform(src.data(), dst.data(), cv::DECOMP_LU);
    ManipMatrix a;
    for(int r = 0; r < 3; ++r)
        for(int k = 0; k < 3; ++k) a[r][k] = static_cast<float>(h.at<double>(r, k));
    // The source points belong to the image before this step, so m is inverted before a is folded
    // into it.
    const ManipMatrix inverse = matrix::getMatrixInverse(m);
    Quad source;
    for(std::size_t i = 0; i < 4; ++i) {
        corners[i] = {dst[i].x, dst[i].y};
        source[i] = mapPoint(inverse, {src[i].x, src[i].y});
    }
    srcCorners.push_back(source);
    m = matrix::matMul(a, m);
}

// Makes a window at the origin the new image and sets the running output size. A side of 0 or less
// means it is to be worked out.
void applyCrop(const Crop& op, const Current& c, ManipMatrix& m, Quad& corners, std::vector<Quad>& srcCorners, std::uint32_t& outputWidth, std::uint32_t& outputHeight) {
    float w = op.width, h = op.height;
    const float bw = c.outer.width(), bh = c.outer.height();
    if(op.normalized) {
        w *= bw;
        h *= bh;
    } else if((w > 0 && w < 1) || (h > 0 && h < 1)) {
        throw std::runtime_error("Crop not marked as normalized, but values seem to be normalized (height or width is less than 1)");
    }
    if(w > 0 && h <= 0) {
        // A missing side follows the box's proportions: width 100 from a 400x200 box gives
        // round(100 / 400 * 200) = 50.
        h = std::round(w / bw * bh);
    } else if(w <= 0 && h > 0) {
        w = std::round(h / bh * bw);
    } else if(w <= 0 && h <= 0) {
        // With neither side given the window reaches from the origin to the box's far edges, so
        // these are edge positions, not the box's width and height.
        w = std::round(c.outer.maxX);
        h = std::round(c.outer.maxY);
    }
    // Fractions are cut off, so 10.7 becomes 10.
    outputWidth = static_cast<std::uint32_t>(std::max(0.0f, w));
    outputHeight = static_cast<std::uint32_t>(std::max(0.0f, h));
    if(op.center) {
        // Brings the box's centre to the window's centre: a 400 wide box at 0 and a window of 100
        // give (100 - 400) / 2 = -150, so the window shows 150 to 250. Without center the matrix
        // stays as it is.
        const float tx = (static_cast<float>(outputWidth) - bw) * 0.5f - c.outer.minX;
        const float ty = (static_cast<float>(outputHeight) - bh) * 0.5f - c.outer.minY;
        m = matrix::matMul(translation(tx, ty), m);
    }
    corners = window(outputWidth, outputHeight);
    // Uses m after the shift, so the region is where the window really lies in the source.
    srcCorners.push_back(mapQuad(matrix::getMatrixInverse(m), corners));
}

// Turns the image about the middle of the crop window, then takes the upright window from the
// origin. With m the identity, a 200x100 crop at 90 degrees takes its corner (0, 0) from source
// point (150, -50).
void applyCropRotated(const CropRotated& op, const Current& c, ManipMatrix& m, Quad& corners, std::vector<Quad>& srcCorners, std::uint32_t& outputWidth, std::uint32_t& outputHeight) {
    float w = op.width, h = op.height;
    if(op.normalized) {
        w *= c.outer.width();
        h *= c.outer.height();
    } else if((w > 0 && w < 1) || (h > 0 && h < 1)) {
        throw std::runtime_error("CropRotated not marked as normalized, but values seem to be normalized (height or width is less than 1)");
    }
    // Written as a negated test so that NaN is refused too. Unlike in applyCrop, no side is
    // derived from the other.
    if(!(w > 0) || !(h > 0)) throw std::runtime_error("CropRotated width and height must be positive");
    // Degrees to radians, negated because the image turns against the crop rectangle.
    const float theta = -op.angle * kPi / 180.0f;
    const float qx = w / 2, qy = h / 2;
    const ManipMatrix a = matrix::matMul(translation(qx, qy), matrix::matMul(rotation(theta), translation(-qx, -qy)));
    outputWidth = static_cast<std::uint32_t>(w);
    outputHeight = static_cast<std::uint32_t>(h);
    corners = window(outputWidth, outputHeight);
    srcCorners.push_back(mapQuad(matrix::getMatrixInverse(matrix::matMul(a, m)), corners));
    m = matrix::matMul(a, m);
}

// A negative or non-finite float becomes 0 instead of wrapping when truncated to a size.
std::uint32_t toSize(float value, std::uint32_t limit) {
    if(!(value > 0)) return 0;
    // Larger values, infinity included, stop at the limit before the cast: 5000 with a limit of
    // 4000 gives 4000.
    return static_cast<std::uint32_t>(std::min(value, static_cast<float>(limit)));
}

}  // namespace

// The division by w gives perspective its effect; with a last row of 0, 0, 1 it divides by 1.
std::array<float, 2> mapPoint(const ManipMatrix& m, const std::array<float, 2>& p) {
    const float x = m[0][0] * p[0] + m[0][1] * p[1] + m[0][2];
    const float y = m[1][0] * p[0] + m[1][1] * p[1] + m[1][2];
    const float w = m[2][0] * p[0] + m[2][1] * p[1] + m[2][2];
    return {x / w, y / w};
}

// Scale matrix about the origin for a box of width by height.
ManipMatrix getResizeMat(Resize op, float width, float height, std::uint32_t outputWidth, std::uint32_t outputHeight) {
    float sx = 1, sy = 1;
    const float w = op.width, h = op.height;
    switch(op.mode) {
        case Resize::Mode::FIT:
        case Resize::Mode::FILL: {
            if(outputWidth == 0 || outputHeight == 0) throw std::runtime_error("Neither output size nor resize dimensions are set");
            const float ar = width / height;
            const float ow = static_cast<float>(outputWidth), oh = static_cast<float>(outputHeight);
            const float oar = ow / oh;
            const bool fit = op.mode == Resize::Mode::FIT;
            float tw = 0, th = 0;
            // Compares proportions to find the side that limits. For 400x200 into 300x300, FIT
            // gives 300x150 (scale 0.75) and FILL gives 600x300 (scale 1.5), which overhangs the
            // sides.
            if(oar > ar) {
                tw = fit ? ar * oh : ow;
                th = fit ? oh : ow / ar;
            } else {
                tw = fit ? ow : ar * oh;
                th = fit ? ow / ar : oh;
            }
            if(op.normalized) {
                sx = tw;
                sy = th;
            } else {
                sx = tw / width;
                sy = th / height;
            }
            break;
        }
        case Resize::Mode::VALUE:
        default:
            // With one side given both axes get the same scale, which keeps the proportions: width
            // 100 on a 400x200 box gives 0.25 for each. A normalized value is the scale itself.
            if(op.mode == Resize::Mode::VALUE && w > 0 && h <= 0) {
                sx = op.normalized ? w : w / width;
                sy = op.normalized ? w : (w / width * height) / height;
            } else if(op.mode == Resize::Mode::VALUE && w <= 0 && h > 0) {
                sy = op.normalized ? h : h / height;
                sx = op.normalized ? h : (h / height * width) / width;
            } else {
                sx = op.normalized ? w : w / width;
                sy = op.normalized ? h : h / height;
            }
            break;
    }
    return {{{sx, 0, 0}, {0, sy, 0}, {0, 0, 1}}};
}

// Applies one operation to the running state. Crops change the output size that later operations
// read, while the generic ones leave it and the source regions alone.
void getTransformImpl(const ManipOp& op, ManipMatrix& m, Quad& corners, std::vector<Quad>& srcCorners, std::uint32_t& outputWidth, std::uint32_t& outputHeight) {
    const Current c = currentOf(corners);
    std::visit(
        [&](const auto& alternative) {
            using Op = std::decay_t<decltype(alternative)>;
            if constexpr(std::is_same_v<Op, FourPoints>) {
                applyFourPoints(alternative, c, m, corners, srcCorners, outputWidth, outputHeight);
            } else if constexpr(std::is_same_v<Op, Crop>) {
                applyCrop(alternative, c, m, corners, srcCorners, outputWidth, outputHeight);
            } else if constexpr(std::is_same_v<Op, CropRotated>) {
                applyCropRotated(alternative, c, m, corners, srcCorners, outputWidth, outputHeight);
            } else {
                applyGeneric(alternative, c, m, corners, outputWidth, outputHeight);
            }
        },
        op.op);
}

// Fills in only the output sides that are still 0; a size already set is kept. Without center the
// window starts at the origin, so the far edge is the size; with it, the distance between the
// edges is.
void getOutputSizeFromCorners(const Quad& corners,
                              bool center,
                              const ManipMatrix& transformInv,
                              std::uint32_t inputWidth,
                              std::uint32_t inputHeight,
                              std::uint32_t& outputWidth,
                              std::uint32_t& outputHeight) {
    const Outer o = outerOf(corners);
    const float rMinX = std::round(o.minX), rMinY = std::round(o.minY), rMaxX = std::round(o.maxX), rMaxY = std::round(o.maxY);
    const float iMinX = std::ceil(o.minX), iMinY = std::ceil(o.minY), iMaxX = std::floor(o.maxX), iMaxY = std::floor(o.maxY);
    // Both candidate boxes go back to source pixels to see whether rounding has stepped outside
    // the image.
    const Outer rounded = outerOf(mapQuad(transformInv, Quad{{{rMinX, rMinY}, {rMaxX, rMinY}, {rMaxX, rMaxY}, {rMinX, rMaxY}}}));
    const Outer inner = outerOf(mapQuad(transformInv, Quad{{{iMinX, iMinY}, {iMaxX, iMinY}, {iMaxX, iMaxY}, {iMinX, iMaxY}}}));
    float left = rMinX, right = rMaxX, top = rMinY, bottom = rMaxY;
    const auto inW = static_cast<float>(inputWidth), inH = static_cast<float>(inputHeight);
    if(rounded.minX < 0 && inner.minX >= 0) left = iMinX;
    // An edge rounds inwards when nearest rounding would pass the source and inward rounding would
    // not. A source 101 wide at scale 0.5 ends at 50.5; 51 maps back to 102, outside, while 50
    // maps back to 100, so 50 is used.
    if(rounded.maxX >= inW && inner.maxX < inW) right = iMaxX;
    if(rounded.minY < 0 && inner.minY >= 0) top = iMinY;
    if(rounded.maxY >= inH && inner.maxY < inH) bottom = iMaxY;
    if(outputWidth != 0 && outputHeight != 0) return;
    if(outputWidth == 0) outputWidth = center ? toSize(right - left, 4000) : toSize(right, 4000);
    if(outputHeight == 0) outputHeight = center ? toSize(bottom - top, 3000) : toSize(bottom, 3000);
}

// Writes the resolved output size into base and returns the matrix, the final corners and the
// source regions.
template <typename Container>
TransformResult getFullTransform(ImageManipOpsBase<Container>& base,
                                 std::uint64_t inputWidth,
                                 std::uint64_t inputHeight,
                                 ImgFrame::Type inputType,
                                 ImgFrame::Type outputType,
                                 std::vector<ManipOp>& outputOps) {
    outputOps.clear();
    const Container operations = base.operations;
    const auto inW = static_cast<std::uint32_t>(inputWidth), inH = static_cast<std::uint32_t>(inputHeight);
    ManipMatrix m = identity();
    Quad corners = window(inW, inH);
    std::vector<Quad> srcCorners;
    // Running copies: a crop changes these, not the size asked for in base.
    std::uint32_t outputWidth = base.outputWidth, outputHeight = base.outputHeight;
    for(const auto& op : operations) getTransformImpl(op, m, corners, srcCorners, outputWidth, outputHeight);

    // Passes base's own size, so a configured size wins; otherwise a crop's size arrives through
    // the corners it set.
    getOutputSizeFromCorners(corners, base.center, matrix::getMatrixInverse(m), inW, inH, base.outputWidth, base.outputHeight);

    // Fits the result of all operations into the final output size, so it can only run once that
    // size is known.
    if(base.resizeMode != ImageManipOpsEnums::ResizeMode::NONE) {
        Resize fitting;
        switch(base.resizeMode) {
            case ImageManipOpsEnums::ResizeMode::STRETCH:
                fitting = Resize(static_cast<float>(base.outputWidth), static_cast<float>(base.outputHeight), false, Resize::Mode::VALUE);
                break;
            case ImageManipOpsEnums::ResizeMode::CENTER_CROP:
                fitting = Resize(0, 0, false, Resize::Mode::FILL);
                break;
            default:  // LETTERBOX, and values past the known ones
                fitting = Resize(0, 0, false, Resize::Mode::FIT);
                break;
        }
        const Outer o = outerOf(corners);
        const ManipMatrix r = getResizeMat(fitting, o.width(), o.height(), base.outputWidth, base.outputHeight);
        corners = mapQuad(r, corners);
        m = matrix::matMul(r, m);
        // outputOps receives just the steps added here, not the configured operations.
        outputOps.emplace_back().op.emplace<Resize>(fitting);
    }
    if(base.center) {
        const Outer o = outerOf(corners);
        // Centres the box as fitted: 300x150 in a 300x300 output moves down by (300 - 150) / 2 =
        // 75.
        const float tx = (static_cast<float>(base.outputWidth) - o.width()) * 0.5f - o.minX;
        const float ty = (static_cast<float>(base.outputHeight) - o.height()) * 0.5f - o.minY;
        for(auto& p : corners) {
            p[0] += tx;
            p[1] += ty;
        }
        m = matrix::matMul(translation(tx, ty), m);
        outputOps.emplace_back().op.emplace<Translate>(tx, ty, false);
    }
    const ManipMatrix inverse = matrix::getMatrixInverse(m);
    const auto isYuv = [](ImgFrame::Type t) { return t == ImgFrame::Type::NV12 || t == ImgFrame::Type::YUV420p; };
    if(isYuv(inputType) || isYuv(outputType)) {
        // These types store chroma at half resolution in both directions, so clearing the lowest
        // bit makes each side even: 641 becomes 640.
        base.outputWidth &= ~1u;
        base.outputHeight &= ~1u;
    }
    // Pushed after the rounding, so it matches the final size; the list therefore has an entry
    // even when no operation added one.
    srcCorners.push_back(mapQuad(inverse, window(base.outputWidth, base.outputHeight)));
    return {m, corners, srcCorners};
}

// The template body is in this source file, so the form the engine calls is instantiated here.
template TransformResult getFullTransform<std::vector<ManipOp>>(ImageManipOps&, std::uint64_t, std::uint64_t, ImgFrame::Type, ImgFrame::Type, std::vector<ManipOp>&);

}  // namespace impl
}  // namespace zel
