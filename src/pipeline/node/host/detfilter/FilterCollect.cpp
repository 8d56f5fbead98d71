// The first stages of a filter round: checks and output space, then the candidates of every input
// brought into output pixels, tested against the output image and scored against source masks.
#include <algorithm>
#include <cmath>
#include <stdexcept>

#include <spdlog/spdlog.h>

#include "pipeline/node/host/detfilter/FilterRoundRecords.hpp"
#include "zelvio/utility/OuterRotatedRect.hpp"

namespace zel {
namespace impl {

namespace {

// Turns the detections of the inputs into a ranked list of candidates. prepareRound comes first:
// it refuses unusable inputs and fixes the output size, period and seams that the later steps
// read. collectCandidates then filters by label and confidence, has measureCandidate bring boxes
// into pixels, lets scoreMasks weigh them against the masks and ends with rankCandidates. A fault
// of a whole input throws and ends the round, while a detection that cannot be placed on the
// output is only left out.
constexpr float TwoPi = 6.2831855f;
constexpr float Pi = 3.1415927f;
constexpr const char* ZeroSize = "Width and height must be non-zero to denormalize RotatedRect";

// In both models x runs around the camera, so a box can cross the left and right ends of the
// image.
bool isPanoramaModel(CameraModel model) {
    return model == CameraModel::EQUIRECTANGULAR || model == CameraModel::CYLINDRICAL;
}

bool isFinite(const Point2f& p) {
    return std::isfinite(p.x) && std::isfinite(p.y);
}

bool contains(const std::vector<std::uint32_t>& labels, std::uint32_t label) {
    return std::find(labels.begin(), labels.end(), label) != labels.end();
}

// Sets the has flags too, because measureCandidate treats the normalized flag as stated only when
// hasNormalized is set.
void markNormalized(RotatedRect& box) {
    box.center.normalized = true;
    box.center.hasNormalized = true;
    box.size.normalized = true;
    box.size.hasNormalized = true;
}

}  // namespace

// Checks nothing itself: null inputs and the mask count are tested in prepareRound, which
// therefore has to run before collectCandidates dereferences the inputs.
FilterRoundContext::FilterRoundContext(const std::vector<std::shared_ptr<ImgDetections>>& inputs,
                                       const ImgDetectionsFilterConfig& config,
                                       const std::optional<ImgTransformation>& reference,
                                       const std::vector<std::shared_ptr<ImgFrame>>& sourceMasks,
                                       std::vector<MaskRemapCache>* caches,
                                       spdlog::logger* logger)
    : inputs(inputs), config(config), reference(reference), sourceMasks(sourceMasks), caches(caches), logger(logger) {}

void FilterRoundContext::prepareRound() {
    if(inputs.empty()) throw std::invalid_argument("ImgDetectionsFilter requires at least one linked input");
    for(const auto& input : inputs) {
        if(!input) throw std::invalid_argument("ImgDetectionsFilter inputs accept only ImgDetections");
    }

    // Transformations matter only when boxes are measured; a pure label and confidence filter also
    // accepts inputs without one.
    if(reference || geometry) {
        for(const auto& input : inputs) {
            const auto& t = input->transformation;
            if(!t || !t->isValid()) throw std::runtime_error("ImgDetectionsFilter requires a valid input ImgTransformation");
            // Equal transformations need no remapping, so a panorama input gets past the check
            // below when it already matches the reference.
            if(!reference || t->isEqualTransformation(*reference)) continue;
            if(isPanoramaModel(t->getDistortionModel())) {
                throw std::invalid_argument("ImgDetectionsFilter v1 cannot remap a panorama input to a different transformation");
            }
            const auto& e1 = t->extrinsics;
            const auto& e2 = reference->extrinsics;
            // Two named sockets have their rotation looked up even if the coordinate systems are
            // compatible, so an error surfaces before the first box is remapped.
            const bool bothNamed = e1.toCameraSocket != CameraBoardSocket::AUTO && e2.toCameraSocket != CameraBoardSocket::AUTO;
            // Only for its error: it says when the two coordinate systems cannot be related.
            if(!e1.hasCompatibleCoordinateSystem(e2) || bothNamed) (void)t->getRotationMatrixTo(*reference);
        }
    }

    // The latest input gives the metadata; ties keep the earlier input.
    const ImgDetections* latest = inputs.front().get();
    for(const auto& input : inputs) {
        if(input->getTimestamp() > latest->getTimestamp()) latest = input.get();
    }
    output->setBufferMetadataFrom(latest);

    // Without a reference the output takes the first input's transformation, and measureCandidate
    // leaves each box in the pixels of its own input.
    if(reference) {
        output->setTransformation(*reference);
    } else if(inputs.front()->transformation) {
        output->setTransformation(*inputs.front()->transformation);
    }
    if(output->transformation) {
        const auto size = output->transformation->getSize();
        outWidth = size.first;
        outHeight = size.second;
    }

    // Wrapping relies on a shift by one period in x reaching the same scene point. Skew, a y that
    // changes with x, or a projective term in the bottom row would break that, so such matrices
    // are treated as not wrapping.
    if(reference) {
        const auto k = reference->getIntrinsicMatrix();
        if(isPanoramaModel(reference->getDistortionModel()) && k[0][1] == 0.0f && k[1][0] == 0.0f && k[2][0] == 0.0f && k[2][1] == 0.0f) {
            panoramaWrap = true;
            // A full turn in pixels. With k[0][0] = 100 and k[2][2] = 1 the period is about 628.3;
            // a principal point at x = 320 then puts the seams at about 5.8 and 634.2.
            const float p = std::fabs(k[0][0] / k[2][2]) * TwoPi;
            // panoramaWrap stays true even if this test fails; with no positive period,
            // measureCandidate drops the candidates that would need remapping.
            if(std::isfinite(p) && p > 0.0f) {
                period = p;
                const float c = k[0][2] / k[2][2];
                seamLeft = c - 0.5f * p;
                seamRight = c + 0.5f * p;
            }
        }
    }

    // An empty list switches mask scoring off. Otherwise entries pair with inputs by index, and a
    // null entry stands for an input without a mask.
    if(sourceMasks.empty()) return;
    if(sourceMasks.size() != inputs.size()) throw std::invalid_argument("ImgDetectionsFilter source mask count mismatch");
    for(const auto& mask : sourceMasks) {
        if(!mask) continue;
        // Masks are later read at output pixel coordinates without any remapping, so size and
        // transformation must both match the output.
        if(mask->getType() != ImgFrame::Type::GRAY8 || mask->getWidth() != outWidth || mask->getHeight() != outHeight || !output->transformation
           || !mask->getTransformation().isEqualTransformation(*output->transformation)) {
            throw std::invalid_argument("ImgDetectionsFilter source masks must be GRAY8 frames matching the output transformation and dimensions");
        }
        const std::uint64_t stride = mask->getStride();
        const std::uint64_t size = mask->getData().size();
        const std::uint64_t offset = mask->fb.p1Offset;
        // size < offset is tested before the unsigned subtraction, and dividing avoids a product
        // of stride and height that could wrap. For 640 x 480 with stride 640 and offset 0, 307200
        // bytes give 480 rows and pass; one byte less gives 479 and throws.
        if(stride == 0 || stride < outWidth || size < offset || (size - offset) / stride < outHeight) {
            throw std::invalid_argument("ImgDetectionsFilter source mask payload is too small");
        }
    }
}

// Steps 5 to 8 of collection for one candidate: its box in output pixels, keypoints remapped, the
// image test and the rewrite of the detection's own box. False drops the candidate.
bool FilterRoundContext::measureCandidate(FilterCandidate& candidate, const ImgDetections& message) {
    auto& det = candidate.det;
    RotatedRect box;
    try {
        box = det.getBoundingBox();
    } catch(const std::runtime_error& e) {
        // One detection without a box costs that detection, not the round.
        if(logger) logger->warn("ImgDetectionsFilter dropped a detection of input {}: {}", candidate.source, e.what());
        return false;
    }
    // A box may state pixels, state normalized coordinates or state nothing. The last case, which
    // includes a detection whose boundingBox is unset, counts as normalized.
    const bool statesNormalization = det.boundingBox && det.boundingBox->center.hasNormalized;
    const bool explicitPixels = statesNormalization && !det.boundingBox->center.normalized;
    const bool normalized = !statesNormalization || det.boundingBox->center.normalized;

    const auto& src = *message.transformation;
    const auto size = src.getSize();
    // A zero size belongs to the whole input, so it throws instead of dropping one detection, even
    // when the box is already in pixels.
    if(size.first == 0 || size.second == 0) throw std::runtime_error(ZeroSize);
    // For a 640 pixel wide source, a centre x of 0.5 and a width of 0.25 become 320 and 160. The
    // angle is not scaled.
    if(normalized) {
        const auto w = static_cast<float>(size.first);
        const auto h = static_cast<float>(size.second);
        box.center.x *= w;
        box.center.y *= h;
        box.size.width *= w;
        box.size.height *= h;
    }
    // Folding makes a box turned by 90 or 180 degrees count as axis-aligned, which splitAtSeam
    // depends on when it tests for an angle of 0.
    box = foldAngle(box);
    candidate.pixelBox = pixelRect(box.center.x, box.center.y, box.size.width, box.size.height, box.angle);
    // Without a reference there is no image test, and keypoints, the detection's own box and the
    // contribution's extent stay as they are.
    if(!reference) return true;

    const bool same = src.isEqualTransformation(*reference);
    if(!same) {
        if(panoramaWrap && !(period > 0.0f)) return false;
        const bool panoramaReference = isPanoramaModel(reference->getDistortionModel());
        // A straight edge generally bends on a panorama, so each one is sampled 16 times, 64
        // points in all. For other references the four corners are enough.
        const int n = panoramaReference ? 16 : 1;
        const auto corners = candidate.pixelBox.getPoints();
        std::vector<std::array<float, 2>> points;
        points.reserve(static_cast<std::size_t>(4 * n));
        for(int e = 0; e < 4; ++e) {
            const auto& from = corners[static_cast<std::size_t>(e)];
            const auto& to = corners[static_cast<std::size_t>((e + 1) % 4)];
            for(int k = 0; k < n; ++k) {
                // t ends at 15/16 for n = 16, because the end corner is the first sample of the
                // next edge and would otherwise appear twice.
                const float t = static_cast<float>(k) / static_cast<float>(n);
                const Point2f sample(from.x + t * (to.x - from.x), from.y + t * (to.y - from.y), false);
                const Point2f q = src.remapPointTo(*reference, sample);
                // One sample without a finite position drops the box, since bounds over the
                // remaining samples could be too small.
                if(!isFinite(q)) return false;
                points.push_back({q.x, q.y});
            }
        }
        RotatedRect remapped;
        // Only a wrapping panorama needs x unwrapped. Other panoramas take plain axis-aligned
        // bounds, and the remaining models get an outer rectangle that may be tilted.
        if(panoramaWrap) {
            remapped = wrappedBox(points);
        } else if(panoramaReference) {
            remapped = axisAlignedBounds(points);
        } else {
            try {
                remapped = foldAngle(utility::getOuterRotatedRect(points));
            } catch(const std::runtime_error& e) {
                // Collinear corners (a box of no width) cost that detection, not the round.
                if(logger) logger->warn("ImgDetectionsFilter dropped a detection of input {}: {}", candidate.source, e.what());
                return false;
            }
        }
        candidate.pixelBox = pixelRect(remapped.center.x, remapped.center.y, remapped.size.width, remapped.size.height, remapped.angle);
    }

    // Keypoints travel as normalized coordinates, unlike the pixel samples above, and also pass
    // through here when the transformations are equal.
    if(det.keypoints) {
        for(auto& keypoint : det.keypoints->keypoints) {
            const Point2f q = src.remapPointTo(*reference, Point2f(keypoint.imageCoordinates.x, keypoint.imageCoordinates.y, true));
            if(isFinite(q)) {
                keypoint.imageCoordinates.x = q.x;
                keypoint.imageCoordinates.y = q.y;
            } else {
                // The keypoint stays in the list so that the indices of the others do not shift;
                // it keeps its old coordinates, and confidence 0 marks it as unusable.
                keypoint.confidence = 0.0f;
            }
        }
    }

    bool onImage = false;
    // A box hanging over a seam may meet the image only through a piece shifted by one period, so
    // each piece is tested.
    for(const auto& piece : splitAtSeam(candidate.pixelBox)) onImage = onImage || overlapsImage(outWidth, outHeight, piece.rect);
    if(!onImage) return false;

    const auto& pb = candidate.pixelBox;
    // The stored box is kept only if it is normalized, in the same transformation and not changed
    // by folding. That spares it the rounding of a trip through pixels and back.
    const bool keepOwnBox = same && !explicitPixels && det.boundingBox && det.boundingBox->angle == pb.angle;
    if(!keepOwnBox) {
        if(outWidth == 0 || outHeight == 0) throw std::runtime_error(ZeroSize);
        const auto w = static_cast<float>(outWidth);
        const auto h = static_cast<float>(outHeight);
        const RotatedRect normalizedBox(Point2f(pb.center.x / w, pb.center.y / h, true), Size2f(pb.size.width / w, pb.size.height / h, true), pb.angle);
        det.setBoundingBox(normalizedBox, static_cast<unsigned>(outWidth), static_cast<unsigned>(outHeight));
    }
    // A kept box may never have stated its normalization, so it is marked here as well.
    if(det.boundingBox) markNormalized(*det.boundingBox);
    // Stores the horizontal extent in output pixels. front() needs the contribution that
    // collectCandidates adds before calling this method.
    const auto outer = pb.getOuterRect();
    candidate.contributions.front().xmin = outer[0];
    candidate.contributions.front().xmax = outer[2];
    return true;
}

// A box on a wrapping panorama: x unwrapped along the samples; a box whose samples wind once around
// the panorama surrounds a pole and becomes a band of the full period reaching the pole row.
RotatedRect FilterRoundContext::wrappedBox(std::vector<std::array<float, 2>>& points) const {
    // Needs at least one point, in order around the outline. The x values are overwritten below,
    // so the last one is saved first to close the loop.
    const float x0 = points.front()[0];
    const float xLast = points.back()[0];
    float previous = x0;
    float unwrapped = x0;
    for(std::size_t k = 1; k < points.size(); ++k) {
        const float x = points[k][0];
        // remainder takes the shorter way round: with a period of 600, going from 590 to 10 is a
        // step of 20, so x continues to 610. Samples must be close together, as a true step above
        // half a period would be read backwards.
        unwrapped = unwrapped + std::remainder(x - previous, period);
        previous = x;
        points[k][0] = unwrapped;
    }
    // With the closing step the sum is a whole number of turns up to rounding: near 0 for an
    // ordinary box, near one period either way around a pole. Half a period separates the cases.
    const float winding = (unwrapped - x0) + std::remainder(x0 - xLast, period);
    const RotatedRect bounds = axisAlignedBounds(points);
    if(std::fabs(winding) <= 0.5f * period) return bounds;

    const auto k = reference->getIntrinsicMatrix();
    const float cy = k[1][2] / k[2][2];
    const bool equirectangular = reference->getDistortionModel() == CameraModel::EQUIRECTANGULAR;
    // The pixel distance of a quarter turn, from the centre row to a pole row. With k[1][1] = 100
    // it is about 157.1, so cy = 314 puts the poles near rows 156.9 and 471.1.
    const float halfTurn = std::fabs(k[1][1] / k[2][2]) * Pi * 0.5f;
    float limit = 0.0f;
    // The box's centre decides which pole is meant: above cy the upper one, otherwise the lower. A
    // cylinder has no pole row, so its band runs to the image edge.
    if(cy > bounds.center.y) {
        limit = equirectangular ? cy - halfTurn : 0.0f;
    } else {
        limit = equirectangular ? cy + halfTurn : static_cast<float>(outHeight);
    }
    const auto outer = bounds.getOuterRect();
    const float top = std::min(limit, outer[1]);
    const float bottom = std::max(limit, outer[3]);
    return pixelRect(k[0][2] / k[2][2], (top + bottom) * 0.5f, period, bottom - top, 0.0f);
}

// Label and confidence are tested before measuring, so rejected detections cost no remapping.
// Survivors are appended by input and then by detection, the order rankCandidates keeps for ties.
void FilterRoundContext::collectCandidates() {
    for(std::size_t s = 0; s < inputs.size(); ++s) {
        const auto& message = *inputs[s];
        for(std::size_t d = 0; d < message.detections.size(); ++d) {
            const auto& detection = message.detections[d];
            FilterCandidate candidate;
            // Works on a copy, so rewriting the box and keypoints leaves the input message
            // unchanged.
            candidate.det = detection;
            candidate.source = s;
            SourceContribution own;
            own.source = s;
            // The position within the input, counted before any filtering, because rebuildMask
            // matches it against the values of that input's mask pixels.
            own.detIndex = d;
            candidate.contributions.push_back(own);
            candidate.sources.push_back(s);

            // An unset list lets every label pass, but a list that is set and empty keeps none.
            if(config.labelsToKeep && !contains(*config.labelsToKeep, detection.label)) continue;
            if(config.labelsToReject && contains(*config.labelsToReject, detection.label)) continue;
            // Written so that a NaN confidence passes both bounds.
            if(config.minConfidence != 0.0f && detection.confidence < config.minConfidence) continue;
            // A bound of 1 switches the test off, so a confidence of 1.2 still passes then; a
            // minimum of 0 works likewise.
            if(config.maxConfidence != 1.0f && detection.confidence > config.maxConfidence) continue;

            if((reference || geometry) && !measureCandidate(candidate, message)) continue;
            candidates.push_back(std::move(candidate));
        }
    }
    // Scoring has to precede ranking: it erases candidates, and the ranking stores indices into
    // the list.
    if(!sourceMasks.empty()) scoreMasks();
    rankCandidates();
}

// The score is the share of the box's area covered by set mask pixels. Candidates whose input has
// no mask keep their initial score.
void FilterRoundContext::scoreMasks() {
    for(auto& candidate : candidates) {
        const auto& mask = sourceMasks[candidate.source];
        if(!mask) continue;
        const auto pieces = splitAtSeam(candidate.pixelBox);
        std::uint64_t count = 0;
        for(const auto& piece : pieces) count += countMaskPixels(piece.rect, *mask);
        if(count == 0 || pieces.empty()) {
            candidate.maskScore = 0.0;
        } else {
            const double area = static_cast<double>(candidate.pixelBox.size.width) * static_cast<double>(candidate.pixelBox.size.height);
            // Pixels count whole by their centres, so a small box can exceed 1: a 1.2 x 1.2 box
            // may hold four centres, 4 / 1.44 = 2.8, which is capped. The count test above also
            // keeps a zero area out of the division.
            candidate.maskScore = std::min(1.0, static_cast<double>(count) / area);
        }
    }
    candidates.erase(std::remove_if(candidates.begin(), candidates.end(), [](const FilterCandidate& c) { return c.maskScore == 0.0; }), candidates.end());
}

// Sorts indices and leaves the candidates in place. Confidences 0.5, 0.9 and 0.5 give the order 1,
// 0, 2, as the stable sort keeps ties in collection order.
void FilterRoundContext::rankCandidates() {
    order.resize(candidates.size());
    for(std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    // A NaN confidence ranks last, so the comparison stays a strict weak order.
    const auto key = [this](std::uint64_t i) {
        const float c = candidates[i].det.confidence;
        return std::isnan(c) ? -std::numeric_limits<float>::infinity() : c;
    };
    std::stable_sort(order.begin(), order.end(), [&key](std::uint64_t a, std::uint64_t b) { return key(a) > key(b); });
    removed.assign(candidates.size(), false);
}

}  // namespace impl
}  // namespace zel
