// Unit arithmetic, matrix forms and comparisons of camera extrinsics.
#include "zelvio/common/Extrinsics.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>

namespace zel {
namespace {

using Matrix4x4 = Extrinsics::Matrix4x4;
using VectorMatrix = Extrinsics::VectorMatrix;

bool is3x3(const VectorMatrix& m) {
    return m.size() == 3 && m[0].size() == 3 && m[1].size() == 3 && m[2].size() == 3;
}

bool isUnitInTable(LengthUnit unit) {
    const auto v = static_cast<std::int32_t>(unit);
    return v >= 1 && v <= 4;
}

Matrix4x4 matMul(const Matrix4x4& a, const Matrix4x4& b) {
    Matrix4x4 r{};
    for(int i = 0; i < 4; ++i)
        for(int j = 0; j < 4; ++j) {
            float sum = 0.0f;
            for(int k = 0; k < 4; ++k) sum += a[i][k] * b[k][j];
            r[i][j] = sum;
        }
    return r;
}

Matrix4x4 invertRigid(const Matrix4x4& m) {
    Matrix4x4 r{};
    for(int i = 0; i < 3; ++i)
        for(int j = 0; j < 3; ++j) r[i][j] = m[j][i];
    for(int i = 0; i < 3; ++i) r[i][3] = -(r[i][0] * m[0][3] + r[i][1] * m[1][3] + r[i][2] * m[2][3]);
    r[3] = {0.0f, 0.0f, 0.0f, 1.0f};
    return r;
}

// General 3x3 inverse by cofactors in double precision.
VectorMatrix invert3x3(const VectorMatrix& m) {
    double a[3][3];
    for(int i = 0; i < 3; ++i)
        for(int j = 0; j < 3; ++j) a[i][j] = m[i][j];
    const double det = a[0][0] * (a[1][1] * a[2][2] - a[1][2] * a[2][1]) - a[0][1] * (a[1][0] * a[2][2] - a[1][2] * a[2][0])
                       + a[0][2] * (a[1][0] * a[2][1] - a[1][1] * a[2][0]);
    if(det == 0.0) throw std::runtime_error("Matrix is singular and cannot be inverted.");
    VectorMatrix r(3, std::vector<float>(3));
    for(int i = 0; i < 3; ++i)
        for(int j = 0; j < 3; ++j) {
            const int r0 = (j + 1) % 3, r1 = (j + 2) % 3, c0 = (i + 1) % 3, c1 = (i + 2) % 3;
            r[i][j] = static_cast<float>((a[r0][c0] * a[r1][c1] - a[r0][c1] * a[r1][c0]) / det);
        }
    return r;
}

bool rotationIsValid(const VectorMatrix& m) {
    if(!is3x3(m)) return false;
    for(const auto& row : m)
        for(float v : row)
            if(!std::isfinite(v)) return false;
    constexpr float tolerance = 0.001f;
    for(int c = 0; c < 3; ++c) {
        for(int d = c; d < 3; ++d) {
            const float dot = m[0][c] * m[0][d] + m[1][c] * m[1][d] + m[2][c] * m[2][d];
            const float expected = c == d ? 1.0f : 0.0f;
            if(std::fabs(dot - expected) > tolerance) return false;
        }
    }
    const float det = m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) - m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0])
                      + m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
    return std::fabs(det - 1.0f) <= tolerance;
}

bool matricesEqual(const VectorMatrix& a, const VectorMatrix& b, float tolerance) {
    if(a.size() != b.size()) return false;
    if(a.empty()) return true;
    const std::size_t cols = a[0].size();
    for(std::size_t i = 0; i < a.size(); ++i) {
        if(a[i].size() != cols || b[i].size() != cols) return false;
        for(std::size_t j = 0; j < cols; ++j)
            if(std::fabs(a[i][j] - b[i][j]) > tolerance) return false;
    }
    return true;
}

std::string describe(const Extrinsics& e) {
    return "deviceId '" + e.toDeviceId + "', socket " + toString(e.toCameraSocket);
}

}  // namespace

Extrinsics::Extrinsics(VectorMatrix rotation, const Point3f& translation, CameraBoardSocket toCameraSocket, LengthUnit lengthUnit)
    : translation(translation), toCameraSocket(toCameraSocket), lengthUnit(lengthUnit) {
    if(!is3x3(rotation)) throw std::runtime_error("Rotation matrix must be 3x3.");
    rotationMatrix = std::move(rotation);
}

Extrinsics::Extrinsics(const Matrix4x4& matrix, CameraBoardSocket toCameraSocket, LengthUnit lengthUnit) : toCameraSocket(toCameraSocket) {
    setTransformationMatrix(matrix, lengthUnit);
}

Extrinsics::Extrinsics(const VectorMatrix& matrix, CameraBoardSocket toCameraSocket, LengthUnit lengthUnit) : toCameraSocket(toCameraSocket) {
    setTransformationMatrix(matrix, lengthUnit);
}

Point3f Extrinsics::getTranslationInUnit(bool useSpecTranslation, LengthUnit unit) const {
    float factor = isUnitInTable(unit) ? getLengthUnitFactor(unit) : 1.0f;
    if(isUnitInTable(lengthUnit)) factor = factor / getLengthUnitFactor(lengthUnit);
    const Point3f& t = useSpecTranslation ? specTranslation : translation;
    return Point3f(t.x * factor, t.y * factor, t.z * factor);
}

