// One detected object: label, confidence, axis-aligned corners, optional rotated box and keypoints.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <limits>  // libnop uses std::numeric_limits without including it
#include <nop/structure.h>

#include "zelvio/common/Point2f.hpp"
#include "zelvio/common/Point3f.hpp"
#include "zelvio/common/RotatedRect.hpp"
#include "zelvio/pipeline/datatype/Keypoint.hpp"

namespace zel {

class ImgTransformation;

/// One object a detector found: its class (label and name), how sure the detector is, and its box, as corners
/// (xmin, ymin, xmax, ymax) and optionally as a rotated rectangle, in coordinates normalised to the frame (0
/// to 1) unless the parser was told otherwise; optionally keypoints (a pose, a face's landmarks).
struct ImgDetection {
    /// An empty detection (label 0, confidence 0, no box).
    ImgDetection() = default;
    /// A detection of class `label` with `confidence` and the box `boundingBox`.
    ImgDetection(const RotatedRect& boundingBox, float confidence, unsigned int label);
    /// A detection with a class name as well.
    ImgDetection(const RotatedRect& boundingBox, std::string labelName, float confidence, unsigned int label);
    /// A detection with keypoints.
    ImgDetection(const RotatedRect& boundingBox, const KeypointsList& keypoints, float confidence, unsigned int label);
    /// A detection with keypoints and a class name.
    ImgDetection(const RotatedRect& boundingBox, const KeypointsList& keypoints, std::string labelName, float confidence, unsigned int label);

    /// Stores the box and sets the corners to the axis-aligned rectangle around it, in its own units.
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

    /// The keypoints with their confidences and labels; empty when there are none.
    std::vector<Keypoint> getKeypoints() const;
    /// The keypoints' image positions.
    std::vector<Point2f> getKeypoints2f() const;
    /// The keypoints' positions with their depth (z 0 when unknown).
    std::vector<Point3f> getKeypoints3f() const;
    /// The lines between keypoints (a skeleton), as pairs of keypoint indices.
    std::vector<Edge> getEdges() const;
    /// Replaces the keypoints with the list, edges included.
    void setKeypoints(const KeypointsList& keypoints);
    /// Replaces the keypoints; no edges.
    void setKeypoints(const std::vector<Keypoint>& keypoints);
    /// Validates the edges before anything is stored.
    void setKeypoints(const std::vector<Keypoint>& keypoints, const std::vector<Edge>& edges);
    /// Replaces the keypoints by positions with depth.
    void setKeypoints(const std::vector<Point3f>& points);
    /// Replaces the keypoints by image positions.
    void setKeypoints(const std::vector<Point2f>& points);
    /// Replaces the edges of the present list, then validates them.
    void setEdges(const std::vector<Edge>& edges);

    /// Re-maps box and keypoints from the image of `from` into the image of `to`.
    void transform(const ImgTransformation& from, const ImgTransformation& to);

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
    /// The keypoints, when the detector gives them.
    std::optional<KeypointsList> keypoints;

    NOP_STRUCTURE(ImgDetection, label, labelName, confidence, xmin, ymin, xmax, ymax, boundingBox, keypoints);
};

}  // namespace zel
