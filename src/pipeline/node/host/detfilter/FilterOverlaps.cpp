// Overlap handling between inputs: each leader absorbs the best matching candidate of the same label
// from every other input, and with fusion takes the weighted mean of the group's boxes.
#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "pipeline/node/host/detfilter/FilterRoundRecords.hpp"

namespace zel {
namespace impl {

namespace {

// Any other non-zero overlapMode still removes the matched candidates but leaves the leader's box
// as it was.
constexpr std::int32_t FuseBoxes = 2;

// The shift that brings a box to the turn of the panorama nearest to `towards` (halves away from zero).
float wrapShift(float x, float towards, float period) {
    // Written as a negated comparison so that a NaN period also means no wrapping.
    if(!(period > 0.0f)) return 0.0f;
    // With x = 1900, towards = 100 and period = 2000, the quotient 0.9 rounds to 1 and the shift
    // is -2000, which puts the box at -100, a distance of 200 instead of 1800.
    return -std::round((x - towards) / period) * period;
}

RotatedRect shifted(RotatedRect box, float dx) {
    box.center.x += dx;
    return box;
}

float areaOf(const RotatedRect& box) {
    return box.size.width * box.size.height;
}

float iouOf(const RotatedRect& a, const RotatedRect& b, float period) {
    float intersection = 0.0f;
    if(period > 0.0f) {
        const RotatedRect near = shifted(b, wrapShift(b.center.x, a.center.x, period));
        // A wide box can meet `a` on both sides of the turn, so the overlaps of three neighbouring
        // copies are summed. With period 1000 and equal heights, a = 100..900 and b = -200..200
        // share 800..900 and 100..200, which gives 200 / (800 + 400 - 200) = 0.2.
        for(const float d : {-period, 0.0f, period}) intersection += rotatedIntersectionArea(a, shifted(near, d));
    } else {
        intersection = rotatedIntersectionArea(a, b);
    }
    const float unionArea = areaOf(a) + areaOf(b) - intersection;
    // Two boxes without area give a union of 0; returning 0 avoids the division and can't beat a
    // threshold of 0 or more.
    return unionArea > 0.0f ? intersection / unionArea : 0.0f;
}

}  // namespace

// Works greedily: the candidate with the highest mask score picks its partners first, and whatever
// it takes can neither lead nor be matched again.
void FilterRoundContext::resolveOverlaps() {
    std::vector<std::uint64_t> leaders = order;
    // The stable sort keeps candidates with equal mask scores in the sequence of `order`, so the
    // result is repeatable.
    std::stable_sort(leaders.begin(), leaders.end(), [this](std::uint64_t a, std::uint64_t b) { return candidates[a].maskScore > candidates[b].maskScore; });
    std::vector<bool> visited(candidates.size(), false);

    for(const auto i : leaders) {
        if(visited[i]) continue;
        visited[i] = true;
        // The leader must stay the first entry, because fuseGroup takes group.front() as the box
        // that the others are aligned to.
        std::vector<std::uint64_t> group{i};
        auto& leader = candidates[i];
        for(std::uint64_t s = 0; s < inputs.size(); ++s) {
            // Boxes of the leader's own input are never merged with it, and each other input adds
            // at most one member.
            if(s == leader.source) continue;
            // Starting from the threshold makes it exclusive: an IoU equal to it is no match.
            // Among equal IoUs the candidate earlier in `order` wins.
            float best = config.overlapIouThreshold;
            std::optional<std::uint64_t> match;
            for(const auto j : order) {
                const auto& other = candidates[j];
                if(visited[j] || other.source != s || other.det.label != leader.det.label) continue;
                const float iou = iouOf(leader.pixelBox, other.pixelBox, period);
                if(iou > best) {
                    best = iou;
                    match = j;
                }
            }
            if(!match) continue;
            visited[*match] = true;
            removed[*match] = true;
            group.push_back(*match);
            // Recorded in every overlap mode, since selectDetections later asks the masks of all
            // these inputs whether they support a seam piece.
            leader.sources.push_back(s);
        }
        // Fusion waits until all inputs are searched, so every match is measured against the
        // leader's unfused box.
        if(config.overlapMode == FuseBoxes && group.size() > 1) fuseGroup(group);
    }
}

void FilterRoundContext::fuseGroup(const std::vector<std::uint64_t>& group) {
    auto& leader = candidates[group.front()];
    bool anyConfidence = false;
    // When every confidence in the group is zero, the product below would make all weights zero,
    // so the mask scores alone are used then.
    for(const auto m : group) anyConfidence = anyConfidence || candidates[m].det.confidence != 0.0f;
    std::vector<double> raw;
    double total = 0.0;
    for(const auto m : group) {
        const auto& c = candidates[m];
        // Confidences 0.8 and 0.4 with mask scores of 1 give weights of 2/3 and 1/3, so centres at
        // x = 100 and x = 130 fuse to x = 110.
        const double weight = anyConfidence ? static_cast<double>(c.det.confidence) * c.maskScore : c.maskScore;
        raw.push_back(weight);
        total += weight;
    }

    const RotatedRect lead = leader.pixelBox;
    float cx = 0.0f, cy = 0.0f, width = 0.0f, height = 0.0f, angle = 0.0f;
    std::vector<float> shifts;
    for(std::size_t g = 0; g < group.size(); ++g) {
        RotatedRect box = candidates[group[g]].pixelBox;
        // Centres are averaged in the leader's turn of the panorama; otherwise boxes on either
        // side of the seam would average to somewhere in the middle of the image.
        const float shift = wrapShift(box.center.x, lead.center.x, period);
        box.center.x += shift;
        shifts.push_back(shift);
        // Folded angles are finite or NaN; the guard keeps an unfolded infinity from looping.
        while(std::isfinite(box.angle - lead.angle) && box.angle - lead.angle > 45.0f) {
            box.angle -= 90.0f;
            std::swap(box.size.width, box.size.height);
        }
        while(std::isfinite(box.angle - lead.angle) && box.angle - lead.angle < -45.0f) {
            box.angle += 90.0f;
            std::swap(box.size.width, box.size.height);
        }
        const auto weight = static_cast<float>(raw[g] / total);
        cx += weight * box.center.x;
        cy += weight * box.center.y;
        width += weight * box.size.width;
        height += weight * box.size.height;
        angle += weight * box.angle;
    }
    // The mean may leave the folded range that pixelBox promises: 47.5 degrees becomes -42.5 with
    // the sides swapped.
    const RotatedRect fused = foldAngle(pixelRect(cx, cy, width, height, angle));
    leader.pixelBox = pixelRect(fused.center.x, fused.center.y, fused.size.width, fused.size.height, fused.angle);

    if(outWidth == 0 || outHeight == 0) throw std::runtime_error("Width and height must be non-zero to denormalize RotatedRect");
    const auto w = static_cast<float>(outWidth);
    const auto h = static_cast<float>(outHeight);
    const auto& pb = leader.pixelBox;
    leader.det.setBoundingBox(RotatedRect(Point2f(pb.center.x / w, pb.center.y / h, true), Size2f(pb.size.width / w, pb.size.height / h, true), pb.angle),
                              static_cast<unsigned>(outWidth),
                              static_cast<unsigned>(outHeight));

    // Starts at 1 because the leader already holds its own contributions. The x extents move by
    // the same shift as their box, since pieceRecord compares them with the seams in the leader's
    // turn.
    for(std::size_t g = 1; g < group.size(); ++g) {
        for(auto contribution : candidates[group[g]].contributions) {
            contribution.xmin += shifts[g];
            contribution.xmax += shifts[g];
            leader.contributions.push_back(contribution);
        }
    }
}

}  // namespace impl
}  // namespace zel
