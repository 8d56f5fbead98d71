// The detections filter engine: one round of detection messages, one per input, becomes one message
// in a common output space, filtered, merged and with its segmentation mask rebuilt. It knows no node
// or queue: the ImgDetectionsFilter node and the emulator's runner both call it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <spdlog/fwd.h>

#include "zelvio/pipeline/datatype/ImgDetections.hpp"
#include "zelvio/pipeline/datatype/ImgDetectionsFilterConfig.hpp"
#include "zelvio/pipeline/datatype/ImgFrame.hpp"
#include "zelvio/pipeline/datatype/ImgTransformation.hpp"

namespace zel {
namespace impl {

/// Where each output pixel looks in one input's mask, kept across rounds for one input position and
/// rebuilt only when the reference, the input's transformation or a size changes.
struct MaskRemapCache {
    /// libnop encodings of the transformations the map was built for.
    std::vector<std::uint8_t> referenceKey;
    std::vector<std::uint8_t> sourceKey;
    std::uint64_t outWidth = 0;
    std::uint64_t outHeight = 0;
    std::uint64_t maskWidth = 0;
    std::uint64_t maskHeight = 0;
    /// Per output pixel (row-major) the input mask index y * maskWidth + x, or all ones for none
    /// (4 bytes a pixel: the rebuild reads the whole map every round).
    std::vector<std::uint32_t> pixelMap;
};

/// Filters one round: `inputs` in input order, `sourceMasks` empty or one (possibly null) GRAY8 frame
/// per input, `caches` the caller's list kept across rounds (resized to the input count) or null.
/// Errors end the round with an exception and no output; a single detection that cannot be measured
/// (degenerate box) is dropped with a warning on `logger` when one is given.
std::shared_ptr<ImgDetections> filterDetectionRound(const std::vector<std::shared_ptr<ImgDetections>>& inputs,
                                                    const ImgDetectionsFilterConfig& config,
                                                    const std::optional<ImgTransformation>& reference,
                                                    const std::vector<std::shared_ptr<ImgFrame>>& sourceMasks,
                                                    std::vector<MaskRemapCache>* caches,
                                                    spdlog::logger* logger = nullptr);

}  // namespace impl
}  // namespace zel
