// Geometry of a filter round: intersection areas of rotated boxes, seam pieces of a wrapping
// panorama, mask pixel counts and the region test. All in output pixels.
#include <algorithm>
#include <cmath>

#include "pipeline/node/host/detfilter/FilterRoundRecords.hpp"

namespace zel {
namespace impl {

namespace {

// Does the plane geometry of a round on rotated rectangles in pixels. Clipping one rectangle by
// another gives their common area, which also decides whether a box meets the image. On a wrapping
// panorama splitAtSeam cuts a box into pieces between the seams, and callers pass those pieces on
// to the image test or the mask count. The member functions read the period, seams, output size
// and masks of the context, so prepareRound has to run before them.
constexpr float LargestFloat = std::numeric_limits<float>::max();

struct Vertex {
    float x;
    float y;
};

// Points on the edge line count as inside, so boxes that only touch give an empty or flat polygon.
float sideOf(const Vertex& p, const Vertex& e, const Vertex& f) {
    // The sign of a cross product. For e = (0, 0) and f = (10, 0), the point (5, 3) gives 30 and
    // is inside, while (5, -3) gives -30. Clip corners must therefore run in the direction that
    // puts the interior on the positive side.
    return (p.y - e.y) * (f.x - e.x) - (p.x - e.x) * (f.y - e.y);
}

}  // namespace

RotatedRect pixelRect(float cx, float cy, float width, float height, float angle) {
    return RotatedRect(Point2f(cx, cy, false), Size2f(width, height, false), angle);
}

// Brings the angle into the range above -45 up to 45 degrees without moving the rectangle; a
// quarter turn swaps the sides. A 40 x 20 box at 100 degrees has remainder -80 and becomes 20 x 40
// at 10 degrees. Exactly -45 becomes 45, so both spellings end alike.
RotatedRect foldAngle(RotatedRect box) {
    const float r = std::remainder(box.angle, 180.0f);
    // remainder also gives NaN for an infinite angle; the size then stays unswapped.
    if(std::isnan(r)) {
        box.angle = r;
        return box;
    }
    if(r <= -45.0f) {
        box.angle = r + 90.0f;
        std::swap(box.size.width, box.size.height);
    } else if(r > 45.0f) {
        box.angle = r - 90.0f;
        std::swap(box.size.width, box.size.height);
    } else {
        box.angle = r;
    }
    return box;
}

// Cuts the polygon of a by each edge of b in turn and measures what is left. Two upright 10 x 10
// boxes shifted by 5 along x give 50.
float rotatedIntersectionArea(const RotatedRect& a, const RotatedRect& b) {
    const auto subjectCorners = a.getPoints();
    const auto clipCorners = b.getPoints();
    // Clipping a quadrilateral by four half-planes never yields more than eight points.
    std::vector<Vertex> subject;
    std::vector<Vertex> next;
    subject.reserve(8);
    next.reserve(8);
    for(const auto& p : subjectCorners) subject.push_back({p.x, p.y});
    for(std::size_t k = 0; k < 4; ++k) {
        const Vertex e{clipCorners[k].x, clipCorners[k].y};
        const Vertex f{clipCorners[(k + 1) % 4].x, clipCorners[(k + 1) % 4].y};
        next.clear();
        for(std::size_t i = 0; i < subject.size(); ++i) {
            const Vertex& q = subject[i];
            // The previous corner, closing the ring at i = 0. Adding the size first keeps the
            // unsigned index from wrapping.
            const Vertex& p = subject[(i + subject.size() - 1) % subject.size()];
            const float sideP = sideOf(p, e, f);
            const float sideQ = sideOf(q, e, f);
            const bool insideP = sideP >= 0.0f;
            const bool insideQ = sideQ >= 0.0f;
            if(insideP != insideQ) {
                // Exactly one end is inside, so finite sides cannot give a zero divisor. Sides 30
                // and -10 give t = 0.75, three quarters of the way from p to q.
                const float t = sideP / (sideP - sideQ);
                next.push_back({p.x + t * (q.x - p.x), p.y + t * (q.y - p.y)});
            }
            // Pushed after the crossing point, so the corners stay in order for the next edge and
            // the area sum.
            if(insideQ) next.push_back(q);
        }
        subject.swap(next);
        if(subject.empty()) return 0.0f;
    }
    // Shoelace formula, summed in double because large products nearly cancel for small boxes far
    // from the origin. The absolute value below makes the corner direction irrelevant.
    double sum = 0.0;
    for(std::size_t i = 0; i < subject.size(); ++i) {
        const Vertex& p = subject[i];
        const Vertex& q = subject[(i + 1) % subject.size()];
        sum += static_cast<double>(p.x) * static_cast<double>(q.y) - static_cast<double>(p.y) * static_cast<double>(q.x);
    }
    return static_cast<float>(std::fabs(sum) * 0.5);
}

bool overlapsImage(std::uint64_t width, std::uint64_t height, const RotatedRect& box) {
    const auto w = static_cast<float>(width);
    const auto h = static_cast<float>(height);
    // Strictly above 0, so a box that only touches the image border is off the image, as is one
    // whose area is NaN.
    return rotatedIntersectionArea(box, pixelRect(w * 0.5f, h * 0.5f, w, h, 0.0f)) > 0.0f;
}

RotatedRect axisAlignedBounds(const std::vector<std::array<float, 2>>& points) {
    // at(0) throws for an empty list, which makes the unchecked accesses after it valid.
    float minX = points.at(0)[0], maxX = points[0][0], minY = points[0][1], maxY = points[0][1];
    for(const auto& p : points) {
        minX = std::min(minX, p[0]);
        maxX = std::max(maxX, p[0]);
        minY = std::min(minY, p[1]);
        maxY = std::max(maxY, p[1]);
    }
    return pixelRect((minX + maxX) * 0.5f, (minY + maxY) * 0.5f, maxX - minX, maxY - minY, 0.0f);
}

bool isInsideRegion(const Rect& region, const FilterCandidate& candidate) {
    for(const auto& corner : candidate.pixelBox.getPoints()) {
        // Written so that a NaN corner fails.
        const bool insideX = region.x <= corner.x && corner.x <= region.x + region.width;
        const bool insideY = region.y <= corner.y && corner.y <= region.y + region.height;
        if(!insideX || !insideY) return false;
    }
    return true;
}

std::vector<SeamPiece> FilterRoundContext::splitAtSeam(const RotatedRect& box) const {
    // Without a positive period there is no seam, and a tilted box is never cut; both come back as
    // one piece with offset 0.
    if(!(period > 0.0f) || box.angle != 0.0f) return {SeamPiece{0.0f, box}};
    const auto outer = box.getOuterRect();
    if(!(outer[0] < seamLeft) && !(outer[2] > seamRight)) return {SeamPiece{0.0f, box}};

    std::vector<SeamPiece> pieces;
    // Tries the box one period to the left, in place and one to the right, each clipped to the
    // seams. With seams 0 and 600, a box from 580 to 630 gives 0 to 30 and 580 to 600.
    for(const float offset : {-period, 0.0f, period}) {
        const float lo = std::max(outer[0] + offset, seamLeft);
        const float hi = std::min(outer[2] + offset, seamRight);
        if(hi > lo) pieces.push_back({offset, pixelRect((lo + hi) * 0.5f, box.center.y, hi - lo, box.size.height, 0.0f)});
    }
    if(pieces.size() > 1) {
        // Slivers under one pixel go whenever a wider piece exists.
        float widest = 0.0f;
        for(const auto& piece : pieces) widest = std::max(widest, piece.rect.size.width);
        // The threshold never exceeds the widest piece, so at least one piece survives.
        const float threshold = std::min(1.0f, widest);
        pieces.erase(std::remove_if(pieces.begin(), pieces.end(), [threshold](const SeamPiece& piece) { return piece.rect.size.width < threshold; }),
                     pieces.end());
    }
    return pieces;
}

std::uint64_t FilterRoundContext::countMaskPixels(const RotatedRect& rect, const ImgFrame& mask) const {
    if(!(rect.size.width > 0.0f) || !(rect.size.height > 0.0f)) return 0;
    const auto outer = rect.getOuterRect();
    for(const float value : outer) {
        // Keeps NaN and infinite bounds away from the integer conversions below.
        if(!(std::fabs(value) <= LargestFloat)) return 0;
    }
    // Clamped in double, so the conversions to indices below are in range.
    const auto clampTo = [](float value, std::uint64_t limit) {
        const double v = static_cast<double>(value);
        return static_cast<std::uint64_t>(std::min(std::max(v, 0.0), static_cast<double>(limit)));
    };
    // A half-open range that encloses the box: bounds of 2.3 and 5.6 visit columns 2 to 5. The
    // exact test follows per pixel.
    const std::uint64_t x0 = clampTo(std::floor(outer[0]), outWidth);
    const std::uint64_t y0 = clampTo(std::floor(outer[1]), outHeight);
    const std::uint64_t x1 = clampTo(std::ceil(outer[2]), outWidth);
    const std::uint64_t y1 = clampTo(std::ceil(outer[3]), outHeight);
    if(y0 >= y1) return 0;

    const double theta = static_cast<double>(rect.angle) * M_PI / 180.0;
    const double s = std::sin(theta);
    const double c = std::cos(theta);
    const double halfWidth = static_cast<double>(rect.size.width) * 0.5;
    const double halfHeight = static_cast<double>(rect.size.height) * 0.5;
    const auto data = mask.getData();
    const std::uint64_t stride = mask.getStride();
    const std::uint64_t first = mask.fb.p1Offset;
    std::uint64_t count = 0;
    for(std::uint64_t y = y0; y < y1; ++y) {
        const std::uint64_t rowStart = first + y * stride;
        // The round checked the payload against the output size; a frame handed in directly is
        // read only as far as it reaches.
        if(rowStart > data.size() || data.size() - rowStart < x1) break;
        const std::uint8_t* row = data.data() + rowStart;
        const double dy = (static_cast<double>(y) + 0.5) - static_cast<double>(rect.center.y);
        for(std::uint64_t x = x0; x < x1; ++x) {
            if(row[x] == 0) continue;
            const double dx = (static_cast<double>(x) + 0.5) - static_cast<double>(rect.center.x);
            // Turns the offset of the pixel centre into the box's own axes, so a tilted box needs
            // only two comparisons with its half sizes. Centres on an edge count.
            if(std::fabs(c * dx + s * dy) <= halfWidth && std::fabs(c * dy - s * dx) <= halfHeight) ++count;
        }
    }
    return count;
}

bool FilterRoundContext::hasMaskSupport(const RotatedRect& rect, std::uint64_t source) const {
    // An input without a mask counts as supported, so it is not held back for lacking one.
    if(source >= sourceMasks.size() || !sourceMasks[source]) return true;
    return countMaskPixels(rect, *sourceMasks[source]) > 0;
}

}  // namespace impl
}  // namespace zel
