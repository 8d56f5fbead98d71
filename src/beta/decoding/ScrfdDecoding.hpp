// One SCRFD parser run: per-stride tensors of a message to face detections with five keypoints,
// with the layer names fixed at the first message and the anchor grids kept between messages.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "zelvio/beta/properties/SCRFDParserProperties.hpp"
#include "zelvio/beta/utilities/SCRFDUtils.hpp"
#include "zelvio/pipeline/datatype/ImgDetections.hpp"
#include "zelvio/pipeline/datatype/NNData.hpp"

namespace zel {
namespace beta {
namespace decoding {

class ScrfdDecoding {
   public:
    /// Takes the layer names the run starts with (empty: the names of the first message).
    explicit ScrfdDecoding(std::vector<std::string> layerNames);

    /// Decodes one message with `config` and the properties as they are now (input size, strides,
    /// anchors, label names); the result carries the message's transformation and metadata.
    std::shared_ptr<ImgDetections> decode(const NNData& data, const SCRFDParserConfig& config, const SCRFDParserProperties& properties);

    /// How often the anchor grids were built in this run.
    std::uint64_t anchorBuilds() const {
        return anchorBuilds_;
    }

   private:
    void updateAnchors(const SCRFDParserProperties& properties, const std::vector<std::vector<float>>& scores);

    std::vector<std::string> layerNames_;
    bool cacheValid_ = false;
    std::uint32_t cacheWidth_ = 0;
    std::uint32_t cacheHeight_ = 0;
    std::vector<std::int64_t> cacheStrides_;
    std::int64_t cacheAnchors_ = 0;
    std::vector<std::vector<utilities::SCRFDUtils::AnchorCenter>> anchors_;
    std::uint64_t anchorBuilds_ = 0;
};

}  // namespace decoding
}  // namespace beta
}  // namespace zel
