// Box views, spatial keypoints and depth-aware re-mapping of a spatial detection item.
#include "zelvio/pipeline/datatype/SpatialImgDetection.hpp"

#include <optional>
#include <stdexcept>

#include "pipeline/datatype/DetectionBox.hpp"
#include "zelvio/pipeline/datatype/ImgTransformation.hpp"
#include "zelvio/utility/Matrix.hpp"

namespace zel {

namespace {

// Gives a detection its box views and keypoint access, and moves it from one image transformation
// to another. The re-mapping projects through depth where there is some and falls back to a plain
// image remap where there is none. Depths are turned into millimetres for projection, while
// spatial points stay in their own unit, which may differ between the detection and its keypoints.
float millimetresPer(LengthUnit unit) {
    // The factor is the number of units in a metre, so centimetres, with 100, give 1000 / 100 = 10
    // millimetres each.
    return 1000.0f / getLengthUnitFactor(unit);
}

}  // namespace

// The other constructors end up here through delegation and then add only their label name or
// keypoints.
SpatialImgDetection::SpatialImgDetection(const RotatedRect& boundingBox, Point3f spatialCoordinates, float confidence, unsigned int label) {
    setBoundingBox(boundingBox);
    this->label = label;
    this->spatialCoordinates = spatialCoordinates;
    this->confidence = confidence;
}

SpatialImgDetection::SpatialImgDetection(
    const RotatedRect& boundingBox, Point3f spatialCoordinates, std::string labelName, float confidence, unsigned int label)
    : SpatialImgDetection(boundingBox, spatialCoordinates, confidence, label) {
    this->labelName = std::move(labelName);
}

SpatialImgDetection::SpatialImgDetection(
    const RotatedRect& boundingBox, Point3f spatialCoordinates, const SpatialKeypointsList& keypoints, float confidence, unsigned int label)
    : SpatialImgDetection(boundingBox, spatialCoordinates, confidence, label) {
    this->keypoints = keypoints;
}

SpatialImgDetection::SpatialImgDetection(const RotatedRect& boundingBox,
                                         Point3f spatialCoordinates,
                                         const SpatialKeypointsList& keypoints,
                                         std::string labelName,
                                         float confidence,
                                         unsigned int label)
    : SpatialImgDetection(boundingBox, spatialCoordinates, std::move(labelName), confidence, label) {
    this->keypoints = keypoints;
}

void SpatialImgDetection::setBoundingBox(const RotatedRect& box) {
    detail::setBoundingBox(*this, box);
}

void SpatialImgDetection::setBoundingBox(const RotatedRect& box, unsigned int width, unsigned int height) {
    detail::setBoundingBox(*this, box, width, height);
}

RotatedRect SpatialImgDetection::getBoundingBox() const {
    return detail::getBoundingBox(*this);
}

void SpatialImgDetection::setOuterBoundingBox(float xmin, float ymin, float xmax, float ymax) {
    detail::setOuterBoundingBox(*this, xmin, ymin, xmax, ymax);
}

std::array<float, 4> SpatialImgDetection::getOuterBoundingBox() const {
    return detail::getOuterBoundingBox(*this);
}

// This getter and the four after it each call getBoundingBox afresh, so code that needs several
// values does better to fetch the rectangle once.
float SpatialImgDetection::getCenterX() const {
    return getBoundingBox().center.x;
}

float SpatialImgDetection::getCenterY() const {
    return getBoundingBox().center.y;
}

float SpatialImgDetection::getWidth() const {
    return getBoundingBox().size.width;
}

float SpatialImgDetection::getHeight() const {
    return getBoundingBox().size.height;
}

float SpatialImgDetection::getAngle() const {
    return getBoundingBox().angle;
}

void SpatialImgDetection::setSpatialCoordinate(Point3f coordinates) {
    spatialCoordinates = coordinates;
}

// Returns a copy, and an empty one when no keypoints are set, so a caller cannot tell a missing
// list from an empty list.
std::vector<SpatialKeypoint> SpatialImgDetection::getKeypoints() const {
    return keypoints ? keypoints->keypoints : std::vector<SpatialKeypoint>{};
}

std::vector<Point3f> SpatialImgDetection::getKeypointSpatialCoordinates() const {
    std::vector<Point3f> points;
    if(!keypoints) return points;
    points.reserve(keypoints->keypoints.size());
    for(const auto& kp : keypoints->keypoints) points.push_back(kp.spatialCoordinates);
    return points;
}

std::vector<Edge> SpatialImgDetection::getEdges() const {
    return keypoints ? keypoints->edges : std::vector<Edge>{};
}

void SpatialImgDetection::setKeypoints(const SpatialKeypointsList& list) {
    keypoints = list;
}

void SpatialImgDetection::setKeypoints(const std::vector<SpatialKeypoint>& points) {
    keypoints = SpatialKeypointsList(points);
}

void SpatialImgDetection::setKeypoints(const std::vector<SpatialKeypoint>& points, const std::vector<Edge>& edges) {
    keypoints = SpatialKeypointsList(points, edges);
}

// Fills in image positions only, with zero confidence. The list is replaced as a whole, so edges
// set earlier are lost and setEdges has to come afterwards.
void SpatialImgDetection::setKeypoints(const std::vector<Point3f>& points) {
    std::vector<SpatialKeypoint> list;
    list.reserve(points.size());
    for(const auto& p : points) {
        SpatialKeypoint kp;
        kp.imageCoordinates = p;
        kp.confidence = 0.0f;
        list.push_back(kp);
    }
    keypoints = SpatialKeypointsList(std::move(list));
}

void SpatialImgDetection::setEdges(const std::vector<Edge>& edges) {
    // Edges live inside the keypoint list, so there is nowhere to store them until one of the
    // setKeypoints overloads has run.
    if(!keypoints) throw std::runtime_error("No keypoints set, cannot set edges.");
    keypoints->setEdges(edges);
}

void SpatialImgDetection::transform(const ImgTransformation& from, const ImgTransformation& to, LengthUnit unit) {
    // Copied up front because spatialCoordinates may be overwritten below, while the keypoint
    // fallback needs the position as seen from the source.
    const Point3f p = spatialCoordinates;
    // Projection takes its depth in millimetres: z = 1.5 in metres becomes 1500.
    const float depthMm = p.z * millimetresPer(unit);
    const auto rect = getBoundingBox();
    const auto size = to.getSize();
    const auto width = static_cast<unsigned int>(size.first);
    const auto height = static_cast<unsigned int>(size.second);
    if(depthMm > 0) {
        // Requested in the detection's own unit so that the translation part matches p, which is
        // not converted to millimetres.
        const auto m = from.getExtrinsicsTransformationMatrixTo(to, false, unit);
        setBoundingBox(from.projectRectTo(to, rect, depthMm), width, height);
        spatialCoordinates = matrix::transformPoint3f(m, p);
    } else {
        // Without a positive depth the box is only remapped between the images, and the spatial
        // coordinates stay as they were.
        setBoundingBox(from.remapRectTo(to, rect), width, height);
    }
    if(keypoints) {
        // Converts the detection's position to the keypoints' unit: from metres to centimetres k
        // is 100 / 1, so a depth of 2 becomes 200.
        const float k = getLengthUnitFactor(keypoints->unit) / getLengthUnitFactor(unit);
        transformKeypointsFallback(from, to, Point3f(p.x * k, p.y * k, p.z * k));
    }
}

// The fallback must be in the keypoint list's unit and still in the source's coordinates, since it
// goes through the same matrix and scale as real keypoint positions.
void SpatialImgDetection::transformKeypointsFallback(const ImgTransformation& from, const ImgTransformation& to, Point3f fallback) {
    // Works on a copy that is stored only at the end, so an exception on the way leaves the
    // original keypoints unchanged. value() throws if there are none.
    auto list = keypoints.value();
    std::vector<std::optional<Point3f>> remembered(list.keypoints.size());
    for(std::size_t i = 0; i < list.keypoints.size(); ++i) {
        auto& kp = list.keypoints[i];
        // A depth of zero or less counts as missing; the old value is remembered, then the
        // detection's position stands in for it.
        if(kp.spatialCoordinates.z <= 0) {
            remembered[i] = kp.spatialCoordinates;
            kp.spatialCoordinates = fallback;
        }
    }
    const auto m = from.getExtrinsicsTransformationMatrixTo(to, false, list.unit);
    const float s = millimetresPer(list.unit);
    for(auto& kp : list.keypoints) {
        Point2f point(kp.imageCoordinates.x, kp.imageCoordinates.y);
        const float z = kp.spatialCoordinates.z;
        if(z > 0) {
            const auto projected = from.projectPointTo(to, point, z * s);
            // Only x and y are replaced, so the z of the image coordinates passes through
            // untouched.
            kp.imageCoordinates.x = projected.x;
            kp.imageCoordinates.y = projected.y;
            kp.spatialCoordinates = matrix::transformPoint3f(m, kp.spatialCoordinates);
        } else {
            // When the fallback has no positive depth either, z is still unusable here, so the
            // point is remapped without projection.
            const auto mapped = from.remapPointTo(to, point);
            kp.imageCoordinates.x = mapped.x;
            kp.imageCoordinates.y = mapped.y;
        }
    }
    // A keypoint without depth is placed through the detection's depth but keeps its own value.
    for(std::size_t i = 0; i < list.keypoints.size(); ++i) {
        if(remembered[i]) list.keypoints[i].spatialCoordinates = *remembered[i];
    }
    keypoints = std::move(list);
}

ImgDetection SpatialImgDetection::getImgDetection() const {
    ImgDetection result(getBoundingBox(), labelName, confidence, label);
    // Corners are copied only when the detection has some set; otherwise the result keeps what its
    // constructor made of the bounding box.
    if(detail::anyCornerSet(xmin, ymin, xmax, ymax)) {
        result.xmin = xmin;
        result.ymin = ymin;
        result.xmax = xmax;
        result.ymax = ymax;
    }
    if(keypoints) {
        // Reduces the spatial keypoints to plain ones in the same order and number, which is why
        // the edges can be passed on unchanged.
        std::vector<Keypoint> plain(keypoints->keypoints.begin(), keypoints->keypoints.end());
        result.keypoints = KeypointsList(std::move(plain), keypoints->edges);
    }
    return result;
}

}  // namespace zel
