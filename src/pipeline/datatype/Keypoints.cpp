// Keypoints with skeleton edges: the edge check, re-mapping, link form and visualization.
#include "zelvio/pipeline/datatype/Keypoints.hpp"

#include "pipeline/datatype/BetaMessageSupport.hpp"
#include "zelvio/pipeline/datatype/ImgAnnotations.hpp"
#include "zelvio/utility/Serialization.hpp"

namespace zel {
namespace beta {
namespace {

const Color kKeypointColor(0.0f, 1.0f, 1.0f, 1.0f);
const Color kEdgeColor(21.0f / 255.0f, 127.0f / 255.0f, 88.0f / 255.0f, 1.0f);
const Color kNoFill(0.0f, 0.0f, 0.0f, 0.0f);
constexpr float kThickness = 1.0f;

// Drops z and passes no normalized flag, leaving the form of the coordinates unstated.
Point2f unmarked(const Keypoint& keypoint) {
    return Point2f(keypoint.imageCoordinates.x, keypoint.imageCoordinates.y);
}

// Same x and y as unmarked, but declared normalized; the edge lines of the visualization use this
// form.
Point2f markedNormalized(const Keypoint& keypoint) {
    return Point2f(keypoint.imageCoordinates.x, keypoint.imageCoordinates.y, true);
}

}  // namespace

Keypoints::~Keypoints() = default;

std::vector<Keypoint> Keypoints::getKeypoints() const {
    return keypointsList.keypoints;
}

void Keypoints::setKeypoints(const std::vector<Keypoint>& keypoints) {
    keypointsList.keypoints = keypoints;
    // Edges hold indices into the keypoint list, so the old ones would point at unrelated entries
    // of the new list.
    keypointsList.edges.clear();
}

void Keypoints::setKeypoints(const std::vector<Keypoint>& keypoints, const std::vector<Edge>& edges) {
    keypointsList.keypoints = keypoints;
    // The new keypoints are stored first, so setEdges works against the list that the indices
    // refer to.
    keypointsList.setEdges(edges);
}

std::vector<Edge> Keypoints::getEdges() const {
    return keypointsList.edges;
}

void Keypoints::setEdges(const std::vector<Edge>& edges) {
    keypointsList.setEdges(edges);
}

std::vector<Point2f> Keypoints::getPoints2f() const {
    std::vector<Point2f> points;
    points.reserve(keypointsList.keypoints.size());
    for(const auto& keypoint : keypointsList.keypoints) points.push_back(unmarked(keypoint));
    return points;
}

std::vector<Point3f> Keypoints::getPoints3f() const {
    std::vector<Point3f> points;
    points.reserve(keypointsList.keypoints.size());
    for(const auto& keypoint : keypointsList.keypoints) points.push_back(keypoint.imageCoordinates);
    return points;
}

void Keypoints::serialize(std::vector<std::uint8_t>& metadata, DatatypeEnum& datatype) const {
    metadata = utility::serializeNop(*this);
    datatype = getDatatype();
}

DatatypeEnum Keypoints::getDatatype() const {
    return DatatypeEnum::Keypoints;
}

// Draws all keypoints as one POINTS annotation and each usable edge as a line strip of its own,
// since edges need not form a single chain.
Buffer::VisualizationMessage Keypoints::getVisualizationMessage() const {
    const auto& keypoints = keypointsList.keypoints;
    ImgAnnotation annotation;
    // One slot for the keypoints plus one per edge: three edges reserve four.
    annotation.points.reserve(1 + keypointsList.edges.size());

    PointsAnnotation all;
    all.type = PointsAnnotationType::POINTS;
    all.points = getPoints2f();
    all.outlineColor = kKeypointColor;
    all.fillColor = kNoFill;
    all.thickness = kThickness;
    annotation.points.push_back(std::move(all));

    for(const auto& edge : keypointsList.edges) {
        // An index past the end would read outside the vector, so such an edge is left out and the
        // rest are still drawn. With 3 keypoints, edge {1, 3} is skipped.
        if(edge[0] >= keypoints.size() || edge[1] >= keypoints.size()) continue;
        PointsAnnotation line;
        line.type = PointsAnnotationType::LINE_STRIP;
        line.points = {markedNormalized(keypoints[edge[0]]), markedNormalized(keypoints[edge[1]])};
        line.outlineColor = kEdgeColor;
        line.fillColor = kEdgeColor;
        line.thickness = kThickness;
        annotation.points.push_back(std::move(line));
    }
    return detail::annotationsOf(*this, std::move(annotation));
}

// Only x and y are re-mapped; z keeps its old value.
void Keypoints::transformToInternal(const ImgTransformation& target) {
    // Held by value, so the source stays intact when setTransformation replaces the message's own
    // at the end.
    const ImgTransformation source = detail::requireTransformation(*this, "Source transformation is not set, cannot transform keypoints.");
    // The work is done on a copy, so an exception halfway leaves the message with its old
    // coordinates and its matching old transformation.
    KeypointsList remapped = keypointsList;
    for(auto& keypoint : remapped.keypoints) {
        const Point2f moved = source.remapPointTo(target, unmarked(keypoint));
        keypoint.imageCoordinates.x = moved.x;
        keypoint.imageCoordinates.y = moved.y;
    }
    keypointsList = std::move(remapped);
    // Comes last because the coordinates and the transformation must describe the same image; a
    // second re-mapping starts from this one.
    setTransformation(target);
}

}  // namespace beta
}  // namespace zel
