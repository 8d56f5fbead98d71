// Point access, bounding box and link form of point clouds.
#include "zelvio/pipeline/datatype/PointCloudData.hpp"

#include <cstring>
#include <stdexcept>

#include "zelvio/utility/Serialization.hpp"

namespace zel {

namespace {

constexpr std::size_t kPointSize = 3 * sizeof(float);
constexpr std::size_t kColorPointSize = sizeof(Point3fRGBA);
static_assert(kColorPointSize == 16, "coloured points are 16 bytes on the wire");

// Reads point i of a payload whose points are `stride` bytes apart; callers keep i below
// size / stride, so every read lies inside the payload.
Point3f readPoint(const std::uint8_t* payload, std::size_t i, std::size_t stride) {
    float xyz[3];
    std::memcpy(xyz, payload + i * stride, sizeof xyz);
    return {xyz[0], xyz[1], xyz[2]};
}

}  // namespace

PointCloudData::PointCloudData() {
    transformation = ImgTransformation();
}

PointCloudData::~PointCloudData() = default;

unsigned int PointCloudData::getWidth() const {
    return width;
}

unsigned int PointCloudData::getHeight() const {
    return height;
}

unsigned int PointCloudData::getInstanceNum() const {
    return instanceNum;
}

PointCloudData& PointCloudData::setWidth(unsigned int value) {
    width = value;
    return *this;
}

PointCloudData& PointCloudData::setHeight(unsigned int value) {
    height = value;
    return *this;
}

PointCloudData& PointCloudData::setInstanceNum(unsigned int value) {
    instanceNum = value;
    return *this;
}

PointCloudData& PointCloudData::setSize(unsigned int w, unsigned int h) {
    setWidth(w);
    return setHeight(h);
}

PointCloudData& PointCloudData::setSize(std::tuple<unsigned int, unsigned int> size) {
    return setSize(std::get<0>(size), std::get<1>(size));
}

float PointCloudData::getMinX() const {
    return minx;
}
float PointCloudData::getMinY() const {
    return miny;
}
float PointCloudData::getMinZ() const {
    return minz;
}
float PointCloudData::getMaxX() const {
    return maxx;
}
float PointCloudData::getMaxY() const {
    return maxy;
}
float PointCloudData::getMaxZ() const {
    return maxz;
}

PointCloudData& PointCloudData::setMinX(float value) {
    minx = value;
    return *this;
}
PointCloudData& PointCloudData::setMinY(float value) {
    miny = value;
    return *this;
}
PointCloudData& PointCloudData::setMinZ(float value) {
    minz = value;
    return *this;
}
PointCloudData& PointCloudData::setMaxX(float value) {
    maxx = value;
    return *this;
}
PointCloudData& PointCloudData::setMaxY(float value) {
    maxy = value;
    return *this;
}
PointCloudData& PointCloudData::setMaxZ(float value) {
    maxz = value;
    return *this;
}

bool PointCloudData::isOrganized() const {
    return height > 1;
}

bool PointCloudData::isSparse() const {
    return !isOrganized();
}

bool PointCloudData::isColor() const {
    return color;
}

PointCloudData& PointCloudData::setColor(bool value) {
    color = value;
    return *this;
}

void PointCloudData::setSparse(bool) {
    throw std::logic_error(
        "PointCloudData::setSparse() is deprecated and removed. Organization is now determined by width/height: set height=1 for sparse "
        "(N\u00d71) or height>1 for organized.");
}

void PointCloudData::setPoints(const std::vector<Point3f>& points) {
    std::vector<std::uint8_t> bytes(points.size() * kPointSize);
    for(std::size_t i = 0; i < points.size(); ++i) {
        const float xyz[3] = {points[i].x, points[i].y, points[i].z};
        std::memcpy(bytes.data() + i * kPointSize, xyz, kPointSize);
    }
    setData(std::move(bytes));
    color = false;
}

void PointCloudData::setPointsRGB(const std::vector<Point3fRGBA>& points) {
    std::vector<std::uint8_t> bytes(points.size() * kColorPointSize);
    if(!points.empty()) std::memcpy(bytes.data(), points.data(), bytes.size());
    setData(std::move(bytes));
    color = true;
}

std::vector<Point3f> PointCloudData::getPoints() const {
    const auto payload = getData();
    const std::size_t stride = color ? kColorPointSize : kPointSize;
    const std::size_t count = payload.size() / stride;
    std::vector<Point3f> points;
    points.reserve(count);
    for(std::size_t i = 0; i < count; ++i) points.push_back(readPoint(payload.data(), i, stride));
    return points;
}

std::vector<Point3fRGBA> PointCloudData::getPointsRGB() const {
    if(!color) throw std::runtime_error("PointCloudData does not contain color data");
    const auto payload = getData();
    std::vector<Point3fRGBA> points(payload.size() / kColorPointSize);
    if(!points.empty()) std::memcpy(points.data(), payload.data(), points.size() * kColorPointSize);
    return points;
}

PointCloudData& PointCloudData::updateBoundingBox() {
    const auto payload = getData();
    const std::size_t stride = color ? kColorPointSize : kPointSize;
    const std::size_t count = payload.size() / stride;
    if(count == 0) {
        minx = miny = minz = maxx = maxy = maxz = 0.0f;
        return *this;
    }
    const Point3f first = readPoint(payload.data(), 0, stride);
    float lo[3] = {first.x, first.y, first.z};
    float hi[3] = {first.x, first.y, first.z};
    for(std::size_t i = 0; i < count; ++i) {
        const Point3f p = readPoint(payload.data(), i, stride);
        const float v[3] = {p.x, p.y, p.z};
        for(int axis = 0; axis < 3; ++axis) {
            // Plain comparisons: a NaN coordinate never replaces a bound.
            if(v[axis] < lo[axis]) lo[axis] = v[axis];
            if(v[axis] > hi[axis]) hi[axis] = v[axis];
        }
    }
    minx = lo[0];
    miny = lo[1];
    minz = lo[2];
    maxx = hi[0];
    maxy = hi[1];
    maxz = hi[2];
    return *this;
}

const ImgTransformation& PointCloudData::getTransformation() const {
    if(!transformation) throw std::runtime_error("Transformation is not set");
    return *transformation;
}

PointCloudData& PointCloudData::setTransformation(const ImgTransformation& value) {
    transformation = value;
    return *this;
}

void PointCloudData::transformToInternal(const ImgTransformation&) {}

void PointCloudData::serialize(std::vector<std::uint8_t>& metadata, DatatypeEnum& datatype) const {
    metadata = utility::serializeNop(*this);
    datatype = getDatatype();
}

DatatypeEnum PointCloudData::getDatatype() const {
    return DatatypeEnum::PointCloudData;
}


}  // namespace zel
