// Outer rectangles of point sets.
#include "zelvio/pipeline/datatype/OuterRect.hpp"

#include <algorithm>

#include <opencv2/imgproc.hpp>

namespace zel {
namespace impl {

std::array<float, 4> getOuterRect(const std::vector<std::array<float, 2>>& points) {
    float maxY = points.at(0)[1], minY = points[0][1], maxX = points[0][0], minX = points[0][0];
    for(const auto& p : points) {
        maxY = std::max(maxY, p[1]);
        minY = std::min(minY, p[1]);
        maxX = std::max(maxX, p[0]);
        minX = std::min(minX, p[0]);
    }
    return {maxY, minY, maxX, minX};
}

RotatedRect getOuterRotatedRect(const std::vector<std::array<float, 2>>& points) {
    if(points.empty()) return RotatedRect();
    std::vector<cv::Point2f> cvPoints;
    cvPoints.reserve(points.size());
    for(const auto& p : points) cvPoints.emplace_back(p[0], p[1]);
    const cv::RotatedRect r = cv::minAreaRect(cvPoints);
    RotatedRect out(Point2f(r.center.x, r.center.y), Size2f(r.size.width, r.size.height), r.angle);
    while(out.angle >= 90.0f) {
        out.angle -= 90.0f;
        std::swap(out.size.width, out.size.height);
    }
    return out;
}

}  // namespace impl
}  // namespace zel
