// Carrying points, rectangles and 3D points between images and cameras.
#include <cmath>
#include <stdexcept>

#include <fmt/format.h>

#include "zelvio/pipeline/datatype/CameraModels.hpp"
#include "zelvio/pipeline/datatype/ImgTransformation.hpp"
#include "RectMapping.hpp"
#include "zelvio/utility/Matrix.hpp"

namespace zel {
namespace {

// Converts normalized coordinates to pixels, each axis by its own length: (0.5, 0.25) on a 640 x
// 480 image becomes (320, 120).
Point2f scaled(const Point2f& p, std::size_t w, std::size_t h) {
    return Point2f(p.x * static_cast<float>(w), p.y * static_cast<float>(h));
}

// Inverse of scaled. The third argument marks the result as normalized, so a caller that passes
// the point on does not have it taken for pixels.
Point2f normalizedBy(const Point2f& p, std::size_t w, std::size_t h) {
    return Point2f(p.x / static_cast<float>(w), p.y / static_cast<float>(h), true);
}

}  // namespace

// Moves a source pixel by way of its viewing ray: out of the first camera, turned into the second
// camera's axes, then back to a pixel there. Equal transformations return the input untouched,
// which also spares it the rounding of a trip through the ray.
Point2f interSourceFrameTransform(Point2f sourcePixel, const ImgTransformation& from, const ImgTransformation& to) {
    if(from.isEqualTransformation(to)) return sourcePixel;
    std::array<float, 3> ray = pixelToRay(sourcePixel, from);
    // With AUTO on either side there is no known pair of cameras to relate, so the ray keeps its
    // direction and only the step from pixel to ray and back can move the point.
    if(from.extrinsics.toCameraSocket != CameraBoardSocket::AUTO && to.extrinsics.toCameraSocket != CameraBoardSocket::AUTO) {
        // Without depth only the rotation between the cameras can be applied: points at infinity.
        const auto rotation = matrix::getRotationMatrixFromProjection4x4(
            from.extrinsics.getExtrinsicsTransformationTo(to.extrinsics, false, LengthUnit::CENTIMETER));
        ray = matrix::matVecMul(rotation, ray);
    }
    return rayToPixel(ray, to);
}

// Sends each corner through the point overload and lets mapCorners build a rectangle from the
// results. The corner is rebuilt from x and y alone, so no normalized flag travels with it.
RotatedRect interSourceFrameTransform(RotatedRect sourceRect, const ImgTransformation& from, const ImgTransformation& to) {
    if(from.isEqualTransformation(to)) return sourceRect;
    return detail::mapCorners(sourceRect, [&](const Point2f& p) { return interSourceFrameTransform(Point2f(p.x, p.y), from, to); });
}

// Goes from this image back to its source frame, across to the other source frame, then forward
// into the target image. The answer comes back in the form of the input, normalized or pixels.
Point2f ImgTransformation::remapPointTo(const ImgTransformation& to, Point2f point) const {
    const bool normalized = point.isNormalized();
    // The flag has to be read before this line, because scaled returns a fresh point that no
    // longer carries it.
    if(normalized) point = scaled(point, width, height);
    const Point2f source = invTransformPoint(point);
    const Point2f otherSource = interSourceFrameTransform(source, *this, to);
    const Point2f result = to.transformPoint(otherSource);
    // Divides by the target's size, not this image's: x = 320 in a target 1280 wide gives 0.25,
    // whatever the width here.
    return normalized ? normalizedBy(result, to.width, to.height) : result;
}

// The other transformation does the work, so a normalized point is scaled by the size of from and
// the result divided by the size of this image.
Point2f ImgTransformation::remapPointFrom(const ImgTransformation& from, Point2f point) const {
    return from.remapPointTo(*this, point);
}

RotatedRect ImgTransformation::remapRectTo(const ImgTransformation& to, RotatedRect rect) const {
    const bool normalized = rect.isNormalized();
    // Corners are worked out in pixels because an angle only holds where both axes share one unit;
    // on an image that is not square, normalized axes would skew it.
    if(normalized) rect = rect.denormalize(static_cast<unsigned>(width), static_cast<unsigned>(height));
    RotatedRect result = detail::mapCorners(rect, [&](const Point2f& corner) { return remapPointTo(to, corner); });
    // States outright that the rectangle is in pixels, setting the flag and the marker that the
    // flag is known for both center and size.
    result.center.normalized = false;
    result.center.hasNormalized = true;
    result.size.normalized = false;
    result.size.hasNormalized = true;
    if(normalized) {
        // Guards the divisions below. Only normalized input gets here, so a pixel rectangle can
        // still be mapped to a target whose size is zero.
        if(to.width == 0 || to.height == 0) throw std::runtime_error("Width and height must be non-zero to denormalize RotatedRect");
        const auto w = static_cast<float>(to.width);
        const auto h = static_cast<float>(to.height);
        // Center and size are divided axis by axis while the angle stays as measured in pixels: a
        // 64 x 48 box at (320, 120) in a 640 x 480 target becomes 0.1 x 0.1 at (0.5, 0.25).
        result = RotatedRect(Point2f(result.center.x / w, result.center.y / h, true),
                             Size2f(result.size.width / w, result.size.height / h, true),
                             result.angle);
    }
    return result;
}

RotatedRect ImgTransformation::remapRectFrom(const ImgTransformation& from, RotatedRect rect) const {
    return from.remapRectTo(*this, rect);
}

ImgTransformation::Matrix4x4 ImgTransformation::getExtrinsicsTransformationMatrixTo(const ImgTransformation& to,
                                                                                   bool useSpecTranslation,
                                                                                   LengthUnit unit) const {
    return extrinsics.getExtrinsicsTransformationTo(to.extrinsics, useSpecTranslation, unit);
}

ImgTransformation::Matrix3x3 ImgTransformation::getRotationMatrixTo(const ImgTransformation& to) const {
    // A rotation has no length unit, so the centimetres passed here do not affect the result.
    return matrix::getRotationMatrixFromProjection4x4(getExtrinsicsTransformationMatrixTo(to, false, LengthUnit::CENTIMETER));
}

std::array<float, 3> ImgTransformation::getTranslationVectorTo(const ImgTransformation& to, bool useSpecTranslation, LengthUnit unit) const {
    const auto m = getExtrinsicsTransformationMatrixTo(to, useSpecTranslation, unit);
    // In a 4x4 transform the last column of the top three rows is the translation, here in the
    // unit the caller asked for.
    return {m[0][3], m[1][3], m[2][3]};
}

// With a known depth the offset between the cameras counts too, which remapPointTo has to leave
// out. Depth is in millimetres, to match the matrix used below.
Point2f ImgTransformation::projectPointTo(const ImgTransformation& to, const Point2f& point, float depth) const {
    // Written as a negated comparison so that NaN is refused along with zero and negative depths.
    if(!(depth > 0.0f)) throw std::runtime_error(fmt::format("Depth must be greater than 0. Provided depth: {}", depth));
    const bool normalized = point.isNormalized();
    const Point2f pixel = normalized ? scaled(point, width, height) : Point2f(point.x, point.y);
    const auto ray = pixelToRay(invTransformPoint(pixel), *this);
    // Depth is measured along the z axis, not along the ray, and the ray is taken to have z = 1:
    // ray (0.1, -0.2, 1) at depth 1000 gives (100, -200, 1000).
    const Point3f inThisCamera(ray[0] * depth, ray[1] * depth, depth);
    const Point3f q = matrix::transformPoint3f(getExtrinsicsTransformationMatrixTo(to, false, LengthUnit::MILLIMETER), inThisCamera);
    // The division by q.z below needs a positive value; a point in front of this camera can still
    // lie behind the target one.
    if(!(q.z > 0.0f)) {
        throw std::runtime_error(
            fmt::format("Projected point is behind the target camera socket. Cannot project to 2D. Target spatial point: ({}, {}, {})", q.x, q.y, q.z));
    }
    const Point2f sourcePixel = rayToPixel({q.x / q.z, q.y / q.z, 1.0f}, to);
    const Point2f result = to.transformPoint(sourcePixel);
    return normalized ? normalizedBy(result, to.width, to.height) : result;
}

// Every corner gets the same depth, so the rectangle is treated as a flat patch parallel to this
// camera's image plane. One corner that cannot be projected makes the whole call throw.
RotatedRect ImgTransformation::projectRectTo(const ImgTransformation& to, RotatedRect rect, float depth) const {
    const bool normalized = rect.isNormalized();
    if(normalized) rect = rect.denormalize(static_cast<unsigned>(width), static_cast<unsigned>(height));
    RotatedRect result = detail::mapCorners(rect, [&](const Point2f& corner) { return projectPointTo(to, Point2f(corner.x, corner.y), depth); });
    if(normalized) result = result.normalize(static_cast<unsigned>(to.width), static_cast<unsigned>(to.height));
    return result;
}

Point2f ImgTransformation::project3DPoint(const Point3f& point) const {
    if(!(point.z > 0.0f)) throw std::runtime_error("Cannot project point with z <= 0 (point is behind or at the camera).");
    // Distortion works on coordinates already divided by z, so it must come before the intrinsic
    // matrix turns them into pixels.
    const auto d = distortPoint({point.x / point.z, point.y / point.z, 1.0f}, distortionModel, distortionCoefficients);
    const auto p = matrix::dehomogenizePoint3(matrix::matVecMul(getIntrinsicMatrix(), d));
    return Point2f(p[0], p[1]);
}

// The point must be in centimetres, unlike the millimetre depth of projectPointTo, or the
// translation is added at the wrong scale.
Point3f ImgTransformation::remap3DPointTo(const ImgTransformation& to, const Point3f& point) const {
    return matrix::transformPoint3f(getExtrinsicsTransformationMatrixTo(to, false, LengthUnit::CENTIMETER), point);
}

Point3f ImgTransformation::remap3DPointFrom(const ImgTransformation& from, const Point3f& point) const {
    return matrix::transformPoint3f(from.getExtrinsicsTransformationMatrixTo(*this, false, LengthUnit::CENTIMETER), point);
}

// The point is moved into the target camera first, so the z > 0 check in project3DPoint applies to
// its position there, not here.
Point2f ImgTransformation::project3DPointTo(const ImgTransformation& to, const Point3f& point) const {
    return to.project3DPoint(remap3DPointTo(to, point));
}

Point2f ImgTransformation::project3DPointFrom(const ImgTransformation& from, const Point3f& point) const {
    return from.project3DPointTo(*this, point);
}

}  // namespace zel
