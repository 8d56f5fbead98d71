// The detection parser's host decoders: layer choice, storage-order checks, candidates with top-k and
// suppression, the five YOLO families, SSD rows, and the keypoint and instance-mask finishing steps.
// Plain functions over messages and settings, shared by the host node and the emulated device.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <spdlog/logger.h>

#include "zelvio/pipeline/datatype/ImgDetections.hpp"
#include "zelvio/pipeline/datatype/NNData.hpp"
#include "zelvio/properties/DetectionParserProperties.hpp"

namespace zel {
namespace utilities {
namespace DetectionParserUtils {

/// One decoded box before suppression; corners in input-image pixels from the YOLO decoders.
struct DetectionCandidate {
    float xmin = 0.0f;
    float ymin = 0.0f;
    float xmax = 0.0f;
    float ymax = 0.0f;
    float confidence = 0.0f;
    std::int32_t label = 0;
    /// Position of the producing layer in the decoder's sorted layer list.
    std::int32_t layerIndex = 0;
    std::int32_t row = 0;
    std::int32_t column = 0;
    std::optional<std::string> labelName;
};

/// The size of the image the network saw, in pixels.
struct ImageSize {
    unsigned width = 0;
    unsigned height = 0;
};

/// Rows and columns of a box layer as its decoder read it; 0 x 0 for a layer it skipped.
struct LayerGrid {
    std::uint32_t height = 0;
    std::uint32_t width = 0;
};

/// What the corners handed to createImgDetections are measured in.
enum class BoxUnits {
    /// Inside [0, 1] on both axes means normalised, anything else pixels (callers that do not know).
    Guess,
    Pixels,
};

/// The names (given, or every layer of the message when none are given) that contain `keyword`,
/// sorted byte-wise; a name's position is its layer index.
std::vector<std::string> resolveLayerNames(const NNData& nnData, const std::vector<std::string>& names, const std::string& keyword);

/// The channel count of a layer of `groups` groups of `perGroup` values each, when a decoder can
/// index it (at most the int range); nothing otherwise. The counts come from an archive's head and
/// may lie near the int range, where working them out in int would overflow.
std::optional<unsigned> channelCount(std::int64_t perGroup, std::uint64_t groups);

/// Checks the declared storage order against the expected channel count and repairs the order when
/// another dimension has that count. Logs and returns false when the tensor cannot be placed.
bool isTensorOrderValid(TensorInfo& tensor, unsigned expectedChannels, spdlog::logger& logger);
bool checkAndFix3DTensorOrder(TensorInfo& tensor, int channelIndex, unsigned expectedChannels, spdlog::logger& logger);
bool checkAndFix4DTensorOrder(TensorInfo& tensor, int channelIndex, unsigned expectedChannels, spdlog::logger& logger);

/// Keeps the k most confident (a later equal confidence never displaces a kept one), sorted by
/// descending confidence. k must not be negative.
void topKFilter(std::vector<DetectionCandidate>& candidates, int k);

/// Greedy suppression regardless of class: sorts `candidates` by descending confidence and returns the
/// kept ones; a later box whose overlap with a kept one reaches `iouThreshold` is dropped.
std::vector<DetectionCandidate> nonMaximumSuppression(std::vector<DetectionCandidate>& candidates, float iouThreshold);

/// Intersection over union without pixel offsets; NaN for two boxes of zero area.
float YoloIntersectionOverUnion(const DetectionCandidate& a, const DetectionCandidate& b);

/// Appends one detection per candidate, normalised to width x height. Throws std::runtime_error when
/// either is 0 and there is a candidate.
void createImgDetections(const std::vector<DetectionCandidate>& candidates,
                         ImgDetections& detections,
                         unsigned width,
                         unsigned height,
                         BoxUnits units = BoxUnits::Guess);

/// The YOLO decoders. Each reads the "_yolo" layers, filters, names, writes `detections` and runs the
/// mask and keypoint steps when they are switched on. Throw std::runtime_error for broken settings or
/// tensors; a layer whose order cannot be placed is skipped with an error line.
void decodeTLBR(const NNData& nnData, ImgDetections& detections, const DetectionParserProperties& properties, ImageSize image, spdlog::logger& logger);
void decodeR1AF(const NNData& nnData, ImgDetections& detections, const DetectionParserProperties& properties, ImageSize image, spdlog::logger& logger);
void decodeV5AB(const NNData& nnData, ImgDetections& detections, const DetectionParserProperties& properties, ImageSize image, spdlog::logger& logger);
void decodeV3AB(const NNData& nnData, ImgDetections& detections, const DetectionParserProperties& properties, ImageSize image, spdlog::logger& logger);
void decodeEndToEnd(const NNData& nnData, ImgDetections& detections, const DetectionParserProperties& properties, ImageSize image, spdlog::logger& logger);

/// Calls the decoder of `family`; any other value logs and throws "Unknown Yolo decoding family".
void decodeYolo(YoloDecodingFamily family,
                const NNData& nnData,
                ImgDetections& detections,
                const DetectionParserProperties& properties,
                ImageSize image,
                spdlog::logger& logger);

/// SSD rows of seven values (image id, class, confidence, four normalised edges) from the last tensor
/// at offset 0; an image id of -1 ends the list. Throws "Tensor does not exist" without such a tensor.
void decodeMobilenet(NNData& nnData, ImgDetections& detections, float confidenceThreshold);

/// Attaches n keypoints to detection i for every candidate i, read at the candidate's cell of the
/// keypoint layer paired with its box layer. `boxGrids` are the grids the decoder read, by layer index.
void keypointDecode(const NNData& nnData,
                    const std::vector<DetectionCandidate>& candidates,
                    const std::vector<LayerGrid>& boxGrids,
                    ImgDetections& detections,
                    const DetectionParserProperties& properties,
                    ImageSize image,
                    spdlog::logger& logger);

/// Paints one instance mask (detection index, 254 from 254 on, 255 for none) from the prototypes and
/// each candidate's mask coefficients, and attaches it to `detections`.
void segmentationDecode(const NNData& nnData,
                        const std::vector<DetectionCandidate>& candidates,
                        const std::vector<LayerGrid>& boxGrids,
                        ImgDetections& detections,
                        const DetectionParserProperties& properties,
                        ImageSize image,
                        spdlog::logger& logger);

}  // namespace DetectionParserUtils
}  // namespace utilities
}  // namespace zel
