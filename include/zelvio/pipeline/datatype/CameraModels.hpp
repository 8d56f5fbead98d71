// Lens models of a camera: between source pixels, normalised image coordinates and 3D rays.
#pragma once

#include <array>
#include <vector>

#include "zelvio/common/CameraModel.hpp"
#include "zelvio/common/Point2f.hpp"

namespace zel {

class ImgTransformation;

using Vec3f = std::array<float, 3>;

/// Perspective forward model (OpenCV's 14-coefficient order) of an already dehomogenised point.
Vec3f distortPerspective(const Vec3f& p, const std::vector<float>& coeffs);
/// Damped fixed-point inversion of distortPerspective; divides by p.z itself.
Vec3f undistortPerspective(const Vec3f& p, const std::vector<float>& coeffs);
/// Newton inversion of the fisheye angle polynomial; uses p.x and p.y as given.
Vec3f undistortFisheye(const Vec3f& p, const std::vector<float>& coeffs);
bool hasNonZeroDistortion(const std::vector<float>& coeffs);
/// Adds the lens distortion of `model` to a point; zero or no coefficients return it untouched.
Vec3f distortPoint(const Vec3f& p, CameraModel model, const std::vector<float>& coeffs);
/// Removes the lens distortion of `model` from a point.
Vec3f undistortPoint(const Vec3f& p, CameraModel model, const std::vector<float>& coeffs);
/// A ray of the source camera of `t` to a source pixel; (NaN, NaN) when it cannot be projected.
Point2f rayToPixel(const Vec3f& ray, const ImgTransformation& t);
/// A source pixel of `t` to a ray of its source camera (z = 1 for the pinhole family).
Vec3f pixelToRay(Point2f pixel, const ImgTransformation& t);

}  // namespace zel
