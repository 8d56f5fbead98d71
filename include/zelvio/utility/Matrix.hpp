// Small single-precision matrix helpers: row-major matrices acting on column vectors.
#pragma once

#include <array>
#include <utility>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "zelvio/common/Point2f.hpp"
#include "zelvio/common/Point3f.hpp"

namespace zel {
namespace matrix {

// Every function is stateless. Bad arguments throw std::invalid_argument or std::runtime_error
// with a fixed text; the `is...` functions never throw.

// Products and comparisons.
/// M·v; throws std::runtime_error for an empty M or v, or a row whose length differs from v's.
std::vector<float> matVecMul(const std::vector<std::vector<float>>& m, const std::vector<float>& v);
std::array<float, 3> matVecMul(const std::array<std::array<float, 3>, 3>& m, const std::array<float, 3>& v);
std::array<float, 4> matVecMul(const std::array<std::array<float, 4>, 4>& m, const std::array<float, 4>& v);
std::array<std::array<float, 3>, 3> matMul(const std::array<std::array<float, 3>, 3>& a, const std::array<std::array<float, 3>, 3>& b);
std::array<std::array<float, 4>, 4> matMul(const std::array<std::array<float, 4>, 4>& a, const std::array<std::array<float, 4>, 4>& b);
/// A·B; throws std::runtime_error for an empty or ragged matrix or mismatched inner sizes.
std::vector<std::vector<float>> matMul(const std::vector<std::vector<float>>& a, const std::vector<std::vector<float>>& b);
/// Equal shapes (every row as long as a's row 0) and no element pair further apart than `tolerance`.
bool mateq(const std::vector<std::vector<float>>& a, const std::vector<std::vector<float>>& b, float tolerance);
bool mateq(const std::array<std::array<float, 3>, 3>& a, const std::array<std::array<float, 3>, 3>& b, float tolerance);
/// False for anything smaller than 4x4.
bool isIdentity4x4(const std::vector<std::vector<float>>& m, float tolerance);

// Construction and extraction.
std::array<std::array<float, 4>, 4> createTransformationMatrixInternal(const std::array<std::array<float, 3>, 3>& rotation,
                                                                       const std::array<float, 3>& translation);
/// [R t; 0 0 0 1]; throws std::invalid_argument unless R is exactly 3x3.
std::array<std::array<float, 4>, 4> createTransformationMatrix(const std::vector<std::vector<float>>& rotation, const Point3f& translation);
std::array<std::array<float, 4>, 4> createTransformationMatrix(const std::array<std::array<float, 3>, 3>& rotation, const Point3f& translation);
/// base·transformation.
std::array<std::array<float, 4>, 4> rebaseTransformation(const std::array<std::array<float, 4>, 4>& transformation,
                                                         const std::array<std::array<float, 4>, 4>& base);
std::array<std::array<float, 3>, 3> getRotationMatrixFromProjection4x4(const std::array<std::array<float, 4>, 4>& m);
std::vector<std::vector<float>> extractRotationMatrix(const std::vector<std::vector<float>>& transformation);
std::vector<float> extractTranslationVector(const std::vector<std::vector<float>>& transformation);
std::vector<std::vector<float>> createScalingMatrix(float sx, float sy);
std::vector<std::vector<float>> createTranslationMatrix(float tx, float ty);
/// Rotation by `angle` degrees about the origin, in homogeneous 2-D coordinates.
std::vector<std::vector<float>> createRotationMatrix(float angle);

// Conversions.
/// An empty matrix gives the zero matrix; anything but 3x3 throws std::invalid_argument.
std::array<std::array<float, 3>, 3> vectorMatrixToMatrix3x3(const std::vector<std::vector<float>>& m);
std::vector<std::vector<float>> matrix3x3ToVectorMatrix(const std::array<std::array<float, 3>, 3>& m);
std::vector<std::vector<float>> toVecMatrix4x4(const std::array<std::array<float, 4>, 4>& m);
/// A one-channel 3x3 matrix of any depth, converted to float; anything else throws std::invalid_argument.
std::array<std::array<float, 3>, 3> cvMatToMatrix3x3(const cv::Mat& m);
std::array<std::array<float, 4>, 4> cvMatToMatrix4x4(const cv::Mat& m);
cv::Mat matrix3x3ToCvMat(const std::array<std::array<float, 3>, 3>& m);
cv::Mat matrix4x4ToCvMat(const std::array<std::array<float, 4>, 4>& m);
/// Writes each row to standard output, as many elements as row 0 holds (fewer if the row is shorter).
void printMatrix(const std::vector<std::vector<float>>& m);

// Inverses.
/// Throws std::runtime_error "Determinant is zero".
std::array<std::array<float, 2>, 2> getMatrixInverse(const std::array<std::array<float, 2>, 2>& m);
/// Cofactors in double precision; throws std::runtime_error when the determinant is exactly 0.
std::array<std::array<float, 3>, 3> getMatrixInverse(const std::array<std::array<float, 3>, 3>& m);
/// Appends the inverse of the square matrix `a` to `out` and returns true; false (out unchanged)
/// for a singular one. Throws std::runtime_error "Not a Square Matrix " for any other shape.
/// Cost grows factorially with the order: for small matrices only.
bool matInv(const std::vector<std::vector<float>>& a, std::vector<std::vector<float>>& out);
/// [Rᵀ −Rᵀt; 0 0 0 1]; row 3 of `m` is ignored.
std::array<std::array<float, 4>, 4> invertSe3Matrix4x4(const std::array<std::array<float, 4>, 4>& m);
/// Throws std::invalid_argument unless `m` is exactly 4x4 (then unchanged).
void invertSe3Matrix4x4InPlace(std::vector<std::vector<float>>& m);
/// (Rᵀ, −Rᵀt); throws std::invalid_argument unless R is 3x3 and t has 3 elements.
std::pair<std::vector<std::vector<float>>, std::vector<float>> invertSe3(const std::vector<std::vector<float>>& rotation,
                                                                          const std::vector<float>& translation);

// Rotations, validation and points.
/// Rodrigues vector (radians) to rotation matrix.
std::vector<std::vector<float>> rvecToRotationMatrix(const double rvec[3]);
/// Rotation matrix to Rodrigues vector; throws std::invalid_argument unless 3x3.
std::vector<float> matrixToVector(const std::vector<std::vector<float>>& rotation);
std::vector<float> rotationMatrixToVector(const std::vector<std::vector<float>>& rotation);
std::vector<float> matrix3x3ToVector(const std::array<std::array<float, 3>, 3>& rotation);
bool isValidIntrinsicsMatrix(const std::vector<std::vector<float>>& k);
/// Returns for a proper rotation (tolerance 0.001), else throws std::runtime_error naming the test that failed.
void validateRotationMatrix3x3(const std::vector<std::vector<float>>& rotation);
bool isFinitePoint3f(const Point3f& point);
/// Throws std::runtime_error when |z| < 1e-6.
std::array<float, 3> dehomogenizePoint3(const std::array<float, 3>& point);
/// Throws std::runtime_error when |w| < 1e-6.
std::array<float, 4> dehomogenizePoint4(const std::array<float, 4>& point);
/// M·(x, y, z, 1) divided by its fourth component.
Point3f transformPoint3f(const std::array<std::array<float, 4>, 4>& m, const Point3f& point);

/// The homography mapping the four `src` points onto the four `dst` points, H[2][2] = 1.
/// Throws std::runtime_error "Cannot compute homography matrix from the provided point pairs."
std::array<std::array<float, 3>, 3> getHomographyMatrix(const std::array<Point2f, 4>& src, const std::array<Point2f, 4>& dst);

}  // namespace matrix
}  // namespace zel
