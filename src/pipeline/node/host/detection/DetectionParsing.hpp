// One detection parser pass over a network output message, as the host node and the emulated device
// both run it: input image size, decoder choice, and the result's metadata and transformation.
#pragma once

#include <memory>
#include <optional>

#include <spdlog/logger.h>

#include "pipeline/node/host/detection/DetectionParserUtils.hpp"
#include "zelvio/pipeline/datatype/ImgDetections.hpp"
#include "zelvio/pipeline/datatype/NNData.hpp"
#include "zelvio/properties/DetectionParserProperties.hpp"

namespace zel {
namespace utilities {
namespace DetectionParserUtils {

/// The input image size from the first network input (width = last dimension, height = the one
/// before), with the parser's warnings; empty when the inputs do not give it.
std::optional<ImageSize> inputImageSize(const DetectionParserProperties& properties, spdlog::logger& logger);

class DetectionParsing {
   public:
    /// `settings` is the working copy the decoders read; `imageSize` what the network inputs gave.
    DetectionParsing(DetectionParserProperties settings, std::optional<ImageSize> imageSize, spdlog::logger& logger);

    /// Both thresholds of the working copy, as a configuration message carries them.
    void setThresholds(float confidence, float iou);
    const DetectionParserProperties& settings() const {
        return settings_;
    }
    std::optional<ImageSize> imageSize() const {
        return imageSize_;
    }

    /// Decodes one message by the given families into a new result that carries the input's metadata
    /// and transformation. Until a size is known the first message needs a transformation to give one;
    /// without it the result stays empty (logged). Decoder failures throw std::runtime_error.
    std::shared_ptr<ImgDetections> parse(NNData& nnData, DetectionNetworkType network, YoloDecodingFamily family);

   private:
    DetectionParserProperties settings_;
    std::optional<ImageSize> imageSize_;
    spdlog::logger& logger_;
};

}  // namespace DetectionParserUtils
}  // namespace utilities
}  // namespace zel
