// The five YOLO decoding families: grid cells or end-to-end columns into candidates, then suppression
// or top-k, class names, detections, and the mask and keypoint steps.
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

#include "pipeline/node/host/detection/DetectionParserUtils.hpp"
#include "pipeline/node/host/detection/NNDataViewer.hpp"

namespace zel {
namespace utilities {
namespace DetectionParserUtils {

namespace {

// A starting capacity that saves early reallocations, not a limit on the number of candidates.
constexpr std::size_t ReservedCandidates = 250;
// The bound handed to topKFilter on the end-to-end path; the grid families are thinned by
// suppression instead.
constexpr int EndToEndTopK = 300;

float sigmoid(float z) {
    // Gives 0.5 at z = 0. For a very negative z the exponential overflows to infinity and the
    // result is 0, not a NaN.
    return 1.0f / (1.0f + std::exp(-z));
}

// The class term of a cell: running maximum from 0 over `classes` channels from `first`; ties keep
// the lowest index.
struct ClassTerm {
    float value = 0.0f;
    std::int32_t label = 0;
};

// The comparison is strict and starts from 0, so scores that are zero, negative or NaN never win:
// a cell with no positive score, or a call with no classes, returns value 0 and label 0. Scores
// 0.2, 0.7, 0.7 return 0.7 with label 1.
ClassTerm classTerm(const NNDataViewer& viewer, int first, int classes, int row, int column) {
    ClassTerm term;
    for(int c = 0; c < classes; ++c) {
        const float v = viewer.get(first + c, row, column);
        if(v > term.value) {
            term.value = v;
            term.label = c;
        }
    }
    return term;
}

// In image pixels and not yet clamped, so the edges may lie outside the image or enclose nothing.
struct Edges {
    float left;
    float top;
    float right;
    float bottom;
};

// Clamps to the image and appends the candidate unless it is empty or outside; false when dropped.
bool appendClamped(std::vector<DetectionCandidate>& candidates, const Edges& edges, float width, float height, float confidence, std::int32_t label, int layer, int row, int column) {
    DetectionCandidate candidate;
    // In an image 416 wide, edges -10 and 20 become 0 and 20, and edges 400 and 430 become 400 and
    // 416. Edges 420 and 450 both become 416, which leaves no width, so the test below drops the
    // box.
    candidate.xmin = std::max(0.0f, std::min(width, edges.left));
    candidate.ymin = std::max(0.0f, std::min(height, edges.top));
    candidate.xmax = std::min(width, edges.right);
    candidate.ymax = std::min(height, edges.bottom);
    if(!(candidate.xmax > 0.0f && candidate.ymax > 0.0f && candidate.xmin < candidate.xmax && candidate.ymin < candidate.ymax)) return false;
    candidate.confidence = confidence;
    candidate.label = label;
    // Layer, row and column record the cell the box came from, so that the later mask and keypoint
    // steps, which receive the candidates together with the grids, can find their way back to it.
    candidate.layerIndex = layer;
    candidate.row = row;
    candidate.column = column;
    candidates.push_back(std::move(candidate));
    return true;
}

// What differs between the grid families: the messages they throw and how one cell or anchor decodes.
enum class GridFamily { TLBR, R1AF, V5AB, V3AB };

// These families predict one box per anchor in each cell, with the anchors' channel groups stacked
// one after another, and need an anchor set for every layer.
bool anchored(GridFamily family) {
    return family == GridFamily::V5AB || family == GridFamily::V3AB;
}

// The common tail of the grid and end-to-end paths. It expects candidates that are already thinned
// out, with layerIndex values that index `grids`.
void finish(const NNData& nnData,
            std::vector<DetectionCandidate>& kept,
            const std::vector<LayerGrid>& grids,
            ImgDetections& detections,
            const DetectionParserProperties& properties,
            ImageSize image,
            spdlog::logger& logger) {
    const auto& options = properties.parser;
    if(options.classNames && !options.classNames->empty()) {
        for(auto& candidate : kept) {
            // A label past the list keeps no name rather than reading beyond it.
            if(candidate.label >= 0 && static_cast<std::size_t>(candidate.label) < options.classNames->size()) {
                candidate.labelName = (*options.classNames)[static_cast<std::size_t>(candidate.label)];
            }
        }
    }
    // Comes after the names are filled in, since it takes the candidates as they stand, and before
    // the mask and keypoint steps, which are handed both the candidates and these detections.
    createImgDetections(kept, detections, image.width, image.height, BoxUnits::Pixels);
    if(options.decodeSegmentation) {
        logger.trace("Segmentation decoding.");
        segmentationDecode(nnData, kept, grids, detections, properties, image, logger);
    }
    if(options.decodeKeypoints) {
        logger.trace("Keypoints decoding.");
        keypointDecode(nnData, kept, grids, detections, properties, image, logger);
    }
}

// Checks the configuration, decodes each usable layer into one shared candidate list, then
// suppresses overlaps across all layers at once. Configuration mismatches throw, while a layer
// whose order or channel count does not suit is logged and skipped.
void decodeGrid(GridFamily family, const NNData& nnData, ImgDetections& detections, const DetectionParserProperties& properties, ImageSize image, spdlog::logger& logger) {
    const auto& options = properties.parser;
    const auto layers = resolveLayerNames(nnData, options.outputNamesToUse, "_yolo");
    const auto strides = options.strides;
    // Layers, strides, anchor sets and grids are paired by position through the index k, so
    // differing lengths would pair a layer with the wrong entry or read past the end.
    if(strides.size() != layers.size()) {
        throw std::runtime_error(fmt::format(
            "Number of strides does not match number of output layers. Strides size: {}, output layers size: {}", strides.size(), layers.size()));
    }
    const float threshold = options.confidenceThreshold;
    // A negative class count is treated as none, which keeps the channel sums and the class loop
    // from going below zero.
    const int classes = std::max(options.classes, 0);
    const int coordinates = options.coordinates;
    if(image.width < 1 || image.height < 1) {
        if(family == GridFamily::R1AF) throw std::runtime_error(fmt::format("Invalid input dimensions: width={}, height={}", image.width, image.height));
        throw std::runtime_error(
            fmt::format("Invalid input dimensions retrieved from NNData transformation. Width: {}, Height: {}", image.width, image.height));
    }
    if(anchored(family) && options.anchorsV2.size() != layers.size()) {
        throw std::runtime_error(fmt::format("Number of anchor sets does not match number of output layers. Anchor sets size: {}, output layers size: {}",
                                             options.anchorsV2.size(),
                                             layers.size()));
    }
    const auto width = static_cast<float>(image.width);
    const auto height = static_cast<float>(image.height);
    std::vector<DetectionCandidate> candidates;
    candidates.reserve(ReservedCandidates);
    // Has one entry per resolved layer, including skipped ones, which keep their default entry;
    // that way layerIndex still selects the right grid after a skip.
    std::vector<LayerGrid> grids(layers.size());

    for(std::size_t k = 0; k < layers.size(); ++k) {
        const auto& name = layers[k];
        auto info = nnData.getTensorInfo(name);
        if(!info) throw std::runtime_error(fmt::format("Tensor info for layer {} is null.", name));
        const std::size_t anchorCount = anchored(family) ? options.anchorsV2[k].size() : 1;
        // The empty list keeps anchorsV2[k] from being indexed for families without anchors, whose
        // anchor sets were not counted above. The size is checked up front because decoding reads
        // anchor[0] and anchor[1] unchecked.
        for(const auto& anchor : anchored(family) ? options.anchorsV2[k] : std::vector<std::vector<float>>{}) {
            if(anchor.size() < 2) throw std::runtime_error(fmt::format("Anchor of layer {} needs a width and a height, it has {} numbers.", name, anchor.size()));
        }
        // This count follows the configured number of coordinates, while the cell loop reads a
        // fixed four box values and one objectness. With coordinates at 4 both come to classes + 5
        // per anchor.
        const auto expected = channelCount(static_cast<std::int64_t>(classes) + coordinates + 1, anchorCount);
        if(!expected || !isTensorOrderValid(*info, *expected, logger)) {
            logger.error("Tensor order for layer {} is invalid, skipping this layer", name);
            continue;
        }
        const auto rows = static_cast<int>(info->getHeight());
        const auto columns = static_cast<int>(info->getWidth());
        const auto channels = static_cast<int>(info->getChannels());
        NNDataViewer viewer(*info, nnData.data, logger);
        // Unlike an unsuitable order, a payload that does not hold the tensor ends the whole
        // decoding, not just this layer.
        if(!viewer.build()) throw std::runtime_error(fmt::format("Failed to build NNDataViewer for layer {}", name));
        // In 64 bits: a class count near the int range would overflow the sum in int.
        const std::int64_t perAnchor64 = static_cast<std::int64_t>(classes) + 5;
        const auto needed = channelCount(perAnchor64, anchorCount);
        // The match is exact because the start of each anchor's channels is worked out from it.
        // With 80 classes and 3 anchors, 85 * 3 = 255 channels are needed; configuring only 2
        // anchors would expect 170 and throw here.
        if(anchored(family) && (!needed || static_cast<std::int64_t>(*needed) != channels)) {
            const std::string expectedText = needed ? std::to_string(*needed) : fmt::format("{} x {}", perAnchor64, anchorCount);
            throw std::runtime_error(fmt::format("Layer {} channels mismatch. Expected {}, got {}. Please check if the correct anchors are set for this layer.",
                                                 name,
                                                 expectedText,
                                                 channels));
        }
        // Every cell reads the box, the objectness and the class channels: a layer with fewer
        // channels than that would be read past its end.
        if(!anchored(family) && (!needed || channels < static_cast<std::int64_t>(*needed))) {
            logger.error("Layer {} has {} channels but {} classes need {}, skipping this layer", name, channels, classes, perAnchor64);
            continue;
        }
        // Both checks above bound it by the channels, an int.
        const auto perAnchor = static_cast<int>(perAnchor64);
        grids[k] = {static_cast<std::uint32_t>(rows), static_cast<std::uint32_t>(columns)};
        const auto s = static_cast<float>(strides[k]);
        const auto layer = static_cast<int>(k);

        for(int y = 0; y < rows; ++y) {
            for(int x = 0; x < columns; ++x) {
                for(std::size_t a = 0; a < anchorCount; ++a) {
                    // Within an anchor's group, channels 0 to 3 are the box, 4 the objectness and
                    // 5 onwards the classes. With 80 classes, anchor 2 starts at 2 * 85 = 170, has
                    // its objectness at 174 and its classes at 175 to 254.
                    const int base = static_cast<int>(a) * perAnchor;
                    auto v = [&](int n) { return viewer.get(base + n, y, x); };
                    const float objectness = family == GridFamily::V3AB ? sigmoid(v(4)) : v(4);
                    // Testing the objectness first spares rejected cells the scan over all class
                    // channels. The negated form also drops a NaN, which `objectness < threshold`
                    // would let through.
                    if(!(objectness >= threshold)) continue;
                    const auto term = classTerm(viewer, base + 5, classes, y, x);
                    // For TLBR and R1AF the best class score alone is the confidence, and
                    // objectness serves only as the gate above.
                    float confidence = term.value;
                    if(family == GridFamily::V3AB) confidence = sigmoid(term.value) * objectness;
                    if(family == GridFamily::V5AB) confidence = term.value * objectness;
                    // A second test is needed because a product can fall below a threshold that
                    // both factors pass: 0.6 * 0.6 = 0.36 fails a threshold of 0.5.
                    if(!(confidence >= threshold)) continue;
                    const auto fx = static_cast<float>(x);
                    const auto fy = static_cast<float>(y);
                    Edges edges{};
                    float cx = 0.0f, cy = 0.0f, hw = 0.0f, hh = 0.0f;
                    switch(family) {
                        case GridFamily::TLBR:
                            // The four values are distances in cells from the cell's centre to
                            // each side. At x = 10 with stride 8, a left distance of 1.5 gives (10
                            // - 1.5 + 0.5) * 8 = 72, and a right distance of 2.5 gives (10 + 2.5 +
                            // 0.5) * 8 = 104.
                            edges = {(fx - v(0) + 0.5f) * s, (fy - v(1) + 0.5f) * s, (fx + v(2) + 0.5f) * s, (fy + v(3) + 0.5f) * s};
                            break;
                        case GridFamily::R1AF:
                            // The offset counts from the cell's corner, with no half cell added,
                            // and the size is an exponential in units of the stride: at stride 16
                            // a raw width of 0 gives exp(0) * 16 = 16 pixels, so hw is 8.
                            cx = (fx + v(0)) * s;
                            cy = (fy + v(1)) * s;
                            hw = std::exp(v(2)) * s * 0.5f;
                            hh = std::exp(v(3)) * s * 0.5f;
                            break;
                        case GridFamily::V5AB: {
                            const auto& anchor = options.anchorsV2[k][a];
                            // No sigmoid is applied here; the values are used as read. A value of
                            // 0.5 puts the centre mid-cell (2 * 0.5 - 0.5 = 0.5), and the range 0
                            // to 1 spans -0.5 to 1.5 cells. For the size, 0.5 gives exactly the
                            // anchor (0.25 * 4 = 1) and 1 gives four times the anchor. Anchors are
                            // not multiplied by the stride, so they are in image pixels.
                            cx = (2.0f * v(0) - 0.5f + fx) * s;
                            cy = (2.0f * v(1) - 0.5f + fy) * s;
                            const float w2 = v(2) * v(2);
                            const float h2 = v(3) * v(3);
                            hw = w2 * 4.0f * anchor[0] * 0.5f;
                            hh = h2 * 4.0f * anchor[1] * 0.5f;
                            break;
                        }
                        case GridFamily::V3AB: {
                            const auto& anchor = options.anchorsV2[k][a];
                            // The sigmoid keeps the centre within its own cell: a raw 0 lands in
                            // the middle. The size scales the anchor, in image pixels, by an
                            // exponential, so a raw 0 gives the anchor itself.
                            cx = (sigmoid(v(0)) + fx) * s;
                            cy = (sigmoid(v(1)) + fy) * s;
                            hw = std::exp(v(2)) * anchor[0] * 0.5f;
                            hh = std::exp(v(3)) * anchor[1] * 0.5f;
                            break;
                        }
                    }
                    // TLBR has already written its edges and leaves the centre and half sizes at
                    // zero, so it must not pass through this conversion.
                    if(family != GridFamily::TLBR) edges = {cx - hw, cy - hh, cx + hw, cy + hh};
                    if(appendClamped(candidates, edges, width, height, confidence, term.label, layer, y, x)) continue;
                    if(family == GridFamily::R1AF) {
                        logger.debug(
                            "Skipping invalid bbox: layer='{}', raw(cx,cy,w,h)=({:.2f},{:.2f},{:.2f},{:.2f}) "
                            "clamped(xmin,ymin,xmax,ymax)=({:.2f},{:.2f},{:.2f},{:.2f}).",
                            name,
                            cx,
                            cy,
                            2.0f * hw,
                            2.0f * hh,
                            std::max(0.0f, std::min(width, edges.left)),
                            std::max(0.0f, std::min(height, edges.top)),
                            std::max(0.0f, std::min(width, edges.right)),
                            std::max(0.0f, std::min(height, edges.bottom)));
                    } else {
                        logger.debug("Invalid box with xmax <= xmin or ymax <= ymin, skipping");
                    }
                }
            }
        }
    }
    // Runs once over the candidates of all layers, so boxes found at different strides compete
    // with each other.
    auto kept = nonMaximumSuppression(candidates, options.iouThreshold);
    finish(nnData, kept, grids, detections, properties, image, logger);
}

}  // namespace

void decodeTLBR(const NNData& nnData, ImgDetections& detections, const DetectionParserProperties& properties, ImageSize image, spdlog::logger& logger) {
    decodeGrid(GridFamily::TLBR, nnData, detections, properties, image, logger);
}

void decodeR1AF(const NNData& nnData, ImgDetections& detections, const DetectionParserProperties& properties, ImageSize image, spdlog::logger& logger) {
    decodeGrid(GridFamily::R1AF, nnData, detections, properties, image, logger);
}

void decodeV5AB(const NNData& nnData, ImgDetections& detections, const DetectionParserProperties& properties, ImageSize image, spdlog::logger& logger) {
    decodeGrid(GridFamily::V5AB, nnData, detections, properties, image, logger);
}

void decodeV3AB(const NNData& nnData, ImgDetections& detections, const DetectionParserProperties& properties, ImageSize image, spdlog::logger& logger) {
    decodeGrid(GridFamily::V3AB, nnData, detections, properties, image, logger);
}

// Each column of the single output is one finished box, so there is no grid, stride or anchor
// arithmetic and no overlap suppression. An unsuitable tensor shape is logged and returns with
// `detections` left as it was, while missing tensor info or a failed viewer throws.
void decodeEndToEnd(const NNData& nnData, ImgDetections& detections, const DetectionParserProperties& properties, ImageSize image, spdlog::logger& logger) {
    const auto& options = properties.parser;
    const auto layers = resolveLayerNames(nnData, options.outputNamesToUse, "_yolo");
    if(layers.size() != 1) {
        throw std::runtime_error("End-to-end models support only one yolo output layer. Please specify exactly one output name in the parser Head.");
    }
    if(image.width < 1 || image.height < 1) throw std::runtime_error("Invalid input dimensions retrieved from NNData transformation.");
    std::vector<DetectionCandidate> candidates;
    candidates.reserve(ReservedCandidates);
    const auto& name = layers.front();
    auto info = nnData.getTensorInfo(name);
    if(!info) throw std::runtime_error(fmt::format("Tensor info for layer {} is null", name));
    const int classes = std::max(options.classes, 0);
    const auto expected = channelCount(static_cast<std::int64_t>(classes) + options.coordinates + 1, 1);
    if(!expected || !isTensorOrderValid(*info, *expected, logger)) {
        logger.error("Tensor order for layer {} is invalid, skipping this layer", name);
        return;
    }
    const auto channels = static_cast<int>(info->getChannels());
    const auto rows = static_cast<int>(info->getHeight());
    const auto columns = static_cast<int>(info->getWidth());
    // An exact match is required, compared in 64 bits so that a huge class count cannot overflow
    // the sum.
    if(static_cast<std::int64_t>(classes) + 5 != channels) {
        logger.error("Invalid number of channels in end-to-end output. Expected {}, got {}. Skipping.", classes + 5, channels);
        return;
    }
    // The loop reads row 0 without further checks, so at least one row must exist; any further
    // rows are ignored.
    if(columns < 1 || rows < 1) {
        logger.error("Invalid end-to-end output spatial size: height {}, width {}. Skipping.", rows, columns);
        return;
    }
    NNDataViewer viewer(*info, nnData.data, logger);
    if(!viewer.build()) throw std::runtime_error(fmt::format("Failed to build NNDataViewer for layer {}", name));
    const float threshold = options.confidenceThreshold;
    const auto width = static_cast<float>(image.width);
    const auto height = static_cast<float>(image.height);
    for(int i = 0; i < columns; ++i) {
        // Channel 4 decides whether the column is used at all; the confidence stored for it is the
        // best class score from channel 5 onwards.
        if(!(viewer.get(4, 0, i) >= threshold)) continue;
        const auto term = classTerm(viewer, 5, classes, 0, i);
        // Channels 0 to 3 are used directly as left, top, right and bottom in image pixels, with
        // no scaling before the clamp.
        const Edges edges{viewer.get(0, 0, i), viewer.get(1, 0, i), viewer.get(2, 0, i), viewer.get(3, 0, i)};
        if(!appendClamped(candidates, edges, width, height, term.value, term.label, 0, 0, i)) {
            logger.debug("Invalid box with xmax <= xmin or ymax <= ymin, skipping");
        }
    }
    topKFilter(candidates, EndToEndTopK);
    // The candidates were stored with layer 0, row 0 and their column, so a single grid of one row
    // by `columns` matches the positions they carry.
    finish(nnData, candidates, {LayerGrid{1, static_cast<std::uint32_t>(columns)}}, detections, properties, image, logger);
}

void decodeYolo(YoloDecodingFamily family, const NNData& nnData, ImgDetections& detections, const DetectionParserProperties& properties, ImageSize image, spdlog::logger& logger) {
    switch(family) {
        case YoloDecodingFamily::TLBR:
            return decodeTLBR(nnData, detections, properties, image, logger);
        case YoloDecodingFamily::R1AF:
            return decodeR1AF(nnData, detections, properties, image, logger);
        case YoloDecodingFamily::v5AB:
            return decodeV5AB(nnData, detections, properties, image, logger);
        case YoloDecodingFamily::v3AB:
            return decodeV3AB(nnData, detections, properties, image, logger);
        case YoloDecodingFamily::YOLO26:
            return decodeEndToEnd(nnData, detections, properties, image, logger);
    }
    // Every case above returns, so this is reached only by a value outside the listed families.
    logger.error("Unknown Yolo decoding family. 'R1AF', 'v3AB', 'v5AB', 'TLBR' and 'YOLO26' are supported.");
    throw std::runtime_error("Unknown Yolo decoding family");
}

// Reads a flat list of seven floats per detection and appends the accepted ones to whatever
// `detections` already holds. Boxes are copied as stored, without clamping, suppression or class
// names.
void decodeMobilenet(NNData& nnData, ImgDetections& detections, float confidenceThreshold) {
    std::string name;
    for(const auto& layer : nnData.getAllLayers()) {
        // The loop does not stop at a match, so if several layers have offset 0 the last one is
        // used.
        if(layer.offset == 0) name = layer.name;
    }
    const auto values = nnData.getTensor<float>(name, false);
    // Integer division drops an incomplete last record: 20 values give 2 rows, and the remaining 6
    // are never read.
    const std::size_t rows = values.size() / 7;
    const float* row = values.data();
    // The row pointer advances in the loop header, so records skipped by `continue` still move it
    // on.
    for(std::size_t i = 0; i < rows; ++i, row += 7) {
        // A first value of -1 marks the end of the list; whatever follows is not looked at.
        if(row[0] == -1.0f) break;
        if(!(row[2] >= confidenceThreshold)) continue;
        ImgDetection detection;
        // A class value outside the label range keeps label 0 rather than an undefined conversion.
        const float label = std::trunc(row[1]);
        // The upper bound is 2^32, which a float holds exactly, while the largest 32-bit label
        // would round up to it; hence the strict comparison. A stored 15.7 is truncated to 15, and
        // a NaN fails both comparisons and gives 0.
        detection.label = label >= 0.0f && label < 4294967296.0f ? static_cast<std::uint32_t>(label) : 0U;
        detection.confidence = row[2];
        detection.xmin = row[3];
        detection.ymin = row[4];
        detection.xmax = row[5];
        detection.ymax = row[6];
        detections.detections.push_back(std::move(detection));
    }
}

}  // namespace DetectionParserUtils
}  // namespace utilities
}  // namespace zel
