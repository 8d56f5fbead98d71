// The detection parser pass: input size from the network inputs or the first transformation, then the
// decoder of the family, then the input's metadata and transformation on the result.
#include "pipeline/node/host/detection/DetectionParsing.hpp"

#include <utility>

namespace zel {
namespace utilities {
namespace DetectionParserUtils {

std::optional<ImageSize> inputImageSize(const DetectionParserProperties& properties, spdlog::logger& logger) {
    const auto& inputs = properties.networkInputs;
    if(inputs.size() > 1) logger.warn("Detection parser supports only single input networks, assuming first input");
    if(inputs.empty()) {
        logger.info("Unable to read input tensor height and width from static inputs. The node will try to get input sizes at runtime.");
        return std::nullopt;
    }
    // With several inputs, the first in the container's own iteration order is used.
    const auto& dims = inputs.begin()->second.dims;
    if(dims.size() < 2) {
        logger.warn("Number of specified input dimensions is {} while at least 2 are required. The node will try to get input sizes at runtime.", dims.size());
        return std::nullopt;
    }
    // Dimensions {1, 3, 480, 640} give a width of 640 and a height of 480.
    return ImageSize{dims[dims.size() - 1], dims[dims.size() - 2]};
}

// The logger is held by reference and must outlive this object.
DetectionParsing::DetectionParsing(DetectionParserProperties settings, std::optional<ImageSize> imageSize, spdlog::logger& logger)
    : settings_(std::move(settings)), imageSize_(imageSize), logger_(logger) {}

// Takes effect from the next parse, which hands settings_ to the decoders.
void DetectionParsing::setThresholds(float confidence, float iou) {
    settings_.parser.confidenceThreshold = confidence;
    settings_.parser.iouThreshold = iou;
}

std::shared_ptr<ImgDetections> DetectionParsing::parse(NNData& nnData, DetectionNetworkType network, YoloDecodingFamily family) {
    auto detections = std::make_shared<ImgDetections>();
    // Done before the early return below, so that an empty result still carries the message's
    // metadata.
    detections->setBufferMetadataFrom(&nnData);
    if(!imageSize_) {
        if(!nnData.transformation) {
            logger_.warn("No image size provided for detection parser. Skipping processing and sending empty detections.");
            return detections;
        }
        const auto size = nnData.transformation->getSize();
        // Remembered for later messages and not replaced afterwards; it stays set even if the
        // decoder then throws.
        imageSize_ = ImageSize{static_cast<unsigned>(size.first), static_cast<unsigned>(size.second)};
    }
    // A message without a transformation is decoded against the size already known, never against an
    // empty transformation.
    ImageSize image = *imageSize_;
    // A message's own transformation overrides the remembered size for that message alone. If the
    // first gives 640 x 480 and the second 320 x 240, a third without a transformation is decoded
    // at 640 x 480.
    if(nnData.transformation) {
        const auto size = nnData.transformation->getSize();
        image = ImageSize{static_cast<unsigned>(size.first), static_cast<unsigned>(size.second)};
    }
    switch(network) {
        case DetectionNetworkType::YOLO:
            decodeYolo(family, nnData, *detections, settings_, image, logger_);
            break;
        case DetectionNetworkType::MOBILENET:
            // SSD edges are already normalised, so neither the image size nor the overlap
            // threshold is passed.
            decodeMobilenet(nnData, *detections, settings_.parser.confidenceThreshold);
            break;
        default:
            // Not an exception: the caller gets a result without detections that still receives
            // the transformation below.
            logger_.error("Unknown NN family. 'YOLO' and 'MOBILENET' are supported.");
            break;
    }
    detections->transformation = nnData.transformation;
    return detections;
}

}  // namespace DetectionParserUtils
}  // namespace utilities
}  // namespace zel
