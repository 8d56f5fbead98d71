// Keypoint decoding: regression outputs, heat-map arg-max in both layouts, and message assembly.
#include "zelvio/beta/utilities/KeypointsUtils.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

namespace zel {
namespace beta {
namespace utilities {

namespace {

// Turns raw network outputs into normalised keypoint coordinates with scores, and packs such
// results into a message. Coordinates travel as one flat list plus a dimension, so keypoint i
// starts at position i * dimension. The two heat-map decoders share the same maximum search and
// differ mainly in memory layout: one stores a whole plane per keypoint, the other interleaves the
// keypoints within each cell. Message assembly then checks ranges and lengths, drops low-scoring
// keypoints and renumbers the edges to match the ones that remain.
struct ArgMax {
    std::uint64_t index = 0;
    float value = 0.0f;
};

// The first maximum of `count` values spaced `stride` apart; a NaN ends the walk and is the result.
ArgMax argMax(const float* values, std::uint64_t count, std::uint64_t stride) {
    // The first value is read unconditionally, so `count` must be at least 1; both decoders reject
    // maps without cells before calling.
    ArgMax best{0, values[0]};
    if(std::isnan(best.value)) return best;
    for(std::uint64_t p = 1; p < count; ++p) {
        const float value = values[p * stride];
        if(std::isnan(value)) return {p, value};
        // The strict comparison keeps the earliest of equal maxima: {0.2, 0.9, 0.9} gives index 1.
        if(value > best.value) best = {p, value};
    }
    return best;
}

// min(1, max(0, v)) with a NaN passed through.
float clampUnit(float value) {
    if(std::isnan(value)) return value;
    return value < 0.0f ? 0.0f : (value > 1.0f ? 1.0f : value);
}

// a * b * c, or nothing when the product does not fit.
std::optional<std::uint64_t> product(std::uint64_t a, std::uint64_t b, std::uint64_t c) {
    std::uint64_t ab = 0;
    std::uint64_t abc = 0;
    if(__builtin_mul_overflow(a, b, &ab) || __builtin_mul_overflow(ab, c, &abc)) return std::nullopt;
    return abc;
}

bool inUnitRange(float value) {
    return value >= 0.0f && value <= 1.0f;  // false for NaN
}

}  // namespace

// The number of coordinates per keypoint is not passed in but derived from the list length: 34
// values for 17 keypoints means 2D, 51 means 3D.
KeypointsUtils::KeypointCoordinates KeypointsUtils::computeKeypoints(std::vector<float> values, std::int64_t numKeypoints, float scaleFactor) {
    if(numKeypoints <= 0) throw std::runtime_error("Number of keypoints must be greater than 0.");
    const auto keypoints = static_cast<std::uint64_t>(numKeypoints);
    const std::uint64_t dimension = values.size() / keypoints;
    if(dimension != 2 && dimension != 3) throw std::runtime_error(fmt::format("Expected 2 or 3 coordinates per keypoint, got {}.", dimension));
    // The division above drops a remainder, so the shape is multiplied back: 7 values for 3
    // keypoints give dimension 2, but 3 * 2 = 6 is not 7 and the call throws.
    if(keypoints * dimension != values.size()) {
        throw std::runtime_error(fmt::format("Cannot reshape {} keypoint values into shape ({}, {}).", values.size(), keypoints, dimension));
    }
    // With a scale factor of 640, a value of 320 becomes 0.5 and 700 becomes 1.09375, which is
    // clamped to 1.
    for(float& value : values) value = clampUnit(value / scaleFactor);
    return {std::move(values), dimension};
}

KeypointsUtils::KeypointsWithScores KeypointsUtils::computeHrnetKeypoints(const std::vector<float>& heatmaps, const std::vector<std::uint64_t>& shape) {
    std::vector<std::uint64_t> dims = shape;
    // A leading batch entry of 1 is optional: (1, 17, 64, 48) is read as (17, 64, 48), while (2,
    // 17, 64, 48) stays 4D and is refused.
    if(!dims.empty() && dims.front() == 1) dims.erase(dims.begin());
    if(dims.size() != 3) throw std::runtime_error(fmt::format("Expected 3D output tensor, got {}D.", dims.size()));
    const std::uint64_t k = dims[0];
    const std::uint64_t h = dims[1];
    const std::uint64_t w = dims[2];
    const auto cells = product(h, w, 1);
    // An empty plane must be refused here because the maximum search reads the first cell of every
    // plane.
    if(k == 0 || !cells || *cells == 0) throw std::runtime_error(fmt::format("Expected non-empty heatmaps, got shape ({}, {}, {}).", k, h, w));
    const auto total = product(k, h, w);
    // Requiring an exact match keeps every plane offset in the loop below inside `heatmaps`, and
    // also bounds k, so that 2 * k cannot wrap.
    if(!total || *total != heatmaps.size()) {
        throw std::runtime_error(fmt::format("Cannot interpret {} heatmap values as shape ({}, {}, {}).", heatmaps.size(), k, h, w));
    }

    KeypointsWithScores result;
    result.coordinates.dimension = 2;
    result.coordinates.values.reserve(2 * k);
    result.scores.reserve(k);
    for(std::uint64_t keypoint = 0; keypoint < k; ++keypoint) {
        // Each keypoint owns a contiguous plane of h * w values, hence the offset of whole planes
        // and a stride of 1.
        const ArgMax best = argMax(heatmaps.data() + keypoint * *cells, *cells, 1);
        // The flat index is split row-major: with w = 48, index 100 is column 4 of row 2.
        const auto column = static_cast<float>(best.index % w);
        const auto row = static_cast<float>(best.index / w);
        // Normalising the bare cell index yields the cell's left and top edge, so the largest
        // possible x is (w - 1) / w. computeSuperAnimalKeypoints uses cell centres instead.
        result.coordinates.values.push_back(column / static_cast<float>(w));
        result.coordinates.values.push_back(row / static_cast<float>(h));
        // Clamping keeps a peak slightly above 1 or below 0 acceptable to createKeypointsMessage;
        // a NaN survives the clamp and is refused there.
        result.scores.push_back(clampUnit(best.value));
    }
    return result;
}

KeypointsUtils::KeypointsWithScores KeypointsUtils::computeSuperAnimalKeypoints(const std::vector<float>& heatmaps,
                                                                                const std::vector<std::uint64_t>& shape,
                                                                                float scaleFactor) {
    if(shape.size() != 4) {
        throw std::runtime_error(
            fmt::format("Expected a 4D heatmaps tensor of shape (batch, height, width, numKeypoints), got {}D.", shape.size()));
    }
    const std::uint64_t b = shape[0];
    const std::uint64_t h = shape[1];
    const std::uint64_t w = shape[2];
    const std::uint64_t k = shape[3];
    if(b != 1) throw std::runtime_error(fmt::format("Expected a heatmaps tensor with batch size 1, got batch size {}.", b));
    const auto cells = product(h, w, 1);
    if(!cells || *cells == 0) throw std::runtime_error(fmt::format("Expected non-empty heatmaps, got shape ({}, {}, {}, {}).", 1, h, w, k));
    // k may be 0 here: the total is then 0, an empty list matches, and the result holds no
    // keypoints.
    const auto total = product(h, w, k);
    if(!total || *total != heatmaps.size()) {
        throw std::runtime_error(fmt::format("Cannot interpret {} heatmap values as shape ({}, {}, {}, {}).", heatmaps.size(), 1, h, w, k));
    }

    KeypointsWithScores result;
    result.coordinates.dimension = 2;
    result.coordinates.values.reserve(2 * k);
    result.scores.reserve(k);
    const auto scale = static_cast<double>(scaleFactor);
    // These are the cell sizes in scaled units. With w = 64 and a scale of 256, sx is 4, so column
    // 10 gives (40 + 2) / 256 = 0.1640625, the same as 10.5 / 64.
    const double sx = scale / static_cast<double>(w);
    const double sy = scale / static_cast<double>(h);
    for(std::uint64_t keypoint = 0; keypoint < k; ++keypoint) {
        // The keypoint axis varies fastest, so cell p of a keypoint lies at p * k + keypoint: with
        // k = 39, cell 5 of keypoint 2 is value 197.
        const ArgMax best = argMax(heatmaps.data() + keypoint, *cells, k);
        const auto column = static_cast<double>(best.index % w);
        const auto row = static_cast<double>(best.index / w);
        result.coordinates.values.push_back(static_cast<float>((column * sx + 0.5 * sx) / scale));
        result.coordinates.values.push_back(static_cast<float>((row * sy + 0.5 * sy) / scale));
        // The peak is stored as it is, without the clamp computeHrnetKeypoints applies, and
        // createKeypointsMessage throws for scores outside [0, 1].
        result.scores.push_back(best.value);
    }
    return result;
}

std::shared_ptr<Keypoints> KeypointsUtils::createKeypointsMessage(const KeypointCoordinates& coordinates,
                                                                  const std::optional<std::vector<float>>& scores,
                                                                  std::optional<float> confidenceThreshold,
                                                                  const std::vector<std::string>& labelNames,
                                                                  const std::vector<Edge>& edges) {
    const std::vector<float>& values = coordinates.values;
    const std::uint64_t dimension = coordinates.dimension;
    std::uint64_t count = 0;
    // An empty list is valid whatever its dimension: count stays 0, and any scores given must then
    // be empty too.
    if(dimension != 0 && values.size() >= dimension) {
        if(dimension != 2 && dimension != 3) throw std::runtime_error(fmt::format("All keypoints should be of dimension 2 or 3, got dimension {}.", dimension));
        if(values.size() % dimension != 0) {
            throw std::runtime_error(
                fmt::format("Keypoints should be of shape (N,2 or 3) got ({} values, {} coordinates per keypoint).", values.size(), dimension));
        }
        count = values.size() / dimension;
    }
    if(scores) {
        if(scores->size() != count) {
            throw std::runtime_error(
                fmt::format("Keypoints and scores should have the same length. Got {} keypoints and {} scores.", count, scores->size()));
        }
        for(float score : *scores) {
            if(!inUnitRange(score)) throw std::runtime_error("Scores should only contain values between 0 and 1.");
        }
    }
    if(confidenceThreshold && !inUnitRange(*confidenceThreshold)) {
        throw std::runtime_error(fmt::format("The confidence_threshold should be between 0 and 1, got confidence_threshold {}.", *confidenceThreshold));
    }

    // No kept keypoint can have this position, since positions stay below `count`, so it can mark
    // the dropped ones.
    constexpr std::uint64_t dropped = std::numeric_limits<std::uint64_t>::max();
    std::vector<std::uint64_t> keptPosition(count, dropped);
    std::vector<Keypoint> kept;
    kept.reserve(count);
    for(std::uint64_t i = 0; i < count; ++i) {
        // Filtering needs both scores and a threshold; a score equal to the threshold is kept.
        if(scores && confidenceThreshold && (*scores)[i] < *confidenceThreshold) continue;
        Keypoint keypoint;
        keypoint.imageCoordinates.x = values[i * dimension];
        keypoint.imageCoordinates.y = values[i * dimension + 1];
        keypoint.imageCoordinates.z = dimension == 3 ? values[i * dimension + 2] : 0.0f;
        // A confidence of -1 lies outside the valid range and so tells "no scores given" apart
        // from a real score of 0.
        keypoint.confidence = scores ? (*scores)[i] : -1.0f;
        keypoint.label = 0;
        if(!labelNames.empty()) {
            // Checked only for keypoints that pass the filter, so missing names for dropped ones
            // do no harm; surplus names are ignored.
            if(i >= labelNames.size()) {
                throw std::runtime_error(
                    fmt::format("Label names should cover all keypoints. Got {} label names and {} keypoints.", labelNames.size(), count));
            }
            // Names are looked up by the original index, so dropping a keypoint does not shift the
            // names of those after it.
            keypoint.labelName = labelNames[i];
        }
        keptPosition[i] = kept.size();
        kept.push_back(std::move(keypoint));
    }

    auto message = std::make_shared<Keypoints>();
    message->setKeypoints(kept);
    std::vector<Edge> renumbered;
    renumbered.reserve(edges.size());
    for(const Edge& edge : edges) {
        // Edges naming a keypoint that does not exist are skipped silently; the test must precede
        // the lookups, which would otherwise read past `keptPosition`.
        if(edge[0] >= count || edge[1] >= count) continue;
        const std::uint64_t first = keptPosition[edge[0]];
        const std::uint64_t second = keptPosition[edge[1]];
        if(first == dropped || second == dropped) continue;
        // If keypoint 1 of four is dropped, the positions are {0, dropped, 1, 2}: edge (2, 3)
        // becomes (1, 2), and edge (0, 1) disappears.
        renumbered.push_back({static_cast<std::uint32_t>(first), static_cast<std::uint32_t>(second)});
    }
    message->setEdges(renumbered);
    return message;
}

}  // namespace utilities
}  // namespace beta
}  // namespace zel
