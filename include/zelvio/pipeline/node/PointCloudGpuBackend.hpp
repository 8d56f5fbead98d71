// The interface through which a GPU back end computes the point-cloud engine's dense grid.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "zelvio/common/Point2f.hpp"
#include "zelvio/common/Point3f.hpp"
#include "zelvio/common/Point3fRGBA.hpp"
#include "zelvio/utility/Memory.hpp"
#include "zelvio/utility/span.hpp"

namespace zel {
namespace node {

/// What a back end needs of the engine for one frame; zero-initialised before it is filled.
struct PointCloudGpuGeometry {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    /// Output units per millimetre of depth.
    float depthScale = 0.0f;
    /// width x height normalised rays (x/z, y/z), row-major; owned by the engine.
    const Point2f* rays = nullptr;
    /// Rises whenever the rays are rebuilt, so a back end may keep an uploaded copy until it changes.
    std::uint64_t raysVersion = 0;
    bool hasTransform = false;
    /// Row-major, applied to column vectors; all zero without a transform.
    std::array<std::array<float, 4>, 4> transform{};
};

/// A GPU implementation of the dense back-projection. Results are width x height points, row-major,
/// scaled and (with hasTransform) transformed; the back end owns them until its next call. A null
/// result or a thrown std::exception means failure.
class PointCloudGpuBackend {
   public:
    virtual ~PointCloudGpuBackend() = default;
    virtual const Point3f* computeDense(const PointCloudGpuGeometry& geometry, span<const std::uint8_t> depth, const std::shared_ptr<Memory>& depthMemory) = 0;
    virtual const Point3fRGBA* computeDenseColored(const PointCloudGpuGeometry& geometry,
                                                   span<const std::uint8_t> depth,
                                                   const std::shared_ptr<Memory>& depthMemory,
                                                   span<const std::uint8_t> colour,
                                                   const std::shared_ptr<Memory>& colourMemory) = 0;
};

}  // namespace node
}  // namespace zel
