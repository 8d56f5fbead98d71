// Small single-precision matrix helpers and the four-point homography.
#include "zelvio/utility/Matrix.hpp"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <stdexcept>

#include <Eigen/Dense>
#include <Eigen/Geometry>

namespace zel {
namespace matrix {
namespace {

using VectorMatrix = std::vector<std::vector<float>>;
using Matrix3 = std::array<std::array<float, 3>, 3>;
using Matrix4 = std::array<std::array<float, 4>, 4>;

// Single-precision pi, so angles round the way every caller of these helpers expects.
constexpr float Pi = 3.1415927f;

// Once this passes, indices 0 to 2 are in range for every row, so callers read elements without
// further checks. A ragged matrix fails here, and an empty one fails on the row count.
bool isExactly3x3(const VectorMatrix& m) {
    return m.size() == 3 && std::all_of(m.begin(), m.end(), [](const std::vector<float>& row) { return row.size() == 3; });
}

bool isExactly4x4(const VectorMatrix& m) {
    return m.size() == 4 && std::all_of(m.begin(), m.end(), [](const std::vector<float>& row) { return row.size() == 4; });
}

// Laplace expansion along the first row; the caller guarantees a square matrix.
float determinant(const VectorMatrix& m) {
    const std::size_t n = m.size();
    // By convention here an empty matrix gives 0. matInv rejects empty input and handles 1x1
    // itself, so it does not depend on this value.
    if(n == 0) return 0.0f;
    if(n == 1) return m[0][0];
    float sum = 0.0f;
    // Each level builds n minors of size n-1, so the work grows with the factorial of n: a 4x4
    // input leads to four 3x3, twelve 2x2 and twenty-four 1x1 calls.
    for(std::size_t i = 0; i < n; ++i) {
        VectorMatrix minor;
        minor.reserve(n - 1);
        for(std::size_t r = 1; r < n; ++r) {
            std::vector<float> row;
            row.reserve(n - 1);
            for(std::size_t c = 0; c < n; ++c) {
                if(c != i) row.push_back(m[r][c]);
            }
            minor.push_back(std::move(row));
        }
        // Signs alternate along the first row. For {{1, 2}, {3, 4}} the terms are 4 * 1 and 3 *
        // -2, which sum to -2.
        const float sign = (i % 2 == 0) ? 1.0f : -1.0f;
        sum += determinant(minor) * (sign * m[0][i]);
    }
    return sum;
}

// The row count also bounds the columns, so the matrix must be square. The minor is a fresh copy
// and the input stays untouched.
VectorMatrix minorWithout(const VectorMatrix& m, std::size_t skipRow, std::size_t skipColumn) {
    VectorMatrix minor;
    for(std::size_t r = 0; r < m.size(); ++r) {
        if(r == skipRow) continue;
        std::vector<float> row;
        for(std::size_t c = 0; c < m.size(); ++c) {
            if(c != skipColumn) row.push_back(m[r][c]);
        }
        minor.push_back(std::move(row));
    }
    return minor;
}

// −Rᵀ·t, accumulated term by term in the order the rigid inverse is defined.
template <typename R, typename T>
std::array<float, 3> negatedTransposeTimes(const R& rotation, const T& t) {
    // Reading rotation[row][i] walks down column i, which applies the transpose without building
    // it. Just indices 0 to 2 are used, so a 4x4 transform can be passed as the rotation. With
    // rows {0, -1, 0}, {1, 0, 0}, {0, 0, 1} and t = (1, 2, 3) the result is (-2, 1, -3).
    std::array<float, 3> out{};
    for(std::size_t i = 0; i < 3; ++i) {
        // Subtracting from zero, rather than negating a finished sum, makes a zero translation
        // come out as +0 and not -0.
        float value = 0.0f;
        value -= t[0] * rotation[0][i];
        value -= t[1] * rotation[1][i];
        value -= t[2] * rotation[2][i];
        out[i] = value;
    }
    return out;
}

// N fixes the expected size and the caller supplies the error text. The channel check has to
// happen on the source because convertTo changes the element depth but keeps the channel count.
template <std::size_t N>
std::array<std::array<float, N>, N> fromCvMat(const cv::Mat& m, const char* message) {
    if(m.rows != static_cast<int>(N) || m.cols != static_cast<int>(N) || m.channels() != 1) throw std::invalid_argument(message);
    cv::Mat values;
    // at<float> reinterprets the stored element without converting it, so a double or integer
    // matrix must become CV_32F before it is read. Doubles are rounded to float here.
    m.convertTo(values, CV_32F);
    std::array<std::array<float, N>, N> out{};
    for(std::size_t r = 0; r < N; ++r) {
        for(std::size_t c = 0; c < N; ++c) out[r][c] = values.at<float>(static_cast<int>(r), static_cast<int>(c));
    }
    return out;
}

template <std::size_t N>
cv::Mat toCvMat(const std::array<std::array<float, N>, N>& m) {
    // The new matrix starts uninitialised, and the loops below write each element. The CV_32FC1
    // type must stay in step with at<float>.
    cv::Mat out(static_cast<int>(N), static_cast<int>(N), CV_32FC1);
    for(std::size_t r = 0; r < N; ++r) {
        for(std::size_t c = 0; c < N; ++c) out.at<float>(static_cast<int>(r), static_cast<int>(c)) = m[r][c];
    }
    return out;
}

// The result is built in a separate array, so the same matrix may be passed as both operands. Row
// i of the left operand meets column j of the right one.
template <std::size_t N>
std::array<std::array<float, N>, N> product(const std::array<std::array<float, N>, N>& a, const std::array<std::array<float, N>, N>& b) {
    std::array<std::array<float, N>, N> out{};
    for(std::size_t i = 0; i < N; ++i) {
        for(std::size_t j = 0; j < N; ++j) {
            float sum = 0.0f;
            for(std::size_t k = 0; k < N; ++k) sum += a[i][k] * b[k][j];
            out[i][j] = sum;
        }
    }
    return out;
}

template <std::size_t N>
std::array<float, N> product(const std::array<std::array<float, N>, N>& m, const std::array<float, N>& v) {
    std::array<float, N> out{};
    for(std::size_t i = 0; i < N; ++i) {
        float sum = 0.0f;
        for(std::size_t j = 0; j < N; ++j) sum += m[i][j] * v[j];
        out[i] = sum;
    }
    return out;
}

}  // namespace

// The matrix need not be square: 2 rows of 3 values times a vector of 3 give 2 values. Row lengths
// are checked as the rows are reached, and a mismatch throws before anything is returned.
std::vector<float> matVecMul(const VectorMatrix& m, const std::vector<float>& v) {
    if(m.empty()) throw std::runtime_error("Matrix should not be empty");
    if(v.empty()) throw std::runtime_error("Vector should not be empty");
    std::vector<float> out;
    out.reserve(m.size());
    for(const auto& row : m) {
        if(row.size() != v.size()) throw std::runtime_error("All matrix rows dimensions need to match the vector size.");
        float sum = 0.0f;
        for(std::size_t j = 0; j < v.size(); ++j) sum += row[j] * v[j];
        out.push_back(sum);
    }
    return out;
}

std::array<float, 3> matVecMul(const Matrix3& m, const std::array<float, 3>& v) {
    return product(m, v);
}

std::array<float, 4> matVecMul(const Matrix4& m, const std::array<float, 4>& v) {
    return product(m, v);
}

Matrix3 matMul(const Matrix3& a, const Matrix3& b) {
    return product(a, b);
}

Matrix4 matMul(const Matrix4& a, const Matrix4& b) {
    return product(a, b);
}

// The result has the row count of a and the column count of b, so 2x3 times 3x4 gives 2x4. Shapes
// are verified inside the loops, just before the elements that rely on them are read.
VectorMatrix matMul(const VectorMatrix& a, const VectorMatrix& b) {
    if(a.empty()) throw std::runtime_error("First matrix should not be empty");
    if(b.empty()) throw std::runtime_error("Second matrix should not be empty");
    const std::size_t columns = b[0].size();
    VectorMatrix out(a.size(), std::vector<float>(columns, 0.0f));
    for(std::size_t j = 0; j < a.size(); ++j) {
        for(std::size_t k = 0; k < columns; ++k) {
            if(a[j].size() != a[0].size()) throw std::runtime_error("All rows of the matrix A need to have the same number of columns.");
            if(b.size() != a[j].size()) throw std::runtime_error("Number of columns of A need to match number of rows of B for multiplication.");
            for(std::size_t l = 0; l < a[0].size(); ++l) {
                // k runs up to the length of b[0], so b[l][k] is in range only if row l is equally
                // long.
                if(b[l].size() != b[0].size()) throw std::runtime_error("All rows of the matrix B need to have the same number of columns.");
                out[j][k] = a[j][l] * b[l][k] + out[j][k];
            }
        }
    }
    return out;
}

// A shape mismatch yields false instead of an exception, and two empty matrices are equal. The
// tolerance is absolute and inclusive: a difference of exactly that amount still counts as equal.
bool mateq(const VectorMatrix& a, const VectorMatrix& b, float tolerance) {
    if(a.size() != b.size()) return false;
    if(a.empty()) return true;
    const std::size_t columns = a[0].size();
    for(std::size_t r = 0; r < a.size(); ++r) {
        // Rows of both matrices are measured against the first row of a, so ragged matrices
        // compare unequal even when they hold the same values.
        if(a[r].size() != columns || b[r].size() != columns) return false;
        for(std::size_t c = 0; c < columns; ++c) {
            // An ordered comparison: a NaN difference never counts as unequal.
            if(std::fabs(a[r][c] - b[r][c]) > tolerance) return false;
        }
    }
    return true;
}

bool mateq(const Matrix3& a, const Matrix3& b, float tolerance) {
    for(std::size_t r = 0; r < 3; ++r) {
        for(std::size_t c = 0; c < 3; ++c) {
            if(std::fabs(a[r][c] - b[r][c]) > tolerance) return false;
        }
    }
    return true;
}

// Looks at the upper-left 4x4 block alone, so extra rows or columns are accepted and ignored. A
// smaller matrix gives false rather than an error.
bool isIdentity4x4(const VectorMatrix& m, float tolerance) {
    if(m.size() < 4) return false;
    for(std::size_t r = 0; r < 4; ++r) {
        if(m[r].size() < 4) return false;
        for(std::size_t c = 0; c < 4; ++c) {
            const float expected = r == c ? 1.0f : 0.0f;
            if(std::fabs(m[r][c] - expected) > tolerance) return false;
        }
    }
    return true;
}

// Both public overloads end here. The layout is for column vectors: rotation in the upper-left
// block, translation in the fourth column, and a bottom row that keeps w at 1.
Matrix4 createTransformationMatrixInternal(const Matrix3& rotation, const std::array<float, 3>& translation) {
    Matrix4 out{};
    for(std::size_t r = 0; r < 3; ++r) {
        for(std::size_t c = 0; c < 3; ++c) out[r][c] = rotation[r][c];
        out[r][3] = translation[r];
    }
    out[3] = {0.0f, 0.0f, 0.0f, 1.0f};
    return out;
}

Matrix4 createTransformationMatrix(const VectorMatrix& rotation, const Point3f& translation) {
    // This check must come before the conversion, because vectorMatrixToMatrix3x3 turns an empty
    // matrix into zeros instead of throwing.
    if(!isExactly3x3(rotation)) throw std::invalid_argument("Expected a 3x3 rotation matrix.");
    return createTransformationMatrixInternal(vectorMatrixToMatrix3x3(rotation), {translation.x, translation.y, translation.z});
}

Matrix4 createTransformationMatrix(const Matrix3& rotation, const Point3f& translation) {
    return createTransformationMatrixInternal(rotation, {translation.x, translation.y, translation.z});
}

// The base stands on the left, so it is applied after the transformation. If the transformation
// turns 90 degrees about z and the base shifts x by 1, the point (1, 0, 0) goes to (0, 1, 0) and
// then to (1, 1, 0). Swapping the operands would give (0, 2, 0).
Matrix4 rebaseTransformation(const Matrix4& transformation, const Matrix4& base) {
    return product(base, transformation);
}

// Copies the upper-left block as it is, so any scale or shear in the input remains in the result.
Matrix3 getRotationMatrixFromProjection4x4(const Matrix4& m) {
    Matrix3 out{};
    for(std::size_t r = 0; r < 3; ++r) {
        for(std::size_t c = 0; c < 3; ++c) out[r][c] = m[r][c];
    }
    return out;
}

// Both 3x4 and 4x4 transforms are accepted, since anything beyond the first three rows and columns
// is ignored.
VectorMatrix extractRotationMatrix(const VectorMatrix& transformation) {
    if(transformation.size() < 3) throw std::invalid_argument("Expected at least 3 rows in transform matrix.");
    VectorMatrix out;
    for(std::size_t r = 0; r < 3; ++r) {
        if(transformation[r].size() < 3) throw std::invalid_argument("Expected at least 3 columns in transform matrix.");
        out.emplace_back(transformation[r].begin(), transformation[r].begin() + 3);
    }
    return out;
}

// Needs a fourth column, unlike extractRotationMatrix: a plain 3x3 matrix passes there but throws
// here.
std::vector<float> extractTranslationVector(const VectorMatrix& transformation) {
    if(transformation.size() < 3) throw std::invalid_argument("Expected at least 3 rows in transform matrix.");
    std::vector<float> out;
    for(std::size_t r = 0; r < 3; ++r) {
        if(transformation[r].size() < 4) throw std::invalid_argument("Expected at least 4 columns in transform matrix.");
        out.push_back(transformation[r][3]);
    }
    return out;
}

// The 2D helpers return 3x3 matrices for points written as (x, y, 1), so scaling, translation and
// rotation can be chained with matMul. The rightmost factor acts first.
VectorMatrix createScalingMatrix(float sx, float sy) {
    return {{sx, 0.0f, 0.0f}, {0.0f, sy, 0.0f}, {0.0f, 0.0f, 1.0f}};
}

VectorMatrix createTranslationMatrix(float tx, float ty) {
    return {{1.0f, 0.0f, tx}, {0.0f, 1.0f, ty}, {0.0f, 0.0f, 1.0f}};
}

// The angle is in degrees, and a positive one turns the x axis towards the y axis: 90 takes (1, 0)
// to about (0, 1). The cosine is then tiny rather than exactly zero, so compare results with a
// tolerance.
VectorMatrix createRotationMatrix(float angle) {
    const float theta = angle * Pi / 180.0f;
    const float s = std::sin(theta);
    const float c = std::cos(theta);
    return {{c, -s, 0.0f}, {s, c, 0.0f}, {0.0f, 0.0f, 1.0f}};
}

Matrix3 vectorMatrixToMatrix3x3(const VectorMatrix& m) {
    Matrix3 out{};
    // Empty input is treated as "no matrix" and yields all zeros, while any other wrong shape
    // throws. Code that needs a real rotation has to rule out the empty case first.
    if(m.empty()) return out;
    if(!isExactly3x3(m)) throw std::invalid_argument("Expected a 3x3 vector matrix to convert to 3x3 matrix.");
    for(std::size_t r = 0; r < 3; ++r) {
        for(std::size_t c = 0; c < 3; ++c) out[r][c] = m[r][c];
    }
    return out;
}

VectorMatrix matrix3x3ToVectorMatrix(const Matrix3& m) {
    VectorMatrix out;
    for(const auto& row : m) out.emplace_back(row.begin(), row.end());
    return out;
}

VectorMatrix toVecMatrix4x4(const Matrix4& m) {
    VectorMatrix out;
    for(const auto& row : m) out.emplace_back(row.begin(), row.end());
    return out;
}

Matrix3 cvMatToMatrix3x3(const cv::Mat& m) {
    return fromCvMat<3>(m, "Expected a 3x3 cv::Mat to convert to 3x3 matrix.");
}

Matrix4 cvMatToMatrix4x4(const cv::Mat& m) {
    return fromCvMat<4>(m, "Expected a 4x4 cv::Mat to convert to 4x4 matrix.");
}

cv::Mat matrix3x3ToCvMat(const Matrix3& m) {
    return toCvMat(m);
}

cv::Mat matrix4x4ToCvMat(const Matrix4& m) {
    return toCvMat(m);
}

void printMatrix(const VectorMatrix& m) {
    const std::size_t columns = m.empty() ? 0 : m[0].size();
    for(const auto& row : m) {
        // Rows are cut to the width of the first row, and shorter rows stop at their own end, so
        // ragged input is never read out of range. After a first row of two values, {3, 4, 5}
        // prints as 3 4.
        const std::size_t count = std::min(columns, row.size());
        for(std::size_t c = 0; c < count; ++c) std::cout << row[c] << " ";
        std::cout << std::endl;
    }
}

// Swaps the diagonal, negates the other two entries and divides by the determinant. For {{4, 7},
// {2, 6}} the determinant is 10 and the inverse is {{0.6, -0.7}, {-0.2, 0.4}}. Only an exact zero
// is refused, so a nearly singular matrix gives very large values.
std::array<std::array<float, 2>, 2> getMatrixInverse(const std::array<std::array<float, 2>, 2>& m) {
    const float det = m[0][0] * m[1][1] - m[0][1] * m[1][0];
    if(det == 0.0f) throw std::runtime_error("Determinant is zero");
    return {{{m[1][1] / det, -m[0][1] / det}, {-m[1][0] / det, m[0][0] / det}}};
}

Matrix3 getMatrixInverse(const Matrix3& matrix) {
    // Working in double makes the product of two float entries exact, which limits the loss when
    // nearly equal products cancel in the determinant and cofactors.
    std::array<std::array<double, 3>, 3> m{};
    for(std::size_t r = 0; r < 3; ++r) {
        for(std::size_t c = 0; c < 3; ++c) m[r][c] = matrix[r][c];
    }
    const double det = m[0][0] * (m[1][1] * m[2][2] - m[2][1] * m[1][2]) - m[0][1] * (m[1][0] * m[2][2] - m[2][0] * m[1][2])
                       + m[0][2] * (m[1][0] * m[2][1] - m[2][0] * m[1][1]);
    if(det == 0.0) throw std::runtime_error("Matrix is singular and cannot be inverted.");
    const double q = 1.0 / det;
    // Entry [r][c] holds the cofactor of element [c][r], times 1/det. The negative cofactor signs
    // are folded in by swapping the order of the two products, so no separate sign or transpose
    // step follows.
    const std::array<std::array<double, 3>, 3> inverse{{
        {(m[1][1] * m[2][2] - m[2][1] * m[1][2]) * q, (m[0][2] * m[2][1] - m[0][1] * m[2][2]) * q, (m[0][1] * m[1][2] - m[0][2] * m[1][1]) * q},
        {(m[1][2] * m[2][0] - m[1][0] * m[2][2]) * q, (m[0][0] * m[2][2] - m[0][2] * m[2][0]) * q, (m[1][0] * m[0][2] - m[0][0] * m[1][2]) * q},
        {(m[1][0] * m[2][1] - m[2][0] * m[1][1]) * q, (m[2][0] * m[0][1] - m[0][0] * m[2][1]) * q, (m[0][0] * m[1][1] - m[1][0] * m[0][1]) * q},
    }};
    Matrix3 out{};
    for(std::size_t r = 0; r < 3; ++r) {
        for(std::size_t c = 0; c < 3; ++c) out[r][c] = static_cast<float>(inverse[r][c]);
    }
    return out;
}

// A wrong shape throws, whereas a zero determinant returns false and leaves out untouched. On
// success the rows are appended to out, so it must be empty on entry if it is to hold just the
// inverse.
bool matInv(const VectorMatrix& a, VectorMatrix& out) {
    // Only a non-empty matrix whose every row is as long as the row count has an inverse here.
    const std::size_t n = a.empty() ? 0 : a[0].size();
    if(n == 0 || a.size() != n || std::any_of(a.begin(), a.end(), [n](const std::vector<float>& row) { return row.size() != n; })) {
        throw std::runtime_error("Not a Square Matrix ");
    }
    const float det = determinant(a);
    if(det == 0.0f) return false;
    VectorMatrix adjugate(n, std::vector<float>(n, 0.0f));
    // The minor of a 1x1 matrix is empty, and determinant gives 0 for that, so the cofactor is set
    // to 1 directly. {{4}} then becomes {{0.25}}.
    if(n == 1) {
        adjugate[0][0] = 1.0f;
    } else {
        for(std::size_t i = 0; i < n; ++i) {
            for(std::size_t j = 0; j < n; ++j) {
                const float sign = ((i + j) % 2 == 0) ? 1.0f : -1.0f;
                // Writing to [j][i] transposes the cofactors into the adjugate. For {{1, 2}, {3,
                // 4}}, i = 0 and j = 1 store -3 at [1][0], and dividing by the determinant -2
                // gives 1.5.
                adjugate[j][i] = sign * determinant(minorWithout(a, i, j));
            }
        }
    }
    for(auto& row : adjugate) {
        for(auto& value : row) value /= det;
        out.push_back(std::move(row));
    }
    return true;
}

// Uses the transpose as the inverse of the rotation, which holds only when the upper-left block is
// orthonormal. That is not checked, and the bottom row of the input is not read; for matrices with
// scale or projection this is not the inverse.
Matrix4 invertSe3Matrix4x4(const Matrix4& m) {
    Matrix4 out{};
    for(std::size_t r = 0; r < 3; ++r) {
        for(std::size_t c = 0; c < 3; ++c) out[r][c] = m[c][r];
    }
    const std::array<float, 3> t{m[0][3], m[1][3], m[2][3]};
    const auto inverseT = negatedTransposeTimes(m, t);
    for(std::size_t r = 0; r < 3; ++r) out[r][3] = inverseT[r];
    out[3] = {0.0f, 0.0f, 0.0f, 1.0f};
    return out;
}

// The inverse is computed from a fixed-size copy and assigned at the end, so elements are not
// overwritten while still needed, and a wrong shape throws with m unchanged.
void invertSe3Matrix4x4InPlace(VectorMatrix& m) {
    if(!isExactly4x4(m)) throw std::invalid_argument("Expected a 4x4 matrix.");
    Matrix4 fixed{};
    for(std::size_t r = 0; r < 4; ++r) {
        for(std::size_t c = 0; c < 4; ++c) fixed[r][c] = m[r][c];
    }
    m = toVecMatrix4x4(invertSe3Matrix4x4(fixed));
}

// The same inversion as invertSe3Matrix4x4, for a rotation and translation held apart. Shapes are
// checked but orthonormality is not; validateRotationMatrix3x3 tests for that.
std::pair<VectorMatrix, std::vector<float>> invertSe3(const VectorMatrix& rotation, const std::vector<float>& translation) {
    if(!isExactly3x3(rotation) || translation.size() != 3) {
        throw std::invalid_argument("Expected a 3x3 rotation matrix and 3x1 translation vector.");
    }
    VectorMatrix transposed(3, std::vector<float>(3, 0.0f));
    for(std::size_t r = 0; r < 3; ++r) {
        for(std::size_t c = 0; c < 3; ++c) transposed[r][c] = rotation[c][r];
    }
    const auto inverseT = negatedTransposeTimes(rotation, translation);
    return {std::move(transposed), std::vector<float>(inverseT.begin(), inverseT.end())};
}

// Rodrigues' formula: the direction of rvec is the axis and its length is the angle in radians.
// For (0, 0, pi/2) the sine is 1 and the cosine about 0, so the top-left entries become {0, -1},
// {1, 0} and the z axis stays put.
VectorMatrix rvecToRotationMatrix(const double rvec[3]) {
    const double theta = std::sqrt(rvec[0] * rvec[0] + rvec[1] * rvec[1] + rvec[2] * rvec[2]);
    // Avoids dividing by a zero length when normalising the axis. Below this angle the true matrix
    // differs from the identity by less than about 1e-10 per entry.
    if(theta < 1e-10) return {{1.0f, 0.0f, 0.0f}, {0.0f, 1.0f, 0.0f}, {0.0f, 0.0f, 1.0f}};
    const double k[3] = {rvec[0] / theta, rvec[1] / theta, rvec[2] / theta};
    const double c = std::cos(theta);
    const double s = std::sin(theta);
    // Multiplying this matrix by a vector gives the cross product of the axis with it. Its signs
    // set the direction of the turn, so flipping them would produce the inverse rotation.
    const double cross[3][3] = {{0.0, -k[2], k[1]}, {k[2], 0.0, -k[0]}, {-k[1], k[0], 0.0}};
    VectorMatrix out(3, std::vector<float>(3, 0.0f));
    for(std::size_t r = 0; r < 3; ++r) {
        for(std::size_t col = 0; col < 3; ++col) {
            const double identity = r == col ? 1.0 : 0.0;
            out[r][col] = static_cast<float>(c * identity + (1.0 - c) * k[r] * k[col] + s * cross[r][col]);
        }
    }
    return out;
}

// The reverse of rvecToRotationMatrix: the result points along the axis and its length is the
// angle in radians. Several vectors describe one rotation, so a round trip may return another: 270
// degrees about +z comes back as 90 degrees about -z. Shape is checked, but orthonormality is
// assumed.
std::vector<float> matrixToVector(const VectorMatrix& rotation) {
    if(!isExactly3x3(rotation)) throw std::invalid_argument("Expected a 3x3 rotation matrix.");
    Eigen::Matrix3d m;
    for(int r = 0; r < 3; ++r) {
        for(int c = 0; c < 3; ++c) m(r, c) = rotation[r][c];
    }
    const Eigen::AngleAxisd angleAxis(m);
    const Eigen::Vector3d vector = angleAxis.angle() * angleAxis.axis();
    return {static_cast<float>(vector.x()), static_cast<float>(vector.y()), static_cast<float>(vector.z())};
}

std::vector<float> rotationMatrixToVector(const VectorMatrix& rotation) {
    return matrixToVector(rotation);
}

std::vector<float> matrix3x3ToVector(const Matrix3& rotation) {
    return matrixToVector(matrix3x3ToVectorMatrix(rotation));
}

bool isValidIntrinsicsMatrix(const VectorMatrix& k) {
    if(!isExactly3x3(k)) return false;
    for(const auto& row : k) {
        for(float value : row) {
            // An infinite focal length would satisfy the > 0 tests below, and the skew and
            // principal point have no other test, so non-finite values are ruled out first.
            if(!std::isfinite(value)) return false;
        }
    }
    // The fixed entries are compared exactly, so a bottom-right value of 0.9999 fails. Skew
    // k[0][1] and the principal point k[0][2], k[1][2] may take any finite value.
    return k[0][0] > 0.0f && k[1][1] > 0.0f && k[1][0] == 0.0f && k[2][0] == 0.0f && k[2][1] == 0.0f && k[2][2] == 1.0f;
}

void validateRotationMatrix3x3(const VectorMatrix& r) {
    if(!isExactly3x3(r)) throw std::runtime_error("Rotation Matrix size should always be 3x3 ");
    for(const auto& row : r) {
        for(float value : row) {
            // This must run before the orthonormality checks: a NaN compares false with >
            // Tolerance and would slip through them.
            if(!std::isfinite(value)) throw std::runtime_error("Rotation Matrix values should be finite.");
        }
    }
    constexpr float Tolerance = 0.001f;
    // Dot product of columns a and b. The six checks below cover each distinct pair: 1 is expected
    // for a column with itself and 0 for two different columns.
    const auto dot = [&r](std::size_t a, std::size_t b) { return r[0][a] * r[0][b] + r[1][a] * r[1][b] + r[2][a] * r[2][b]; };
    const float checks[] = {std::fabs(dot(0, 0) - 1.0f), std::fabs(dot(0, 1)), std::fabs(dot(0, 2)),
                            std::fabs(dot(1, 1) - 1.0f), std::fabs(dot(1, 2)), std::fabs(dot(2, 2) - 1.0f)};
    for(float check : checks) {
        if(check > Tolerance) throw std::runtime_error("Rotation Matrix must be orthonormal.");
    }
    const float det = r[0][0] * (r[1][1] * r[2][2] - r[1][2] * r[2][1]) - r[0][1] * (r[1][0] * r[2][2] - r[1][2] * r[2][0])
                      + r[0][2] * (r[1][0] * r[2][1] - r[1][1] * r[2][0]);
    // Orthonormal columns also occur in reflections: diag(1, 1, -1) passes the checks above but
    // has determinant -1. The negated <= also rejects a NaN determinant.
    if(!(std::fabs(det - 1.0f) <= Tolerance)) throw std::runtime_error("Rotation Matrix determinant should be 1.");
}

bool isFinitePoint3f(const Point3f& point) {
    return std::isfinite(point.x) && std::isfinite(point.y) && std::isfinite(point.z);
}

// Divides by the last component so that it becomes 1: (4, 6, 2) gives (2, 3, 1). Negative values
// are accepted; only a magnitude below 1e-6 throws.
std::array<float, 3> dehomogenizePoint3(const std::array<float, 3>& point) {
    if(std::fabs(point[2]) < 1e-6f) throw std::runtime_error("Cannot dehomogenize point with z close to zero.");
    return {point[0] / point[2], point[1] / point[2], 1.0f};
}

std::array<float, 4> dehomogenizePoint4(const std::array<float, 4>& point) {
    if(std::fabs(point[3]) < 1e-6f) throw std::runtime_error("Cannot dehomogenize point with w close to zero.");
    return {point[0] / point[3], point[1] / point[3], point[2] / point[3], 1.0f};
}

// The appended w of 1 is what makes the translation column take effect. With a bottom row of 0, 0,
// 0, 1 the division changes nothing; with a projective matrix it performs the perspective divide,
// and throws if w lands near zero.
Point3f transformPoint3f(const Matrix4& m, const Point3f& point) {
    const auto mapped = dehomogenizePoint4(product(m, std::array<float, 4>{point.x, point.y, point.z, 1.0f}));
    return {mapped[0], mapped[1], mapped[2]};
}

// Finds the matrix that takes src[k] to dst[k], so both arrays must list the points in the same
// order. The last entry is fixed at 1, leaving eight unknowns for the eight equations of four
// pairs. A mapping that sends the source origin to infinity cannot be written in this form.
std::array<std::array<float, 3>, 3> getHomographyMatrix(const std::array<Point2f, 4>& src, const std::array<Point2f, 4>& dst) {
    Eigen::Matrix<double, 8, 8> a;
    Eigen::Matrix<double, 8, 1> b;
    for(int k = 0; k < 4; ++k) {
        const double x = src[k].x, y = src[k].y, u = dst[k].x, v = dst[k].y;
        // Comes from u = (h0*x + h1*y + h2) / (h6*x + h7*y + 1), multiplied out so that the
        // unknowns are linear. The pair (1, 0) to (3, 0) gives the row 1, 0, 1, 0, 0, 0, -3, 0
        // with right-hand side 3. The next row does the same for v.
        a.row(2 * k) << x, y, 1.0, 0.0, 0.0, 0.0, -u * x, -u * y;
        a.row(2 * k + 1) << 0.0, 0.0, 0.0, x, y, 1.0, -v * x, -v * y;
        b(2 * k) = u;
        b(2 * k + 1) = v;
    }
    const char* const failure = "Cannot compute homography matrix from the provided point pairs.";
    // The full-pivot LU's default threshold (size times machine epsilon, relative to the largest pivot)
    // decides the rank; repeated or collinear source points fall below it.
    const Eigen::FullPivLU<Eigen::Matrix<double, 8, 8>> lu(a);
    if(lu.rank() != 8) throw std::runtime_error(failure);
    const Eigen::Matrix<double, 8, 1> h = lu.solve(b);
    // Has to precede the residual test, since a NaN residual would compare false with > 1e-10 and
    // be accepted.
    if(!h.allFinite()) throw std::runtime_error(failure);
    // The error is taken relative to the size of the system, so large pixel coordinates and small
    // normalised ones are judged alike. The floor of 1.0 keeps the divisor away from zero.
    const double residual = (a * h - b).norm() / std::max(b.norm(), std::max(a.norm() * h.norm(), 1.0));
    if(residual > 1e-10) throw std::runtime_error(failure);
    return {{{static_cast<float>(h(0)), static_cast<float>(h(1)), static_cast<float>(h(2))},
             {static_cast<float>(h(3)), static_cast<float>(h(4)), static_cast<float>(h(5))},
             {static_cast<float>(h(6)), static_cast<float>(h(7)), 1.0f}}};
}

}  // namespace matrix
}  // namespace zel
