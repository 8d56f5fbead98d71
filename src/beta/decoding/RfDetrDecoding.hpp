// The RF-DETR run step: boxes, logits and optional mask logits of a message to detections.
#pragma once

#include <cstdint>
#include <memory>

#include "zelvio/beta/properties/RFDETRParserProperties.hpp"
#include "zelvio/pipeline/datatype/ImgDetections.hpp"
#include "zelvio/pipeline/datatype/NNData.hpp"

namespace zel {
namespace beta {
namespace decoding {

struct RfDetrResult {
    std::shared_ptr<ImgDetections> detections;
    /// Instances above the threshold that the 255 indexes of the mask could not hold.
    std::uint64_t ignoredInstances = 0;
};

/// Tensor names from the properties (every message's own names when none are set).
RfDetrResult decodeRfDetr(const NNData& data, const RFDETRParserConfig& config, const RFDETRParserProperties& properties);

}  // namespace decoding
}  // namespace beta
}  // namespace zel
