// The rigid transformation of one camera into the frame of another camera.
#pragma once

#include <array>
#include <string>
#include <vector>

#include <limits>  // libnop uses std::numeric_limits without including it
#include <nop/structure.h>

#include "zelvio/common/CameraBoardSocket.hpp"
#include "zelvio/common/LengthUnit.hpp"
#include "zelvio/common/Point3f.hpp"

namespace zel {

struct Extrinsics {
    using Matrix4x4 = std::array<std::array<float, 4>, 4>;
    using VectorMatrix = std::vector<std::vector<float>>;

    Extrinsics() = default;
    /// The rotation must be 3 rows of 3 ("Rotation matrix must be 3x3.").
    Extrinsics(VectorMatrix rotationMatrix, const Point3f& translation, CameraBoardSocket toCameraSocket, LengthUnit lengthUnit);
    Extrinsics(const Matrix4x4& matrix, CameraBoardSocket toCameraSocket, LengthUnit lengthUnit);
    Extrinsics(const VectorMatrix& matrix, CameraBoardSocket toCameraSocket, LengthUnit lengthUnit);

    Point3f getTranslationInUnit(bool useSpecTranslation = false, LengthUnit unit = LengthUnit::CENTIMETER) const;
    std::vector<float> getTranslationVector(bool useSpecTranslation = false, LengthUnit unit = LengthUnit::CENTIMETER) const;
    VectorMatrix getRotationMatrix() const;
    /// Shape only: 3 rows of 3 values.
    bool validRotationMatrix() const;
    /// Shape, finite values, orthonormal columns and determinant 1, each within 0.001.
    bool hasValidRotationMatrix() const;
    VectorMatrix getInverseRotationMatrix() const;
    Matrix4x4 getTransformationMatrix(bool useSpecTranslation = false, LengthUnit unit = LengthUnit::CENTIMETER) const;
    Matrix4x4 getInverseTransformationMatrix(bool useSpecTranslation = false, LengthUnit unit = LengthUnit::CENTIMETER) const;
    /// Same device and, unless either side is AUTO, the same target socket.
    bool hasCompatibleCoordinateSystem(const Extrinsics& other) const;
    /// Carries points of this record's camera into `other`'s camera: T_other^-1 * T_this.
    Matrix4x4 getExtrinsicsTransformationTo(const Extrinsics& other,
                                            bool useSpecTranslation = false,
                                            LengthUnit unit = LengthUnit::CENTIMETER) const;
    bool isEqualExtrinsics(const Extrinsics& other, float tolerance) const;
    Extrinsics withLengthUnit(LengthUnit unit) const;

    void setTranslationVector(const Point3f& translation, LengthUnit unit, bool useSpecTranslation = false);
    void setTransformationMatrix(const Matrix4x4& matrix, LengthUnit unit);
    /// Requires 4 rows of 4 and a last row of exactly 0, 0, 0, 1; on error nothing changes.
    void setTransformationMatrix(const VectorMatrix& matrix, LengthUnit unit);

    VectorMatrix rotationMatrix;
    Point3f translation;
    Point3f specTranslation;
    CameraBoardSocket toCameraSocket = CameraBoardSocket::AUTO;
    std::string toDeviceId;
    LengthUnit lengthUnit = LengthUnit::CENTIMETER;

    // The device's form puts the unit before the device id.
    NOP_STRUCTURE(Extrinsics, rotationMatrix, translation, specTranslation, toCameraSocket, lengthUnit, toDeviceId);
};

}  // namespace zel
