// The finishing steps of the YOLO decoders: keypoints per detection from the keypoint layers, and one
// instance mask from the prototypes and each detection's mask coefficients.
#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <stdexcept>
#include <utility>
#include <vector>

#include <Eigen/Core>
#include <fmt/format.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "pipeline/node/host/detection/DetectionParserUtils.hpp"
#include "pipeline/node/host/detection/NNDataViewer.hpp"
#include "pipeline/node/host/detection/RowwiseLinearResize.hpp"
#include "zelvio/pipeline/datatype/MessagePayload.hpp"

namespace zel {
namespace utilities {
namespace DetectionParserUtils {

namespace {

constexpr std::uint8_t NoDetection = 255;
constexpr std::uint8_t LastIndex = 254;

float clampUnit(float value) {
    if(value < 0.0f) value = 0.0f;
    if(value > 1.0f) value = 1.0f;
    return value;
}

LayerGrid gridOf(const std::vector<LayerGrid>& grids, std::int32_t layer) {
    if(layer < 0 || static_cast<std::size_t>(layer) >= grids.size()) return {};
    return grids[static_cast<std::size_t>(layer)];
}

// A keypoint layer is read at row 0, column = w * row + column of the box cell: that reaches the cell
// when the layer stores its grid densely (row stride = width x column stride) over as many cells, or
// keeps all cells in its columns. Anything else would read the wrong values or past the tensor.
bool keypointLayerFits(const TensorInfo& layer, const NNDataViewer& viewer, const LayerGrid& box) {
    const std::uint64_t cells = static_cast<std::uint64_t>(box.height) * box.width;
    const std::uint64_t rows = layer.getHeight();
    const std::uint64_t columns = layer.getWidth();
    if(cells == 0) return false;
    if(columns >= cells) return true;
    const bool dense = static_cast<std::uint64_t>(viewer.rowStride()) == columns * viewer.columnStride();
    return dense && rows * columns >= cells;
}

struct Span {
    int begin;
    int end;
};

// The prototype cells under [begin, end) image pixels at `scale` pixels per cell, inside the grid; an
// edge-to-edge box narrower than one cell still covers the cell it lies in. Empty when the box lies
// beyond the grid.
Span prototypeSpan(int begin, int end, int scale, int cells) {
    int first = begin / scale;
    int last = std::min(end / scale, cells);
    if(first >= cells) return {0, 0};
    if(last <= first) last = first + 1;
    return {first, last};
}

}  // namespace

void keypointDecode(const NNData& nnData,
                    const std::vector<DetectionCandidate>& candidates,
                    const std::vector<LayerGrid>& boxGrids,
                    ImgDetections& detections,
                    const DetectionParserProperties& properties,
                    ImageSize image,
                    spdlog::logger& logger) {
    const auto& options = properties.parser;
    if(!options.nKeypoints) throw std::runtime_error("Number of keypoints not set in properties.parser.nKeypoints.");
    const int n = *options.nKeypoints;
    const auto layers = resolveLayerNames(nnData, {}, "kpt_output");
    if(layers.size() != options.strides.size()) {
        throw std::runtime_error(fmt::format("Number of strides does not match number of keypoints output layers.  Strides size: {}, keypoints output layers size: {}.",
                                             options.strides.size(),
                                             layers.size()));
    }
    std::map<std::int32_t, NNDataViewer> viewers;
    for(std::size_t j = 0; j < layers.size(); ++j) {
        auto info = nnData.getTensorInfo(layers[j]);
        // x, y and confidence per keypoint, counted in 64 bits: an archive's count near the int
        // range would overflow 3 * n.
        const auto channels = channelCount(3, n < 0 ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(n));
        if(!info || !channels || !isTensorOrderValid(*info, *channels, logger)) {
            logger.error(
                "Keypoint output layer has channel dimension size {} but expected size is 3 * number of keypoints ({}) because each keypoint has x, y, and "
                "confidence values. Skipping keypoints decoding.",
                info ? info->getChannels() : 0U,
                n);
            return;
        }
        NNDataViewer viewer(*info, nnData.data, logger);
        if(!viewer.build()) {
            logger.error("Failed to build NNDataViewer for keypoints layer {}. Skipping keypoints decoding.", layers[j]);
            return;
        }
        const auto box = gridOf(boxGrids, static_cast<std::int32_t>(j));
        if(!keypointLayerFits(*info, viewer, box)) {
            logger.error("Keypoint output layer {} ({} x {}) does not cover the {} x {} cells of its box layer. Its detections get no keypoints.",
                         layers[j],
                         info->getHeight(),
                         info->getWidth(),
                         box.height,
                         box.width);
            continue;
        }
        viewers.emplace(static_cast<std::int32_t>(j), std::move(viewer));
    }
    const auto width = static_cast<float>(image.width);
    const auto height = static_cast<float>(image.height);
    const bool named = options.keypointLabelNames.size() == static_cast<std::size_t>(n);
    for(std::size_t i = 0; i < candidates.size() && i < detections.detections.size(); ++i) {
        const auto& candidate = candidates[i];
        const auto found = viewers.find(candidate.layerIndex);
        if(found == viewers.end()) continue;
        const auto& viewer = found->second;
        const auto box = gridOf(boxGrids, candidate.layerIndex);
        const int cell = static_cast<int>(box.width) * candidate.row + candidate.column;
        std::vector<Keypoint> keypoints;
        keypoints.reserve(static_cast<std::size_t>(n));
        for(int k = 0; k < n; ++k) {
            Keypoint keypoint;
            keypoint.imageCoordinates.x = clampUnit(viewer.get(3 * k, 0, cell) / width);
            keypoint.imageCoordinates.y = clampUnit(viewer.get(3 * k + 1, 0, cell) / height);
            keypoint.imageCoordinates.z = 0.0f;
            keypoint.confidence = 1.0f / (1.0f + std::exp(-viewer.get(3 * k + 2, 0, cell)));
            keypoint.label = 0;
            if(named) keypoint.labelName = options.keypointLabelNames[static_cast<std::size_t>(k)];
            keypoints.push_back(std::move(keypoint));
        }
        detections.detections[i].setKeypoints(keypoints, options.keypointEdges);
    }
}

void segmentationDecode(const NNData& nnData,
                        const std::vector<DetectionCandidate>& candidates,
                        const std::vector<LayerGrid>& boxGrids,
                        ImgDetections& detections,
                        const DetectionParserProperties& properties,
                        ImageSize image,
                        spdlog::logger& logger) {
    const auto& options = properties.parser;
    // The image size comes with the message: one the mask's matrix cannot index, or of more pixels
    // than a message carries, is refused before the mask is made (it filled memory, or the matrix
    // threw on a side past the int range).
    const std::uint64_t pixels = static_cast<std::uint64_t>(image.width) * image.height;
    if(image.width > static_cast<unsigned>(std::numeric_limits<int>::max()) || image.height > static_cast<unsigned>(std::numeric_limits<int>::max())
       || pixels > MaxMessagePayload) {
        logger.error("Input image {} x {} is too large for a segmentation mask ({} pixels at most). Skipping segmentation decoding.", image.width, image.height, MaxMessagePayload);
        return;
    }
    const int width = static_cast<int>(image.width);
    const int height = static_cast<int>(image.height);
    // The mask is painted in the bytes the message takes over, so it is made once and never copied.
    std::vector<std::uint8_t> instanceBytes(static_cast<std::size_t>(pixels), NoDetection);
    const auto handOver = [&] { detections.setSegmentationMask(std::move(instanceBytes), image.width, image.height); };
    if(candidates.empty()) {
        handOver();
        return;
    }
    cv::Mat instances(height, width, CV_8UC1, instanceBytes.data());
    const auto masks = resolveLayerNames(nnData, {}, "mask");
    if(masks.size() != options.strides.size()) {
        throw std::runtime_error(fmt::format("Number of strides does not match number of mask output layers. Strides size: {}, mask output layers size: {}.",
                                             options.strides.size(),
                                             masks.size()));
    }
    const auto protos = resolveLayerNames(nnData, {}, "proto");
    if(protos.empty()) {
        logger.error("Expecting proto output layer, found no layer with proto label. Skipping segmentation decoding.");
        return;
    }
    const auto protoInfo = nnData.getTensorInfo(protos.front());
    if(!protoInfo) return;
    NNDataViewer protoViewer(*protoInfo, nnData.data, logger);
    if(!protoViewer.build()) {
        logger.error("Failed to build NNDataViewer for proto layer {}. Skipping segmentation decoding.", protos.front());
        return;
    }
    const int protoWidth = static_cast<int>(protoInfo->getWidth());
    const int protoHeight = static_cast<int>(protoInfo->getHeight());
    const int prototypes = static_cast<int>(protoInfo->getChannels());
    if(prototypes < 1 || protoHeight < 1 || protoWidth < 1) {
        logger.error("Invalid proto tensor dimensions: channels {}, height {}, width {}.", prototypes, protoHeight, protoWidth);
        return;
    }
    // Image pixels per prototype cell; an image smaller than the grid has no whole cell per pixel.
    const int scaleX = width / protoWidth;
    const int scaleY = height / protoHeight;
    if(scaleX < 1 || scaleY < 1) {
        logger.error("Input image {} x {} is smaller than the {} x {} prototype grid. Skipping segmentation decoding.", width, height, protoWidth, protoHeight);
        return;
    }

    std::map<std::int32_t, NNDataViewer> viewers;
    for(std::size_t j = 0; j < masks.size(); ++j) {
        auto info = nnData.getTensorInfo(masks[j]);
        if(!info || !isTensorOrderValid(*info, static_cast<unsigned>(prototypes), logger)) {
            logger.error("Mask output layer channels ({}) do not match proto channels ({}). Skipping segmentation decoding.", info ? info->getChannels() : 0U, prototypes);
            return;
        }
        NNDataViewer viewer(*info, nnData.data, logger);
        if(!viewer.build()) {
            logger.error("Failed to build NNDataViewer for mask layer {}. Skipping segmentation decoding.", masks[j]);
            return;
        }
        const auto box = gridOf(boxGrids, static_cast<std::int32_t>(j));
        if(info->getHeight() < box.height || info->getWidth() < box.width || box.height == 0) {
            logger.error("Mask output layer {} ({} x {}) does not cover the {} x {} cells of its box layer. Its detections get no mask.",
                         masks[j],
                         info->getHeight(),
                         info->getWidth(),
                         box.height,
                         box.width);
            continue;
        }
        viewers.emplace(static_cast<std::int32_t>(j), std::move(viewer));
    }

    // P: one row per prototype pixel (y * W_p + x), one column per prototype, read once per message.
    // Column-major, so that each prototype's rows are read into its column as they lie in a planar
    // tensor, and a box's rows of P times its coefficients runs down contiguous columns.
    Eigen::MatrixXf prototypeMatrix(static_cast<Eigen::Index>(protoHeight) * protoWidth, prototypes);
    for(int c = 0; c < prototypes; ++c) {
        float* column = prototypeMatrix.col(c).data();
        for(int y = 0; y < protoHeight; ++y) protoViewer.getRow(c, y, protoWidth, column + static_cast<std::ptrdiff_t>(y) * protoWidth);
    }
    Eigen::VectorXf coefficients(prototypes);
    cv::Mat raw(protoHeight, protoWidth, CV_32F);
    RowwiseLinearResize resized;

    for(std::size_t d = 0; d < candidates.size(); ++d) {
        const auto& candidate = candidates[d];
        const auto found = viewers.find(candidate.layerIndex);
        if(found == viewers.end()) continue;
        for(int c = 0; c < prototypes; ++c) coefficients(c) = found->second.get(c, candidate.row, candidate.column);

        const int x0 = std::clamp(static_cast<int>(std::floor(candidate.xmin)), 0, width - 1);
        const int y0 = std::clamp(static_cast<int>(std::floor(candidate.ymin)), 0, height - 1);
        const int x1 = std::clamp(static_cast<int>(std::ceil(candidate.xmax)), 0, width);
        const int y1 = std::clamp(static_cast<int>(std::ceil(candidate.ymax)), 0, height);
        if(x1 <= x0 || y1 <= y0) continue;
        const auto columns = prototypeSpan(x0, x1, scaleX, protoWidth);
        const auto rows = prototypeSpan(y0, y1, scaleY, protoHeight);
        if(columns.end <= columns.begin || rows.end <= rows.begin) {
            logger.debug("Detection {} lies outside the prototype grid, no mask pixels.", d);
            continue;
        }
        // Only the rectangle is resized, so only its prototype pixels are worked out.
        for(int y = rows.begin; y < rows.end; ++y) {
            const auto first = static_cast<Eigen::Index>(y) * protoWidth + columns.begin;
            Eigen::Map<Eigen::VectorXf> line(raw.ptr<float>(y) + columns.begin, columns.end - columns.begin);
            line.noalias() = prototypeMatrix.middleRows(first, columns.end - columns.begin) * coefficients;
        }
        // The box's size comes from the model's output and the image's from the message: resized whole,
        // a box over a large image was a float rectangle four times the mask (16 GiB at the largest),
        // so it is resized a row at a time and each row painted as it comes.
        const cv::Rect area(columns.begin, rows.begin, columns.end - columns.begin, rows.end - rows.begin);
        resized.start(raw(area), cv::Size(x1 - x0, y1 - y0));
        const auto index = static_cast<std::uint8_t>(std::min<std::size_t>(d, LastIndex));
        for(int y = 0; y < y1 - y0; ++y) {
            const float* value = resized.row(y);
            std::uint8_t* pixel = instances.ptr<std::uint8_t>(y0 + y) + x0;
            // Without branches: the signs of a mask's values follow no pattern a predictor learns.
            for(int x = 0; x < x1 - x0; ++x) {
                const bool paint = (value[x] > 0.0f) & (pixel[x] == NoDetection);
                pixel[x] = paint ? index : pixel[x];
            }
        }
    }
    handOver();
}

}  // namespace DetectionParserUtils
}  // namespace utilities
}  // namespace zel
