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

struct ImgDetection {
    ImgDetection() = default;
    ImgDetection(const RotatedRect& boundingBox, float confidence, unsigned int label);
    ImgDetection(const RotatedRect& boundingBox, std::string labelName, float confidence, unsigned int label);
    ImgDetection(const RotatedRect& boundingBox, const KeypointsList& keypoints, float confidence, unsigned int label);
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

    float getCenterX() const;
    float getCenterY() const;
    float getWidth() const;
    float getHeight() const;
    float getAngle() const;

    std::vector<Keypoint> getKeypoints() const;
    std::vector<Point2f> getKeypoints2f() const;
    std::vector<Point3f> getKeypoints3f() const;
    std::vector<Edge> getEdges() const;
    void setKeypoints(const KeypointsList& keypoints);
    void setKeypoints(const std::vector<Keypoint>& keypoints);
    /// Validates the edges before anything is stored.
    void setKeypoints(const std::vector<Keypoint>& keypoints, const std::vector<Edge>& edges);
    void setKeypoints(const std::vector<Point3f>& points);
    void setKeypoints(const std::vector<Point2f>& points);
    /// Replaces the edges of the present list, then validates them.
    void setEdges(const std::vector<Edge>& edges);

    /// Re-maps box and keypoints from the image of `from` into the image of `to`.
    void transform(const ImgTransformation& from, const ImgTransformation& to);

    std::uint32_t label = 0;
    std::string labelName;
    float confidence = 0.0f;
    float xmin = 0.0f;
    float ymin = 0.0f;
    float xmax = 0.0f;
    float ymax = 0.0f;
    std::optional<RotatedRect> boundingBox;
    std::optional<KeypointsList> keypoints;

    NOP_STRUCTURE(ImgDetection, label, labelName, confidence, xmin, ymin, xmax, ymax, boundingBox, keypoints);
};

}  // namespace zel
