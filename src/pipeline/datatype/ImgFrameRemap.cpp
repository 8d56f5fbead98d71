// Points and rectangles between a frame, its source image and other frames.
#include <cmath>
#include <stdexcept>

#include "zelvio/pipeline/datatype/ImgFrame.hpp"

namespace zel {
namespace {

// Carries points and rectangles between a frame, its source image and another frame through the
// transformations the frames hold. A rectangle is brought to pixels if it came normalized, given a
// centre and a zero angle, mapped as a rotated rectangle and boxed again along the axes; a
// normalized input gets a normalized result, measured against the image it lands in. Mapping
// between two frames first compares their source geometry.
RotatedRect toRotated(const Rect& r) {
    return RotatedRect(Point2f(r.x + r.width * 0.5f, r.y + r.height * 0.5f), Size2f(r.width, r.height), 0.0f);
}

// The axis-aligned box around the corners, each value rounded half away from zero.
Rect boundingRect(const RotatedRect& r) {
    const auto corners = r.getPoints();
    float minX = corners[0].x, maxX = corners[0].x, minY = corners[0].y, maxY = corners[0].y;
    for(const auto& c : corners) {
        minX = std::min(minX, c.x);
        maxX = std::max(maxX, c.x);
        minY = std::min(minY, c.y);
        maxY = std::max(maxY, c.y);
    }
    // The size is rounded from the exact extent, not from the rounded edges: corners from 10.4 to
    // 20.6 give x 10 and width 10, so the right edge lands on 20 and not on 21.
    return Rect(std::round(minX), std::round(minY), std::round(maxX - minX), std::round(maxY - minY));
}

void checkSameCamera(const ImgFrame& a, const ImgFrame& b) {
    // Different instance numbers count as different cameras and are not compared. Frames with the
    // same number must agree exactly, the fields of view included: floats that differ in the last
    // digit already throw.
    if(a.getInstanceNum() != b.getInstanceNum()) return;
    const bool same = a.getSourceWidth() == b.getSourceWidth() && a.getSourceHeight() == b.getSourceHeight()
                      && a.getSourceHFov() == b.getSourceHFov() && a.getSourceVFov() == b.getSourceVFov();
    if(!same) throw std::runtime_error("Frames have the same instance numbers, but different source dimensions and/or FOVs.");
}

int asInt(std::uint32_t v) {
    return static_cast<int>(v);
}

}  // namespace

bool ImgFrame::validateTransformations() const {
    // The transformation keeps its own sizes beside those of the frame. ImgFrame::setSize changes
    // only the frame's, so the transformation has to be brought to the same size before a point
    // can be mapped.
    return transformation.isValid() && transformation.getSize() == std::make_pair<std::size_t, std::size_t>(getWidth(), getHeight())
           && transformation.getSourceSize() == std::make_pair<std::size_t, std::size_t>(getSourceWidth(), getSourceHeight());
}

Point2f ImgFrame::remapPointFromSource(const Point2f& point) const {
    // Points are accepted in pixels only, unlike rectangles, which are converted on the way in and
    // out.
    if(point.isNormalized()) throw std::runtime_error("Point must be denormalized");
    if(!validateTransformations()) throw std::runtime_error("ImgTransformation is not valid");
    return transformation.transformPoint(point);
}

Point2f ImgFrame::remapPointToSource(const Point2f& point) const {
    if(point.isNormalized()) throw std::runtime_error("Point must be denormalized");
    if(!validateTransformations()) throw std::runtime_error("ImgTransformation is not valid");
    return transformation.invTransformPoint(point);
}

Rect ImgFrame::remapRectFromSource(const Rect& rect) const {
    const bool normalized = rect.isNormalized();
    // Normalized input is a share of the source, the result a share of this frame. With a 1000
    // wide source scaled to 500, x 0.1 and width 0.2 become 100 and 200, map to 50 and 100, and
    // return as 0.1 and 0.2.
    const Rect pixels = normalized ? rect.denormalize(asInt(getSourceWidth()), asInt(getSourceHeight())) : rect;
    const Rect result = boundingRect(transformation.transformRect(toRotated(pixels)));
    return normalized ? result.normalize(asInt(getWidth()), asInt(getHeight())) : result;
}

Rect ImgFrame::remapRectToSource(const Rect& rect) const {
    const bool normalized = rect.isNormalized();
    const Rect pixels = normalized ? rect.denormalize(asInt(getWidth()), asInt(getHeight())) : rect;
    const Rect result = boundingRect(transformation.invTransformRect(toRotated(pixels)));
    return normalized ? result.normalize(asInt(getSourceWidth()), asInt(getSourceHeight())) : result;
}

float ImgFrame::getSourceHFov() const {
    // Passing true selects the source size and source intrinsics, so crops and scaling of the
    // frame do not alter the value that checkSameCamera compares.
    return transformation.getHFov(true);
}

float ImgFrame::getSourceDFov() const {
    return transformation.getDFov(true);
}

float ImgFrame::getSourceVFov() const {
    return transformation.getVFov(true);
}

Point2f ImgFrame::remapPointBetweenFrames(const Point2f& point, const ImgFrame& originFrame, const ImgFrame& destFrame) {
    checkSameCamera(originFrame, destFrame);
    return originFrame.transformation.remapPointTo(destFrame.transformation, point);
}

Rect ImgFrame::remapRectBetweenFrames(const Rect& rect, const ImgFrame& originFrame, const ImgFrame& destFrame) {
    checkSameCamera(originFrame, destFrame);
    const bool normalized = rect.isNormalized();
    const Rect pixels = normalized ? rect.denormalize(asInt(originFrame.getWidth()), asInt(originFrame.getHeight())) : rect;
    const Rect result = boundingRect(originFrame.transformation.remapRectTo(destFrame.transformation, toRotated(pixels)));
    return normalized ? result.normalize(asInt(destFrame.getWidth()), asInt(destFrame.getHeight())) : result;
}

}  // namespace zel
