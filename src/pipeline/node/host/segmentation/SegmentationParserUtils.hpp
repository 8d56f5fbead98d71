// The segmentation parser's host decoder: one class index per mask pixel from a network's class-score
// tensor (arg-max over classes, above a threshold and optionally a background class) or its class-index
// tensor. Shared by the host node and the emulated device.
#pragma once

#include <vector>

#include <spdlog/logger.h>

#include "zelvio/pipeline/datatype/NNData.hpp"
#include "zelvio/pipeline/datatype/SegmentationMask.hpp"
#include "zelvio/pipeline/datatype/SegmentationParserConfig.hpp"

namespace zel {
namespace utilities {
namespace SegmentationParserUtils {

/// Fills `mask` with (W / stepSize) x (H / stepSize) bytes: the lowest channel whose raw value is the
/// strict maximum above the threshold (and above channel 0 with `backgroundClass`), else 255.
/// Throws std::runtime_error for a step size the configuration check refuses, a storage order the
/// descriptor cannot place, or a tensor that reaches past the payload.
void computeSegmentationMask(SegmentationMask& mask,
                             const NNData& nnData,
                             const TensorInfo& info,
                             const SegmentationParserConfig& config,
                             bool backgroundClass,
                             spdlog::logger& logger);

/// Fills `mask` from a signed 32-bit class-index tensor, each value limited to 0..255. Same throws.
void copySingleLayerMaskData(SegmentationMask& mask, const NNData& nnData, const TensorInfo& info, const SegmentationParserConfig& config, spdlog::logger& logger);

/// The background initialisation of the FP16 class-major scan: per mask pixel the larger of the
/// threshold (-inf when negative) and channel 0. `data` is the tensor's first byte.
template <bool Background>
void fillFP16BestVals(std::vector<float>& bestValues, const unsigned char* data, const TensorInfo& info, const SegmentationParserConfig& config);
template <>
void fillFP16BestVals<true>(std::vector<float>& bestValues, const unsigned char* data, const TensorInfo& info, const SegmentationParserConfig& config);

}  // namespace SegmentationParserUtils
}  // namespace utilities
}  // namespace zel
