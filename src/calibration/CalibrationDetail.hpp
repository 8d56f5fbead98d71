// Helpers shared by the parts of the calibration handler.
#pragma once

#include <string>
#include <vector>

#include "zelvio/common/CameraBoardSocket.hpp"
#include "zelvio/common/Extrinsics.hpp"

namespace zel {
namespace calibration {

using Matrix = std::vector<std::vector<float>>;

/// "<prefix><first> → <second>" with the socket names.
std::string graphMessage(const char* prefix, CameraBoardSocket first, CameraBoardSocket second);

/// [R | t] over [0, 0, 0, 1] from a stored link, with the measured or the design translation;
/// a rotation that is not 3x3 is refused with the rotation-size error.
Matrix linkMatrix(const Extrinsics& link, bool useSpecTranslation);

/// Rotation size (and values) of a new link, and translations of exactly three values.
void checkLinkArguments(const Matrix& rotation, const std::vector<float>& translation, const std::vector<float>* specTranslation);

Matrix identity4x4();

}  // namespace calibration
}  // namespace zel