std::vector<float> Extrinsics::getTranslationVector(bool useSpecTranslation, LengthUnit unit) const {
    const Point3f t = getTranslationInUnit(useSpecTranslation, unit);
    return {t.x, t.y, t.z};
}

Extrinsics::VectorMatrix Extrinsics::getRotationMatrix() const {
    return rotationMatrix;
}

bool Extrinsics::validRotationMatrix() const {
    return is3x3(rotationMatrix);
}

bool Extrinsics::hasValidRotationMatrix() const {
    return rotationIsValid(rotationMatrix);
}

Extrinsics::VectorMatrix Extrinsics::getInverseRotationMatrix() const {
    if(!validRotationMatrix()) {
        throw std::runtime_error(
            "Cannot compute inverse of invalid extrinsics rotation matrix. Please ensure the rotation matrix is properly set and is a valid "
            "rotation matrix.");
    }
    return invert3x3(rotationMatrix);
}

Extrinsics::Matrix4x4 Extrinsics::getTransformationMatrix(bool useSpecTranslation, LengthUnit unit) const {
    if(!validRotationMatrix()) {
        throw std::runtime_error(
            "The full extrinsics transformation matrix can only be obtained if both the rotation matrix and the translation vector are "
            "properly set. Please ensure that the rotation matrix is a valid rotation matrix and that the translation vector is set.");
    }
    const Point3f t = getTranslationInUnit(useSpecTranslation, unit);
    const float tv[3] = {t.x, t.y, t.z};
    Matrix4x4 m{};
    for(int i = 0; i < 3; ++i) {
        for(int j = 0; j < 3; ++j) m[i][j] = rotationMatrix[i][j];
        m[i][3] = tv[i];
    }
    m[3] = {0.0f, 0.0f, 0.0f, 1.0f};
    return m;
}

Extrinsics::Matrix4x4 Extrinsics::getInverseTransformationMatrix(bool useSpecTranslation, LengthUnit unit) const {
    return invertRigid(getTransformationMatrix(useSpecTranslation, unit));
}

bool Extrinsics::hasCompatibleCoordinateSystem(const Extrinsics& other) const {
    if(toDeviceId != other.toDeviceId) return false;
    return toCameraSocket == CameraBoardSocket::AUTO || other.toCameraSocket == CameraBoardSocket::AUTO
           || toCameraSocket == other.toCameraSocket;
}

Extrinsics::Matrix4x4 Extrinsics::getExtrinsicsTransformationTo(const Extrinsics& other, bool useSpecTranslation, LengthUnit unit) const {
    if(!hasCompatibleCoordinateSystem(other) || toCameraSocket == CameraBoardSocket::AUTO || other.toCameraSocket == CameraBoardSocket::AUTO) {
        throw std::runtime_error("Cannot get extrinsics between different target coordinate systems. Source target: " + describe(*this)
                                 + ". Destination target: " + describe(other) + ".");
    }
    return matMul(other.getInverseTransformationMatrix(useSpecTranslation, unit), getTransformationMatrix(useSpecTranslation, unit));
}

bool Extrinsics::isEqualExtrinsics(const Extrinsics& other, float tolerance) const {
    if(!matricesEqual(rotationMatrix, other.rotationMatrix, tolerance)) return false;
    if(toCameraSocket != other.toCameraSocket || toDeviceId != other.toDeviceId) return false;
    const Point3f a = getTranslationInUnit(false, LengthUnit::CENTIMETER);
    const Point3f b = other.getTranslationInUnit(false, LengthUnit::CENTIMETER);
    return std::fabs(a.x - b.x) <= tolerance && std::fabs(a.y - b.y) <= tolerance && std::fabs(a.z - b.z) <= tolerance;
}

Extrinsics Extrinsics::withLengthUnit(LengthUnit unit) const {
    Extrinsics copy = *this;
    copy.translation = getTranslationInUnit(false, unit);
    copy.specTranslation = getTranslationInUnit(true, unit);
    copy.lengthUnit = unit;
    return copy;
}

void Extrinsics::setTranslationVector(const Point3f& t, LengthUnit unit, bool useSpecTranslation) {
    (useSpecTranslation ? specTranslation : translation) = t;
    lengthUnit = unit;
}

void Extrinsics::setTransformationMatrix(const Matrix4x4& m, LengthUnit unit) {
    rotationMatrix = {{m[0][0], m[0][1], m[0][2]}, {m[1][0], m[1][1], m[1][2]}, {m[2][0], m[2][1], m[2][2]}};
    translation = Point3f(m[0][3], m[1][3], m[2][3]);
    lengthUnit = unit;
}

void Extrinsics::setTransformationMatrix(const VectorMatrix& m, LengthUnit unit) {
    if(m.size() != 4 || m[0].size() != 4 || m[1].size() != 4 || m[2].size() != 4 || m[3].size() != 4) {
        throw std::runtime_error("Extrinsics transformation matrix must be 4x4.");
    }
    if(!(m[3][0] == 0.0f && m[3][1] == 0.0f && m[3][2] == 0.0f && m[3][3] == 1.0f)) {
        throw std::runtime_error("Extrinsics transformation matrix must have last row [0 0 0 1].");
    }
    Matrix4x4 a{};
    for(int i = 0; i < 4; ++i)
        for(int j = 0; j < 4; ++j) a[i][j] = m[i][j];
    setTransformationMatrix(a, unit);
}

}  // namespace zel
