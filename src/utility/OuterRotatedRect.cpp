// Convex hull by Sklansky's scan and the minimum-area rectangle by rotating calipers, in float
// arithmetic with the rounding that image geometry elsewhere in the library expects.
#include "zelvio/utility/OuterRotatedRect.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <numeric>
#include <optional>
#include <stdexcept>

namespace {

using Point = PointPort<float>;

bool samePoint(const Point& a, const Point& b) {
    return a.x == b.x && a.y == b.y;
}

// A total order on floats (NaN after every number), so outside input can never break the sort.
int compareFloat(float u, float v) {
    if(u < v) return -1;
    if(v < u) return 1;
    // Also makes -0.0 and 0.0 equal, so y decides between such points.
    if(u == v) return 0;
    const bool uNan = std::isnan(u), vNan = std::isnan(v);
    // Reached with a NaN on either side: NaN against a number gives 1, two NaNs give 0.
    if(uNan || vNan) return static_cast<int>(uNan) - static_cast<int>(vNan);
    return (u > v) - (u < v);
}

// A NaN gives 0, as both comparisons are false.
template <typename T>
int signOf(T value) {
    return (value > 0) - (value < 0);
}

// One monotone chain between two positions of the sorted points; leaves the kept positions in `stack`.
void sklanskyScan(const std::vector<const Point*>& sorted, int start, int end, int nsign, int sign2, std::vector<int>& stack) {
    stack.clear();
    const int incr = end > start ? 1 : -1;
    // Equal ends leave a chain of one position, which the callers' loops rely on when they skip a
    // shared end.
    if(start == end || samePoint(*sorted[start], *sorted[end])) {
        stack.push_back(start);
        return;
    }
    // The top of the stack is the candidate `next`, with `cur` and `prev` right below it. With
    // neighbouring ends `next` already equals `stop`, and the loop does not run.
    int prev = start, cur = start + incr, next = start + 2 * incr;
    stack.insert(stack.end(), {prev, cur, next});
    const int stop = end + incr;
    while(next != stop) {
        const float by = sorted[next]->y - sorted[cur]->y;
        // A candidate that steps back in y against the chain's direction cannot be on it. On the
        // way to the highest point nsign is -1, so a point lower than `cur` is passed over by
        // overwriting the top.
        if(signOf(by) == nsign) {
            next += incr;
            stack.back() = next;
            continue;
        }
        const float ax = sorted[cur]->x - sorted[prev]->x;
        const float bx = sorted[next]->x - sorted[cur]->x;
        const float ay = sorted[cur]->y - sorted[prev]->y;
        // The products are formed in double, where the product of two floats is exact, so the sign
        // of the turn does not suffer from float rounding.
        const double convexity = static_cast<double>(ay) * bx - static_cast<double>(ax) * by;
        // Keeps `cur` only for a strict turn the right way. The test on ax and ay drops a `cur`
        // that coincides with `prev`; points in line give convexity 0 and are dropped too.
        if(signOf(convexity) == sign2 && (ax != 0 || ay != 0)) {
            prev = cur;
            cur = next;
            next += incr;
            stack.push_back(next);
        } else if(prev == start) {
            // Nothing but the start lies below `cur`, so there is no earlier corner to go back to;
            // the candidate replaces `cur` and the stack stays at three entries.
            cur = next;
            stack[1] = cur;
            next += incr;
            stack[2] = next;
        } else {
            // Drops `cur` and tests the same candidate against the corner before it. For instance
            // {0, 2, 3, 4} becomes {0, 2, 4}, with prev 0 and cur 2. At least four entries exist
            // here because `prev` is not the start.
            const std::size_t size = stack.size();
            stack[size - 2] = next;
            cur = prev;
            prev = stack[size - 4];
            stack.pop_back();
        }
    }
    // The top is now the position one step beyond `end`, which is no point of the chain and may
    // lie outside the array.
    stack.pop_back();
}

// Rotates the index list so that it reads as one ascending or descending run when it can.
void shiftToMonotonic(std::vector<int>& hull) {
    // Works on the closed outline, where a monotone run may be broken once by the wrap. {3, 5, 0,
    // 1} has its maximum right before its minimum, so it is ascending and turns into {0, 1, 3, 5}.
    const int m = static_cast<int>(hull.size());
    if(m < 3) return;
    int minPosition = 0, maxPosition = 0, lt = 0;
    for(int i = 1; i < m; ++i) {
        const int index = hull[i];
        lt += hull[i - 1] < index;
        // `lt` counts the ascents so far. More than one rules out a descending cycle and fewer
        // than i - 1 an ascending one; the count left by this break also fails the test after the
        // loop.
        if(lt > 1 && lt < i - 1) break;
        if(index < hull[minPosition]) minPosition = i;
        if(index > hull[maxPosition]) maxPosition = i;
    }
    const int distance = std::abs(maxPosition - minPosition);
    if(!((distance == 1 || distance == m - 1) && (lt <= 1 || lt >= m - 2))) return;
    const bool ascending = (maxPosition + 1) % m == minPosition;
    const int start = ascending ? minPosition : maxPosition;
    if(start == 0) return;
    std::vector<int> rotated(hull.begin() + start, hull.end());
    rotated.insert(rotated.end(), hull.begin(), hull.begin() + start);
    for(int i = 0; i + 1 < m; ++i) {
        // Neighbouring extremes alone do not prove a run, so each pair is checked, and `hull`
        // stays as it was if one disagrees.
        if(ascending != (rotated[i] < rotated[i + 1])) return;
    }
    hull = std::move(rotated);
}

}  // namespace

