// Re-mapping of tracklets between images and cameras, and their link form.
#include "zelvio/pipeline/datatype/Tracklets.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "zelvio/utility/Matrix.hpp"
#include "zelvio/utility/Serialization.hpp"

namespace zel {

namespace {

// Axis-aligned bounds {minX, minY, maxX, maxY} of a rectangle's corners, ignoring its flags.
std::array<float, 4> cornerBounds(const RotatedRect& r) {
    // The angle is in degrees, while the sine and cosine below take radians.
    const float t = r.angle * 3.1415927f / 180.0f;
    const float s = std::sin(t);
    const float c = std::cos(t);
    const float hw = 0.5f * r.size.width;
    const float hh = 0.5f * r.size.height;
    // The corners are offsets from the centre, so they turn about the centre. A 4 by 2 rectangle
    // at (10, 10) turned by 90 degrees gives the bounds {9, 8, 11, 12}.
    const float offsets[4][2] = {{-hw, -hh}, {hw, -hh}, {hw, hh}, {-hw, hh}};
    std::array<float, 4> b{};
    for(int i = 0; i < 4; ++i) {
        const float x = r.center.x + offsets[i][0] * c - offsets[i][1] * s;
        const float y = r.center.y + offsets[i][0] * s + offsets[i][1] * c;
        // The first corner seeds all four bounds; without that, the initial zeros would win as
        // minimum for a rectangle at positive coordinates.
        if(i == 0 || x < b[0]) b[0] = x;
        if(i == 0 || y < b[1]) b[1] = y;
        if(i == 0 || x > b[2]) b[2] = x;
        if(i == 0 || y > b[3]) b[3] = y;
    }
    return b;
}

}  // namespace

SpatialImgDetection createSpatialDetection(const ImgDetection& detection, Point3f spatialCoordinates) {
    SpatialImgDetection spatial(detection.getBoundingBox(), spatialCoordinates, detection.labelName, detection.confidence, detection.label);
    const auto keypoints = detection.getKeypoints();
    // Without keypoints there is nothing for edges to connect, so the box, label and position are
    // the full result.
    if(keypoints.empty()) return spatial;
    std::vector<SpatialKeypoint> spatialKeypoints;
    spatialKeypoints.reserve(keypoints.size());
    for(const auto& kp : keypoints) {
        SpatialKeypoint sk;
        // Assigning through the base reference copies the 2D part of the keypoint and leaves the
        // spatial part to the next line.
        static_cast<Keypoint&>(sk) = kp;
        // Each keypoint gets the position of the whole object, as the 2D detection has no depth
        // per keypoint.
        sk.spatialCoordinates = spatialCoordinates;
        spatialKeypoints.push_back(sk);
    }
    spatial.setKeypoints(spatialKeypoints, detection.getEdges());
    return spatial;
}

void Tracklet::transform(const ImgTransformation& from, const ImgTransformation& to, LengthUnit unit) {
    // Taken before spatialCoordinates is replaced further down, since the region must be projected
    // with the depth seen from the source. A unit factor of 100 turns z = 150 into 1500 mm.
    const float depthMm = spatialCoordinates.z * (1000.0f / getLengthUnitFactor(unit));

    if(velocity) {
        // Velocity is a direction with a magnitude, so only the rotation applies; the offset
        // between the cameras must not be added to it.
        const auto rotated = matrix::matVecMul(from.getRotationMatrixTo(to), std::array<float, 3>{velocity->x, velocity->y, velocity->z});
        velocity = Point3f(rotated[0], rotated[1], rotated[2]);
    }

    // The 2D detection is widened to a spatial one so that box, keypoints and 3D position move in
    // a single transform, then it is split up again.
    auto spatial = createSpatialDetection(srcImgDetection, spatialCoordinates);
    // The keypoints need their unit before the transform reads their coordinates.
    if(spatial.keypoints) spatial.keypoints->unit = unit;
    spatial.transform(from, to, unit);
    srcImgDetection = spatial.getImgDetection();
    spatialCoordinates = spatial.spatialCoordinates;

    // Without an explicit flag the region's far edges decide: x = 0.2 with width 0.5 ends at 0.7
    // and counts as normalized, x = 100 counts as pixels.
    const bool normalized = roi.hasNormalized ? roi.normalized : (roi.x + roi.width <= 1.0f && roi.y + roi.height <= 1.0f);
    const RotatedRect r(Point2f(roi.x + 0.5f * roi.width, roi.y + 0.5f * roi.height, normalized), Size2f(roi.width, roi.height, normalized), 0.0f);
    // Projection needs a positive depth; at zero or below, the rectangle is remapped without one.
    const RotatedRect r2 = depthMm > 0 ? from.projectRectTo(to, r, depthMm) : from.remapRectTo(to, r);

    const auto size = to.getSize();
    const auto w = static_cast<float>(size.first);
    const auto h = static_cast<float>(size.second);
    if(r2.isNormalized()) {
        if(size.first == 0 || size.second == 0) throw std::runtime_error("Width and height must be non-zero to denormalize RotatedRect");
        // Corners are turned in pixels because normalized axes have different scales. In a 1000 by
        // 500 image a 0.2 by 0.2 box is 200 by 100 pixels; turned by 90 degrees it is 100 by 200,
        // hence 0.1 by 0.4.
        const RotatedRect pixels(Point2f(r2.center.x * w, r2.center.y * h), Size2f(r2.size.width * w, r2.size.height * h), r2.angle);
        const auto b = cornerBounds(pixels);
        roi.x = b[0] / w;
        roi.y = b[1] / h;
        roi.width = b[2] / w - b[0] / w;
        roi.height = b[3] / h - b[1] / h;
    } else {
        const auto b = cornerBounds(r2);
        roi.x = b[0];
        roi.y = b[1];
        roi.width = b[2] - b[0];
        roi.height = b[3] - b[1];
    }
}

Tracklets::~Tracklets() = default;

void Tracklets::serialize(std::vector<std::uint8_t>& metadata, DatatypeEnum& datatype) const {
    metadata = utility::serializeNop(*this);
    datatype = getDatatype();
}

DatatypeEnum Tracklets::getDatatype() const {
    return DatatypeEnum::Tracklets;
}

void Tracklets::transformToInternal(const ImgTransformation& target) {
    if(!transformation) throw std::runtime_error("Source transformation is not set, cannot transform tracklets.");
    // Each tracklet is converted from the same source, and the target is stored only after the
    // loop, so the message's transformation matches its coordinates.
    const ImgTransformation source = *transformation;
    for(auto& tracklet : tracklets) tracklet.transform(source, target, unit);
    setTransformation(target);
}

}  // namespace zel
