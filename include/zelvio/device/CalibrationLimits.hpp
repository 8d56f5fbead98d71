// Limits of the calibration storage record that every reader of it (JSON or binary) and the
// calibration handler's setters hold it to.
#pragma once

#include <cstddef>

namespace zel {

/// The most distortion coefficients a camera entry holds: the lens models and the device read no
/// more. A record whose camera holds more is refused where it is read.
constexpr std::size_t MaxDistortionCoefficients = 14;

}  // namespace zel