// Sorts by x, then y, and joins four chains that run from the leftmost and rightmost points to the
// highest and lowest. `clockwise` is meant with y pointing up: the unit square then comes out as
// (0,0), (0,1), (1,1), (1,0). `hull` is cleared before `points` is read, so they must be two
// different vectors.
void convexHullPort(std::vector<Point>& points, std::vector<Point>& hull, bool clockwise) {
    const int n = static_cast<int>(points.size());
    if(n == 0) return;
    hull.clear();

    // Pointers into `points`: a pointer's distance from the start is the input index, and equal
    // points keep their input order.
    std::vector<const Point*> sorted(points.size());
    for(int i = 0; i < n; ++i) sorted[i] = &points[i];
    std::sort(sorted.begin(), sorted.end(), [](const Point* a, const Point* b) {
        if(const int byX = compareFloat(a->x, b->x)) return byX < 0;
        if(const int byY = compareFloat(a->y, b->y)) return byY < 0;
        return a < b;
    });
    const auto order = [&sorted, &points](int position) { return static_cast<int>(sorted[position] - points.data()); };

    int miny = 0, maxy = 0;
    for(int i = 1; i < n; ++i) {
        if(sorted[i]->y < sorted[miny]->y) miny = i;
        if(sorted[i]->y > sorted[maxy]->y) maxy = i;
    }

    std::vector<int> indices;
    // Equal first and last points of the sorted list mean that all points coincide, and input
    // point 0 stands for them.
    if(samePoint(*sorted[0], *sorted[n - 1])) {
        indices.push_back(0);
    } else {
        // Four chains, two at a time, in buffers sized once for the worst case.
        std::vector<int> first, second;
        first.reserve(points.size() + 2);
        second.reserve(points.size() + 2);
        indices.reserve(points.size() + 1);
        std::vector<int>* tlStack = &first;
        std::vector<int>* trStack = &second;
        sklanskyScan(sorted, 0, maxy, -1, 1, *tlStack);
        sklanskyScan(sorted, n - 1, maxy, -1, -1, *trStack);
        // Swapping the sides walks the same outline the other way round.
        if(!clockwise) std::swap(tlStack, trStack);
        const std::vector<int>& tl = *tlStack;
        const std::vector<int>& tr = *trStack;
        const int tlCount = static_cast<int>(tl.size()), trCount = static_cast<int>(tr.size());
        // Leaves out the chain's last position, the highest point, which the next loop brings in;
        // that one in turn leaves out its own start, which begins the lower half. Each shared
        // corner thus appears once.
        for(int i = 0; i < tlCount - 1; ++i) indices.push_back(order(tl[i]));
        for(int i = trCount - 1; i > 0; --i) indices.push_back(order(tr[i]));
        std::optional<int> stop;
        if(trCount > 2) {
            stop = tr[1];
        } else if(tlCount > 2) {
            stop = tl[tlCount - 2];
        }

        std::vector<int>* blStack = &first;
        std::vector<int>* brStack = &second;
        sklanskyScan(sorted, 0, miny, 1, -1, *blStack);
        sklanskyScan(sorted, n - 1, miny, 1, 1, *brStack);
        if(clockwise) std::swap(blStack, brStack);
        const std::vector<int>& bl = *blStack;
        const std::vector<int>& br = *brStack;
        int blCount = static_cast<int>(bl.size()), brCount = static_cast<int>(br.size());
        if(stop) {
            std::optional<int> check;
            if(blCount > 2) {
                check = bl[1];
            } else if(blCount + brCount > 2) {
                // blCount is 1 or 2 here, which gives br[1] or br[0]; the sum being over 2
                // guarantees that the entry exists.
                check = br[2 - blCount];
            }
            // All points on one line: the lower chain only closes the segment.
            if(check && (*check == *stop || samePoint(*sorted[*check], *sorted[*stop]))) {
                // Two entries per chain let each loop below add at most one index.
                blCount = std::min(blCount, 2);
                brCount = std::min(brCount, 2);
            }
        }
        for(int i = 0; i < blCount - 1; ++i) indices.push_back(order(bl[i]));
        for(int i = brCount - 1; i > 0; --i) indices.push_back(order(br[i]));
        shiftToMonotonic(indices);
    }
    hull.reserve(indices.size());
    for(int index : indices) hull.push_back(points[index]);
}

