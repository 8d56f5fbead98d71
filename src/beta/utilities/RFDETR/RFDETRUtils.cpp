// RF-DETR: per-query sigmoid scores, ranking, clamped corner boxes and the merged instance mask.
#include "zelvio/beta/utilities/RFDETRUtils.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "beta/utilities/Mask/MaskPainting.hpp"
#include "zelvio/beta/utilities/MLSDUtils.hpp"
#include "zelvio/beta/utilities/MaskUtils.hpp"
#include "zelvio/pipeline/datatype/MessagePayload.hpp"

namespace zel {
namespace beta {
namespace utilities {

namespace {

// Index 255 of the merged mask means background, so at most 255 instances get an index.
constexpr std::uint64_t MaskIndexes = 255;
// Pixels that belong to no detection hold this value, so detections can use 0 to 254.
constexpr std::uint8_t Background = 255;

// Removes each dimension of size 1, not just the leading one: (1, 300, 4) becomes (300, 4), but
// (1, 1, 4) becomes (4). The checks below therefore treat a single query separately.
std::vector<std::uint64_t> squeeze(const std::vector<std::uint64_t>& shape) {
    std::vector<std::uint64_t> result;
    std::copy_if(shape.begin(), shape.end(), std::back_inserter(result), [](std::uint64_t size) { return size != 1; });
    return result;
}

// True when the value count matches the shape, so the per-query views stay inside the values.
bool holdsValues(const ClassificationUtils::ShapedTensorData& tensor) {
    // An empty shape counts as one value. A product that overflows is refused, since the wrapped
    // number could match the data size by chance.
    std::uint64_t count = 1;
    for(const auto size : tensor.shape) {
        if(__builtin_mul_overflow(count, size, &count)) return false;
    }
    return count == tensor.data.size();
}

// The N and C of the logits; N is the query count that the boxes and masks are checked against.
struct Queries {
    std::uint64_t count = 0;
    std::uint64_t classes = 0;
};

Queries checkLogits(const ClassificationUtils::ShapedTensorData& logits) {
    const auto& shape = logits.shape;
    // C must not be 0 because scoreQueries reads the first logit of each row before its loop. N
    // may be 0, which leads to a result without detections.
    if(shape.size() != 3 || shape[0] != 1 || shape[2] == 0 || !holdsValues(logits)) {
        throw std::runtime_error(fmt::format("RFDETRParser: expected the logits tensor to have shape (1, N, C), got shape ({}).", fmt::join(shape, ", ")));
    }
    return {shape[1], shape[2]};
}

void checkBoxes(const ClassificationUtils::ShapedTensorData& boxes, std::uint64_t n) {
    const auto squeezed = squeeze(boxes.shape);
    // The second form is for n = 1, where squeezing has removed the query dimension as well.
    const bool matches = (squeezed.size() == 2 && squeezed[0] == n && squeezed[1] == 4) || (n == 1 && squeezed.size() == 1 && squeezed[0] == 4);
    if(!matches || !holdsValues(boxes)) {
        throw std::runtime_error(
            fmt::format("RFDETRParser: expected the boxes tensor to squeeze to shape ({}, 4), got shape ({}).", n, fmt::join(boxes.shape, ", ")));
    }
}

// The (H, W) of each query's mask-logit map.
std::pair<std::uint64_t, std::uint64_t> checkMasks(const ClassificationUtils::ShapedTensorData& masks, std::uint64_t n) {
    const auto squeezed = squeeze(masks.shape);
    std::pair<std::uint64_t, std::uint64_t> size{0, 0};
    bool matches = false;
    if(squeezed.size() == 3 && squeezed[0] == n) {
        size = {squeezed[1], squeezed[2]};
        matches = true;
    } else if(n == 1 && squeezed.size() == 2) {
        size = {squeezed[0], squeezed[1]};
        matches = true;
    }
    if(!matches || !holdsValues(masks)) {
        throw std::runtime_error(fmt::format("RFDETRParser: expected the masks tensor to squeeze to shape ({}, maskHeight, maskWidth), got shape ({}).",
                                             n,
                                             fmt::join(masks.shape, ", ")));
    }
    return size;
}

// Best class per query by its own sigmoid; a NaN probability counts as largest, the first NaN wins.
void scoreQueries(const ClassificationUtils::ShapedTensorData& logits, const Queries& queries, std::vector<float>& scores, std::vector<std::uint32_t>& labels) {
    scores.resize(queries.count);
    labels.resize(queries.count);
    for(std::uint64_t q = 0; q < queries.count; ++q) {
        const float* row = logits.data.data() + q * queries.classes;
        // Classes are scored independently, so the probabilities of a row need not add up to 1.
        float best = MaskUtils::sigmoid(row[0]);
        std::uint64_t label = 0;
        for(std::uint64_t j = 1; j < queries.classes && !std::isnan(best); ++j) {
            const float probability = MaskUtils::sigmoid(row[j]);
            // The strict comparison lets the lower class index win a tie: logits 0, 2, 2 give
            // label 1 with about 0.88. The loop condition ends the search once `best` is NaN.
            if(probability > best || std::isnan(probability)) {
                best = probability;
                label = j;
            }
        }
        scores[q] = best;
        labels[q] = static_cast<std::uint32_t>(label);
    }
}

}  // namespace

// The shapes are checked first, because the later steps index the raw data without bounds checks.
// Queries are then ranked by score, the best ones filtered, their masks painted into one shared
// image, and the clamped corners turned back into centre and size.
RFDETRUtils::RfDetrDetections RFDETRUtils::computeRfDetrDetections(const ClassificationUtils::ShapedTensorData& boxes,
                                                                   const ClassificationUtils::ShapedTensorData& logits,
                                                                   const std::optional<ClassificationUtils::ShapedTensorData>& masks,
                                                                   float confidenceThreshold,
                                                                   std::int32_t maxDetections,
                                                                   const std::vector<std::string>& labelNames,
                                                                   float maskConfidence,
                                                                   const std::optional<std::pair<std::uint32_t, std::uint32_t>>& inputSize) {
    if(maxDetections < 1) throw std::runtime_error("Max detections must be greater than 0.");
    const Queries queries = checkLogits(logits);
    checkBoxes(boxes, queries.count);
    std::pair<std::uint64_t, std::uint64_t> maskSize{0, 0};
    if(masks) maskSize = checkMasks(*masks, queries.count);

    std::vector<float> queryScores;
    std::vector<std::uint32_t> queryLabels;
    scoreQueries(logits, queries, queryScores, queryLabels);
    // Ranks the query indexes from best to worst. Reversing an ascending order also reverses
    // whatever order equal scores had.
    auto order = MLSDUtils::argsortAscending(queryScores);
    std::reverse(order.begin(), order.end());

    RfDetrDetections result;
    auto limit = static_cast<std::uint64_t>(maxDetections);
    if(masks) {
        // Counts the detections that maxDetections would let through. With a limit of 300 and 280
        // of those scores above the threshold, 25 are reported as ignored and the limit drops to
        // 255.
        const std::uint64_t considered = std::min<std::uint64_t>(limit, queries.count);
        const auto above = static_cast<std::uint64_t>(std::count_if(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(considered), [&](std::int64_t q) {
            return queryScores[static_cast<std::size_t>(q)] > confidenceThreshold;
        }));
        // The rest are counted, not dropped silently, so the caller can report them.
        result.ignoredInstances = above > MaskIndexes ? above - MaskIndexes : 0;
        // Without masks this cap does not apply, as no index has to fit into a byte.
        limit = std::min(limit, MaskIndexes);
    }

    std::vector<std::array<float, 4>> corners;
    std::vector<std::array<float, 4>> rawBoxes;
    std::vector<std::uint64_t> keptQueries;
    // Bounds the number of queries looked at, not the number kept.
    const std::uint64_t walk = std::min<std::uint64_t>(limit, queries.count);
    for(std::uint64_t position = 0; position < walk; ++position) {
        const auto q = static_cast<std::size_t>(order[position]);
        // Written as a negation so that a NaN score is skipped too. Going on instead of stopping
        // means a NaN does not end the walk, wherever the sort has put it.
        if(!(queryScores[q] > confidenceThreshold)) continue;
        const float* b = boxes.data.data() + q * 4;
        // From centre and size to corners, cut to the image. A centre x of 0.1 with width 0.4
        // gives -0.1 to 0.3, which becomes 0 to 0.3.
        corners.push_back({std::clamp(b[0] - 0.5f * b[2], 0.0f, 1.0f),
                           std::clamp(b[1] - 0.5f * b[3], 0.0f, 1.0f),
                           std::clamp(b[0] + 0.5f * b[2], 0.0f, 1.0f),
                           std::clamp(b[1] + 0.5f * b[3], 0.0f, 1.0f)});
        // The mask painting gets the box as the model gave it, before clamping.
        rawBoxes.push_back({b[0], b[1], b[2], b[3]});
        // Grows in step with corners, rawBoxes, scores and labels, so position i means the same
        // detection in each of them. Anything that filters one later has to filter the others.
        keptQueries.push_back(q);
        result.scores.push_back(queryScores[q]);
        result.labels.push_back(queryLabels[q]);
    }

    if(masks) {
        // Needed whenever masks are given, even if no detection was kept.
        if(!inputSize) throw std::runtime_error("RFDETRParser segmentation mode requires model input shape.");
        // The pair holds width first, while maskSize holds height first.
        result.maskWidth = inputSize->first;
        result.maskHeight = inputSize->second;
        // The mask has the input's size; one larger than a message carries is refused before it is
        // made (the largest input sizes asked for 4 GiB and more).
        if(result.maskWidth * result.maskHeight > MaxMessagePayload) {
            throw std::runtime_error(fmt::format("RFDETRParser: a segmentation mask of the model input size ({}, {}) holds more than the {} bytes a message carries.",
                                                 result.maskWidth,
                                                 result.maskHeight,
                                                 MaxMessagePayload));
        }
        // With no detection kept, the mask stays background throughout.
        result.segmentationMask.assign(result.maskWidth * result.maskHeight, Background);
        // Each detection's mask is resized straight into the shared one, so the masks of a message
        // take the bytes the message carries: a mask of the input's size per detection came to as
        // much again as the message for every detection (4 GiB each at the largest sizes).
        const std::uint64_t mapSize = maskSize.first * maskSize.second;
        for(std::size_t i = 0; i < keptQueries.size(); ++i) {
            // The offset uses the query's index in the model output, not its rank i.
            const span<const float> logitsOfQuery(masks->data.data() + keptQueries[i] * mapSize, mapSize);
            // The sizes go in as height, then width, for the map as well as for the output. The
            // index i is the detection's position in the result and fits the byte, since the limit
            // was cut to 255 above.
            paintSingleMaskRfdetr(logitsOfQuery,
                                  maskSize.first,
                                  maskSize.second,
                                  maskConfidence,
                                  rawBoxes[i],
                                  result.maskHeight,
                                  result.maskWidth,
                                  static_cast<std::uint8_t>(i),
                                  Background,
                                  result.segmentationMask);
        }
    }

    result.boxes.reserve(corners.size());
    for(const auto& c : corners) {
        // The negated form refuses NaN corners as well as reversed ones. A negative width triggers
        // it: centre 0.5 and width -0.2 give 0.6 and 0.4. One such box fails the whole call.
        if(!(c[2] >= c[0] && c[3] >= c[1])) throw std::runtime_error("Bounding box coordinates must be in the format [x_min, y_min, x_max, y_max].");
        // Centre and size are taken from the clamped corners, so a box cut at the edge moves: 0 to
        // 0.3 gives centre 0.15 and width 0.3 where the model had 0.1 and 0.4.
        result.boxes.push_back({(c[0] + c[2]) * 0.5f, (c[1] + c[3]) * 0.5f, c[2] - c[0], c[3] - c[1]});
    }
    if(!labelNames.empty()) {
        result.labelNames.reserve(result.labels.size());
        // A label beyond the end of the list gets a made-up name, such as "class_7" for 7 with
        // five names. With an empty list the names stay empty and just the numeric labels are
        // returned.
        for(const auto label : result.labels) result.labelNames.push_back(label < labelNames.size() ? labelNames[label] : fmt::format("class_{}", label));
    }
    return result;
}

}  // namespace utilities
}  // namespace beta
}  // namespace zel
