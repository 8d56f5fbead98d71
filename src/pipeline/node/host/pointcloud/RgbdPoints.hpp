// The RGBD node's coloured cloud: pinhole back-projection of every pixel of a depth frame aligned to
// a colour frame, without undistortion, zero depth kept in place; on one thread or on row workers.
#pragma once

#include <cstdint>
#include <vector>

#include "zelvio/common/LengthUnit.hpp"
#include "zelvio/common/Point3fRGBA.hpp"
#include "zelvio/utility/span.hpp"

namespace zel {
namespace engine {

struct RgbdGeometry {
    float fx = 0.0f;
    float fy = 0.0f;
    float cx = 0.0f;
    float cy = 0.0f;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    /// Multiplied into every raw depth value.
    float depthUnitFactor = 1.0f;
};

/// The length of one `unit` in metres (1 / units per metre, in single precision); METER, CUSTOM and
/// any other value give 1.
float rgbdDepthUnitFactor(LengthUnit unit);

/// Makes `points` the width x height points in row-major order; a list that already holds that many
/// (kept from the previous frame) is written in place. `depth` holds width x height little-endian
/// 16-bit values and `colour` width x height RGB triplets: the caller checks both sizes.
void computeRgbdPoints(const RgbdGeometry& geometry, span<const std::uint8_t> depth, span<const std::uint8_t> colour, std::vector<Point3fRGBA>& points);

/// The same on `workers` threads started for this call, each taking a band of whole rows (the last
/// one the remainder) into a list of its own, appended in order; 0 workers give no points.
void computeRgbdPointsMT(const RgbdGeometry& geometry,
                         span<const std::uint8_t> depth,
                         span<const std::uint8_t> colour,
                         std::uint32_t workers,
                         std::vector<Point3fRGBA>& points);

}  // namespace engine
}  // namespace zel
