// Sensor and output sizes of the camera nodes: one table per sensor family and the ISP scaling
// rules, shared by the library's nodes (which report them to the application) and the emulated
// device (which produces frames of those sizes).
#pragma once

#include <utility>

#include "zelvio/properties/ColorCameraProperties.hpp"
#include "zelvio/properties/MonoCameraProperties.hpp"

namespace zel {
namespace engine {

/// Width and height in pixels.
using FrameSize = std::pair<int, int>;

/// The size a mono sensor delivers at `resolution`.
FrameSize monoSensorSize(MonoCameraProperties::SensorResolution resolution);

/// The size a colour sensor delivers at `resolution`.
FrameSize colorSensorSize(ColorCameraProperties::SensorResolution resolution);

/// input * numerator / denominator rounded up, computed without overflow; a denominator of 0
/// throws std::invalid_argument.
int scaledSize(int input, int numerator, int denominator);

/// The colour camera's output sizes as its properties set them: the ISP output is the sensor size
/// scaled; video and still are their explicit sizes, or else their path's maximum scaled.
FrameSize colorIspSize(const ColorCameraProperties& properties);
FrameSize colorVideoSize(const ColorCameraProperties& properties);
FrameSize colorStillSize(const ColorCameraProperties& properties);

}  // namespace engine
}  // namespace zel
