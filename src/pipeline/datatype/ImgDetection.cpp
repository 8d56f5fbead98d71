// Box views, keypoints and re-mapping of a detection item.
#include "zelvio/pipeline/datatype/ImgDetection.hpp"

#include <stdexcept>

#include "pipeline/datatype/DetectionBox.hpp"
#include "zelvio/pipeline/datatype/ImgTransformation.hpp"

namespace zel {

// Keeps one detection as a box, a label, a confidence and optional keypoints, and offers several
// views of them. The other constructors lead back to this one, which stores the box through
// setBoundingBox(). Box access goes through shared helpers in detail, and the centre, size and
// angle getters are all derived from getBoundingBox(). Without keypoints the keypoint getters
// return empty lists, while setEdges() throws, so keypoints must be set before edges. transform()
// moves box and keypoints from one image transformation to another.
ImgDetection::ImgDetection(const RotatedRect& boundingBox, float confidence, unsigned int label) {
    setBoundingBox(boundingBox);
    this->label = label;
    this->confidence = confidence;
}

ImgDetection::ImgDetection(const RotatedRect& boundingBox, std::string labelName, float confidence, unsigned int label)
    : ImgDetection(boundingBox, confidence, label) {
    this->labelName = std::move(labelName);
}

ImgDetection::ImgDetection(const RotatedRect& boundingBox, const KeypointsList& keypoints, float confidence, unsigned int label)
    : ImgDetection(boundingBox, confidence, label) {
    this->keypoints = keypoints;
}

ImgDetection::ImgDetection(const RotatedRect& boundingBox, const KeypointsList& keypoints, std::string labelName, float confidence, unsigned int label)
    : ImgDetection(boundingBox, std::move(labelName), confidence, label) {
    this->keypoints = keypoints;
}

void ImgDetection::setBoundingBox(const RotatedRect& box) {
    detail::setBoundingBox(*this, box);
}

// Passes an image size along with the box; transform() uses this overload to supply the size of
// its target.
void ImgDetection::setBoundingBox(const RotatedRect& box, unsigned int width, unsigned int height) {
    detail::setBoundingBox(*this, box, width, height);
}

RotatedRect ImgDetection::getBoundingBox() const {
    return detail::getBoundingBox(*this);
}

void ImgDetection::setOuterBoundingBox(float xmin, float ymin, float xmax, float ymax) {
    detail::setOuterBoundingBox(*this, xmin, ymin, xmax, ymax);
}

std::array<float, 4> ImgDetection::getOuterBoundingBox() const {
    return detail::getOuterBoundingBox(*this);
}

// This getter and the four below rebuild the whole box on every call. Code that needs several
// parts can call getBoundingBox() once and read them from the result.
float ImgDetection::getCenterX() const {
    return getBoundingBox().center.x;
}

float ImgDetection::getCenterY() const {
    return getBoundingBox().center.y;
}

float ImgDetection::getWidth() const {
    return getBoundingBox().size.width;
}

float ImgDetection::getHeight() const {
    return getBoundingBox().size.height;
}

float ImgDetection::getAngle() const {
    return getBoundingBox().angle;
}

// Returns a copy, so edits to it do not reach the detection. Unset keypoints and an empty list
// look the same to the caller.
std::vector<Keypoint> ImgDetection::getKeypoints() const {
    return keypoints ? keypoints->keypoints : std::vector<Keypoint>{};
}

// Drops the z coordinate: a keypoint at (10, 20, 5) is returned as (10, 20).
std::vector<Point2f> ImgDetection::getKeypoints2f() const {
    std::vector<Point2f> points;
    if(!keypoints) return points;
    points.reserve(keypoints->keypoints.size());
    for(const auto& kp : keypoints->keypoints) points.emplace_back(kp.imageCoordinates.x, kp.imageCoordinates.y);
    return points;
}

std::vector<Point3f> ImgDetection::getKeypoints3f() const {
    std::vector<Point3f> points;
    if(!keypoints) return points;
    points.reserve(keypoints->keypoints.size());
    for(const auto& kp : keypoints->keypoints) points.push_back(kp.imageCoordinates);
    return points;
}

std::vector<Edge> ImgDetection::getEdges() const {
    return keypoints ? keypoints->edges : std::vector<Edge>{};
}

void ImgDetection::setKeypoints(const KeypointsList& list) {
    keypoints = list;
}

// Builds a new list from the points alone, so edges stored earlier are dropped. Call setEdges()
// after this, not before.
void ImgDetection::setKeypoints(const std::vector<Keypoint>& points) {
    keypoints = KeypointsList(points);
}

void ImgDetection::setKeypoints(const std::vector<Keypoint>& points, const std::vector<Edge>& edges) {
    keypoints = KeypointsList(points, edges);
}

void ImgDetection::setKeypoints(const std::vector<Point3f>& points) {
    std::vector<Keypoint> list;
    list.reserve(points.size());
    for(const auto& p : points) {
        Keypoint kp;
        kp.imageCoordinates = p;
        // Bare points bring no confidence of their own, so 0 is stored for each.
        kp.confidence = 0.0f;
        list.push_back(kp);
    }
    keypoints = KeypointsList(std::move(list));
}

// Adds z = 0 and goes through the Point3f overload: (10, 20) is stored as (10, 20, 0) with
// confidence 0.
void ImgDetection::setKeypoints(const std::vector<Point2f>& points) {
    std::vector<Point3f> list;
    list.reserve(points.size());
    for(const auto& p : points) list.emplace_back(p.x, p.y, 0.0f);
    setKeypoints(list);
}

void ImgDetection::setEdges(const std::vector<Edge>& edges) {
    // Edges are kept inside the keypoint list, so without a list there is nowhere to put them.
    if(!keypoints) throw std::runtime_error("No keypoints set, cannot set edges.");
    keypoints->setEdges(edges);
}

void ImgDetection::transform(const ImgTransformation& from, const ImgTransformation& to) {
    const auto size = to.getSize();
    const auto mapped = from.remapRectTo(to, getBoundingBox());
    setBoundingBox(mapped, static_cast<unsigned int>(size.first), static_cast<unsigned int>(size.second));
    if(keypoints) {
        // The points are changed in a copy that is moved back at the end, so a throw while mapping
        // leaves the stored keypoints as they were. The box has already been updated by then.
        auto list = *keypoints;
        for(auto& kp : list.keypoints) {
            const auto p = from.remapPointTo(to, Point2f(kp.imageCoordinates.x, kp.imageCoordinates.y));
            // Only x and y are mapped; z, confidence and the edges keep their values.
            kp.imageCoordinates.x = p.x;
            kp.imageCoordinates.y = p.y;
        }
        keypoints = std::move(list);
    }
}

}  // namespace zel