// Takes the hull counterclockwise (y up) and turns a box around it, one hull edge at a time. No
// points give a default box, and a single point sets just the centre.
zel::RotatedRect minAreaRectPort(std::vector<Point> points) {
    std::vector<Point> hull;
    convexHullPort(points, hull, false);
    const int m = static_cast<int>(hull.size());
    zel::RotatedRect box;
    if(m == 0) return box;
    if(m == 1) {
        box.center.x = hull[0].x;
        box.center.y = hull[0].y;
        return box;
    }
    float angle = 0.0f;
    if(m == 2) {
        box.center.x = (hull[0].x + hull[1].x) * 0.5f;
        box.center.y = (hull[0].y + hull[1].y) * 0.5f;
        // A segment is a box of height 0: (0,0) to (3,4) gives width 5, centre (1.5, 2) and about
        // 53.13 degrees.
        const double dx = static_cast<double>(hull[1].x) - hull[0].x;
        const double dy = static_cast<double>(hull[1].y) - hull[0].y;
        box.size.width = static_cast<float>(std::sqrt(dx * dx + dy * dy));
        box.size.height = 0.0f;
        angle = static_cast<float>(std::atan2(dy, dx));
    } else {
        // The vector to the next hull point and one over its length, so the loop below needs no
        // square root.
        struct Edge {
            Point vector;
            float inverseLength;
        };
        std::vector<Edge> edges(m);
        int left = 0, right = 0, bottom = 0, top = 0;
        for(int i = 0; i < m; ++i) {
            const Point& p = hull[i];
            if(p.x < hull[left].x) left = i;
            if(p.x > hull[right].x) right = i;
            if(p.y < hull[bottom].y) bottom = i;
            if(p.y > hull[top].y) top = i;
            const Point& q = hull[(i + 1) % m];
            edges[i].vector = {q.x - p.x, q.y - p.y};
            const double ex = edges[i].vector.x, ey = edges[i].vector.y;
            edges[i].inverseLength = static_cast<float>(1.0 / std::sqrt(ex * ex + ey * ey));
        }

        const auto edge = [&edges](int i) -> const Point& { return edges[i].vector; };
        bool turns = false;
        // Starts from the closing edge so that the corner at hull[0] is tested too.
        Point a = edge(m - 1);
        for(int i = 0; i < m; ++i) {
            const Point& b = edge(i);
            const double cross = static_cast<double>(a.x) * b.y - static_cast<double>(a.y) * b.x;
            if(cross != 0) {  // a NaN counts as a turn
                turns = true;
                break;
            }
            a = b;
        }
        if(!turns) throw std::runtime_error("All points of the convex hull are collinear");

        // Hull indices touched by the box's four sides, counterclockwise, so each side runs a
        // quarter turn further than the one before.
        int seq[4] = {bottom, right, top, left};
        float minArea = FLT_MAX;
        float bestA = 0, bestB = 0, bestWidth = 0, bestHeight = 0;
        int bestLeft = 0, bestBottom = 0;
        // Each pass uses up one edge. While the box makes a quarter turn its four sides pass over
        // all m edges between them, so m passes try each edge direction.
        for(int k = 0; k < m; ++k) {
            // Turns each side's next edge back by 0, 90, 180 or 270 degrees, so that all four can
            // be compared as if they lay on the bottom side.
            const Point r[4] = {edge(seq[0]), {edge(seq[1]).y, -edge(seq[1]).x}, {-edge(seq[2]).x, -edge(seq[2]).y}, {-edge(seq[3]).y, edge(seq[3]).x}};
            int main = 0;
            for(int i = 1; i < 4; ++i) {
                const double turn = static_cast<double>(r[i].y) * r[main].x - static_cast<double>(r[i].x) * r[main].y;
                // The side with the smallest turn left meets its edge first. With the bottom edge
                // at 10 degrees and the right one at 95, the latter counts as 5 and wins.
                if(turn < 0) main = i;
            }
            const float inverse = edges[seq[main]].inverseLength;
            const float leadX = edge(seq[main]).x * inverse, leadY = edge(seq[main]).y * inverse;
            float baseA = 0, baseB = 0;
            // Undoes the quarter turns, so the base is the unit direction of the width whichever
            // side led.
            switch(main) {
                case 0: baseA = leadX, baseB = leadY; break;
                case 1: baseA = leadY, baseB = -leadX; break;
                case 2: baseA = -leadX, baseB = -leadY; break;
                default: baseA = -leadY, baseB = leadX; break;
            }
            seq[main] = seq[main] + 1 == m ? 0 : seq[main] + 1;

            // Width is the left-to-right span projected on the base, height the bottom-to-top span
            // on its normal.
            const float width = (hull[seq[1]].x - hull[seq[3]].x) * baseA + (hull[seq[1]].y - hull[seq[3]].y) * baseB;
            const float height = (hull[seq[2]].y - hull[seq[0]].y) * baseA - (hull[seq[2]].x - hull[seq[0]].x) * baseB;
            const float area = width * height;
            if(area <= minArea) {  // on a tie the later edge wins
                minArea = area;
                bestA = baseA, bestB = baseB, bestWidth = width, bestHeight = height;
                bestLeft = seq[3], bestBottom = seq[0];
            }
        }

        // The left line has the base as its normal, the bottom line the direction across it;
        // solving both equations gives the corner they share. The determinant is close to 1, and
        // dividing by it evens out rounding in the base.
        const float a1 = bestA, b1 = bestB, a2 = -bestB, b2 = bestA;
        const float c1 = a1 * hull[bestLeft].x + hull[bestLeft].y * b1;
        const float c2 = a2 * hull[bestBottom].x + hull[bestBottom].y * b2;
        const float idet = 1.0f / (a1 * b2 - a2 * b1);
        const float cornerX = (c1 * b2 - c2 * b1) * idet;
        const float cornerY = (a1 * c2 - a2 * c1) * idet;
        const float s1x = a1 * bestWidth, s1y = b1 * bestWidth;
        const float s2x = a2 * bestHeight, s2y = b2 * bestHeight;
        // Half of each side vector leads from the corner to the centre: corner (0,0) with sides
        // (2,0) and (0,1) gives (1, 0.5).
        box.center.x = cornerX + (s1x + s2x) * 0.5f;
        box.center.y = cornerY + (s1y + s2y) * 0.5f;
        box.size.width = static_cast<float>(std::sqrt(static_cast<double>(s1x) * s1x + static_cast<double>(s1y) * s1y));
        box.size.height = static_cast<float>(std::sqrt(static_cast<double>(s2x) * s2x + static_cast<double>(s2y) * s2y));
        angle = static_cast<float>(std::atan2(static_cast<double>(s1y), static_cast<double>(s1x)));
    }
    box.angle = angle * 180.0f / 3.1415927f;
    return box;
}

namespace zel {
namespace utility {

RotatedRect getOuterRotatedRect(const std::vector<std::array<float, 2>>& points) {
    std::vector<PointPort<float>> copies;
    copies.reserve(points.size());
    for(const auto& p : points) copies.push_back({p[0], p[1]});
    RotatedRect rect = minAreaRectPort(std::move(copies));
    // Each quarter turn taken off swaps the sides and leaves the same rectangle: 4 by 2 at 100
    // degrees becomes 2 by 4 at 10. Angles below 90, negative ones included, stay as they are.
    while(rect.angle >= 90.0f) {
        rect.angle -= 90.0f;
        std::swap(rect.size.width, rect.size.height);
    }
    return rect;
}

}  // namespace utility
}  // namespace zel
