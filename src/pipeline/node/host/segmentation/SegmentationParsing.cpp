// The segmentation parser pass: tensor choice and checks, the mask computation of the tensor's kind,
// then labels, metadata and the transformation scaled to the mask.
#include "pipeline/node/host/segmentation/SegmentationParsing.hpp"

#include <fmt/format.h>

#include "pipeline/node/host/segmentation/SegmentationParserUtils.hpp"

namespace zel {
namespace utilities {
namespace SegmentationParserUtils {

namespace {

constexpr std::uint32_t MaxChannels = 256;

}  // namespace

std::string checkTensorName(const NNData& data, const std::string& name, spdlog::logger& logger) {
    const auto names = data.getAllLayerNames();
    if(names.empty()) throw std::runtime_error("No tensors available in NNData.");
    if(!name.empty()) {
        if(data.getTensorInfo(name)) return name;
        throw std::runtime_error(fmt::format("Preferred Segmentation tensor name '{}' not found in NNData outputs.", name));
    }
    logger.debug("No network outputs specified, using first output only.");
    return names.front();
}

void validateTensor(const std::optional<TensorInfo>& info, const SegmentationParserProperties& properties) {
    if(!info) throw std::runtime_error("Tensor info for output layer is null.");
    const auto channels = info->getChannels();
    const auto height = info->getHeight();
    const auto width = info->getWidth();
    if(channels == 0 || height == 0 || width == 0) {
        throw std::runtime_error(fmt::format("Invalid tensor dimensions retrieved for segmentation. Channels: {}, height: {}, width: {}.", channels, height, width));
    }
    if(channels > MaxChannels) throw std::runtime_error("SegmentationParser supports a maximum of 256 channels.");
    if(properties.classesInOneLayer) return;
    if(!properties.labels.empty() && properties.labels.size() != channels) {
        const char* note = properties.backgroundClass
                               ? " Note: background_class is set to true, make sure to add a background label to the beginning of the labels list."
                               : "";
        throw std::runtime_error(fmt::format("Number of provided labels ({}) does not match number of channels ({}).{}", properties.labels.size(), channels, note));
    }
}

std::shared_ptr<SegmentationMask> parseSegmentation(const NNData& nnData,
                                                    SegmentationParserProperties& properties,
                                                    const std::string& outputName,
                                                    bool classesInOneLayer,
                                                    SegmentationParserConfig& config,
                                                    spdlog::logger& logger) {
    const auto name = checkTensorName(nnData, outputName, logger);
    const auto info = nnData.getTensorInfo(name);
    validateTensor(info, properties);
    const auto channels = info->getChannels();
    if(properties.backgroundClass && channels < 2) {
        logger.warn("backgroundClass is set to true, but the output tensor has {} channel. Ignoring backgroundClass setting.", channels);
        properties.backgroundClass = false;
    }
    auto mask = std::make_shared<SegmentationMask>();
    if(classesInOneLayer) {
        if(info->dataType != TensorInfo::DataType::INT) throw std::runtime_error("When classes_in_one_layer is true, only INT data type is supported.");
        copySingleLayerMaskData(*mask, nnData, *info, config, logger);
    } else {
        // A single class channel has nothing to compete with: unset, it would take every pixel whose
        // score is not the type's start value; a threshold of 0 keeps only positive scores.
        if(channels == 1 && !properties.backgroundClass && config.confidenceThreshold == -1.0f) config.confidenceThreshold = 0.0f;
        computeSegmentationMask(*mask, nnData, *info, config, properties.backgroundClass, logger);
    }
    if(!properties.labels.empty()) mask->setLabels(properties.labels);
    mask->setBufferMetadataFrom(&nnData);
    if(nnData.transformation) {
        auto transformation = *nnData.transformation;
        // The output grid spans the network's input, often at a coarser size than the input's (a
        // decoder that upsamples less than its encoder shrank): the input's pixels become the grid's,
        // then every step-th sample stays.
        const auto [inputWidth, inputHeight] = transformation.getSize();
        const float gridX = inputWidth > 0 ? static_cast<float>(info->getWidth()) / static_cast<float>(inputWidth) : 1.0f;
        const float gridY = inputHeight > 0 ? static_cast<float>(info->getHeight()) / static_cast<float>(inputHeight) : 1.0f;
        const auto step = static_cast<float>(config.stepSize);
        transformation.addScale(gridX / step, gridY / step);
        transformation.setSize(mask->getWidth(), mask->getHeight());
        mask->transformation = transformation;
    } else {
        mask->transformation.reset();
    }
    return mask;
}

}  // namespace SegmentationParserUtils
}  // namespace utilities
}  // namespace zel
