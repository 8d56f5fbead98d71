// The working records of a filter round, shared by its stages, and the round's geometry. Boxes in
// output pixels carry explicit pixel flags; pixel (x, y) covers [x, x + 1) x [y, y + 1).
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include <spdlog/fwd.h>

#include "pipeline/node/host/detfilter/FilterRound.hpp"
#include "zelvio/common/Rect.hpp"
#include "zelvio/common/RotatedRect.hpp"
#include "zelvio/pipeline/datatype/ImgDetection.hpp"

namespace zel {
namespace impl {

/// One source detection behind a candidate; the mask rebuild gives its mask pixels to the candidate.
struct SourceContribution {
    std::uint64_t source = 0;
    /// Index in its source message, and the value of its pixels in that source's mask.
    std::uint64_t detIndex = 0;
    /// Normalized output x range this contribution owns; narrowed for pieces cut at a panorama seam.
    float lo = -std::numeric_limits<float>::infinity();
    float hi = std::numeric_limits<float>::infinity();
    /// x extent of the candidate's outer box in output pixels.
    float xmin = 0.0f;
    float xmax = 0.0f;
};

/// One detection in output space.
struct FilterCandidate {
    ImgDetection det;
    /// The box in output pixels, angle folded into (-45, 45]; all zero when boxes are not measured.
    RotatedRect pixelBox;
    std::uint64_t source = 0;
    std::vector<SourceContribution> contributions;
    double maskScore = 1.0;
    /// The inputs the candidate stands for; merged inputs are appended.
    std::vector<std::uint64_t> sources;
};

/// A piece of a box cut at the seam of a wrapping panorama.
struct SeamPiece {
    /// Shift applied to the box for this piece: -period, 0 or +period.
    float offset = 0.0f;
    RotatedRect rect;
};

/// The state of one round, from set-up to the mask rebuild.
struct FilterRoundContext {
    FilterRoundContext(const std::vector<std::shared_ptr<ImgDetections>>& inputs,
                       const ImgDetectionsFilterConfig& config,
                       const std::optional<ImgTransformation>& reference,
                       const std::vector<std::shared_ptr<ImgFrame>>& sourceMasks,
                       std::vector<MaskRemapCache>* caches,
                       spdlog::logger* logger);

    const std::vector<std::shared_ptr<ImgDetections>>& inputs;
    const ImgDetectionsFilterConfig& config;
    const std::optional<ImgTransformation>& reference;
    const std::vector<std::shared_ptr<ImgFrame>>& sourceMasks;
    std::vector<MaskRemapCache>* caches = nullptr;
    bool geometry = false;
    std::shared_ptr<ImgDetections> output;
    std::uint64_t outWidth = 0;
    std::uint64_t outHeight = 0;
    bool panoramaWrap = false;
    float period = 0.0f;
    float seamLeft = 0.0f;
    float seamRight = 0.0f;
    std::vector<FilterCandidate> candidates;
    std::vector<FilterCandidate> outputRecords;
    std::vector<std::uint64_t> order;
    std::vector<bool> removed;
    spdlog::logger* logger = nullptr;

    // The stages, in the order a round runs them.
    void prepareRound();
    void collectCandidates();
    void resolveOverlaps();
    void selectDetections();
    void rebuildMask();

    /// The pieces of an axis-aligned box crossing the seam, in offset order; the box itself otherwise.
    std::vector<SeamPiece> splitAtSeam(const RotatedRect& box) const;
    /// Nonzero mask pixels (within the output size) whose centres lie inside the rectangle.
    std::uint64_t countMaskPixels(const RotatedRect& rect, const ImgFrame& mask) const;
    /// True when input `source` has no mask, or its mask has a pixel inside the rectangle.
    bool hasMaskSupport(const RotatedRect& rect, std::uint64_t source) const;
    /// The box of remapped samples on a wrapping panorama: x unwrapped along the samples (the points
    /// get the unwrapped x), a band of the full period when the samples wind around a pole.
    RotatedRect wrappedBox(std::vector<std::array<float, 2>>& points) const;

   private:
    bool measureCandidate(FilterCandidate& candidate, const ImgDetections& message);
    void scoreMasks();
    FilterCandidate pieceRecord(const FilterCandidate& visited, const SeamPiece& piece) const;
    void fuseGroup(const std::vector<std::uint64_t>& group);
    void rankCandidates();
};

/// A rectangle in output pixels (explicit pixel flags).
RotatedRect pixelRect(float cx, float cy, float width, float height, float angle);
/// The angle brought into (-45, 45], swapping width and height for each quarter turn taken off.
RotatedRect foldAngle(RotatedRect box);
/// Area of the intersection of two rotated rectangles (polygon clipping), 0 when they do not overlap.
float rotatedIntersectionArea(const RotatedRect& a, const RotatedRect& b);
/// True when the box overlaps [0, width] x [0, height] with positive area.
bool overlapsImage(std::uint64_t width, std::uint64_t height, const RotatedRect& box);
/// The angle-0 pixel box around the points.
RotatedRect axisAlignedBounds(const std::vector<std::array<float, 2>>& points);
/// True when every corner of the candidate's pixel box lies in the region, bounds included.
bool isInsideRegion(const Rect& region, const FilterCandidate& candidate);

}  // namespace impl
}  // namespace zel
