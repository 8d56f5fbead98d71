// One segmentation parser pass over a network output message, as the host node and the emulated device
// both run it: tensor choice and checks, the mask, its labels, metadata and transformation.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <spdlog/logger.h>

#include "zelvio/pipeline/datatype/NNData.hpp"
#include "zelvio/pipeline/datatype/SegmentationMask.hpp"
#include "zelvio/pipeline/datatype/SegmentationParserConfig.hpp"
#include "zelvio/properties/SegmentationParserProperties.hpp"

namespace zel {
namespace utilities {
namespace SegmentationParserUtils {

/// The tensor to parse: `name` when the message holds it, the first tensor when `name` is empty.
/// Throws std::runtime_error for a message without tensors or without the named one.
std::string checkTensorName(const NNData& data, const std::string& name, spdlog::logger& logger);

/// Checks the chosen tensor against the settings (dimensions, at most 256 channels, label count).
void validateTensor(const std::optional<TensorInfo>& info, const SegmentationParserProperties& properties);

/// One pass. `properties` loses `backgroundClass` for a tensor of fewer than 2 channels (warned once);
/// `config` is the effective configuration, whose unset threshold (-1) becomes 0 for a one-channel
/// tensor without background. Throws std::runtime_error for a tensor or configuration it cannot use.
std::shared_ptr<SegmentationMask> parseSegmentation(const NNData& nnData,
                                                    SegmentationParserProperties& properties,
                                                    const std::string& outputName,
                                                    bool classesInOneLayer,
                                                    SegmentationParserConfig& config,
                                                    spdlog::logger& logger);

}  // namespace SegmentationParserUtils
}  // namespace utilities
}  // namespace zel
