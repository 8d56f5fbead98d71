// FastSAM: detection decoding with class-aware suppression and the full-image rule, instance masks
// from prototypes, prompts, and the merged label image.
#include "zelvio/beta/utilities/FastSAMUtils.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "zelvio/beta/utilities/MaskUtils.hpp"
#include "zelvio/pipeline/datatype/MessagePayload.hpp"

namespace zel {
namespace beta {
namespace utilities {

namespace {

// Turns the outputs of a FastSAM network into one label image whose pixels hold an instance number
// or the background value. computeFastsamMask drives the steps: decodeFastsamOutput makes
// detection rows from three grids, buildMaskCoeffs fetches the coefficients of each row,
// processMasks combines them with the prototypes into one 0/1 plane per row, a box or point prompt
// may reduce the planes to one, and mergeMasks writes the label image. The rows tie the steps
// together, because their last four fields say which output, anchor and grid cell a detection came
// from. Apart from constants the functions share no state.
constexpr std::array<std::int64_t, 3> Strides{8, 16, 32};
// The most rows that enter suppression, which compares boxes pairwise and so grows quickly with
// their number.
constexpr std::size_t PreselectionCap = 3000;
// Added to a box's coordinates once per class number before suppression, so that boxes of
// different classes lie apart: class 2 moves by 15360. This holds as long as the coordinates stay
// below the offset.
constexpr double ClassOffset = 7680.0;
// The most detections decodeFastsamOutput returns, and with that the most mask planes processMasks
// has to make for them.
constexpr std::size_t ResultCap = 300;
// A detection whose IoU with the whole image is above this can be stretched to the full image.
constexpr double FullImageIou = 0.9;
// Distance in pixels from an image border within which a box edge is moved onto that border.
constexpr std::int64_t BorderSnap = 20;
// The label of a pixel that belongs to no instance. Instance numbers share the same byte.
constexpr std::uint8_t Background = 255;

// One grid cell that passed the confidence threshold. The box is held as centre and size in input
// pixels. confidence is the cell's own score and classScore that of its best class. output, column
// and row are carried along so that the mask coefficients of the same cell can be found later.
struct Candidate {
    double cx, cy, w, h, confidence, classScore;
    std::int64_t classId, output, column, row;
};

// Ascending with NaN last, as numpy sorts.
bool before(double a, double b) {
    return a < b || (std::isnan(b) && !std::isnan(a));
}

// A stable ascending order of `key`, reversed: largest first, later index first among equals.
template <typename Key>
std::vector<std::size_t> stableDescending(std::size_t count, Key key) {
    std::vector<std::size_t> order(count);
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return before(key(a), key(b)); });
    // For the keys 0.5, 0.9, 0.5 the ascending order is 0, 2, 1 and the reversed one 1, 2, 0. A
    // NaN key, sorted last, comes first after the reversal.
    std::reverse(order.begin(), order.end());
    return order;
}

// Multiplies from left to right and returns nothing as soon as 64 bits are exceeded, even if a
// later factor is 0. Callers compare the result with the real number of values before they index
// or allocate.
std::optional<std::uint64_t> product(std::initializer_list<std::uint64_t> factors) {
    std::uint64_t result = 1;
    for(std::uint64_t f : factors) {
        if(__builtin_mul_overflow(result, f, &result)) return std::nullopt;
    }
    return result;
}

// The source cells [first, end) a nearest resize from `source` to `target` cells reads for the
// targets [from, to), with a cell to spare on each side for the rounding of its scale.
std::pair<std::uint64_t, std::uint64_t> sourceSpan(std::uint64_t from, std::uint64_t to, std::uint64_t target, std::uint64_t source) {
    // An empty target range needs no source cells. For targets 64 to 128 of 640 and 160 source
    // cells the scale is 0.25, which gives 16 to 32 and, with the spare cells, [15, 33). The ends
    // are cut at 0 and at source.
    if(from >= to || target == 0) return {0, 0};
    const double scale = static_cast<double>(source) / static_cast<double>(target);
    const double first = std::floor(static_cast<double>(from) * scale) - 1.0;
    const double end = std::ceil(static_cast<double>(to) * scale) + 1.0;
    return {first <= 0.0 ? 0 : static_cast<std::uint64_t>(first), end >= static_cast<double>(source) ? source : static_cast<std::uint64_t>(end)};
}

// Truncation toward zero, clamped to [low, high]; NaN becomes `low`.
std::int64_t truncateInto(double value, std::int64_t low, std::int64_t high) {
    // The limits are tested before the cast, because converting a double that does not fit the
    // integer type is undefined.
    if(std::isnan(value) || value <= static_cast<double>(low)) return low;
    if(value >= static_cast<double>(high)) return high;
    return static_cast<std::int64_t>(value);
}

// A whole-number field of a detection row; values beyond 64 bits read as -1 (never addressable).
std::int64_t field(const FastSAMUtils::DetectionRow& row, std::size_t index) {
    // The limit lies just below 2^63, about 9.223e18, so the cast is defined. NaN fails the
    // comparison and also reads as -1, which buildMaskCoeffs refuses.
    const double value = std::trunc(row[index]);
    if(!(value >= -9.2e18 && value <= 9.2e18)) return -1;
    return static_cast<std::int64_t>(value);
}

// Establishes what the cell loop relies on: batch size 1, five channels for box and confidence
// plus one per class, and exactly as many values as the shape says. After that each index built
// from channel and cell lies inside the data.
void checkDetectionOutput(std::size_t index, const FastSAMUtils::ShapedTensorData& output, int numClasses) {
    const auto& shape = output.shape;
    if(shape.size() != 4) {
        throw std::runtime_error(fmt::format("FastSAM YOLO output at index {} must be a 4D NCHW tensor, got {} dimensions.", index, shape.size()));
    }
    if(shape[0] != 1) throw std::runtime_error(fmt::format("FastSAM YOLO output at index {} must have batch size 1, got {}.", index, shape[0]));
    const auto expectedChannels = static_cast<std::int64_t>(numClasses) + 5;
    // The second condition refuses channel counts that do not survive the cast to a signed number.
    // With one class, 6 channels are expected.
    if(static_cast<std::int64_t>(shape[1]) != expectedChannels || shape[1] > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        throw std::runtime_error(
            fmt::format("FastSAM YOLO output at index {} has {} channels, expected numClasses + 5 = {}.", index, shape[1], expectedChannels));
    }
    const auto values = product({shape[1], shape[2], shape[3]});
    if(!values || *values != output.data.size()) {
        throw std::runtime_error(fmt::format("FastSAM YOLO output at index {} holds {} values, expected {} for shape (1, {}, {}, {}).",
                                             index,
                                             output.data.size(),
                                             shape[1] * shape[2] * shape[3],
                                             shape[1],
                                             shape[2],
                                             shape[3]));
    }
}

}  // namespace

// Greedy suppression on corner boxes (x1, y1, x2, y2): take the best score, drop the boxes that
// overlap it too much, and repeat with the rest. Returns indexes into boxes by descending score;
// of equal scores the later index comes first.
std::vector<std::uint64_t> FastSAMUtils::nms(const std::vector<std::array<float, 4>>& boxes, const std::vector<float>& scores, float iouThreshold) {
    if(boxes.size() != scores.size()) {
        throw std::runtime_error(fmt::format("NMS requires one score per box, got {} boxes and {} scores.", boxes.size(), scores.size()));
    }
    std::vector<float> areas(boxes.size());
    // Sides are counted in whole pixels with both ends included, so a box from 10 to 19 is 10
    // wide. The intersection below adds the same 1; without it two equal boxes would not reach an
    // IoU of 1.
    for(std::size_t i = 0; i < boxes.size(); ++i) areas[i] = (boxes[i][2] - boxes[i][0] + 1.0f) * (boxes[i][3] - boxes[i][1] + 1.0f);
    std::vector<std::size_t> order = stableDescending(scores.size(), [&](std::size_t i) { return static_cast<double>(scores[i]); });
    std::vector<std::uint64_t> kept;
    std::vector<std::size_t> remaining;
    while(!order.empty()) {
        const std::size_t top = order.front();
        kept.push_back(top);
        const auto& t = boxes[top];
        remaining.clear();
        for(std::size_t k = 1; k < order.size(); ++k) {
            const auto& u = boxes[order[k]];
            const float width = std::max(0.0f, std::min(t[2], u[2]) - std::max(t[0], u[0]) + 1.0f);
            const float height = std::max(0.0f, std::min(t[3], u[3]) - std::max(t[1], u[1]) + 1.0f);
            const float intersection = width * height;
            const float iou = intersection / (areas[order[k]] + areas[top] - intersection);
            if(iou <= iouThreshold) remaining.push_back(order[k]);  // a NaN overlap drops the box
        }
        // The top box is not copied into remaining, so the list shrinks in every round and the
        // loop ends. Swapping lets both buffers be used again.
        order.swap(remaining);
    }
    return kept;
}

// Changes the rows in place. With a width of 640 and a threshold of 20, an x1 of 19 becomes 0 and
// an x2 of 621 becomes 640, while 20 and 620 stay. A left edge below 0 and a right edge beyond the
// width are moved to the border by the same tests.
void FastSAMUtils::adjustBboxesToImageBorder(std::vector<DetectionRow>& rows, std::int64_t height, std::int64_t width, std::int64_t threshold) {
    const auto h = static_cast<double>(height);
    const auto w = static_cast<double>(width);
    const auto t = static_cast<double>(threshold);
    for(DetectionRow& row : rows) {
        if(row[0] < t) row[0] = 0.0;
        if(row[1] < t) row[1] = 0.0;
        if(row[2] > w - t) row[2] = w;
        if(row[3] > h - t) row[3] = h;
    }
}

// Returns the positions of the rows whose IoU with box is above the threshold, in ascending order.
// The rows are snapped to the border first and stay that way for the caller, so
// decodeFastsamOutput hands out snapped boxes even when nothing matches.
std::vector<std::uint64_t> FastSAMUtils::bboxIou(const std::array<double, 4>& box,
                                                 std::vector<DetectionRow>& rows,
                                                 std::int64_t height,
                                                 std::int64_t width,
                                                 double threshold) {
    adjustBboxesToImageBorder(rows, height, width, BorderSnap);
    const double boxArea = (box[2] - box[0]) * (box[3] - box[1]);
    std::vector<std::uint64_t> matches;
    for(std::size_t i = 0; i < rows.size(); ++i) {
        const DetectionRow& r = rows[i];
        const double intersection =
            std::max(0.0, std::min(r[2], box[2]) - std::max(r[0], box[0])) * std::max(0.0, std::min(r[3], box[3]) - std::max(r[1], box[1]));
        // Plain areas without the extra pixel that nms adds. If the union is 0 the result is NaN,
        // which fails the comparison below and is no match.
        const double iou = intersection / ((r[2] - r[0]) * (r[3] - r[1]) + boxArea - intersection);
        if(iou > threshold) matches.push_back(i);
    }
    return matches;
}

// Filters the grid cells by confidence, takes the best class of each, caps their number,
// suppresses overlaps within a class and finally applies the full-image rule. The rows come back
// in the order of suppression, best class score first, with boxes in input pixels.
std::vector<FastSAMUtils::DetectionRow> FastSAMUtils::decodeFastsamOutput(const std::vector<ShapedTensorData>& outputs,
                                                                          std::int64_t inputHeight,
                                                                          std::int64_t inputWidth,
                                                                          float confidenceThreshold,
                                                                          float iouThreshold,
                                                                          int numClasses) {
    if(outputs.size() != Strides.size()) {
        throw std::runtime_error(
            fmt::format("Number of `strides` must match number of YOLO outputs. Got {} strides for {} outputs.", Strides.size(), outputs.size()));
    }
    // Written as a negated range test so that NaN is refused too.
    if(!(confidenceThreshold >= 0.0f && confidenceThreshold <= 1.0f)) {
        throw std::runtime_error(fmt::format("Invalid Confidence threshold {}, valid values are between 0.0 and 1.0.", confidenceThreshold));
    }
    if(!(iouThreshold >= 0.0f && iouThreshold <= 1.0f)) {
        throw std::runtime_error(fmt::format("Invalid IoU {}, valid values are between 0.0 and 1.0.", iouThreshold));
    }
    // Every cell needs at least one class score after its box and confidence.
    if(numClasses < 1) throw std::runtime_error(fmt::format("FastSAM needs at least one class, got numClasses {}.", numClasses));

    std::vector<Candidate> candidates;
    for(std::size_t i = 0; i < outputs.size(); ++i) {
        // Must come before the shape is read below, since it proves that there are four
        // dimensions.
        checkDetectionOutput(i, outputs[i], numClasses);
        const auto& data = outputs[i].data;
        const std::uint64_t height = outputs[i].shape[2];
        const std::uint64_t width = outputs[i].shape[3];
        const std::uint64_t plane = height * width;
        const auto stride = static_cast<double>(Strides[i]);
        candidates.reserve(candidates.size() + plane);
        for(std::uint64_t j = 0; j < height; ++j) {
            for(std::uint64_t k = 0; k < width; ++k) {
                const std::uint64_t n = j * width + k;
                // The values lie plane by plane, so neighbouring channels of one cell are a whole
                // plane apart. In a grid of 2 rows and 3 columns the plane is 6, the cell at row
                // 1, column 2 is n = 5, and its channel 4 is value 4 * 6 + 5 = 29.
                const auto channel = [&](std::uint64_t c) { return static_cast<double>(data[c * plane + n]); };
                const double confidence = channel(4);
                // A confidence equal to the threshold is dropped, and so is NaN. Most of the work
                // per cell is skipped in that case.
                if(!(confidence > static_cast<double>(confidenceThreshold))) continue;
                const auto column = static_cast<double>(k);
                const auto row = static_cast<double>(j);
                // Channels 0 to 3 are distances from the cell's centre to the left, top, right and
                // bottom edge, in grid cells. Column 10 with distances 2 and 4 gives x1 = 8.5 and
                // x2 = 14.5; at stride 8 the centre is 92 and the width 48.
                const double x1 = (column - channel(0)) + 0.5;
                const double y1 = (row - channel(1)) + 0.5;
                const double x2 = (channel(2) + column) + 0.5;
                const double y2 = (channel(3) + row) + 0.5;
                Candidate candidate{};
                candidate.cx = static_cast<float>((x1 + x2) * 0.5 * stride);
                candidate.cy = static_cast<float>((y1 + y2) * 0.5 * stride);
                candidate.w = static_cast<float>((x2 - x1) * stride);
                candidate.h = static_cast<float>((y2 - y1) * stride);
                candidate.confidence = confidence;
                candidate.classScore = channel(5);
                candidate.classId = 0;
                // Starts from class 0 and replaces it only for a strictly greater score, so ties
                // go to the lowest class.
                for(int c = 1; c < numClasses; ++c) {
                    const double score = channel(5 + static_cast<std::uint64_t>(c));
                    if(score > candidate.classScore) {
                        candidate.classScore = score;
                        candidate.classId = c;
                    }
                }
                candidate.output = static_cast<std::int64_t>(i);
                candidate.column = static_cast<std::int64_t>(k);
                candidate.row = static_cast<std::int64_t>(j);
                candidates.push_back(candidate);
            }
        }
    }
    if(candidates.empty()) return {};

    if(candidates.size() > PreselectionCap) {
        const double first = candidates.front().confidence;
        const bool allEqual = std::all_of(candidates.begin(), candidates.end(), [&](const Candidate& c) { return c.confidence == first; });
        // If all confidences are equal, this cut is skipped and every candidate goes on to the
        // class score test; the second cut further down then limits the rows.
        if(!allEqual) {
            const auto order = stableDescending(candidates.size(), [&](std::size_t i) { return candidates[i].confidence; });
            std::vector<Candidate> best;
            best.reserve(PreselectionCap);
            for(std::size_t i = 0; i < PreselectionCap; ++i) best.push_back(candidates[order[i]]);
            candidates.swap(best);
        }
    }

    std::vector<DetectionRow> rows;
    rows.reserve(candidates.size());
    for(const Candidate& c : candidates) {
        // A cell must pass the same threshold with its class score as well: at 0.4, a confidence
        // of 0.6 with a best class score of 0.3 is dropped here. From here on the class score is
        // what ranks a detection.
        if(!(c.classScore > static_cast<double>(confidenceThreshold))) continue;
        // Field order: x1, y1, x2, y2, class score, class, output, anchor, column, row. The anchor
        // is 0 for every row made here. buildMaskCoeffs reads fields 6 to 9 by position, so the
        // order must stay. A centre of 92 with width 48 gives the edges 68 and 116.
        rows.push_back({c.cx - c.w * 0.5,
                        c.cy - c.h * 0.5,
                        c.cx + c.w * 0.5,
                        c.cy + c.h * 0.5,
                        c.classScore,
                        static_cast<double>(c.classId),
                        static_cast<double>(c.output),
                        0.0,
                        static_cast<double>(c.column),
                        static_cast<double>(c.row)});
    }
    if(rows.empty()) return {};
    // Reached only when the first cut was skipped, since otherwise there are no more rows than the
    // cap.
    if(rows.size() > PreselectionCap) {
        const auto order = stableDescending(rows.size(), [&](std::size_t i) { return rows[i][4]; });
        std::vector<DetectionRow> best;
        best.reserve(PreselectionCap);
        for(std::size_t i = 0; i < PreselectionCap; ++i) best.push_back(rows[order[i]]);
        rows.swap(best);
    }

    std::vector<std::array<float, 4>> boxes;
    std::vector<float> scores;
    boxes.reserve(rows.size());
    scores.reserve(rows.size());
    for(const DetectionRow& row : rows) {
        // Only the copies handed to nms are shifted; the rows keep their real coordinates. Both
        // lists are filled in row order, so the indexes nms returns are valid for rows.
        const double offset = row[5] * ClassOffset;
        boxes.push_back({static_cast<float>(row[0] + offset),
                         static_cast<float>(row[1] + offset),
                         static_cast<float>(row[2] + offset),
                         static_cast<float>(row[3] + offset)});
        scores.push_back(static_cast<float>(row[4]));
    }
    const std::vector<std::uint64_t> kept = nms(boxes, scores, iouThreshold);
    std::vector<DetectionRow> result;
    result.reserve(std::min(kept.size(), ResultCap));
    // The kept indexes come best score first, so the cap drops the weakest detections.
    for(std::size_t i = 0; i < kept.size() && i < ResultCap; ++i) result.push_back(rows[kept[i]]);

    // The whole input serves as the box. This runs after suppression, so the border snapping
    // inside bboxIou has no influence on which detections were kept.
    const auto matches =
        bboxIou({0.0, 0.0, static_cast<double>(inputWidth), static_cast<double>(inputHeight)}, result, inputHeight, inputWidth, FullImageIou);
    if(!matches.empty()) {
        // Among the matches only the one with the highest class score is stretched to the image
        // and given class 0; on a tie the earlier one wins. The other matches remain as separate
        // detections.
        std::uint64_t best = matches.front();
        for(std::uint64_t index : matches) {
            if(result[index][4] > result[best][4]) best = index;
        }
        DetectionRow& full = result[best];
        full[0] = 0.0;
        full[1] = 0.0;
        full[2] = static_cast<double>(inputWidth);
        full[3] = static_cast<double>(inputHeight);
        full[5] = 0.0;
    }
    return result;
}

// Collects the mask coefficients of each row from the grid cell that produced it. The result holds
// numPrototypes values per row, in row order, as processMasks expects. Each address is checked
// first, because the rows carry it as floating-point fields.
std::vector<float> FastSAMUtils::buildMaskCoeffs(const std::vector<DetectionRow>& rows,
                                                 const std::vector<ShapedTensorData>& maskOutputs,
                                                 std::uint64_t numPrototypes) {
    // One coefficient output per detection output: a row pointing past them has no coefficients.
    if(maskOutputs.size() != Strides.size()) {
        throw std::runtime_error(fmt::format("FastSAM needs one mask output per YOLO output: got {} mask outputs for {} YOLO outputs.",
                                             maskOutputs.size(),
                                             Strides.size()));
    }
    const std::uint64_t p = numPrototypes;
    std::vector<float> coefficients(rows.size() * p, 0.0f);
    for(std::size_t i = 0; i < rows.size(); ++i) {
        const std::int64_t o = field(rows[i], 6);
        // A field that is not a usable number reads as -1 and is refused here together with
        // indexes past the outputs.
        if(o < 0 || static_cast<std::uint64_t>(o) >= maskOutputs.size()) {
            throw std::runtime_error(fmt::format("FastSAM detection {} names mask output {}, but there are {}.", i, o, maskOutputs.size()));
        }
        const ShapedTensorData& output = maskOutputs[static_cast<std::size_t>(o)];
        if(output.shape.size() != 4) {
            throw std::runtime_error(fmt::format("FastSAM mask output at index {} must be a 4D NCHW tensor, got {} dimensions.", o, output.shape.size()));
        }
        const std::uint64_t channels = output.shape[1];
        const std::uint64_t height = output.shape[2];
        const std::uint64_t width = output.shape[3];
        const std::int64_t a = field(rows[i], 7);
        std::optional<std::uint64_t> needed;
        // Each anchor owns a block of p channels, so anchor a needs (a + 1) * p of them: with 32
        // prototypes anchor 0 needs 32 and anchor 1 needs 64. A negative anchor or an overflow
        // leaves needed empty. Extra channels are accepted.
        if(a >= 0) needed = product({p, static_cast<std::uint64_t>(a) + 1});
        if(!needed || channels < *needed) {
            throw std::runtime_error(fmt::format("FastSAM mask output at index {} has {} channels, expected at least {} for anchor {} with {} prototypes.",
                                                 o,
                                                 channels,
                                                 p * static_cast<std::uint64_t>(a + 1),
                                                 a,
                                                 p));
        }
        const std::int64_t column = field(rows[i], 8);
        const std::int64_t row = field(rows[i], 9);
        // The cell comes from the detection grid and is used unscaled, so it has to exist in the
        // mask grid too. The sign is tested before the casts to unsigned.
        if(column < 0 || row < 0 || static_cast<std::uint64_t>(column) >= width || static_cast<std::uint64_t>(row) >= height) {
            throw std::runtime_error(fmt::format(
                "FastSAM mask output at index {} with grid ({}, {}) cannot address grid cell ({}, {}); the mask output grid must match its YOLO output grid.",
                o,
                height,
                width,
                row,
                column));
        }
        // With the channel and cell checks above, this keeps the index below inside the data. The
        // batch size is not a factor, so a tensor with the values of two batches is refused by its
        // count.
        const auto total = product({channels, height, width});
        if(!total || *total != output.data.size()) {
            throw std::runtime_error(fmt::format("FastSAM mask output at index {} holds {} values, expected {} for shape ({}, {}, {}, {}).",
                                                 o,
                                                 output.data.size(),
                                                 channels * height * width,
                                                 output.shape[0],
                                                 channels,
                                                 height,
                                                 width));
        }
        for(std::uint64_t k = 0; k < p; ++k) {
            const std::uint64_t channel = static_cast<std::uint64_t>(a) * p + k;
            // Flat position of (channel, row, column): in a grid 4 high and 10 wide, channel 3,
            // row 2, column 5 is (3 * 4 + 2) * 10 + 5 = 145.
            coefficients[i * p + k] = output.data[(channel * height + static_cast<std::uint64_t>(row)) * width + static_cast<std::uint64_t>(column)];
        }
    }
    return coefficients;
}

// Makes one plane of 0 and 1 per detection at output size. A prototype cell is set when the
// sigmoid of its weighted prototype sum is above maskConfidence; the plane is then enlarged by
// nearest resize and cut to the detection's box. The planes follow each other in row order.
std::vector<std::uint8_t> FastSAMUtils::processMasks(const std::vector<DetectionRow>& rows,
                                                     const std::vector<float>& coefficients,
                                                     const std::vector<float>& prototypes,
                                                     std::uint64_t numPrototypes,
                                                     std::uint64_t protoHeight,
                                                     std::uint64_t protoWidth,
                                                     std::uint64_t outputHeight,
                                                     std::uint64_t outputWidth,
                                                     float maskConfidence) {
    const auto protoValues = product({numPrototypes, protoHeight, protoWidth});
    if(!protoValues || *protoValues != prototypes.size()) {
        throw std::runtime_error(fmt::format("FastSAM protos tensor holds {} values, expected {} for shape ({}, {}, {}).",
                                             prototypes.size(),
                                             numPrototypes * protoHeight * protoWidth,
                                             numPrototypes,
                                             protoHeight,
                                             protoWidth));
    }
    // Ensures that every row has its full set of coefficients, since the loop below indexes them
    // by row and prototype.
    if(coefficients.size() != rows.size() * numPrototypes) {
        throw std::runtime_error(fmt::format("FastSAM mask coefficients hold {} values, expected {} for {} detections with {} prototypes.",
                                             coefficients.size(),
                                             rows.size() * numPrototypes,
                                             rows.size(),
                                             numPrototypes));
    }
    // Without a prototype the grid's size is a claim its tensor holds no value of, and the plane
    // below would be allocated from that claim alone (2^62 cells for a grid of 2^31 x 2^31).
    if(numPrototypes == 0 && !rows.empty()) {
        throw std::runtime_error(fmt::format("FastSAM protos tensor holds no prototypes for its ({}, {}) grid; instance masks need at least one.", protoHeight, protoWidth));
    }
    // The masks of one message are held together, one plane per detection: a set of more bytes than
    // the message carries is refused before it is made (the largest sizes made 4 GiB per detection).
    const auto outputPixels = product({rows.size(), outputHeight, outputWidth});
    if(!outputPixels || *outputPixels > MaxMessagePayload) {
        throw std::runtime_error(fmt::format("FastSAM masks of {} detections at ({}, {}) take more than the {} bytes a message carries.",
                                             rows.size(),
                                             outputHeight,
                                             outputWidth,
                                             MaxMessagePayload));
    }
    // Starts as zeros, and just the pixels inside each box are written later, so everything
    // outside a box stays 0.
    std::vector<std::uint8_t> masks(*outputPixels, 0);
    const std::uint64_t plane = protoHeight * protoWidth;
    const std::uint64_t outputPlane = outputHeight * outputWidth;
    std::vector<float> logits(protoWidth);
    std::vector<std::uint8_t> above(plane);
    // The output sides are capped at the signed range because truncateInto works with signed
    // numbers.
    const auto maxWidth = static_cast<std::int64_t>(std::min<std::uint64_t>(outputWidth, std::numeric_limits<std::int64_t>::max()));
    const auto maxHeight = static_cast<std::int64_t>(std::min<std::uint64_t>(outputHeight, std::numeric_limits<std::int64_t>::max()));
    for(std::size_t i = 0; i < rows.size(); ++i) {
        // The edges are truncated and clamped to the image and then used as half-open ranges: 10.7
        // to 20.2 covers the pixels 10 to 19. If the right edge is not beyond the left one,
        // sourceSpan returns an empty range, the copy loops do not run, and the mask stays empty.
        const auto x1 = static_cast<std::uint64_t>(truncateInto(rows[i][0], 0, maxWidth));
        const auto y1 = static_cast<std::uint64_t>(truncateInto(rows[i][1], 0, maxHeight));
        const auto x2 = static_cast<std::uint64_t>(truncateInto(rows[i][2], 0, maxWidth));
        const auto y2 = static_cast<std::uint64_t>(truncateInto(rows[i][3], 0, maxHeight));
        // Only the prototype cells under the box are read: each one's logit (the coefficients'
        // sum, in prototype order), then whether its sigmoid passes the confidence.
        const auto [firstRow, endRow] = sourceSpan(y1, y2, outputHeight, protoHeight);
        const auto [firstColumn, endColumn] = sourceSpan(x1, x2, outputWidth, protoWidth);
        // The buffer is shared by all detections, so the cells set for the previous one must be
        // cleared.
        std::fill(above.begin(), above.end(), std::uint8_t{0});
        for(std::uint64_t r = firstRow; r < endRow; ++r) {
            std::fill(logits.begin() + firstColumn, logits.begin() + endColumn, 0.0f);
            // The prototypes are in the outer loop, so each pass reads one contiguous stretch of a
            // prototype row.
            for(std::uint64_t k = 0; k < numPrototypes; ++k) {
                const float c = coefficients[i * numPrototypes + k];
                const float* prototype = prototypes.data() + k * plane + r * protoWidth;
                for(std::uint64_t p = firstColumn; p < endColumn; ++p) logits[p] += c * prototype[p];
            }
            std::uint8_t* passed = above.data() + r * protoWidth;
            // A sigmoid equal to the confidence does not pass. Cells outside the span keep their
            // 0.
            for(std::uint64_t p = firstColumn; p < endColumn; ++p) passed[p] = MaskUtils::sigmoid(logits[p]) > maskConfidence ? 1 : 0;
        }
        const std::vector<std::uint8_t> resized = MaskUtils::resizeNearest(above, protoHeight, protoWidth, outputHeight, outputWidth);
        std::uint8_t* mask = masks.data() + i * outputPlane;
        // Only the box is copied: the spare cells around the span may also be set in the resized
        // plane and must not show outside the box.
        for(std::uint64_t r = y1; r < y2; ++r) {
            for(std::uint64_t c = x1; c < x2; ++c) mask[r * outputWidth + c] = resized[r * outputWidth + c];
        }
    }
    return masks;
}

// Returns a copy of the one mask that has the highest IoU with the box, given as x1, y1, x2, y2 in
// pixels. The masks must hold 0 and 1, because their sums are used as pixel counts.
std::vector<std::uint8_t> FastSAMUtils::boxPrompt(const std::vector<std::uint8_t>& masks,
                                                  std::uint64_t count,
                                                  std::uint64_t height,
                                                  std::uint64_t width,
                                                  const std::array<std::int32_t, 4>& box) {
    if(count == 0) throw std::runtime_error("FastSAM box prompt requires at least one mask.");
    if(box[2] == 0 || box[3] == 0) throw std::runtime_error("FastSAM box prompt requires a bounding box with non-zero x2 and y2 coordinates.");
    const auto plane = product({height, width});
    const auto all = product({count, height, width});
    if(!plane || !all || *all != masks.size()) {
        throw std::runtime_error(fmt::format("FastSAM masks hold {} values, expected {} for shape ({}, {}, {}).", masks.size(), count * height * width, count, height, width));
    }
    // Negative values become 0 and larger ones the side itself, so the loops below stay inside the
    // plane: at a width of 640, -5 becomes 0 and 700 becomes 640. The sign is tested before the
    // cast, which would turn a negative value into a huge one.
    const auto clampTo = [](std::int32_t v, std::uint64_t limit) { return static_cast<std::int64_t>(std::min<std::uint64_t>(v < 0 ? 0 : static_cast<std::uint64_t>(v), limit)); };
    const std::int64_t x1 = clampTo(box[0], width), y1 = clampTo(box[1], height);
    const std::int64_t x2 = clampTo(box[2], width), y2 = clampTo(box[3], height);
    const std::int64_t boxArea = (y2 - y1) * (x2 - x1);

    std::size_t chosen = 0;
    // Starting below every possible IoU means that the first mask is taken even if it does not
    // touch the box.
    double bestIou = -std::numeric_limits<double>::infinity();
    bool chosenIsNaN = false;
    for(std::uint64_t m = 0; m < count; ++m) {
        const std::uint8_t* mask = masks.data() + m * *plane;
        std::int64_t intersection = 0;
        for(std::int64_t r = y1; r < y2; ++r) {
            for(std::int64_t c = x1; c < x2; ++c) intersection += mask[static_cast<std::uint64_t>(r) * width + static_cast<std::uint64_t>(c)];
        }
        std::int64_t total = 0;
        for(std::uint64_t p = 0; p < *plane; ++p) total += mask[p];
        // The union is mask plus box minus the shared pixels: a mask of 300 and a box of 400 with
        // 200 in common give 200 / 500 = 0.4. If mask and box are both empty, this is 0 / 0 and
        // becomes NaN.
        const double iou = static_cast<double>(intersection) / static_cast<double>(total + boxArea - intersection);
        // As numpy's argmax: the first NaN wins, otherwise the first largest value.
        if(chosenIsNaN) continue;
        if(std::isnan(iou) || iou > bestIou) {
            chosen = m;
            bestIou = iou;
            chosenIsNaN = std::isnan(iou);
        }
    }
    const auto begin = masks.begin() + static_cast<std::ptrdiff_t>(chosen * *plane);
    return std::vector<std::uint8_t>(begin, begin + static_cast<std::ptrdiff_t>(*plane));
}

// Combines the masks that contain the point into a single plane. With label 1 the result is the
// union of those masks; with a label other than 0 and 1, or if no mask contains the point, it is
// all zeros.
std::vector<std::uint8_t> FastSAMUtils::pointPrompt(const std::vector<std::uint8_t>& masks,
                                                    std::uint64_t count,
                                                    std::uint64_t height,
                                                    std::uint64_t width,
                                                    const std::pair<std::int32_t, std::int32_t>& point,
                                                    std::int32_t label) {
    if(count == 0) throw std::runtime_error("FastSAM point prompt requires at least one mask.");
    std::int64_t x = point.first;
    std::int64_t y = point.second;
    // Negative coordinates count from the far edge: with a width of 640, -1 means column 639,
    // while -641 stays negative and is refused below.
    if(x < 0) x += static_cast<std::int64_t>(width);
    if(y < 0) y += static_cast<std::int64_t>(height);
    if(x < 0 || y < 0 || static_cast<std::uint64_t>(x) >= width || static_cast<std::uint64_t>(y) >= height) {
        throw std::runtime_error(fmt::format("FastSAM point prompt point ({}, {}) is out of bounds for a mask of shape ({}, {}).",
                                             point.first,
                                             point.second,
                                             height,
                                             width));
    }
    const auto plane = product({height, width});
    const auto all = product({count, height, width});
    if(!plane || !all || *all != masks.size()) {
        throw std::runtime_error(fmt::format("FastSAM masks hold {} values, expected {} for shape ({}, {}, {}).", masks.size(), count * height * width, count, height, width));
    }
    // Signed, because label 0 subtracts, and wider than a byte, because many masks may cover the
    // same pixel.
    std::vector<std::int32_t> sum(*plane, 0);
    const std::uint64_t at = static_cast<std::uint64_t>(y) * width + static_cast<std::uint64_t>(x);
    for(std::uint64_t m = 0; m < count; ++m) {
        const std::uint8_t* mask = masks.data() + m * *plane;
        // Masks that do not cover the point take no part in the sum. The value must be exactly 1,
        // as processMasks writes it.
        if(mask[at] != 1) continue;
        if(label == 1) {
            for(std::uint64_t p = 0; p < *plane; ++p) sum[p] += mask[p];
        } else if(label == 0) {
            for(std::uint64_t p = 0; p < *plane; ++p) sum[p] -= mask[p];
        }
    }
    std::vector<std::uint8_t> result(*plane);
    for(std::uint64_t p = 0; p < *plane; ++p) result[p] = sum[p] > 0 ? 1 : 0;
    return result;
}

// Writes the number of each mask into the pixels it covers. A later mask overwrites an earlier
// one, so a pixel in masks 0 and 2 reads 2. With no masks the whole image stays background.
std::vector<std::uint8_t> FastSAMUtils::mergeMasks(const std::vector<std::uint8_t>& masks, std::uint64_t count, std::uint64_t height, std::uint64_t width) {
    const auto all = product({count, height, width});
    if(!all || *all != masks.size()) {
        throw std::runtime_error(fmt::format("FastSAM masks hold {} values, expected {} for shape ({}, {}, {}).", masks.size(), count * height * width, count, height, width));
    }
    const std::uint64_t plane = height * width;
    std::vector<std::uint8_t> merged(plane, Background);
    // Masks from MaxInstances on are left out; computeFastsamMask reports how many as
    // ignoredInstances.
    const std::uint64_t merging = std::min(count, MaxInstances);
    for(std::uint64_t k = 0; k < merging; ++k) {
        const std::uint8_t* mask = masks.data() + k * plane;
        for(std::uint64_t p = 0; p < plane; ++p) {
            if(mask[p] != 0) merged[p] = static_cast<std::uint8_t>(k);
        }
    }
    return merged;
}

// Runs the whole decoding for one message. The image size is derived from the first output, the
// size checks come before the large buffers are made, and the prompt chooses which masks go into
// the label image.
FastSAMUtils::FastsamMaskResult FastSAMUtils::computeFastsamMask(const std::vector<ShapedTensorData>& outputs,
                                                                 const std::vector<ShapedTensorData>& maskOutputs,
                                                                 const ShapedTensorData& prototypes,
                                                                 std::uint64_t numPrototypes,
                                                                 float confidenceThreshold,
                                                                 int numClasses,
                                                                 float iouThreshold,
                                                                 float maskConfidence,
                                                                 const PromptConfig& prompt) {
    if(outputs.empty()) throw std::runtime_error("FastSAMParser requires at least one YOLO output tensor.");
    const auto& firstShape = outputs.front().shape;
    if(firstShape.size() != 4) {
        throw std::runtime_error(fmt::format("FastSAM YOLO output at index 0 must be a 4D NCHW tensor, got {} dimensions.", firstShape.size()));
    }
    // Keeps the product with 8 below inside a signed 64-bit number, the type in which
    // decodeFastsamOutput takes the sizes.
    constexpr std::uint64_t largestGrid = std::numeric_limits<std::int64_t>::max() / 8;
    if(firstShape[2] > largestGrid || firstShape[3] > largestGrid) {
        throw std::runtime_error(fmt::format("FastSAM YOLO output at index 0 has a grid ({}, {}) too large for an image.", firstShape[2], firstShape[3]));
    }
    FastsamMaskResult result;
    // The first output has stride 8, so its grid gives the input size: 80 by 80 cells mean 640 by
    // 640 pixels.
    result.height = firstShape[2] * 8;
    result.width = firstShape[3] * 8;

    std::vector<DetectionRow> rows = decodeFastsamOutput(outputs,
                                                         static_cast<std::int64_t>(result.height),
                                                         static_cast<std::int64_t>(result.width),
                                                         confidenceThreshold,
                                                         iouThreshold,
                                                         numClasses);
    // The label image is the message's payload: one larger than a message carries is never made.
    const auto plane = product({result.height, result.width});
    if(!plane || *plane > MaxMessagePayload) {
        throw std::runtime_error(
            fmt::format("FastSAM label image ({}, {}) takes more than the {} bytes a message carries.", result.height, result.width, MaxMessagePayload));
    }
    // Without detections the image is pure background. This returns before the mask outputs, the
    // prototypes or the prompt are looked at, so errors in those are not raised for such a
    // message.
    if(rows.empty()) {
        result.mask.assign(*plane, Background);
        return result;
    }
    if(prototypes.shape.size() != 4) {
        throw std::runtime_error(fmt::format("FastSAM protos output must be a 4D NCHW tensor, got {} dimensions.", prototypes.shape.size()));
    }
    // numPrototypes also sets the coefficient blocks in buildMaskCoeffs, so it has to agree with
    // the tensor before either is used.
    if(prototypes.shape[1] != numPrototypes) {
        throw std::runtime_error(fmt::format("FastSAM protos output has {} channels, expected {} prototypes.", prototypes.shape[1], numPrototypes));
    }
    const std::vector<float> coefficients = buildMaskCoeffs(rows, maskOutputs, numPrototypes);
    std::vector<std::uint8_t> masks = processMasks(
        rows, coefficients, prototypes.data, numPrototypes, prototypes.shape[2], prototypes.shape[3], result.height, result.width, maskConfidence);
    // Tracks the number of planes in masks. It must change together with them, since mergeMasks
    // checks the two against each other.
    std::uint64_t count = rows.size();

    if(prompt.prompt == "bbox") {
        if(!prompt.boundingBox) throw std::runtime_error("FastSAMParser prompt is 'bbox' but no bounding box is set; set it with setBoundingBox().");
        // The prompt function returns a new vector, which replaces the planes only after it has
        // finished reading them. The one plane that remains becomes instance 0.
        masks = boxPrompt(masks, count, result.height, result.width, *prompt.boundingBox);
        count = 1;
    } else if(prompt.prompt == "point") {
        // The point and its label are both needed, and each is tested before it is dereferenced.
        if(!prompt.points) throw std::runtime_error("FastSAMParser prompt is 'point' but no point is set; set it with setPoints().");
        if(!prompt.pointLabel) throw std::runtime_error("FastSAMParser prompt is 'point' but no point label is set; set it with setPointLabel().");
        masks = pointPrompt(masks, count, result.height, result.width, *prompt.points, *prompt.pointLabel);
        count = 1;
    } else if(prompt.prompt != "everything") {
        throw std::runtime_error("Prompt must be one of 'everything', 'bbox', or 'point'");
    }

    result.mask = mergeMasks(masks, count, result.height, result.width);
    result.numMasks = std::min(count, MaxInstances);
    // After a prompt count is 1. With "everything" it is the number of detections, and whatever
    // lies beyond the instance limit is reported here.
    result.ignoredInstances = count - result.numMasks;
    return result;
}

}  // namespace utilities
}  // namespace beta
}  // namespace zel
