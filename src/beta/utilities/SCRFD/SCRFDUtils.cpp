// SCRFD decoding: per-stride anchor grids, distances to boxes and points, greedy suppression.
#include "zelvio/beta/utilities/SCRFDUtils.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <stdexcept>

#include <fmt/format.h>

#include "beta/utilities/AnchorCounts.hpp"
#include "zelvio/beta/utilities/MLSDUtils.hpp"

namespace zel {
namespace beta {
namespace utilities {

namespace {

// Each anchor carries ten floats: FacePoints pairs stored as x, y, x, y and so on. The face loop
// in computeScrfdDetections reads offsets 2p and 2p + 1 for p below FacePoints, so this value must
// stay twice FacePoints.
constexpr std::uint64_t KpsValues = 10;
constexpr std::size_t FacePoints = 5;

// NaN is handed back unchanged. A NaN box corner therefore still fails the corner order tests in
// computeScrfdDetections instead of passing as a valid edge.
double clampUnit(double value) {
    if(std::isnan(value)) return value;
    return std::clamp(value, 0.0, 1.0);
}

// Returns indices, not scores. Because an ascending order is reversed, equal scores come out in
// the opposite order to the one argsortAscending gives them: an ascending result of 2, 0, 1
// becomes 1, 0, 2.
std::vector<std::int64_t> bestFirst(const std::vector<float>& scores) {
    std::vector<std::int64_t> order = MLSDUtils::argsortAscending(scores);
    std::reverse(order.begin(), order.end());
    return order;
}

}  // namespace

// Only builds the exception; the caller has to throw it. The input size appears in the text
// because it decides, together with the stride and anchor count, how many centers the grid has.
std::runtime_error scrfdAnchorMismatch(std::int64_t stride, std::uint64_t scores, std::uint64_t centers, std::uint32_t inputWidth, std::uint32_t inputHeight) {
    return std::runtime_error(fmt::format(
        "SCRFD stride {}: got {} scores but {} anchor centers; the tensor size must match the anchor grid derived from the input size ({}, {}), the stride and the number of anchors.",
        stride,
        scores,
        centers,
        inputWidth,
        inputHeight));
}

// Gives the number of centers computeAnchorCenters produces, or nullopt when the product does not
// fit in 64 bits. The stride must already be known to be positive, since it is a divisor here. For
// a 640 x 640 input, stride 8 and 2 anchors the result is 80 * 80 * 2 = 12800. Division truncates,
// so a partial cell at the right or bottom edge is not counted: a width of 100 at stride 8 gives
// 12 columns.
std::optional<std::uint64_t> scrfdAnchorCount(std::int64_t stride, std::uint32_t inputWidth, std::uint32_t inputHeight, std::int64_t numAnchors) {
    const auto rows = static_cast<std::uint64_t>(inputHeight / stride);
    const auto columns = static_cast<std::uint64_t>(inputWidth / stride);
    // Zero or a negative anchor count is treated as one. computeAnchorCenters applies the same
    // rule to its own copies value, and the two must agree or the reserved size would not match
    // what the loops append.
    const auto copies = static_cast<std::uint64_t>(numAnchors <= 0 ? 1 : numAnchors);
    std::uint64_t cells = 0;
    std::uint64_t count = 0;
    if(__builtin_mul_overflow(rows, columns, &cells) || __builtin_mul_overflow(cells, copies, &count)) return std::nullopt;
    return count;
}

std::vector<SCRFDUtils::AnchorCenter> SCRFDUtils::computeAnchorCenters(std::int64_t stride,
                                                                      std::uint32_t inputWidth,
                                                                      std::uint32_t inputHeight,
                                                                      std::int64_t numAnchors) {
    // Must come before the divisions below and the call to scrfdAnchorCount, which both divide by
    // the stride.
    if(stride <= 0) throw std::runtime_error(fmt::format("Feature stride must be positive, got {}.", stride));
    const std::int64_t rows = inputHeight / stride;
    const std::int64_t columns = inputWidth / stride;
    const std::int64_t copies = numAnchors <= 0 ? 1 : numAnchors;
    const auto count = scrfdAnchorCount(stride, inputWidth, inputHeight, numAnchors);
    std::vector<AnchorCenter> centers;
    // The empty case is tested first so that count is dereferenced only when it holds a value. The
    // max_size test turns an impossible reservation into this message rather than a length error
    // from reserve.
    if(!count || *count > centers.max_size()) {
        throw std::runtime_error(fmt::format("An anchor grid of {} x {} cells with {} anchors each is too large.", rows, columns, copies));
    }
    centers.reserve(static_cast<std::size_t>(*count));
    // Centers are laid out row by row with the copies of one cell side by side, so entry (r *
    // columns + c) * copies + copy belongs to cell (r, c). Scores and distances are matched to
    // centers purely by this index. With stride 16 and two copies the list starts (0, 0), (0, 0),
    // (16, 0), (16, 0).
    for(std::int64_t r = 0; r < rows; ++r) {
        for(std::int64_t c = 0; c < columns; ++c) {
            // The point is the cell's top-left corner in input pixels, with no half-stride shift:
            // column 3 at stride 8 gives x = 24.
            const AnchorCenter center{static_cast<float>(c * stride), static_cast<float>(r * stride)};
            for(std::int64_t copy = 0; copy < copies; ++copy) centers.push_back(center);
        }
    }
    return centers;
}

// The four distances run left, top, right, bottom from the center and must be in the same unit as
// the centers. Center (24, 16) with distances 8, 4, 16, 12 gives the corners (16, 12) and (40,
// 28). Negative distances are accepted, so a box can come out with its corners swapped.
std::vector<std::array<float, 4>> SCRFDUtils::distance2Bbox(const std::vector<AnchorCenter>& centers, const std::vector<float>& distances) {
    // The exact size match is what keeps the raw pointer reads of d[0] to d[3] inside the vector
    // for the last center.
    if(distances.size() != 4 * centers.size()) {
        throw std::runtime_error(fmt::format("Expected {} bounding box distance values for {} anchor centers, got {}.",
                                             4 * centers.size(),
                                             centers.size(),
                                             distances.size()));
    }
    std::vector<std::array<float, 4>> boxes;
    boxes.reserve(centers.size());
    for(std::size_t i = 0; i < centers.size(); ++i) {
        const auto [x, y] = centers[i];
        const float* d = distances.data() + 4 * i;
        boxes.push_back({x - d[0], y - d[1], x + d[2], y + d[3]});
    }
    return boxes;
}

// Adds signed x and y offsets to the center and keeps the flat layout of the input, so value j of
// center i stays at i * valuesPerCenter + j. Center (24, 16) with the offsets -2, 3 gives the
// point (22, 19).
std::vector<float> SCRFDUtils::distance2Kps(const std::vector<AnchorCenter>& centers, const std::vector<float>& distances, std::uint64_t valuesPerCenter) {
    // An odd count would make the j + 1 access below run into the next center's values.
    if(valuesPerCenter == 0 || valuesPerCenter % 2 != 0) {
        throw std::runtime_error(fmt::format("Keypoint distance values per point must be a positive multiple of 2, got {}.", valuesPerCenter));
    }
    std::uint64_t expected = 0;
    // The multiplication is checked before the comparison because a wrapped product could happen
    // to equal the vector's size.
    if(__builtin_mul_overflow(valuesPerCenter, static_cast<std::uint64_t>(centers.size()), &expected) || distances.size() != expected) {
        throw std::runtime_error(fmt::format("Expected {} keypoint distance values for {} anchor centers, got {}.",
                                             valuesPerCenter * centers.size(),
                                             centers.size(),
                                             distances.size()));
    }
    std::vector<float> points(distances.size());
    for(std::size_t i = 0; i < centers.size(); ++i) {
        const auto [x, y] = centers[i];
        for(std::uint64_t j = 0; j < valuesPerCenter; j += 2) {
            points[i * valuesPerCenter + j] = x + distances[i * valuesPerCenter + j];
            points[i * valuesPerCenter + j + 1] = y + distances[i * valuesPerCenter + j + 1];
        }
    }
    return points;
}

// Returns indices into detections, best score first. Each pass keeps the front of the order and
// drops the boxes that overlap it by more than the threshold, until none are left.
std::vector<std::int64_t> SCRFDUtils::nms(const std::vector<std::array<float, 5>>& detections, float iouThreshold) {
    std::vector<float> areas(detections.size());
    std::vector<float> scores(detections.size());
    for(std::size_t i = 0; i < detections.size(); ++i) {
        const auto& d = detections[i];
        // Coordinates are treated as inclusive pixels, so a side from 10 to 19 is 10 long. The
        // overlap below uses the same + 1; without it, identical boxes would no longer have a
        // ratio of exactly one.
        areas[i] = (d[2] - d[0] + 1.0f) * (d[3] - d[1] + 1.0f);
        scores[i] = d[4];
    }
    const auto hasNaN = [&](std::int64_t i) {
        const auto& d = detections[static_cast<std::size_t>(i)];
        return std::isnan(d[0]) || std::isnan(d[1]) || std::isnan(d[2]) || std::isnan(d[3]);
    };

    std::vector<std::int64_t> order = bestFirst(scores);
    std::vector<std::int64_t> kept;
    std::vector<std::int64_t> remaining;
    while(!order.empty()) {
        const std::int64_t top = order.front();
        kept.push_back(top);
        const auto& t = detections[static_cast<std::size_t>(top)];
        remaining.clear();
        for(std::size_t k = 1; k < order.size(); ++k) {
            const std::int64_t other = order[k];
            // A NaN coordinate counts as an overlap. A waiting box with one is dropped, and if the
            // top box has one it is kept while all the boxes still waiting are dropped, which ends
            // the loop.
            if(hasNaN(top) || hasNaN(other)) continue;
            const auto& u = detections[static_cast<std::size_t>(other)];
            // Clamping each side at zero matters when boxes are apart on both axes: two negative
            // sides would otherwise multiply to a positive intersection.
            const float width = std::max(0.0f, std::min(t[2], u[2]) - std::max(t[0], u[0]) + 1.0f);
            const float height = std::max(0.0f, std::min(t[3], u[3]) - std::max(t[1], u[1]) + 1.0f);
            const float intersection = width * height;
            // Two 10 x 10 boxes shifted by 5 pixels, x from 0 to 9 and from 5 to 14, share 5 * 10
            // = 50 pixels, giving 50 / (100 + 100 - 50), or about 0.33.
            const float iou = intersection / (areas[static_cast<std::size_t>(other)] + areas[static_cast<std::size_t>(top)] - intersection);
            // A ratio exactly at the threshold survives, while a NaN ratio fails the comparison
            // and the box is dropped.
            if(iou <= iouThreshold) remaining.push_back(other);
        }
        // The survivors are still in score order, so the next front is again the best one left.
        // Each pass removes at least the top entry, which guarantees the loop ends.
        order.swap(remaining);
    }
    return kept;
}

// The per-stride vectors are parallel: position level selects the stride, and position i within it
// selects one anchor's score, 4 box distances, 10 point distances and center. Boxes are returned
// as center and size, and boxes and points are divided by the input size into the range 0 to 1.
SCRFDUtils::ScrfdDetections SCRFDUtils::computeScrfdDetections(const std::vector<std::vector<float>>& bboxDistances,
                                                               const std::vector<std::vector<float>>& scores,
                                                               const std::vector<std::vector<float>>& kpsDistances,
                                                               const std::vector<std::int64_t>& strides,
                                                               std::uint32_t inputWidth,
                                                               std::uint32_t inputHeight,
                                                               float confidenceThreshold,
                                                               float iouThreshold,
                                                               int maxDetections,
                                                               const std::vector<std::vector<AnchorCenter>>& anchorCenters) {
    if(strides.empty()) throw std::runtime_error("SCRFD decoding requires at least one feature stride.");
    // Also makes the later cast of maxDetections to an unsigned type harmless, as a negative limit
    // would turn into a huge one.
    if(maxDetections < 1) throw std::runtime_error("Maximum detections must be positive.");
    const std::size_t levels = strides.size();
    if(scores.size() != levels || bboxDistances.size() != levels || kpsDistances.size() != levels || anchorCenters.size() != levels) {
        throw std::runtime_error(fmt::format("Expected {} per-stride score, bbox, kps and anchor vectors, got {}, {}, {} and {}.",
                                             levels,
                                             scores.size(),
                                             bboxDistances.size(),
                                             kpsDistances.size(),
                                             anchorCenters.size()));
    }

    std::vector<float> candidateScores;
    std::vector<std::array<float, 4>> candidateBoxes;
    std::vector<float> candidatePoints;
    for(std::size_t level = 0; level < levels; ++level) {
        const std::int64_t stride = strides[level];
        const std::size_t n = scores[level].size();
        if(bboxDistances[level].size() != 4 * n) {
            throw std::runtime_error(
                fmt::format("SCRFD stride {}: expected {} bbox values for {} scores, got {}.", stride, 4 * n, n, bboxDistances[level].size()));
        }
        if(kpsDistances[level].size() != KpsValues * n) {
            throw std::runtime_error(
                fmt::format("SCRFD stride {}: expected {} kps values for {} scores, got {}.", stride, KpsValues * n, n, kpsDistances[level].size()));
        }
        if(anchorCenters[level].size() != n) throw scrfdAnchorMismatch(stride, n, anchorCenters[level].size(), inputWidth, inputHeight);
        const auto factor = static_cast<float>(stride);
        std::vector<float> boxDistances = bboxDistances[level];
        std::vector<float> pointDistances = kpsDistances[level];
        // Distances arrive in units of the stride and are scaled to pixels before being added to
        // pixel centers: 2.5 at stride 8 is 20 pixels. The scaling works on copies because the
        // inputs are const.
        for(float& d : boxDistances) d *= factor;
        for(float& d : pointDistances) d *= factor;
        const auto boxes = distance2Bbox(anchorCenters[level], boxDistances);
        const auto points = distance2Kps(anchorCenters[level], pointDistances, KpsValues);
        for(std::size_t i = 0; i < n; ++i) {
            // Written as a negated comparison so that a NaN score is skipped too. A score equal to
            // the threshold is kept.
            if(!(scores[level][i] >= confidenceThreshold)) continue;
            candidateScores.push_back(scores[level][i]);
            candidateBoxes.push_back(boxes[i]);
            // The three candidate vectors grow together, so the points of candidate c start at c *
            // KpsValues. The keypoint loop at the end depends on that.
            candidatePoints.insert(candidatePoints.end(), points.begin() + static_cast<std::ptrdiff_t>(i * KpsValues),
                                   points.begin() + static_cast<std::ptrdiff_t>((i + 1) * KpsValues));
        }
    }

    // Position k in ordered came from candidate order[k]. This mapping is kept because ordered
    // carries no keypoints.
    const std::vector<std::int64_t> order = bestFirst(candidateScores);
    std::vector<std::array<float, 5>> ordered;
    ordered.reserve(order.size());
    for(std::int64_t index : order) {
        const auto& box = candidateBoxes[static_cast<std::size_t>(index)];
        ordered.push_back({box[0], box[1], box[2], box[3], candidateScores[static_cast<std::size_t>(index)]});
    }
    // Candidates from all strides are suppressed together, so a face found at two strides can
    // collapse into one. The limit is applied afterwards, so suppressed boxes do not use up
    // places.
    const std::vector<std::int64_t> kept = nms(ordered, iouThreshold);
    const std::size_t taken = std::min(static_cast<std::size_t>(maxDetections), kept.size());

    ScrfdDetections result;
    result.boxes.reserve(taken);
    result.scores.reserve(taken);
    result.keypoints.reserve(taken);
    const auto width = static_cast<double>(inputWidth);
    const auto height = static_cast<double>(inputHeight);
    for(std::size_t k = 0; k < taken; ++k) {
        const auto& row = ordered[static_cast<std::size_t>(kept[k])];
        // Corners are clamped before their order is checked. At width 640, a box from 700 to 720
        // becomes 1 to 1 and passes with zero width. Swapped corners that still differ after
        // clamping, or a NaN, throw and abandon the whole call.
        const double x1 = clampUnit(row[0] / width);
        const double x2 = clampUnit(row[2] / width);
        if(!(x2 >= x1)) throw std::runtime_error("Bounding box coordinates must be in the format [x_min, y_min, x_max, y_max].");
        const double y1 = clampUnit(row[1] / height);
        const double y2 = clampUnit(row[3] / height);
        if(!(y2 >= y1)) throw std::runtime_error("Bounding box coordinates must be in the format [x_min, y_min, x_max, y_max].");
        // Corners become center and size: x from 0.25 to 0.75 gives center 0.5 and width 0.5.
        result.boxes.push_back({static_cast<float>(clampUnit((x1 + x2) * 0.5)),
                                static_cast<float>(clampUnit((y1 + y2) * 0.5)),
                                static_cast<float>(clampUnit(x2 - x1)),
                                static_cast<float>(clampUnit(y2 - y1))});
        result.scores.push_back(row[4]);

        // Two lookups are needed: kept[k] is a position in ordered, and order turns that into the
        // candidate index under which the points were stored.
        const auto source = static_cast<std::size_t>(order[static_cast<std::size_t>(kept[k])]);
        std::vector<std::pair<float, float>> face;
        face.reserve(FacePoints);
        for(std::size_t p = 0; p < FacePoints; ++p) {
            const float px = candidatePoints[source * KpsValues + 2 * p];
            const float py = candidatePoints[source * KpsValues + 2 * p + 1];
            // A point outside the input is moved onto its edge. Unlike a box corner, a NaN here
            // does not throw and is passed on in the result.
            face.emplace_back(static_cast<float>(clampUnit(px / width)), static_cast<float>(clampUnit(py / height)));
        }
        result.keypoints.push_back(std::move(face));
    }
    return result;
}

}  // namespace utilities
}  // namespace beta
}  // namespace zel
