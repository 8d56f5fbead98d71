// Selection of a filter round: size ranges, seam pieces, region of interest, the maximum count kept
// by rank, and the order of the output detections.
#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "pipeline/node/host/detfilter/FilterRoundRecords.hpp"

namespace zel {
namespace impl {

namespace {

// Bounds are inclusive and a NaN never drops.
bool outsideRange(float value, float min, float max) {
    return value < min || value > max;
}

}  // namespace

// Filters whole candidates first, then cuts them at the seam, then limits and sorts the resulting
// records. Records are built in candidate order; rank only decides which survive the limit.
void FilterRoundContext::selectDetections() {
    // The inverse of `order`: order {2, 0, 1} gives candidate 2 rank 0, candidate 0 rank 1 and
    // candidate 1 rank 2.
    std::vector<std::uint64_t> rank(candidates.size(), 0);
    for(std::uint64_t k = 0; k < order.size(); ++k) rank[order[k]] = k;
    std::vector<std::uint64_t> recordRanks;

    for(std::uint64_t i = 0; i < candidates.size(); ++i) {
        if(removed[i]) continue;
        const auto& box = candidates[i].pixelBox;
        if(geometry) {
            const float width = box.size.width;
            const float height = box.size.height;
            // Sizes are tested on the whole, possibly fused box, so a box cut at the seam isn't
            // dropped because its pieces are small.
            if(outsideRange(width * height, config.minArea, config.maxArea) || outsideRange(width, config.minWidth, config.maxWidth)
               || outsideRange(height, config.minHeight, config.maxHeight)) {
                continue;
            }
        }

        // The record is moved out, so candidates[i] must not be relied on from here on in this
        // pass.
        FilterCandidate visited = std::move(candidates[i]);
        std::vector<FilterCandidate> parts;
        const auto outer = visited.pixelBox.getOuterRect();
        // Only boxes with an angle of exactly 0 are cut; a rotated box that crosses the seam stays
        // one record.
        const bool split = period > 0.0f && visited.pixelBox.angle == 0.0f && (outer[0] < seamLeft || outer[2] > seamRight);
        if(!split) {
            parts.push_back(std::move(visited));
        } else {
            for(const auto& piece : splitAtSeam(visited.pixelBox)) {
                if(!overlapsImage(outWidth, outHeight, piece.rect)) continue;
                if(!sourceMasks.empty()) {
                    bool supported = false;
                    // One supporting input is enough. An input without a mask counts as support,
                    // so it keeps the piece.
                    for(const auto s : visited.sources) {
                        if(hasMaskSupport(piece.rect, s)) {
                            supported = true;
                            break;
                        }
                    }
                    if(!supported) continue;
                }
                parts.push_back(pieceRecord(visited, piece));
            }
        }

        if(geometry && config.regionOfInterest) {
            const auto& region = *config.regionOfInterest;
            // One piece outside the region drops the whole candidate. With no pieces left all_of
            // is true, but nothing is appended either.
            const bool inside = std::all_of(parts.begin(), parts.end(), [&region](const FilterCandidate& part) { return isInsideRegion(region, part); });
            if(!inside) continue;
        }
        for(auto& part : parts) {
            outputRecords.push_back(std::move(part));
            // All pieces of a candidate carry its rank, and recordRanks stays parallel to
            // outputRecords.
            recordRanks.push_back(rank[i]);
        }
    }

    // The limit counts records, not candidates, so it can fall between two pieces of one box.
    if(config.maxDetections && *config.maxDetections < outputRecords.size()) {
        std::vector<std::uint64_t> positions(outputRecords.size());
        for(std::uint64_t k = 0; k < positions.size(); ++k) positions[k] = k;
        std::stable_sort(positions.begin(), positions.end(), [&recordRanks](std::uint64_t a, std::uint64_t b) { return recordRanks[a] < recordRanks[b]; });
        // Flags keep the survivors in their present sequence. Ranks {1, 0, 0, 2} with a limit of 2
        // sort the positions to 1, 2, 0, 3, so records 1 and 2 stay.
        std::vector<bool> keep(outputRecords.size(), false);
        for(std::uint64_t k = 0; k < *config.maxDetections; ++k) keep[positions[k]] = true;
        std::vector<FilterCandidate> kept;
        kept.reserve(*config.maxDetections);
        for(std::uint64_t k = 0; k < outputRecords.size(); ++k) {
            if(keep[k]) kept.push_back(std::move(outputRecords[k]));
        }
        outputRecords = std::move(kept);
    }

    if(config.sortByConfidence) {
        // Only a strictly greater confidence moves a record ahead; a NaN never does.
        std::stable_sort(outputRecords.begin(), outputRecords.end(), [](const FilterCandidate& a, const FilterCandidate& b) {
            // NaN is mapped to minus infinity because a raw NaN compares as equivalent to every
            // number, which breaks the strict weak ordering that stable_sort requires.
            const float ca = std::isnan(a.det.confidence) ? -std::numeric_limits<float>::infinity() : a.det.confidence;
            const float cb = std::isnan(b.det.confidence) ? -std::numeric_limits<float>::infinity() : b.det.confidence;
            return ca > cb;
        });
    }

    // Filled after the last reordering, so a detection's index equals that of its record in
    // outputRecords.
    output->detections.reserve(outputRecords.size());
    for(const auto& record : outputRecords) output->detections.push_back(record.det);
}

// One seam piece of a candidate as a record of its own: its box, the contributions that reach into
// it, and its keypoints outside it silenced.
FilterCandidate FilterRoundContext::pieceRecord(const FilterCandidate& visited, const SeamPiece& piece) const {
    // Works on a copy because the same candidate is passed again for its other pieces.
    FilterCandidate record = visited;
    record.pixelBox = piece.rect;
    if(outWidth == 0 || outHeight == 0) throw std::runtime_error("Width and height must be non-zero to denormalize RotatedRect");
    const auto w = static_cast<float>(outWidth);
    const auto h = static_cast<float>(outHeight);
    const auto& r = piece.rect;
    record.det.setBoundingBox(RotatedRect(Point2f(r.center.x / w, r.center.y / h, true), Size2f(r.size.width / w, r.size.height / h, true), r.angle),
                              static_cast<unsigned>(outWidth),
                              static_cast<unsigned>(outHeight));
    auto& box = *record.det.boundingBox;
    box.center.normalized = box.center.hasNormalized = true;
    box.size.normalized = box.size.hasNormalized = true;

    record.contributions.clear();
    for(auto contribution : visited.contributions) {
        // The extent is moved with the piece and clipped to the seams. With seams at 0 and 2000,
        // an output width of 2000 and an offset of -2000, an extent of 1950..2050 becomes 0..50,
        // stored as 0..0.025.
        const float lo = std::max(contribution.xmin + piece.offset, seamLeft);
        const float hi = std::min(contribution.xmax + piece.offset, seamRight);
        // A contribution that merely touches the piece's range, or misses it, has no pixels to
        // give and is left out.
        if(!(lo < hi)) continue;
        contribution.lo = lo / w;
        contribution.hi = hi / w;
        record.contributions.push_back(contribution);
    }

    if(record.det.keypoints) {
        for(auto& keypoint : record.det.keypoints->keypoints) {
            const float x = keypoint.imageCoordinates.x;
            // The keypoint stays in the list with zero confidence, so the indices of the others
            // don't change. A point exactly on the border keeps its confidence.
            if(x < record.det.xmin || x > record.det.xmax) keypoint.confidence = 0.0f;
        }
    }
    return record;
}

}  // namespace impl
}  // namespace zel
