// One detected object with a 3D position, the depth region it came from and spatial keypoints.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <limits>  // libnop uses std::numeric_limits without including it
#include <nop/structure.h>

#include "zelvio/common/LengthUnit.hpp"
#include "zelvio/common/Point3f.hpp"
#include "zelvio/common/RotatedRect.hpp"
#include "zelvio/pipeline/datatype/ImgDetection.hpp"
#include "zelvio/pipeline/datatype/Keypoint.hpp"
#include "zelvio/pipeline/datatype/SpatialLocationCalculatorConfig.hpp"

namespace zel {

class ImgTransformation;

/// One detection with its position in space: label, confidence and box as in ImgDetection, plus the X, Y, Z
/// of the object (in millimetres unless the message says otherwise) and the region of the depth frame it was
/// measured in.
struct SpatialImgDetection {
    /// An empty detection.
    SpatialImgDetection() = default;
    /// A detection of class `label` with `confidence`, box and position.
    SpatialImgDetection(const RotatedRect& boundingBox, Point3f spatialCoordinates, float confidence, unsigned int label);
    /// A detection with a class name as well.
    SpatialImgDetection(const RotatedRect& boundingBox, Point3f spatialCoordinates, std::string labelName, float confidence, unsigned int label);
    /// A detection with keypoints in space.
    SpatialImgDetection(
        const RotatedRect& boundingBox, Point3f spatialCoordinates, const SpatialKeypointsList& keypoints, float confidence, unsigned int label);
    /// A detection with keypoints in space and a class name.
    SpatialImgDetection(const RotatedRect& boundingBox,
                        Point3f spatialCoordinates,
                        const SpatialKeypointsList& keypoints,
                        std::string labelName,
                        float confidence,
                        unsigned int label);

    /// Stores the box and sets the corners to the axis-aligned rectangle around it.
    void setBoundingBox(const RotatedRect& boundingBox);
    /// As above, but a normalised box is turned in the pixel space of a width x height image.
    void setBoundingBox(const RotatedRect& boundingBox, unsigned int width, unsigned int height);
    /// The stored box, or the angle-0 box of the corners; throws when neither exists.
    RotatedRect getBoundingBox() const;
    /// Stores the corners as given and an angle-0 box over them.
    void setOuterBoundingBox(float xmin, float ymin, float xmax, float ymax);
    /// {xmin, ymin, xmax, ymax}: the corners when any is set, else the stored box's outer rectangle.
    std::array<float, 4> getOuterBoundingBox() const;
    /// The x of the box's centre.
    float getCenterX() const;
    /// The y of the box's centre.
    float getCenterY() const;
    /// The box's width.
    float getWidth() const;
    /// The box's height.
    float getHeight() const;
    /// The box's rotation in degrees (0 for an upright box).
    float getAngle() const;

    /// Sets the object's position in space.
    void setSpatialCoordinate(Point3f spatialCoordinates);
    /// The keypoints with their positions in space; empty when there are none.
    std::vector<SpatialKeypoint> getKeypoints() const;
    /// The keypoints' positions in space.
    std::vector<Point3f> getKeypointSpatialCoordinates() const;
    /// The lines between keypoints, as pairs of keypoint indices.
    std::vector<Edge> getEdges() const;
    /// Keeps the list's own unit.
    void setKeypoints(const SpatialKeypointsList& keypoints);
    /// The following three set the unit to MILLIMETER.
    void setKeypoints(const std::vector<SpatialKeypoint>& keypoints);
    /// Replaces the keypoints and the lines between them (unit MILLIMETER).
    void setKeypoints(const std::vector<SpatialKeypoint>& keypoints, const std::vector<Edge>& edges);
    /// Replaces the keypoints by bare positions in space (unit MILLIMETER).
    void setKeypoints(const std::vector<Point3f>& points);
    /// Replaces the edges of the present keypoint list, then validates them.
    void setEdges(const std::vector<Edge>& edges);

    /// Re-maps box, spatial position and keypoints into the image and camera of `to`; the spatial
    /// coordinates are in `unit`.
    void transform(const ImgTransformation& from, const ImgTransformation& to, LengthUnit unit);
    /// Re-maps the keypoints; a keypoint without depth is placed through `fallback` (in the list's unit).
    void transformKeypointsFallback(const ImgTransformation& from, const ImgTransformation& to, Point3f fallback);
    /// The 2D part as an ImgDetection.
    ImgDetection getImgDetection() const;

    /// The class number as the model gives it.
    std::uint32_t label = 0;
    /// The class name, when the model's archive names its classes.
    std::string labelName;
    /// How sure the detector is, 0 to 1.
    float confidence = 0.0f;
    /// Left edge of the box, normalised to the frame width.
    float xmin = 0.0f;
    /// Top edge of the box, normalised to the frame height.
    float ymin = 0.0f;
    /// Right edge of the box, normalised to the frame width.
    float xmax = 0.0f;
    /// Bottom edge of the box, normalised to the frame height.
    float ymax = 0.0f;
    /// The box as a rotated rectangle, when the detector gives one.
    std::optional<RotatedRect> boundingBox;
    /// The keypoints with their positions in space, when the detector gives them.
    std::optional<SpatialKeypointsList> keypoints;
    /// The object's X, Y and Z in the depth camera's coordinates (Z the distance along its axis).
    Point3f spatialCoordinates;
    /// The region of the depth frame the position was measured in, and how.
    SpatialLocationCalculatorConfigData boundingBoxMapping;

    NOP_STRUCTURE(SpatialImgDetection, label, labelName, confidence, xmin, ymin, xmax, ymax, boundingBox, keypoints, spatialCoordinates, boundingBoxMapping);
};

}  // namespace zel
