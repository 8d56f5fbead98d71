// The image-space model: a chain of 3x3 steps from the sensor image, with crops and field of view.
#include "zelvio/pipeline/datatype/ImgTransformation.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include <fmt/format.h>

#include "RectMapping.hpp"
#include "zelvio/pipeline/datatype/OuterRect.hpp"
#include "zelvio/utility/Matrix.hpp"

namespace zel {
namespace {

using Matrix3x3 = ImgTransformation::Matrix3x3;

// Models how an image came from its source image: one matrix maps source pixels to current pixels,
// and its inverse is kept beside it. Crops, padding, flips, rotations and scales are turned into
// 3x3 steps that pass through addTransformation, while the methods that resize the image also
// update its width and height. Crop outlines are collected in source pixels and intersected by
// calcCrops only when a mask query needs them; new steps and crops mark that cached result as
// stale. Intrinsics of the current image are the chain times the source intrinsics, and the fields
// of view and the comparisons are built on them.
constexpr float kPi = 3.1415927f;

Matrix3x3 translation(float tx, float ty) {
    return {{{1.0f, 0.0f, tx}, {0.0f, 1.0f, ty}, {0.0f, 0.0f, 1.0f}}};
}

Matrix3x3 diagonal(float a, float b) {
    return {{{a, 0.0f, 0.0f}, {0.0f, b, 0.0f}, {0.0f, 0.0f, 1.0f}}};
}

Point2f applyMatrix(const Matrix3x3& m, const Point2f& p) {
    // The point is extended with 1 and divided by the third component afterwards, so steps with a
    // perspective row work as well as plain shifts and scales.
    const auto v = matrix::dehomogenizePoint3(matrix::matVecMul(m, std::array<float, 3>{p.x, p.y, 1.0f}));
    return Point2f(v[0], v[1]);
}

std::vector<std::array<float, 2>> toArrays(const std::array<Point2f, 4>& points) {
    std::vector<std::array<float, 2>> out;
    out.reserve(4);
    for(const auto& p : points) out.push_back({p.x, p.y});
    return out;
}

bool alignedValue(float a, float b) {
    // Allows 0.2 percent of the larger magnitude plus 0.001. For 1000 and 1002 the limit is 2.005,
    // so they agree; 1000 and 1003 do not. The fixed part lets values near zero match, where a
    // relative limit alone would shrink to nothing.
    return std::fabs(a - b) <= std::max(std::fabs(a), std::fabs(b)) * 0.002f + 0.001f;
}

bool insideRect(const RotatedRect& rect, float x, float y) {
    // An empty crop (non-overlapping source crops) holds no pixel at all.
    if(!(rect.size.width > 0.0f) || !(rect.size.height > 0.0f)) return false;
    // Turns the point back by the rectangle's angle around its centre, so that the test becomes a
    // comparison with half the width and half the height. Points exactly on an edge count as
    // inside.
    const float phi = -rect.angle * kPi / 180.0f;
    const float dx = x - rect.center.x;
    const float dy = y - rect.center.y;
    const float c = std::cos(phi);
    const float s = std::sin(phi);
    return std::fabs(dx * c - dy * s) <= rect.size.width / 2.0f && std::fabs(dx * s + dy * c) <= rect.size.height / 2.0f;
}

std::size_t toSize(double value) {
    // Truncates towards zero. Negative values and NaN both fail the comparison and give 0, so
    // neither reaches the conversion to an unsigned type, where it would be undefined.
    return value > 0.0 ? static_cast<std::size_t>(value) : 0;
}

// A step must leave a chain that maps pixels to pixels: every entry finite.
void checkFinite(const Matrix3x3& m) {
    for(const auto& row : m) {
        for(const float v : row) {
            if(!std::isfinite(v)) throw std::runtime_error("Transformation matrix must be finite.");
        }
    }
}

void checkRebaseInput(const Extrinsics& e, const std::string& label) {
    const auto fail = [&](const char* what) { throw std::invalid_argument("ImgTransformation " + label + what); };
    if(e.toDeviceId.empty()) fail(" device ID cannot be empty.");
    // The enum is checked as a number because a value that was read or cast may lie outside the
    // named ones; sockets 0 to 10 pass.
    const auto socket = static_cast<std::int32_t>(e.toCameraSocket);
    if(socket < 0 || socket > 10) fail(" socket must be concrete.");
    const auto unit = static_cast<std::int32_t>(e.lengthUnit);
    if(unit < 0 || unit > 4) fail(" length unit is not supported.");
    try {
        matrix::validateRotationMatrix3x3(e.rotationMatrix);
    } catch(const std::exception&) {
        // Replaces the validator's own exception, so that every rejected input surfaces as
        // invalid_argument with the label of the extrinsics at fault.
        fail(" rotation matrix is invalid.");
    }
    if(!matrix::isFinitePoint3f(e.translation)) fail(" translation must be finite.");
}

}  // namespace

std::pair<std::size_t, std::size_t> ImgTransformation::getSize() const {
    return {width, height};
}

std::pair<std::size_t, std::size_t> ImgTransformation::getSourceSize() const {
    return {srcWidth, srcHeight};
}

ImgTransformation::Matrix3x3 ImgTransformation::getMatrix() const {
    return transformationMatrix;
}

ImgTransformation::Matrix3x3 ImgTransformation::getMatrixInv() const {
    return transformationMatrixInv;
}

ImgTransformation::Matrix3x3 ImgTransformation::getSourceIntrinsicMatrix() const {
    return sourceIntrinsicMatrix;
}

ImgTransformation::Matrix3x3 ImgTransformation::getSourceIntrinsicMatrixInv() const {
    return sourceIntrinsicMatrixInv;
}

ImgTransformation::Matrix3x3 ImgTransformation::getIntrinsicMatrix() const {
    // Source intrinsics apply first and the chain second. With fx 1000 and cx 640, a scale of 0.5
    // gives 500 and 320; a crop starting at x 100 instead leaves fx alone and moves cx to 540.
    return matrix::matMul(transformationMatrix, sourceIntrinsicMatrix);
}

ImgTransformation::Matrix3x3 ImgTransformation::getIntrinsicMatrixInv() const {
    // The inverse of a product is the product of the inverses in reverse order, so the two stored
    // inverses suffice and nothing is inverted here.
    return matrix::matMul(sourceIntrinsicMatrixInv, transformationMatrixInv);
}

CameraModel ImgTransformation::getDistortionModel() const {
    return distortionModel;
}

std::vector<float> ImgTransformation::getDistortionCoefficients() const {
    return distortionCoefficients;
}

std::vector<RotatedRect> ImgTransformation::getSrcCrops() const {
    return srcCrops;
}

Extrinsics ImgTransformation::getExtrinsics() const {
    return extrinsics;
}

float ImgTransformation::getHFov(bool source) const {
    const auto w = static_cast<float>(source ? srcWidth : width);
    const float fx = source ? sourceIntrinsicMatrix[0][0] : getIntrinsicMatrix()[0][0];
    // Half the width over the focal length is the tangent of half the angle: 1000 pixels with fx
    // 500 give atan(1), 45 degrees, doubled to 90. Width and fx must describe the same image,
    // hence the shared source switch.
    return 2.0f * std::atan(w / (2.0f * fx)) * 180.0f / kPi;
}

float ImgTransformation::getVFov(bool source) const {
    const auto h = static_cast<float>(source ? srcHeight : height);
    const float fy = source ? sourceIntrinsicMatrix[1][1] : getIntrinsicMatrix()[1][1];
    return 2.0f * std::atan(h / (2.0f * fy)) * 180.0f / kPi;
}

float ImgTransformation::getDFov(bool source) const {
    const std::size_t w = source ? srcWidth : width;
    const std::size_t h = source ? srcHeight : height;
    if(h == 0) throw std::runtime_error(fmt::format("fovHeight is invalid. Height: {}", h));
    if(w == 0) throw std::runtime_error(fmt::format("fovWidth is invalid. Width: {}", w));
    const float hFov = getHFov(source);
    // Written as a negated range so that NaN is refused too; the tangent below needs an angle
    // strictly between 0 and 180 degrees.
    if(!(hFov > 0.0f && hFov < 180.0f)) throw std::runtime_error(fmt::format("Horizontal FOV is invalid. Horizontal FOV: {}", hFov));
    const auto wf = static_cast<double>(w);
    const auto hf = static_cast<double>(h);
    const auto diagonal = static_cast<float>(std::sqrt(wf * wf + hf * hf));
    // Stretches the horizontal half-angle tangent by diagonal over width. For a 4 by 3 image with
    // 90 degrees across, 5 / 4 times 1 gives 2 * atan(1.25), about 102.7 degrees. Only the
    // horizontal focal length enters, so pixels are taken as square.
    return 2.0f * std::atan((diagonal / static_cast<float>(w)) * std::tan(hFov * 0.017453292f * 0.5f)) * 57.295776f;
}

ImgTransformation& ImgTransformation::setSize(std::size_t w, std::size_t h) {
    width = w;
    height = h;
    return *this;
}

ImgTransformation& ImgTransformation::setSourceSize(std::size_t w, std::size_t h) {
    srcWidth = w;
    srcHeight = h;
    return *this;
}

ImgTransformation& ImgTransformation::setIntrinsicMatrix(const Matrix3x3& intrinsicMatrix) {
    // Inverted into a local first, so that a throw leaves the old matrix and the old inverse as a
    // matching pair.
    const Matrix3x3 inverse = matrix::getMatrixInverse(intrinsicMatrix);
    sourceIntrinsicMatrix = intrinsicMatrix;
    sourceIntrinsicMatrixInv = inverse;
    return *this;
}

ImgTransformation& ImgTransformation::setDistortionModel(CameraModel model) {
    distortionModel = model;
    return *this;
}

ImgTransformation& ImgTransformation::setDistortionCoefficients(std::vector<float> coefficients) {
    distortionCoefficients = std::move(coefficients);
    return *this;
}

ImgTransformation& ImgTransformation::setExtrinsics(const Extrinsics& value) {
    extrinsics = value;
    return *this;
}

ImgTransformation& ImgTransformation::addTransformation(const Matrix3x3& step) {
    // Inverting first keeps the chain unchanged when the new step is singular.
    const Matrix3x3 combined = matrix::matMul(step, transformationMatrix);
    checkFinite(combined);
    const Matrix3x3 inverse = matrix::getMatrixInverse(combined);
    // A nearly singular chain can have finite entries and still an inverse that overflows, so both
    // matrices are checked before either is stored.
    checkFinite(inverse);
    transformationMatrix = combined;
    transformationMatrixInv = inverse;
    cropsValid = false;
    return *this;
}

ImgTransformation& ImgTransformation::addCrop(int x, int y, int cropWidth, int cropHeight) {
    // A negative size taken as unsigned would state an image of some 2^64 pixels.
    if(cropWidth < 0 || cropHeight < 0) {
        throw std::runtime_error(fmt::format("Crop width and height must not be negative. Provided: {} x {}", cropWidth, cropHeight));
    }
    width = static_cast<std::size_t>(static_cast<std::int64_t>(cropWidth));
    height = static_cast<std::size_t>(static_cast<std::int64_t>(cropHeight));
    // Moves the crop's top left corner to the origin. This has to come before the corners are
    // mapped back, because they are given in the cropped image's own coordinates.
    if(x != 0 || y != 0) addTransformation(translation(static_cast<float>(-x), static_cast<float>(-y)));
    const auto cw = static_cast<float>(cropWidth);
    const auto ch = static_cast<float>(cropHeight);
    const Point2f corners[4] = {Point2f(0, 0), Point2f(cw, 0), Point2f(cw, ch), Point2f(0, ch)};
    std::vector<std::array<float, 2>> inSource;
    for(const auto& c : corners) {
        // Corners go back to source pixels, where crops from different stages can be compared. For
        // an untouched image cropped at 100, 50 to 200 x 100, corner 0, 0 returns to 100, 50 and
        // corner 200, 100 to 300, 150.
        const Point2f s = invTransformPoint(c);
        inSource.push_back({s.x, s.y});
    }
    srcCrops.push_back(impl::getOuterRotatedRect(inSource));
    cropsValid = false;
    return *this;
}

ImgTransformation& ImgTransformation::addPadding(int top, int bottom, int left, int right) {
    // Negative padding cuts the image; cut by more than its size, it would wrap to some 2^64 pixels.
    const auto newWidth = static_cast<std::int64_t>(width) + left + right;
    const auto newHeight = static_cast<std::int64_t>(height) + top + bottom;
    if(newWidth < 0 || newHeight < 0) {
        throw std::runtime_error(fmt::format("Padding leaves a negative image size: {} x {}", newWidth, newHeight));
    }
    // A negative sum becomes a huge unsigned value, and the addition wraps back to the right size:
    // 100 with left -10 and right -20 gives 70. The test above guarantees that the true result is
    // not negative.
    width += static_cast<std::size_t>(static_cast<std::int64_t>(left) + right);
    height += static_cast<std::size_t>(static_cast<std::int64_t>(top) + bottom);
    // Only left and top move existing pixels; right and bottom padding changes the size alone.
    if(left != 0 || top != 0) addTransformation(translation(static_cast<float>(left), static_cast<float>(top)));
    cropsValid = false;
    return *this;
}

ImgTransformation& ImgTransformation::addFlipVertical() {
    const auto w = static_cast<float>(width);
    const auto h = static_cast<float>(height);
    // Shifts the centre to the origin, mirrors y and shifts back, which makes y into height - y:
    // at height 100, y 10 becomes -40, then 40, then 90. Mirroring without the shifts would put
    // the image at negative coordinates.
    addTransformation(translation(-w * 0.5f, -h * 0.5f));
    addTransformation(diagonal(1.0f, -1.0f));
    return addTransformation(translation(w * 0.5f, h * 0.5f));
}

ImgTransformation& ImgTransformation::addFlipHorizontal() {
    const auto w = static_cast<float>(width);
    const auto h = static_cast<float>(height);
    addTransformation(translation(-w * 0.5f, -h * 0.5f));
    addTransformation(diagonal(-1.0f, 1.0f));
    return addTransformation(translation(w * 0.5f, h * 0.5f));
}

ImgTransformation& ImgTransformation::addRotation(float angle, Point2f center) {
    // A normalized centre is a share of the current size, so it is scaled to pixels here, before
    // it is used in the shifts.
    if(center.isNormalized()) {
        center.x *= static_cast<float>(width);
        center.y *= static_cast<float>(height);
    }
    const float theta = angle * kPi / 180.0f;
    const float c = std::cos(theta);
    const float s = std::sin(theta);
    addTransformation(translation(-center.x, -center.y));
    // Positive angles turn x towards y, which is clockwise on an image whose y points down. At 90
    // degrees around 50, 50 the point 60, 50 goes to 50, 60. The image size stays as it was, so
    // rotated corners may fall outside it.
    addTransformation(Matrix3x3{{{c, -s, 0.0f}, {s, c, 0.0f}, {0.0f, 0.0f, 1.0f}}});
    return addTransformation(translation(center.x, center.y));
}

ImgTransformation& ImgTransformation::addScale(float scaleX, float scaleY) {
    // The 0.001 lifts products such as 300 * 0.21 = 62.999996 over the whole pixel they mean.
    const float newWidth = static_cast<float>(width) * scaleX + 0.001f;
    const float newHeight = static_cast<float>(height) * scaleY + 0.001f;
    // Checked before any conversion: a size beyond 2^32 pixels (or not a number) describes no image.
    constexpr float kLargestSize = 4294967295.0f;
    // The comparisons are negated so that NaN fails them as well. As a float, kLargestSize rounds
    // to 2^32 itself, the limit the message states.
    if(!(scaleX > 0.0f) || !(scaleY > 0.0f) || !(newWidth <= kLargestSize) || !(newHeight <= kLargestSize)) {
        throw std::runtime_error(fmt::format("Scale factors must be greater than 0 and give a size of at most 2^32 pixels. Provided: {}, {}", scaleX, scaleY));
    }
    addTransformation(diagonal(scaleX, scaleY));
    // The size is cut to whole pixels while the matrix keeps the exact factors: 101 pixels at 0.5
    // become 50. One pixel at 0.5 becomes 0, which isValid then reports. Setting the sizes after
    // the step keeps them unchanged if the step throws.
    width = toSize(newWidth);
    height = toSize(newHeight);
    return *this;
}

ImgTransformation& ImgTransformation::addSrcCrops(const std::vector<RotatedRect>& crops) {
    // Crops are expected in source pixels, like those addCrop records, since calcCrops clips them
    // all against the source size.
    srcCrops.insert(srcCrops.end(), crops.begin(), crops.end());
    cropsValid = false;
    return *this;
}

Point2f ImgTransformation::transformPoint(Point2f point) const {
    return applyMatrix(transformationMatrix, point);
}

Point2f ImgTransformation::invTransformPoint(Point2f point) const {
    return applyMatrix(transformationMatrixInv, point);
}

RotatedRect ImgTransformation::transformRect(const RotatedRect& rect) const {
    return detail::mapCorners(rect, [this](const Point2f& p) { return transformPoint(Point2f(p.x, p.y)); });
}

RotatedRect ImgTransformation::invTransformRect(const RotatedRect& rect) const {
    return detail::mapCorners(rect, [this](const Point2f& p) { return invTransformPoint(Point2f(p.x, p.y)); });
}

void ImgTransformation::calcCrops() {
    if(cropsValid) return;
    // Starts from the whole source and narrows it with each crop, so with no crops the entire
    // source remains. Crops spanning x 100 to 500 and 300 to 700 leave 300 to 500, stored as
    // centre 400 and width 200.
    std::size_t left = 0, top = 0, right = srcWidth, bottom = srcHeight;
    for(const auto& crop : srcCrops) {
        const auto outer = impl::getOuterRect(toArrays(crop.getPoints()));
        // The outer box arrives in the order max y, min y, max x, min x. For a turned crop it is
        // larger than the crop itself, so the intersection is an axis-aligned approximation.
        const float maxY = outer[0], minY = outer[1], maxX = outer[2], minX = outer[3];
        // Left and top round down, right and bottom round up, so a partly covered pixel stays in
        // the crop. Clamping to 0 and to the source size comes before the conversion to unsigned.
        left = std::max(left, toSize(std::floor(std::max(minX, 0.0f))));
        top = std::max(top, toSize(std::floor(std::max(minY, 0.0f))));
        right = std::min(right, toSize(std::ceil(std::min(static_cast<float>(srcWidth), maxX))));
        bottom = std::min(bottom, toSize(std::ceil(std::min(static_cast<float>(srcHeight), maxY))));
    }
    const float cx = (static_cast<float>(left) + static_cast<float>(right)) / 2.0f;
    const float cy = (static_cast<float>(top) + static_cast<float>(bottom)) / 2.0f;
    if(right < left || bottom < top) {
        // Crops that do not overlap leave nothing of the source: an empty crop, not the huge one
        // an unsigned difference would give.
        srcCrop = RotatedRect(Point2f(cx, cy), Size2f(0.0f, 0.0f), 0.0f);
        dstCrop = srcCrop;
        dstCrop.center = transformPoint(srcCrop.center);
    } else {
        srcCrop = RotatedRect(Point2f(cx, cy), Size2f(static_cast<float>(right - left), static_cast<float>(bottom - top)), 0.0f);
        dstCrop = transformRect(srcCrop);
    }
    cropsValid = true;
}

bool ImgTransformation::getSrcMaskPt(std::size_t x, std::size_t y) {
    // May rewrite both cached crops, which is why the mask queries are not const; threads sharing
    // one object need their own locking.
    calcCrops();
    return insideRect(srcCrop, static_cast<float>(x), static_cast<float>(y));
}

bool ImgTransformation::getDstMaskPt(std::size_t x, std::size_t y) {
    calcCrops();
    return insideRect(dstCrop, static_cast<float>(x), static_cast<float>(y));
}

bool ImgTransformation::isValid() const {
    return srcWidth != 0 && srcHeight != 0 && width != 0 && height != 0;
}

bool ImgTransformation::isEqualTransformation(const ImgTransformation& other) const {
    constexpr float tolerance = 1e-6f;
    // Compares within 1e-6, but distortion coefficients must match exactly and in number: a list
    // with an extra trailing zero is unequal here, although isAlignedTo accepts it. Recorded
    // source crops are not compared.
    return matrix::mateq(getIntrinsicMatrix(), other.getIntrinsicMatrix(), tolerance)
           && matrix::mateq(sourceIntrinsicMatrix, other.sourceIntrinsicMatrix, tolerance) && distortionModel == other.distortionModel
           && distortionCoefficients == other.distortionCoefficients && extrinsics.isEqualExtrinsics(other.extrinsics, tolerance)
           && width == other.width && height == other.height && srcWidth == other.srcWidth && srcHeight == other.srcHeight;
}

bool ImgTransformation::isAlignedTo(const ImgTransformation& other) const {
    if(!extrinsics.hasCompatibleCoordinateSystem(other.extrinsics)) return false;
    if(width != other.width || height != other.height || distortionModel != other.distortionModel) return false;
    // The shorter coefficient list is read as if padded with zeros, so lists that differ only in
    // trailing zeros still align.
    const std::size_t n = std::max(distortionCoefficients.size(), other.distortionCoefficients.size());
    for(std::size_t i = 0; i < n; ++i) {
        const float a = i < distortionCoefficients.size() ? distortionCoefficients[i] : 0.0f;
        const float b = i < other.distortionCoefficients.size() ? other.distortionCoefficients[i] : 0.0f;
        if(!alignedValue(a, b)) return false;
    }
    // Uses the intrinsics of the current images, not of the sources, so different source
    // resolutions can align: fx 1000 scaled by 0.5 matches an unscaled fx 500.
    const auto mine = getIntrinsicMatrix();
    const auto theirs = other.getIntrinsicMatrix();
    for(int i = 0; i < 3; ++i)
        for(int j = 0; j < 3; ++j)
            if(!alignedValue(mine[i][j], theirs[i][j])) return false;
    return true;
}

ImgTransformation& ImgTransformation::rebaseExtrinsics(const Extrinsics& base) {
    checkRebaseInput(extrinsics, "current extrinsics");
    checkRebaseInput(base, "rebase extrinsics");
    // Both transforms are taken in centimetres before they are combined, since translations in
    // different units cannot be mixed. The result stays in centimetres, whatever unit the inputs
    // had.
    const auto own = extrinsics.getTransformationMatrix(false, LengthUnit::CENTIMETER);
    const auto towardsTarget = base.getTransformationMatrix(false, LengthUnit::CENTIMETER);
    Extrinsics rebased(matrix::rebaseTransformation(own, towardsTarget), base.toCameraSocket, LengthUnit::CENTIMETER);
    // The result now refers to the base's target camera, so it takes that device ID along with the
    // socket passed above. The member is replaced last, which keeps the old extrinsics if an
    // earlier step throws.
    rebased.toDeviceId = base.toDeviceId;
    extrinsics = std::move(rebased);
    return *this;
}

}  // namespace zel
