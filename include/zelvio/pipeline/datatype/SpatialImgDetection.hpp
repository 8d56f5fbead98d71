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

struct SpatialImgDetection {
    SpatialImgDetection() = default;
    SpatialImgDetection(const RotatedRect& boundingBox, Point3f spatialCoordinates, float confidence, unsigned int label);
    SpatialImgDetection(const RotatedRect& boundingBox, Point3f spatialCoordinates, std::string labelName, float confidence, unsigned int label);
    SpatialImgDetection(
        const RotatedRect& boundingBox, Point3f spatialCoordinates, const SpatialKeypointsList& keypoints, float confidence, unsigned int label);
    SpatialImgDetection(const RotatedRect& boundingBox,
                        Point3f spatialCoordinates,
                        const SpatialKeypointsList& keypoints,
                        std::string labelName,
                        float confidence,
                        unsigned int label);

    void setBoundingBox(const RotatedRect& boundingBox);
    void setBoundingBox(const RotatedRect& boundingBox, unsigned int width, unsigned int height);
    RotatedRect getBoundingBox() const;
    void setOuterBoundingBox(float xmin, float ymin, float xmax, float ymax);
    std::array<float, 4> getOuterBoundingBox() const;
    float getCenterX() const;
    float getCenterY() const;
    float getWidth() const;
    float getHeight() const;
    float getAngle() const;

    void setSpatialCoordinate(Point3f spatialCoordinates);
    std::vector<SpatialKeypoint> getKeypoints() const;
    std::vector<Point3f> getKeypointSpatialCoordinates() const;
    std::vector<Edge> getEdges() const;
    /// Keeps the list's own unit.
    void setKeypoints(const SpatialKeypointsList& keypoints);
    /// The following three set the unit to MILLIMETER.
    void setKeypoints(const std::vector<SpatialKeypoint>& keypoints);
    void setKeypoints(const std::vector<SpatialKeypoint>& keypoints, const std::vector<Edge>& edges);
    void setKeypoints(const std::vector<Point3f>& points);
    void setEdges(const std::vector<Edge>& edges);

    /// Re-maps box, spatial position and keypoints into the image and camera of `to`; the spatial
    /// coordinates are in `unit`.
    void transform(const ImgTransformation& from, const ImgTransformation& to, LengthUnit unit);
    /// Re-maps the keypoints; a keypoint without depth is placed through `fallback` (in the list's unit).
    void transformKeypointsFallback(const ImgTransformation& from, const ImgTransformation& to, Point3f fallback);
    /// The 2D part as an ImgDetection.
    ImgDetection getImgDetection() const;

    std::uint32_t label = 0;
    std::string labelName;
    float confidence = 0.0f;
    float xmin = 0.0f;
    float ymin = 0.0f;
    float xmax = 0.0f;
    float ymax = 0.0f;
    std::optional<RotatedRect> boundingBox;
    std::optional<SpatialKeypointsList> keypoints;
    Point3f spatialCoordinates;
    SpatialLocationCalculatorConfigData boundingBoxMapping;

    NOP_STRUCTURE(SpatialImgDetection, label, labelName, confidence, xmin, ymin, xmax, ymax, boundingBox, keypoints, spatialCoordinates, boundingBoxMapping);
};

}  // namespace zel
