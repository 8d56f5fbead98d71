// Settings of the Stitching node: panorama kind and projection, estimation limits, seams, and the
// plane and virtual camera of a planar projection.
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <optional>

#include "zelvio/common/CameraModel.hpp"
#include "zelvio/common/LengthUnit.hpp"
#include "zelvio/common/Point3f.hpp"
#include "zelvio/properties/Properties.hpp"

namespace zel {

// The plane and the virtual camera of a planar projection (StitchingProperties::Plane and
// ::VirtualCamera). They stand outside the properties so that they are complete, with their
// defaults, where the serializer asks whether they can be built without arguments.
struct StitchingPlane {
    Point3f point;
    /// Never the zero vector.
    Point3f normal{0.0f, 0.0f, 1.0f};
    /// Unit of `point`.
    LengthUnit unit = LengthUnit::METER;
    ZEL_PROPERTIES_MEMBERS(StitchingPlane, point, normal, unit);
};

struct StitchingVirtualCamera {
    std::array<std::array<float, 4>, 4> pose{{{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}}};
    /// Unit of the translation in `pose`.
    LengthUnit unit = LengthUnit::METER;
    /// Camera matrix; [0][0] and [1][1] are the focal lengths in pixels.
    std::array<std::array<float, 3>, 3> intrinsics{};
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    ZEL_PROPERTIES_MEMBERS(StitchingVirtualCamera, pose, unit, intrinsics, width, height);
};

struct StitchingProperties : PropertiesSerializable<Properties, StitchingProperties> {
    enum class Mode : std::uint8_t {
        /// One image panorama, from image content or from the input calibration.
        PANORAMA = 0,
        /// Every input projected onto one plane seen by a virtual camera.
        PLANAR = 1,
    };

    enum class SeamFinder : std::uint8_t {
        NONE = 0,
        VORONOI = 1,
        DP_COLOR = 2,
        DP_COLOR_GRAD = 3,
        GRAPH_CUT_COLOR = 4,
        GRAPH_CUT_COLOR_GRAD = 5,
    };

    using Plane = StitchingPlane;
    using VirtualCamera = StitchingVirtualCamera;

    Mode mode = Mode::PANORAMA;
    CameraModel cameraModel = CameraModel::EQUIRECTANGULAR;
    std::uint32_t numInputs = 0;
    /// Keep estimating on every frame group instead of fixing the panorama.
    bool continuous = false;
    /// Valid candidates gathered before the panorama is fixed.
    std::uint32_t estimationFrames = 10;
    std::uint32_t maxPanoramaWidth = std::numeric_limits<std::uint32_t>::max();
    std::uint32_t maxPanoramaHeight = std::numeric_limits<std::uint32_t>::max();
    double panoConfidenceThreshold = 1.0;
    SeamFinder seamFinder = SeamFinder::GRAPH_CUT_COLOR;
    std::optional<Plane> plane;
    /// Absent: the view is computed from the inputs.
    std::optional<VirtualCamera> view;
    std::uint32_t maxViewWidth = 1920;
    std::uint32_t maxViewHeight = 1920;
    /// Centimetres.
    float maxRange = 1000.0f;
    /// Degrees, within [0, 90).
    float minIncidenceAngle = 5.0f;
    /// Register the inputs from their calibration rather than from image content.
    bool useInputCalibration = true;

    // numInputs travels late, after the planar settings; the rest in declaration order.
    ZEL_PROPERTIES_MEMBERS(StitchingProperties,
                           mode,
                           cameraModel,
                           continuous,
                           estimationFrames,
                           maxPanoramaWidth,
                           maxPanoramaHeight,
                           panoConfidenceThreshold,
                           seamFinder,
                           plane,
                           view,
                           maxViewWidth,
                           maxViewHeight,
                           maxRange,
                           minIncidenceAngle,
                           numInputs,
                           useInputCalibration);
};

}  // namespace zel
